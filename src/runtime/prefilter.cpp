// Deriving prefilters from the host's parse of a pattern, and checking them
// against a string's own buffer.
#include "runtime/prefilter.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "runtime/errors.h"

namespace vistrel::rt {

namespace {

// ============================================================================
// Case folding the host's `re` applies to ASCII literals
// ============================================================================

// ASCII characters that `re` matches case-insensitively only against ASCII
// characters. Derived once per process by asking `re` which non-ASCII
// characters it folds onto ASCII ones; only those ASCII characters are
// excluded from case-insensitive literals.
struct AsciiFolding {
    bool ready = false;
    std::array<bool, 128> safe{};
};
AsciiFolding g_folding;  // plain data: no Python object outlives a call

bool derive_folding() {
    if (g_folding.ready) return true;
    Ref re = import("re");
    Ref ignorecase = re.attr("IGNORECASE");
    // Every code point above ASCII, surrogates included, in one string.
    constexpr Py_UCS4 first = 0x80, end = 0x110000;
    Ref all = Ref::steal(PyUnicode_New(end - first, 0x10FFFF));
    for (Py_UCS4 c = first; c < end; ++c)
        PyUnicode_WRITE(PyUnicode_4BYTE_KIND, PyUnicode_DATA(all.get()), c - first, c);
    Ref any_ascii = re.attr("compile").call({str("[\\x00-\\x7f]").get(), ignorecase.get()});
    Ref folded = any_ascii.attr("findall").call({all.get()});

    std::array<bool, 128> safe{};
    safe.fill(true);
    Ref escape = re.attr("escape");
    Ref compile = re.attr("compile");
    for (Py_UCS4 a = 0; a < 128; ++a) {
        Ref ch = Ref::steal(PyUnicode_FromOrdinal(static_cast<int>(a)));
        Ref literal = compile.call({escape.call({ch.get()}).get(), ignorecase.get()});
        Ref fullmatch = literal.attr("fullmatch");
        for_each(folded.get(), [&](Ref& other) {
            if (!fullmatch.call({other.get()}).is_none()) safe[a] = false;
        });
    }
    g_folding.safe = safe;
    g_folding.ready = true;
    return true;
}

Py_UCS4 ascii_lower(Py_UCS4 c) noexcept { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// ============================================================================
// The analysis
// ============================================================================

constexpr std::size_t kMaxNeedles = 32;
constexpr long kIgnoreCase = 2;  // re.IGNORECASE

using Needles = std::vector<Prefilter::Needle>;

// A requirement: at least one of the needles occurs in the string. Empty
// optional: nothing is required.
using Requirement = std::optional<Needles>;

// Higher is better: the shortest needle decides how selective a set is.
std::pair<std::size_t, long> score(const Needles& n) {
    std::size_t shortest = SIZE_MAX;
    for (const auto& needle : n) shortest = std::min(shortest, needle.text.size());
    return {shortest, -static_cast<long>(n.size())};
}

void keep_best(Requirement& best, Requirement candidate) {
    if (!candidate || candidate->empty()) return;
    if (!best || score(*candidate) > score(*best)) best = std::move(candidate);
}

struct Ops {
    Ref literal, not_literal, in, branch, subpattern, atomic_group, max_repeat, min_repeat,
        possessive_repeat, assert_, assert_not, groupref_exists, range, category, negate,
        category_digit, maxrepeat;

    explicit Ops(const Ref& constants)
        : literal(constants.attr("LITERAL")),
          not_literal(constants.attr("NOT_LITERAL")),
          in(constants.attr("IN")),
          branch(constants.attr("BRANCH")),
          subpattern(constants.attr("SUBPATTERN")),
          atomic_group(constants.attr("ATOMIC_GROUP")),
          max_repeat(constants.attr("MAX_REPEAT")),
          min_repeat(constants.attr("MIN_REPEAT")),
          possessive_repeat(constants.attr("POSSESSIVE_REPEAT")),
          assert_(constants.attr("ASSERT")),
          assert_not(constants.attr("ASSERT_NOT")),
          groupref_exists(constants.attr("GROUPREF_EXISTS")),
          range(constants.attr("RANGE")),
          category(constants.attr("CATEGORY")),
          negate(constants.attr("NEGATE")),
          category_digit(constants.attr("CATEGORY_DIGIT")),
          maxrepeat(constants.attr("MAXREPEAT")) {}

    bool is_repeat(PyObject* op) const {
        return op == max_repeat.get() || op == min_repeat.get() || op == possessive_repeat.get();
    }
};

// Holds the interpreter's recursion guard for one level of the walk: deeply
// nested patterns end the analysis with RecursionError, never a C overflow.
struct Depth {
    Depth() {
        if (Py_EnterRecursiveCall(" while analysing a pattern")) throw_pending();
    }
    ~Depth() { Py_LeaveRecursiveCall(); }
    Depth(const Depth&) = delete;
    Depth& operator=(const Depth&) = delete;
};

long long as_count(PyObject* o) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) throw_pending();
    if (overflow > 0) return PY_SSIZE_T_MAX;
    return v;
}

Py_ssize_t saturating_mul(Py_ssize_t a, long long b) {
    if (a == 0 || b == 0) return 0;
    if (b >= PY_SSIZE_T_MAX / a) return PY_SSIZE_T_MAX;
    return a * static_cast<Py_ssize_t>(b);
}

Py_ssize_t saturating_add(Py_ssize_t a, Py_ssize_t b) {
    return (a > PY_SSIZE_T_MAX - b) ? PY_SSIZE_T_MAX : a + b;
}

class Analysis {
public:
    explicit Analysis(const Ref& constants) : ops_(constants) {}

    // `data` is a SubPattern (or a list of items): its items are (op, av).
    Requirement needles(PyObject* data, long flags) {
        Depth depth;
        Requirement best;
        Needles run;  // the literal run being built, as its alternatives
        bool in_run = false;
        const bool fold = (flags & kIgnoreCase) != 0;
        auto end_run = [&] {
            if (in_run) keep_best(best, std::move(run));
            run = Needles{};
            in_run = false;
        };
        for_each(data, [&](Ref& item) {
            Ref op = Ref::borrow(PyTuple_GetItem(item.get(), 0));
            Ref av = Ref::borrow(PyTuple_GetItem(item.get(), 1));
            if (!op || !av) throw_pending();
            std::vector<Py_UCS4> chars;
            if (literal_chars(op.get(), av.get(), fold, chars)) {
                if (!in_run) {
                    run = Needles{Prefilter::Needle{{}, fold}};
                    in_run = true;
                }
                if (run.size() * chars.size() > kMaxNeedles) {
                    end_run();
                    return;
                }
                Needles grown;
                for (const auto& partial : run)
                    for (Py_UCS4 c : chars) {
                        Prefilter::Needle next = partial;
                        next.text.push_back(fold ? ascii_lower(c) : c);
                        grown.push_back(std::move(next));
                    }
                run = std::move(grown);
                return;
            }
            end_run();
            keep_best(best, item_needles(op.get(), av.get(), flags));
        });
        end_run();
        return best;
    }

    // Fewest decimal digits any match consumes.
    Py_ssize_t decimals(PyObject* data, long flags) {
        Depth depth;
        Py_ssize_t total = 0;
        for_each(data, [&](Ref& item) {
            PyObject* op = PyTuple_GetItem(item.get(), 0);
            PyObject* av = PyTuple_GetItem(item.get(), 1);
            if (!op || !av) throw_pending();
            total = saturating_add(total, item_decimals(op, av, flags));
        });
        return total;
    }

private:
    // The characters one item matches when it is a plain literal or a small
    // set of literals, each usable in a needle; false otherwise.
    bool literal_chars(PyObject* op, PyObject* av, bool fold, std::vector<Py_UCS4>& out) {
        if (op == ops_.literal.get()) {
            Py_UCS4 c = static_cast<Py_UCS4>(as_count(av));
            if (!usable(c, fold)) return false;
            out.push_back(c);
            return true;
        }
        if (op != ops_.in.get() || !PyList_Check(av) || PyList_GET_SIZE(av) > 8) return false;
        bool ok = true;
        for_each(av, [&](Ref& member) {
            if (!ok) return;
            PyObject* mop = PyTuple_GetItem(member.get(), 0);
            PyObject* mav = PyTuple_GetItem(member.get(), 1);
            if (!mop || !mav) throw_pending();
            if (mop != ops_.literal.get()) {
                ok = false;
                return;
            }
            Py_UCS4 c = static_cast<Py_UCS4>(as_count(mav));
            if (!usable(c, fold)) {
                ok = false;
                return;
            }
            if (fold) c = ascii_lower(c);
            if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
        });
        return ok && !out.empty();
    }

    static bool usable(Py_UCS4 c, bool fold) {
        if (c > 0x10FFFF) return false;
        return !fold || (c < 128 && g_folding.safe[c]);
    }

    Requirement item_needles(PyObject* op, PyObject* av, long flags) {
        if (op == ops_.subpattern.get()) {
            // (group, add_flags, del_flags, pattern)
            long add = static_cast<long>(as_count(PyTuple_GetItem(av, 1)));
            long del = static_cast<long>(as_count(PyTuple_GetItem(av, 2)));
            return needles(PyTuple_GetItem(av, 3), (flags | add) & ~del);
        }
        if (op == ops_.atomic_group.get()) return needles(av, flags);
        if (ops_.is_repeat(op)) {
            // (min, max, item): a repeat that may run zero times requires nothing.
            if (as_count(PyTuple_GetItem(av, 0)) < 1) return std::nullopt;
            return needles(PyTuple_GetItem(av, 2), flags);
        }
        if (op == ops_.assert_.get()) {
            // A lookaround's text is in the string too, next to the match.
            return needles(PyTuple_GetItem(av, 1), flags);
        }
        if (op == ops_.branch.get()) {
            Needles all;
            bool ok = true;
            for_each(PyTuple_GetItem(av, 1), [&](Ref& alternative) {
                if (!ok) return;
                Requirement one = needles(alternative.get(), flags);
                if (!one || all.size() + one->size() > kMaxNeedles) {
                    ok = false;
                    return;
                }
                all.insert(all.end(), one->begin(), one->end());
            });
            if (!ok) return std::nullopt;
            return all;
        }
        if (op == ops_.groupref_exists.get()) {
            // (group, yes, no): either branch may be the one that matches.
            PyObject* no = PyTuple_GetItem(av, 2);
            if (!no || no == Py_None) return std::nullopt;
            Requirement yes = needles(PyTuple_GetItem(av, 1), flags);
            Requirement other = needles(no, flags);
            if (!yes || !other || yes->size() + other->size() > kMaxNeedles) return std::nullopt;
            yes->insert(yes->end(), other->begin(), other->end());
            return yes;
        }
        return std::nullopt;
    }

    Py_ssize_t item_decimals(PyObject* op, PyObject* av, long flags) {
        if (op == ops_.literal.get()) {
            Py_UCS4 c = static_cast<Py_UCS4>(as_count(av));
            return (c <= 0x10FFFF && Py_UNICODE_ISDECIMAL(c)) ? 1 : 0;
        }
        if (op == ops_.in.get()) return set_is_decimal(av) ? 1 : 0;
        if (op == ops_.subpattern.get()) {
            long add = static_cast<long>(as_count(PyTuple_GetItem(av, 1)));
            long del = static_cast<long>(as_count(PyTuple_GetItem(av, 2)));
            return decimals(PyTuple_GetItem(av, 3), (flags | add) & ~del);
        }
        if (op == ops_.atomic_group.get()) return decimals(av, flags);
        if (ops_.is_repeat(op)) {
            long long min = as_count(PyTuple_GetItem(av, 0));
            if (min < 1) return 0;
            return saturating_mul(decimals(PyTuple_GetItem(av, 2), flags), min);
        }
        if (op == ops_.branch.get()) {
            Py_ssize_t fewest = PY_SSIZE_T_MAX;
            for_each(PyTuple_GetItem(av, 1), [&](Ref& alternative) {
                fewest = std::min(fewest, decimals(alternative.get(), flags));
            });
            return fewest == PY_SSIZE_T_MAX ? 0 : fewest;
        }
        if (op == ops_.groupref_exists.get()) {
            PyObject* no = PyTuple_GetItem(av, 2);
            if (!no || no == Py_None) return 0;
            return std::min(decimals(PyTuple_GetItem(av, 1), flags), decimals(no, flags));
        }
        // Lookarounds consume nothing; back references and the rest are not counted.
        return 0;
    }

    // True when every character the set can match is a decimal digit (what
    // `\d` matches in both its Unicode and ASCII forms, and digit ranges).
    bool set_is_decimal(PyObject* members) {
        if (!PyList_Check(members) || PyList_GET_SIZE(members) == 0) return false;
        bool ok = true;
        for_each(members, [&](Ref& member) {
            if (!ok) return;
            PyObject* mop = PyTuple_GetItem(member.get(), 0);
            PyObject* mav = PyTuple_GetItem(member.get(), 1);
            if (!mop || !mav) throw_pending();
            if (mop == ops_.literal.get()) {
                Py_UCS4 c = static_cast<Py_UCS4>(as_count(mav));
                ok = c <= 0x10FFFF && Py_UNICODE_ISDECIMAL(c);
            } else if (mop == ops_.range.get()) {
                long long lo = as_count(PyTuple_GetItem(mav, 0));
                long long hi = as_count(PyTuple_GetItem(mav, 1));
                ok = lo >= 0 && hi <= 0x10FFFF && hi - lo < 4096;
                for (long long c = lo; ok && c <= hi; ++c)
                    ok = Py_UNICODE_ISDECIMAL(static_cast<Py_UCS4>(c));
            } else if (mop == ops_.category.get()) {
                ok = mav == ops_.category_digit.get();
            } else {
                ok = false;  // NEGATE and anything else
            }
        });
        return ok;
    }

    Ops ops_;
};

// ============================================================================
// Searching the buffer
// ============================================================================

template <class Char>
bool contains(const Char* text, Py_ssize_t n, const Prefilter::Needle& needle) {
    const std::u32string& lit = needle.text;
    const Py_ssize_t m = static_cast<Py_ssize_t>(lit.size());
    if (m == 0) return true;
    if (m > n) return false;
    const Py_UCS4 first = lit[0];
    for (Py_ssize_t i = 0; i + m <= n; ++i) {
        Py_UCS4 c = text[i];
        if ((needle.fold ? ascii_lower(c) : c) != first) continue;
        Py_ssize_t j = 1;
        for (; j < m; ++j) {
            Py_UCS4 d = text[i + j];
            if ((needle.fold ? ascii_lower(d) : d) != lit[j]) break;
        }
        if (j == m) return true;
    }
    return false;
}

bool contains(PyObject* text, const Prefilter::Needle& needle) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    const void* data = PyUnicode_DATA(text);
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND: {
            const auto* p = static_cast<const Py_UCS1*>(data);
            if (!needle.fold)
                return memmem(p, static_cast<std::size_t>(n), needle.latin1.data(),
                              needle.latin1.size()) != nullptr;
            return contains(p, n, needle);
        }
        case PyUnicode_2BYTE_KIND:
            return contains(static_cast<const Py_UCS2*>(data), n, needle);
        default:
            return contains(static_cast<const Py_UCS4*>(data), n, needle);
    }
}

// The needle's characters, each present somewhere in the text: a necessary
// condition that costs one bit test per character.
bool characters_present(const TextFacts& facts, const Prefilter::Needle& needle) {
    for (Py_UCS4 c : needle.text) {
        if (c >= 128) {
            if (c > facts.max_char()) return false;
            continue;
        }
        if (facts.has_ascii(c)) continue;
        if (needle.fold && c >= 'a' && c <= 'z' && facts.has_ascii(c - 32)) continue;
        return false;
    }
    return true;
}

}  // namespace

// ============================================================================
// TextFacts
// ============================================================================

void TextFacts::scan() const noexcept {
    if (scanned_) return;
    scanned_ = true;
    ascii_[0] = ascii_[1] = 0;
    decimals_ = 0;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text_);
    const int kind = PyUnicode_KIND(text_);
    const void* data = PyUnicode_DATA(text_);
    Py_UCS4 top = 0;
    auto one = [&](Py_UCS4 c) {
        if (c < 128) {
            ascii_[c >> 6] |= std::uint64_t{1} << (c & 63);
            if (c >= '0' && c <= '9') ++decimals_;
        } else {
            if (c > top) top = c;
            if (Py_UNICODE_ISDECIMAL(c)) ++decimals_;
        }
    };
    if (kind == PyUnicode_1BYTE_KIND) {
        const auto* p = static_cast<const Py_UCS1*>(data);
        for (Py_ssize_t i = 0; i < n; ++i) one(p[i]);
    } else if (kind == PyUnicode_2BYTE_KIND) {
        const auto* p = static_cast<const Py_UCS2*>(data);
        for (Py_ssize_t i = 0; i < n; ++i) one(p[i]);
    } else {
        const auto* p = static_cast<const Py_UCS4*>(data);
        for (Py_ssize_t i = 0; i < n; ++i) one(p[i]);
    }
    max_char_ = top;
}

// ============================================================================
// Prefilter
// ============================================================================

Prefilter Prefilter::derive(PyObject* pattern) noexcept {
    Prefilter out;
    // The analysis must never change what masking raises or reports: any
    // failure in it just means "always run the rule".
    Ref saved = fetch();
    try {
        Ref re = import("re");
        if (!Py_IS_TYPE(pattern, reinterpret_cast<PyTypeObject*>(re.attr("Pattern").get())))
            throw_pending();
        Ref text = Ref::borrow(pattern).attr("pattern");
        if (!PyUnicode_CheckExact(text.get())) throw_pending();
        Ref flags = Ref::borrow(pattern).attr("flags");
        derive_folding();

        Ref parser = import("re._parser");
        Ref parsed = parser.attr("parse").call({text.get(), flags.get()});
        Ref width = parsed.attr("getwidth").call();
        long global_flags = static_cast<long>(as_count(parsed.attr("state").attr("flags").get()));

        Analysis analysis(import("re._constants"));
        Prefilter derived;
        long long min_width = as_count(PyTuple_GetItem(width.get(), 0));
        derived.min_length_ = static_cast<Py_ssize_t>(std::max<long long>(0, min_width));
        derived.min_decimals_ = analysis.decimals(parsed.get(), global_flags);
        Requirement needles = analysis.needles(parsed.get(), global_flags);
        if (needles && !needles->empty()) {
            // An empty needle is met by every string.
            bool trivial = std::any_of(needles->begin(), needles->end(),
                                       [](const Needle& n) { return n.text.empty(); });
            if (!trivial) {
                for (Needle& n : *needles)
                    if (std::all_of(n.text.begin(), n.text.end(), [](Py_UCS4 c) { return c <= 0xFF; }))
                        n.latin1.assign(n.text.begin(), n.text.end());
                derived.needles_ = true;
                derived.any_of_ = std::move(*needles);
            }
        }
        out = std::move(derived);
    } catch (const PyErrPending&) {
        PyErr_Clear();
        out = Prefilter{};
    } catch (...) {
        PyErr_Clear();
        out = Prefilter{};
    }
    if (saved) PyErr_SetRaisedException(std::move(saved).release());
    return out;
}

bool Prefilter::may_match(const TextFacts& facts) const noexcept {
    if (facts.length() < min_length_) return false;
    if (min_decimals_ > 0 && facts.decimals() < min_decimals_) return false;
    if (!needles_) return true;
    for (const Needle& needle : any_of_) {
        if (!characters_present(facts, needle)) continue;
        // In a one-byte text every needle character is at most max_char() here,
        // so `latin1` is filled.
        if (contains(facts.text(), needle)) return true;
    }
    return false;
}

// ============================================================================
// PrefilterCache
// ============================================================================

std::shared_ptr<const Prefilter> PrefilterCache::get(PyObject* pattern) {
    auto found = entries_.find(pattern);
    if (found != entries_.end() && found->second.pattern.is(pattern)) return found->second.filter;
    // Deriving runs Python code; the map is only touched again afterwards.
    auto filter = std::make_shared<const Prefilter>(Prefilter::derive(pattern));
    // Many policies over a process's life: start again rather than grow.
    if (entries_.size() >= 4096) entries_.clear();
    entries_[pattern] = Entry{Ref::borrow(pattern), filter};
    return filter;
}

}  // namespace vistrel::rt
