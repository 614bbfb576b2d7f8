// Linear-time `sub` for the built-in rules whose `re` scan is quadratic.
//
// Why each pass-over is sound, per rule (a "start" is where `re` would try a
// match; the sweep tries only starts where the rule's lead stands):
//
// JWT, `eyJ[T]{8,}\.[T]{8,}\.[T]{8,}` with T = [A-Za-z0-9_-]. "eyJ" is made
// of T, and `.` is not in T, so from a start s inside a run of T that ends at
// e, the first segment runs exactly to e: a match from s exists iff e - s >= 11
// and the rest of the pattern matches at e, which does not depend on s. A
// later start in the same run has less room and the same rest, so once s has
// failed, every start before e fails too; and without the room, or without the
// "." at e that the rest begins with, none is tried at all.
//
// CONN_STRING_CREDS, `(?:schemes)://[^:/\s]+:[^@\s]+@`. No part of a match is
// whitespace and a match ends with "@": a start from which whitespace (or the
// end of the text) comes before any "@" cannot match, nor can any start up to
// that whitespace. The attempts left walk the user part to its end and the
// password part to the "@" or whitespace that ends it. When such an attempt
// fails, a later start before the end of what it walked would need its
// "://" inside that stretch, and its scheme, with no "@" in it, after the last
// "@" there; from that start whitespace comes first, so it is passed over
// without an attempt. No stretch is walked by two failing attempts.
//
// A match ends where the next search starts, as in `sub`, so the attempts that
// match walk disjoint stretches too.
#include "vistrel/traces/masking/sweep.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "runtime/errors.h"
#include "vistrel/traces/masking/builtin_rules.h"

namespace vistrel::masking {

namespace {

// The flags of a str pattern compiled with none given.
constexpr long kUnicodeFlag = 32;

constexpr std::string_view kJwtPattern = builtin_pattern("JWT");
constexpr std::string_view kConnStringPattern = builtin_pattern("CONN_STRING_CREDS");

constexpr Sweep kJwt{Sweep::Rule::Jwt};
constexpr Sweep kConnString{Sweep::Rule::ConnString};

constexpr const char kJwtLead[] = "eyJ";
constexpr const char kConnStringLead[] = "://";
// CONN_STRING_CREDS's schemes: at most one of them ends where a "://" begins,
// as no two share their last four characters.
constexpr std::array<std::string_view, 6> kSchemes{"postgresql",  "mysql", "mongodb",
                                                   "mongodb+srv", "redis", "amqp"};

// One str's characters, read in place.
struct Chars {
    explicit Chars(PyObject* text) noexcept
        : kind(PyUnicode_KIND(text)),
          data(PyUnicode_DATA(text)),
          length(PyUnicode_GET_LENGTH(text)) {}

    Py_UCS4 operator[](Py_ssize_t i) const noexcept { return PyUnicode_READ(kind, data, i); }

    // Whether the characters just before `end` are `ascii`.
    bool ends_with(Py_ssize_t end, std::string_view ascii) const noexcept {
        const auto size = static_cast<Py_ssize_t>(ascii.size());
        if (end < size) return false;
        for (Py_ssize_t i = 0; i < size; ++i)
            if ((*this)[end - size + i] != static_cast<Py_UCS4>(ascii[static_cast<std::size_t>(i)]))
                return false;
        return true;
    }

    // Where `ascii` first stands at or after `from`, or -1. The search goes
    // by its character at `anchor`, the rarest in most text.
    Py_ssize_t find(Py_ssize_t from, std::string_view ascii,
                    std::size_t anchor = 0) const noexcept {
        const auto size = static_cast<Py_ssize_t>(ascii.size());
        const auto offset = static_cast<Py_ssize_t>(anchor);
        for (Py_ssize_t at = from; at + size <= length; ++at) {
            at = find_char(at + offset, ascii[anchor], length - size + offset + 1) - offset;
            if (at + size > length) return -1;
            if (ends_with(at + size, ascii)) return at;
        }
        return -1;
    }

    // Where the ASCII character `c` first stands at or after `from` and before
    // `end` (the length by default), or `end`.
    Py_ssize_t find_char(Py_ssize_t from, char c, Py_ssize_t end = -1) const noexcept {
        if (end < 0) end = length;
        if (from >= end) return end;
        if (kind == PyUnicode_1BYTE_KIND) {
            // Most of a long text is passed over here.
            const auto* bytes = static_cast<const Py_UCS1*>(data);
            const void* hit = std::memchr(bytes + from, c, static_cast<std::size_t>(end - from));
            return hit ? static_cast<const Py_UCS1*>(hit) - bytes : end;
        }
        while (from < end && (*this)[from] != static_cast<Py_UCS4>(c)) ++from;
        return from;
    }

    // The first position at or after `from` whose character `stops`, or the
    // length.
    template <class Stops>
    Py_ssize_t first(Py_ssize_t from, Stops&& stops) const noexcept {
        while (from < length && !stops((*this)[from])) ++from;
        return from;
    }

    int kind;
    const void* data;
    Py_ssize_t length;
};

// JWT's segment characters, [A-Za-z0-9_-].
bool jwt_char(Py_UCS4 c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// `\s` of a str pattern.
bool space(Py_UCS4 c) noexcept { return Py_UNICODE_ISSPACE(c); }

// The first position at or after a moving start where a character of one
// kind stands, kept from one start to the next: starts only grow, so the text
// is read once.
template <bool (*Stops)(Py_UCS4)>
class NextOf {
public:
    Py_ssize_t at_or_after(const Chars& text, Py_ssize_t start) noexcept {
        if (found_ < start) found_ = text.first(start, Stops);
        return found_;
    }

private:
    Py_ssize_t found_ = -1;
};

bool at_sign(Py_UCS4 c) noexcept { return c == '@'; }

// ============================================================================
// What `sub` would walk
// ============================================================================
//
// The scan of `re` tries a match at every start; away from a lead an attempt
// fails within a few characters, and from a lead it walks until what the
// pattern needs is missing, and back. Its cost is then at most a fixed
// multiple of the text's length plus the walks from the leads, which are
// bounded here by the characters that end them. A bound above a walk only
// ever sends a text to the sweep, which gives the same output.

// What `sub` may walk, at most, for each character of a text it is left to:
// beyond it, the sweep takes over.
constexpr Py_ssize_t kWalkPerCharacter = 8;

// The texts that reach this are long, and hold the leads of a rule: it must
// cost a small part of what `sub` costs on them, so it reads a block of
// characters at once where the host allows, and only ASCII ones matter.
constexpr Py_ssize_t kBlock = 64;

#if defined(__SSE2__)
// Sixteen characters as bytes; one beyond a byte becomes 0 or 0xff, neither
// of them a character looked for by itself.
inline __m128i sixteen(const Py_UCS1* p) noexcept {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline __m128i sixteen(const Py_UCS2* p) noexcept {
    // Unsigned saturation of signed lanes: above 0x7fff becomes 0, the rest
    // beyond a byte 0xff.
    return _mm_packus_epi16(sixteen(reinterpret_cast<const Py_UCS1*>(p)),
                            sixteen(reinterpret_cast<const Py_UCS1*>(p + 8)));
}
inline __m128i sixteen(const Py_UCS4* p) noexcept {
    const auto* q = reinterpret_cast<const Py_UCS1*>(p);
    return _mm_packus_epi16(_mm_packs_epi32(sixteen(q), sixteen(q + 16)),
                            _mm_packs_epi32(sixteen(q + 32), sixteen(q + 48)));
}
#endif

// Where each of a few ASCII characters stands among the block at `p`: bit k
// for the k-th character.
template <class Char, std::size_t N>
std::array<std::uint64_t, N> places(const Char* p, const std::array<char, N>& targets) noexcept {
    std::array<std::uint64_t, N> out{};
#if defined(__SSE2__)
    for (int chunk = 0; chunk < kBlock / 16; ++chunk) {
        const __m128i bytes = sixteen(p + 16 * chunk);
        for (std::size_t t = 0; t < N; ++t) {
            const __m128i hits = _mm_cmpeq_epi8(bytes, _mm_set1_epi8(targets[t]));
            out[t] |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(hits))}
                      << (16 * chunk);
        }
    }
#else
    for (Py_ssize_t k = 0; k < kBlock; ++k)
        for (std::size_t t = 0; t < N; ++t)
            out[t] |= std::uint64_t{p[k] == static_cast<Py_UCS4>(targets[t])} << k;
#endif
    return out;
}

// The first place from `from` on whose character `stops`, or `n`: `stops`
// holds for some of `marks` and for whitespace, and for nothing else below
// 0x80. Sixteen characters are sifted at once where the host allows.
template <bool (*Stops)(Py_UCS4), class Char, std::size_t N>
Py_ssize_t first_stop(const Char* p, Py_ssize_t from, Py_ssize_t n,
                      const std::array<char, N>& marks) noexcept {
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(' ');
    for (; from + 16 <= n; from += 16) {
        const __m128i bytes = sixteen(p + from);
        // Marks, what lies at or below a space (whitespace among it), and
        // what lies beyond ASCII (the rest of it).
        __m128i maybe = _mm_cmpeq_epi8(_mm_min_epu8(bytes, space), bytes);
        for (char mark : marks)
            maybe = _mm_or_si128(maybe, _mm_cmpeq_epi8(bytes, _mm_set1_epi8(mark)));
        for (auto candidates = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(maybe, bytes)));
             candidates != 0; candidates &= candidates - 1) {
            const Py_ssize_t at = from + __builtin_ctz(candidates);
            if (Stops(p[at])) return at;
        }
    }
#else
    (void)marks;
#endif
    while (from < n && !Stops(p[from])) ++from;
    return from;
}

// JWT: a segment holds no dot, so the walk from a lead ends by the third dot
// after it. Leads are counted by the stretch between dots that holds them.
class JwtWalks {
public:
    template <class Char>
    bool exceed(const Chars& chars, Py_ssize_t budget) noexcept {
        const auto* p = static_cast<const Char*>(chars.data);
        const Py_ssize_t n = chars.length;
        Py_ssize_t i = 0;
        while (i + kBlock <= n) {
            if (under_way() == 0) {
                // Nothing walks: the next lead is searched for directly, and
                // the next block starts at its "J" (a lead counts in the
                // block of its "J").
                const Py_ssize_t next = chars.find(std::max<Py_ssize_t>(i - 2, 0), kJwtLead, 2);
                if (next < 0) return walked_ > budget;
                i = next + 2;
                if (i + kBlock > n) break;
            }
            auto [js, dots] = places(p + i, std::array<char, 2>{'J', '.'});
            std::uint64_t leads = 0;
            for (; js != 0; js &= js - 1) {
                const Py_ssize_t at = i + __builtin_ctzll(js);
                if (at >= 2 && p[at - 2] == 'e' && p[at - 1] == 'y') {
                    leads |= js & -js;
                    walked_ -= at - 2;
                }
            }
            for (; dots != 0; dots &= dots - 1) {
                const std::uint64_t before = (dots & -dots) - 1;
                between_[0] += __builtin_popcountll(leads & before);
                leads &= ~before;
                dot(i + __builtin_ctzll(dots));
            }
            between_[0] += __builtin_popcountll(leads);
            i += kBlock;
            if (total(i) > budget) return true;
        }
        for (; i < n; ++i) {
            if (p[i] == '.') {
                dot(i);
            } else if (p[i] == 'J' && i >= 2 && p[i - 2] == 'e' && p[i - 1] == 'y') {
                ++between_[0];
                walked_ -= i - 2;
            }
        }
        return total(n) > budget;
    }

private:
    Py_ssize_t under_way() const noexcept { return between_[0] + between_[1] + between_[2]; }
    void dot(Py_ssize_t at) noexcept {
        walked_ += at * between_[2];
        between_[2] = between_[1];
        between_[1] = between_[0];
        between_[0] = 0;
    }
    // What the walks come to if those under way end at `end`, which they
    // reach at the least.
    Py_ssize_t total(Py_ssize_t end) const noexcept {
        Py_ssize_t reach;
        if (__builtin_mul_overflow(end, under_way(), &reach)) return PY_SSIZE_T_MAX;
        return walked_ + reach;
    }

    // Leads since the last dot, between the two dots before, and the two
    // before those.
    Py_ssize_t between_[3] = {0, 0, 0};
    // The walks that ended, less the leads of those under way.
    Py_ssize_t walked_ = 0;
};

bool user_stop(Py_UCS4 c) noexcept { return c == ':' || c == '/' || space(c); }
bool password_stop(Py_UCS4 c) noexcept { return c == '@' || space(c); }

// CONN_STRING_CREDS: the user part ends at ":", "/" or whitespace, and only a
// ":" lets the walk on, through the password to an "@" or whitespace. Every
// "://" counts as a lead, whatever stands before it.
class ConnStringWalks {
public:
    template <class Char>
    bool exceed(const Chars& chars, Py_ssize_t budget) noexcept {
        const auto* p = static_cast<const Char*>(chars.data);
        const Py_ssize_t n = chars.length;
        // Where the user part and the password that the last walk read end:
        // starts only grow, so each is read once.
        Py_ssize_t user_end = -1, password_end = -1;
        auto lead = [&](Py_ssize_t at) {
            if (at + 3 > n || p[at + 1] != '/' || p[at + 2] != '/') return;
            if (user_end < at + 3)
                user_end = first_stop<user_stop>(p, at + 3, n, std::array<char, 2>{':', '/'});
            Py_ssize_t end = user_end;
            if (end < n && p[end] == ':') {
                if (password_end <= end)
                    password_end = first_stop<password_stop>(p, end + 1, n,
                                                             std::array<char, 1>{'@'});
                end = password_end;
            }
            walked_ += end - at;
        };
        Py_ssize_t i = 0;
        for (; i + kBlock <= n; i += kBlock) {
            auto [colons] = places(p + i, std::array<char, 1>{':'});
            for (; colons != 0; colons &= colons - 1) lead(i + __builtin_ctzll(colons));
            if (walked_ > budget) return true;
        }
        for (; i < n; ++i)
            if (p[i] == ':') lead(i);
        return walked_ > budget;
    }

private:
    Py_ssize_t walked_ = 0;
};

// `re` looks for a pending signal (a Ctrl-C) every 4096 steps of one search,
// but each `match` the sweep makes is a search of its own, too short to get
// there: the sweep looks itself, once per so many leads, so that a signal
// waits no longer than a few hundred short attempts, as it would inside `sub`.
constexpr unsigned kLeadsPerSignalCheck = 256;

}  // namespace

const Sweep* Sweep::find(PyObject* text, long flags) {
    if (flags != kUnicodeFlag) return nullptr;
    auto is = [&](std::string_view pattern) {
        return PyUnicode_EqualToUTF8AndSize(text, pattern.data(),
                                            static_cast<Py_ssize_t>(pattern.size())) == 1;
    };
    if (is(kJwtPattern)) return &kJwt;
    if (is(kConnStringPattern)) return &kConnString;
    return nullptr;
}

bool Sweep::needed_for(PyObject* text) const noexcept {
    const Chars chars(text);
    const Py_ssize_t budget = kWalkPerCharacter * chars.length;
    auto exceed = [&](auto walks) {
        switch (chars.kind) {
            case PyUnicode_1BYTE_KIND:
                return walks.template exceed<Py_UCS1>(chars, budget);
            case PyUnicode_2BYTE_KIND:
                return walks.template exceed<Py_UCS2>(chars, budget);
            default:
                return walks.template exceed<Py_UCS4>(chars, budget);
        }
    };
    return rule_ == Rule::Jwt ? exceed(JwtWalks{}) : exceed(ConnStringWalks{});
}

rt::Ref Sweep::sub(PyObject* match, PyObject* placeholder, PyObject* text) const {
    const Chars chars(text);
    const bool jwt = rule_ == Rule::Jwt;
    NextOf<at_sign> next_at;
    NextOf<space> next_space;

    rt::Ref pieces;        // what the output holds so far, made at the first match
    Py_ssize_t kept = 0;   // the text before this is in `pieces`
    Py_ssize_t from = 0;   // no match starts before this
    Py_ssize_t leads = 0;  // the next lead is searched for from here
    for (unsigned seen = 1;; ++seen) {
        const Py_ssize_t lead_at = jwt ? chars.find(std::max(from, leads), kJwtLead, 2)
                                       : chars.find(std::max(from, leads), kConnStringLead);
        if (lead_at < 0) break;
        leads = lead_at + 1;
        // The error a signal handler raises leaves as `sub`'s would.
        if (seen % kLeadsPerSignalCheck == 0 && PyErr_CheckSignals() < 0) rt::throw_pending();

        Py_ssize_t start = lead_at;
        // JWT: where the run of segment characters that holds the start ends.
        Py_ssize_t run_end = -1;
        if (jwt) {
            run_end = chars.first(start, [](Py_UCS4 c) { return !jwt_char(c); });
            // "eyJ" and 8 characters, then the ".": without them, no attempt.
            if (run_end - start < 11 || run_end == chars.length || chars[run_end] != '.') {
                from = run_end;
                continue;
            }
        } else {
            start = -1;
            for (std::string_view scheme : kSchemes)
                if (chars.ends_with(lead_at, scheme))
                    start = lead_at - static_cast<Py_ssize_t>(scheme.size());
            if (start < from) continue;
            const Py_ssize_t blank = next_space.at_or_after(chars, start);
            if (next_at.at_or_after(chars, start) >= blank) {
                from = blank;
                continue;
            }
        }

        rt::Ref at = rt::Ref::steal(PyLong_FromSsize_t(start));
        rt::Ref found = rt::Ref::borrow(match).call({text, at.get()});
        if (found.is_none()) {
            from = jwt ? run_end : start + 1;
            continue;
        }
        // The match's end, from its text: no lookup by name on the way.
        rt::Ref group = rt::Ref::steal(PyLong_FromLong(0));
        rt::Ref whole = found.item(group.get());
        const Py_ssize_t stop = start + PyUnicode_GET_LENGTH(whole.get());

        if (!pieces) pieces = rt::list();
        rt::Ref before = rt::Ref::steal(PyUnicode_Substring(text, kept, start));
        rt::append(pieces, before.get());
        rt::append(pieces, placeholder);
        kept = from = stop;
    }
    if (!pieces) return rt::Ref::borrow(text);
    rt::Ref rest = rt::Ref::steal(PyUnicode_Substring(text, kept, chars.length));
    rt::append(pieces, rest.get());
    rt::Ref empty = rt::Ref::steal(PyUnicode_New(0, 0));
    return rt::Ref::steal(PyUnicode_Join(empty.get(), pieces.get()));
}

}  // namespace vistrel::masking
