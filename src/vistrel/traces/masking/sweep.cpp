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
#include <cstring>
#include <string_view>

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

    // Where `ascii` first stands at or after `from`, or -1.
    Py_ssize_t find(Py_ssize_t from, std::string_view ascii) const noexcept {
        const auto size = static_cast<Py_ssize_t>(ascii.size());
        const auto lead = static_cast<Py_UCS4>(ascii.front());
        for (Py_ssize_t at = from; at + size <= length; ++at) {
            if (kind == PyUnicode_1BYTE_KIND) {
                // Most of a long text is passed over here.
                const auto* bytes = static_cast<const Py_UCS1*>(data);
                const void* hit = std::memchr(bytes + at, static_cast<int>(lead),
                                              static_cast<std::size_t>(length - size + 1 - at));
                if (!hit) return -1;
                at = static_cast<const Py_UCS1*>(hit) - bytes;
            } else if ((*this)[at] != lead) {
                continue;
            }
            if (ends_with(at + size, ascii)) return at;
        }
        return -1;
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
        const Py_ssize_t lead_at = chars.find(std::max(from, leads),
                                              jwt ? kJwtLead : kConnStringLead);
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
