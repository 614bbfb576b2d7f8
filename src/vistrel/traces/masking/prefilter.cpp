// Deriving prefilters from the host's parse of a pattern, and checking them
// against a string's own buffer.
#include "vistrel/traces/masking/prefilter.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <type_traits>

#include "runtime/errors.h"
#include "runtime/recursion.h"

namespace vistrel::masking {

namespace {

// ============================================================================
// Case folding the host's `re` applies to ASCII literals
// ============================================================================

// How the host's `re` matches ASCII literals case-insensitively, derived once
// per process by asking `re` itself: `partners[c]` lists the non-ASCII
// characters that match the lower-case ASCII letter `c` (the Kelvin sign for
// "k", the long s for "s", dotted and dotless i for "i"). `safe[c]` is false
// for a character whose ASCII matches are not simply its two cases; such a
// character never enters a case-insensitive literal.
struct AsciiFolding {
    bool ready = false;
    std::array<bool, 128> safe{};
    std::array<std::vector<Py_UCS4>, 128> partners;
    // For one-byte text: the lower-case ASCII character each byte matches
    // case-insensitively (0x80 when none), so a comparison reads one table.
    std::array<std::uint8_t, 256> byte_lower{};
    bool byte_table = true;
};
AsciiFolding g_folding;  // plain data: no Python object outlives a call

Py_UCS4 ascii_lower(Py_UCS4 c) noexcept { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
Py_UCS4 ascii_upper(Py_UCS4 c) noexcept { return (c >= 'a' && c <= 'z') ? c - 32 : c; }

void derive_folding() {
    if (g_folding.ready) return;
    rt::Ref re = rt::import("re");
    rt::Ref ignorecase = re.attr("IGNORECASE");
    rt::Ref compile = re.attr("compile");
    rt::Ref escape = re.attr("escape");
    // Every code point above ASCII, surrogates included, in one string.
    constexpr Py_UCS4 first = 0x80, end = 0x110000;
    rt::Ref all = rt::Ref::steal(PyUnicode_New(end - first, 0x10FFFF));
    for (Py_UCS4 c = first; c < end; ++c)
        PyUnicode_WRITE(PyUnicode_4BYTE_KIND, PyUnicode_DATA(all.get()), c - first, c);
    rt::Ref folded = compile.call({rt::str("[\\x00-\\x7f]").get(), ignorecase.get()})
                         .attr("findall")
                         .call({all.get()});
    rt::Ref folded_text = rt::str("").attr("join").call({folded.get()});
    rt::Ref ascii = rt::Ref::steal(PyUnicode_New(128, 127));
    for (Py_UCS4 c = 0; c < 128; ++c)
        PyUnicode_WRITE(PyUnicode_1BYTE_KIND, PyUnicode_DATA(ascii.get()), c, c);

    AsciiFolding out;
    std::array<std::vector<Py_UCS4>, 128> partners_of;
    for (Py_UCS4 a = 0; a < 128; ++a) {
        rt::Ref ch = rt::Ref::steal(PyUnicode_FromOrdinal(static_cast<int>(a)));
        rt::Ref findall =
            compile.call({escape.call({ch.get()}).get(), ignorecase.get()}).attr("findall");
        bool safe = true;
        rt::for_each(findall.call({ascii.get()}).get(), [&](rt::Ref& m) {
            if (ascii_lower(PyUnicode_READ_CHAR(m.get(), 0)) != ascii_lower(a)) safe = false;
        });
        rt::for_each(findall.call({folded_text.get()}).get(), [&](rt::Ref& m) {
            partners_of[a].push_back(PyUnicode_READ_CHAR(m.get(), 0));
        });
        out.safe[a] = safe;
    }
    // Both cases of a letter must agree on their partners for the needle's
    // lower-case form to stand for either.
    for (Py_UCS4 a = 0; a < 128; ++a) {
        Py_UCS4 key = ascii_lower(a);
        if (partners_of[a] != partners_of[key]) out.safe[a] = out.safe[key] = false;
        out.partners[key] = partners_of[key];
    }
    for (Py_UCS4 b = 0; b < 256; ++b)
        out.byte_lower[b] = b < 128 ? static_cast<std::uint8_t>(ascii_lower(b)) : 0x80;
    for (Py_UCS4 a = 0; a < 128; ++a)
        for (Py_UCS4 partner : out.partners[a]) {
            if (partner >= 256) continue;
            // A byte standing for two letters cannot be told by one table.
            if (out.byte_lower[partner] != 0x80 && out.byte_lower[partner] != a)
                out.byte_table = false;
            out.byte_lower[partner] = static_cast<std::uint8_t>(a);
        }
    out.ready = true;
    g_folding = std::move(out);
}

// ============================================================================
// The analysis
// ============================================================================

constexpr std::size_t kMaxNeedles = 32;  // literals in one set
constexpr std::size_t kMaxClauses = 3;   // sets a requirement keeps
constexpr long kIgnoreCase = 2;          // re.IGNORECASE
constexpr long kVerbose = 64;            // re.VERBOSE
constexpr long kDebug = 128;             // re.DEBUG: parsing prints the parse
// One search pass takes needles side by side in the bits of a few words; a
// literal longer than a pass keeps its first characters.
constexpr std::size_t kPassWords = 4;
constexpr std::size_t kPassBits = 64 * kPassWords;
constexpr std::size_t kMaxNeedleLength = kPassBits;

using Needles = std::vector<Prefilter::Needle>;

// What a match needs: every clause holds, and a clause holds when at least
// one of its literals occurs in the string. No clauses: nothing is needed.
using Requirement = std::vector<Needles>;

// Higher is better: the shortest literal decides how selective a set is.
std::pair<std::size_t, long> score(const Needles& n) {
    std::size_t shortest = SIZE_MAX;
    for (const auto& needle : n) shortest = std::min(shortest, needle.text.size());
    return {shortest, -static_cast<long>(n.size())};
}

bool same_needle(const Prefilter::Needle& a, const Prefilter::Needle& b);

// Keeps the most selective clauses, best first, each once.
void keep_best(Requirement& clauses) {
    Requirement unique;
    for (auto& clause : clauses) {
        bool seen = std::any_of(unique.begin(), unique.end(), [&](const Needles& u) {
            return u.size() == clause.size() &&
                   std::equal(u.begin(), u.end(), clause.begin(), same_needle);
        });
        if (!seen) unique.push_back(std::move(clause));
    }
    clauses = std::move(unique);
    std::stable_sort(clauses.begin(), clauses.end(),
                     [](const Needles& a, const Needles& b) { return score(a) > score(b); });
    if (clauses.size() > kMaxClauses) clauses.resize(kMaxClauses);
}

bool same_needle(const Prefilter::Needle& a, const Prefilter::Needle& b) {
    return a.fold == b.fold && a.text == b.text;
}

// One clause or another: their union. Empty when it grows too large.
Needles either(const Needles& a, const Needles& b) {
    Needles out = a;
    for (const auto& n : b)
        if (std::none_of(out.begin(), out.end(), [&](const auto& o) { return same_needle(o, n); }))
            out.push_back(n);
    if (out.size() > kMaxNeedles) return {};
    return out;
}

// What alternatives need: one of them matches, so each clause of the result
// takes one clause from every alternative. Built from the best clauses of
// each, a few combinations at most.
Requirement any_of(const std::vector<Requirement>& alternatives) {
    if (alternatives.empty()) return {};
    for (const auto& alt : alternatives)
        if (alt.empty()) return {};
    const std::size_t width = alternatives.size() <= 3 ? 2 : 1;
    Requirement combined{Needles{}};
    bool first = true;
    for (const auto& alt : alternatives) {
        Requirement next;
        for (const auto& partial : combined)
            for (std::size_t i = 0; i < std::min(width, alt.size()); ++i) {
                Needles u = first ? alt[i] : either(partial, alt[i]);
                if (!u.empty()) next.push_back(std::move(u));
            }
        first = false;
        combined = std::move(next);
        if (combined.empty()) return {};
        keep_best(combined);
    }
    // And side by side: the k-th best clause of every alternative (its last
    // one where it has fewer), so that a second-best literal still counts.
    for (std::size_t k = 0; k < kMaxClauses; ++k) {
        Needles zipped;
        for (const auto& alt : alternatives) {
            zipped = either(zipped, alt[std::min(k, alt.size() - 1)]);
            if (zipped.empty()) break;
        }
        if (!zipped.empty()) combined.push_back(std::move(zipped));
    }
    keep_best(combined);
    return combined;
}

struct Ops {
    rt::Ref at, literal, not_literal, in, branch, subpattern, atomic_group, max_repeat, min_repeat,
        possessive_repeat, assert_, assert_not, groupref_exists, range, category, negate,
        category_digit, maxrepeat;

    explicit Ops(const rt::Ref& constants)
        : at(constants.attr("AT")),
          literal(constants.attr("LITERAL")),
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

// One level of the walk per level of the pattern's parse: deeply nested
// patterns end the analysis with RecursionError, never a C overflow.
constexpr const char kAnalysing[] = " while analysing a pattern";

long long as_count(PyObject* o) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) rt::throw_pending();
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
    explicit Analysis(const rt::Ref& constants) : ops_(constants) {}

    // `data` is a SubPattern (or a list of items): its items are (op, av).
    // Every literal run and every item's own needs hold at once.
    Requirement needles(PyObject* data, long flags) {
        rt::RecursionLevel depth(kAnalysing);
        Requirement clauses;
        Needles run;  // the literal run being built, as its alternatives
        bool in_run = false;
        const bool fold = (flags & kIgnoreCase) != 0;
        auto end_run = [&] {
            if (in_run) clauses.push_back(std::move(run));
            run = Needles{};
            in_run = false;
        };
        each_item(data, [&](PyObject* op, PyObject* av) {
            std::vector<Py_UCS4> chars;
            if (literal_chars(op, av, fold, chars)) {
                if (in_run && run.size() * chars.size() > kMaxNeedles) end_run();
                if (!in_run) {
                    run = Needles{Prefilter::Needle{{}, fold}};
                    in_run = true;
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
            for (auto& clause : item_needles(op, av, flags)) clauses.push_back(std::move(clause));
        });
        end_run();
        keep_best(clauses);
        return clauses;
    }

    // Fewest decimal digits any match consumes.
    Py_ssize_t decimals(PyObject* data, long flags) {
        rt::RecursionLevel depth(kAnalysing);
        Py_ssize_t total = 0;
        each_item(data, [&](PyObject* op, PyObject* av) {
            total = saturating_add(total, item_decimals(op, av, flags));
        });
        return total;
    }

    // The longest run of decimal digits in a row that any match consumes.
    Py_ssize_t decimal_run(PyObject* data, long flags) {
        rt::RecursionLevel depth(kAnalysing);
        Py_ssize_t longest = 0, run = 0;
        each_item(data, [&](PyObject* op, PyObject* av) {
            Py_ssize_t count = 0;
            if (decimal_atom(op, av, count)) {
                run = saturating_add(run, count);
                longest = std::max(longest, run);
                return;
            }
            run = 0;
            longest = std::max(longest, item_decimal_run(op, av, flags));
        });
        return longest;
    }

    // The longest stretch of characters from one small set that any match
    // consumes in a row (its zero-width items consume nothing and keep the
    // stretch going).
    ClassRun class_run(PyObject* data, long flags) {
        rt::RecursionLevel depth(kAnalysing);
        ClassRun best, run;
        each_item(data, [&](PyObject* op, PyObject* av) {
            if (auto whole = class_item(op, av, flags)) {
                run.set.add(whole->set);
                run.length = saturating_add(run.length, whole->length);
                if (run.length > best.length) best = run;
                return;
            }
            run = ClassRun{};
            ClassRun inner = item_class_run(op, av, flags);
            if (inner.length > best.length) best = inner;
        });
        return best;
    }

private:
    // Calls `f(op, av)` for each item (op, av) of a SubPattern, an item list
    // or a set's members; the item tuple is held meanwhile, and it holds both.
    // An `f` that answers false ends the walk: true when none did.
    template <class F>
    static bool each_item(PyObject* data, F&& f) {
        bool ok = true;
        rt::for_each(data, [&](rt::Ref& item) {
            if (!ok) return;
            PyObject* op = PyTuple_GetItem(item.get(), 0);
            PyObject* av = PyTuple_GetItem(item.get(), 1);
            if (!op || !av) rt::throw_pending();
            if constexpr (std::is_void_v<decltype(f(op, av))>)
                f(op, av);
            else
                ok = f(op, av);
        });
        return ok;
    }

    // An item that only wraps one inner pattern: a group (with the flags it
    // sets and clears), an atomic group, or a repeat of it at least `min`
    // times.
    struct Inner {
        PyObject* body;
        long flags;
        long long min;
    };
    std::optional<Inner> inner(PyObject* op, PyObject* av, long flags) {
        if (op == ops_.subpattern.get()) {
            // (group, add_flags, del_flags, pattern)
            long add = static_cast<long>(as_count(PyTuple_GetItem(av, 1)));
            long del = static_cast<long>(as_count(PyTuple_GetItem(av, 2)));
            return Inner{PyTuple_GetItem(av, 3), (flags | add) & ~del, 1};
        }
        if (op == ops_.atomic_group.get()) return Inner{av, flags, 1};
        // (min, max, item)
        if (ops_.is_repeat(op))
            return Inner{PyTuple_GetItem(av, 2), flags, as_count(PyTuple_GetItem(av, 0))};
        return std::nullopt;
    }

    // For a branch: the union of what `one` finds in each alternative and
    // the fewest characters of any; empty when `one` finds nothing in one
    // of them, or there are none.
    template <class One>
    std::optional<ClassRun> any_alternative(PyObject* av, One&& one) {
        std::optional<ClassRun> all;
        bool ok = true;
        rt::for_each(PyTuple_GetItem(av, 1), [&](rt::Ref& alternative) {
            if (!ok) return;
            std::optional<ClassRun> found = one(alternative.get());
            if (!found) {
                ok = false;
                return;
            }
            if (!all) {
                all = found;
            } else {
                all->set.add(found->set);
                all->length = std::min(all->length, found->length);
            }
        });
        if (!ok) return std::nullopt;
        return all;
    }

    // The set and the fewest characters of an item that consumes only
    // characters of a small set; empty when it can consume anything else.
    std::optional<ClassRun> class_item(PyObject* op, PyObject* av, long flags) {
        const bool fold = (flags & kIgnoreCase) != 0;
        if (op == ops_.at.get() || op == ops_.assert_.get() || op == ops_.assert_not.get())
            return ClassRun{};
        if (op == ops_.literal.get()) {
            CharSet set;
            if (!set.add_char(static_cast<Py_UCS4>(as_count(av)), fold)) return std::nullopt;
            return ClassRun{set, 1};
        }
        if (op == ops_.in.get()) {
            CharSet set;
            if (!PyList_Check(av)) return std::nullopt;
            bool ok = each_item(av, [&](PyObject* mop, PyObject* mav) {
                if (mop == ops_.literal.get())
                    return set.add_char(static_cast<Py_UCS4>(as_count(mav)), fold);
                if (mop == ops_.range.get()) {
                    long long lo = as_count(PyTuple_GetItem(mav, 0));
                    long long hi = as_count(PyTuple_GetItem(mav, 1));
                    bool all = lo >= 0 && hi <= 0x10FFFF && hi - lo < 4096;
                    for (long long c = lo; all && c <= hi; ++c)
                        all = set.add_char(static_cast<Py_UCS4>(c), fold);
                    return all;
                }
                if (mop == ops_.category.get() && mav == ops_.category_digit.get()) {
                    set.decimals = true;
                    return true;
                }
                return false;
            });
            if (!ok) return std::nullopt;
            return ClassRun{set, 1};
        }
        if (auto in = inner(op, av, flags)) {
            auto body = class_sequence(in->body, in->flags);
            if (!body) return std::nullopt;
            body->length = saturating_mul(body->length, std::max<long long>(0, in->min));
            return body;
        }
        if (op == ops_.branch.get())
            return any_alternative(
                av, [&](PyObject* alternative) { return class_sequence(alternative, flags); });
        return std::nullopt;
    }

    // A whole sequence of such items, one after the other.
    std::optional<ClassRun> class_sequence(PyObject* data, long flags) {
        rt::RecursionLevel depth(kAnalysing);
        ClassRun total;
        bool ok = each_item(data, [&](PyObject* op, PyObject* av) {
            auto one = class_item(op, av, flags);
            if (!one) return false;
            total.set.add(one->set);
            total.length = saturating_add(total.length, one->length);
            return true;
        });
        if (!ok) return std::nullopt;
        return total;
    }

    ClassRun item_class_run(PyObject* op, PyObject* av, long flags) {
        if (auto in = inner(op, av, flags))
            return in->min < 1 ? ClassRun{} : class_run(in->body, in->flags);
        if (op == ops_.branch.get())
            return any_alternative(av,
                                   [&](PyObject* alternative) -> std::optional<ClassRun> {
                                       ClassRun one = class_run(alternative, flags);
                                       if (one.length == 0) return std::nullopt;
                                       return one;
                                   })
                .value_or(ClassRun{});
        return {};
    }

    // One digit (`\d`, a digit literal or set), or a repeat of one: how many
    // it consumes at least, in a row.
    bool decimal_atom(PyObject* op, PyObject* av, Py_ssize_t& count) {
        if (op == ops_.literal.get() || op == ops_.in.get()) {
            if (item_decimals(op, av, 0) != 1) return false;
            count = 1;
            return true;
        }
        if (!ops_.is_repeat(op)) return false;
        PyObject* body = PyTuple_GetItem(av, 2);
        if (!body) rt::throw_pending();
        rt::Ref items = rt::Ref::borrow(body).attr("data");
        if (!PyList_Check(items.get()) || PyList_GET_SIZE(items.get()) != 1) return false;
        PyObject* inner = PyList_GET_ITEM(items.get(), 0);
        PyObject* iop = PyTuple_GetItem(inner, 0);
        PyObject* iav = PyTuple_GetItem(inner, 1);
        if (!iop || !iav) rt::throw_pending();
        if (iop != ops_.literal.get() && iop != ops_.in.get()) return false;
        if (item_decimals(iop, iav, 0) != 1) return false;
        long long min = as_count(PyTuple_GetItem(av, 0));
        count = static_cast<Py_ssize_t>(
            std::min<long long>(std::max<long long>(min, 0), PY_SSIZE_T_MAX));
        return true;
    }

    // For a branch or a conditional group: the fewest that `count` finds in
    // any of the alternatives (0 when one of them may be skipped). Empty for
    // any other item.
    template <class Count>
    std::optional<Py_ssize_t> fewest_over_alternatives(PyObject* op, PyObject* av, Count&& count) {
        if (op == ops_.branch.get()) {
            Py_ssize_t fewest = PY_SSIZE_T_MAX;
            rt::for_each(PyTuple_GetItem(av, 1), [&](rt::Ref& alternative) {
                fewest = std::min(fewest, count(alternative.get()));
            });
            return fewest == PY_SSIZE_T_MAX ? 0 : fewest;
        }
        if (op == ops_.groupref_exists.get()) {
            // (group, yes, no): either branch may be the one that matches.
            PyObject* no = PyTuple_GetItem(av, 2);
            if (!no || no == Py_None) return 0;
            return std::min(count(PyTuple_GetItem(av, 1)), count(no));
        }
        return std::nullopt;
    }

    Py_ssize_t item_decimal_run(PyObject* op, PyObject* av, long flags) {
        if (auto in = inner(op, av, flags))
            return in->min < 1 ? 0 : decimal_run(in->body, in->flags);
        if (auto fewest = fewest_over_alternatives(
                op, av, [&](PyObject* alternative) { return decimal_run(alternative, flags); }))
            return *fewest;
        return 0;
    }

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
        bool ok = each_item(av, [&](PyObject* mop, PyObject* mav) {
            if (mop != ops_.literal.get()) return false;
            Py_UCS4 c = static_cast<Py_UCS4>(as_count(mav));
            if (!usable(c, fold)) return false;
            if (fold) c = ascii_lower(c);
            if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
            return true;
        });
        return ok && !out.empty();
    }

    static bool usable(Py_UCS4 c, bool fold) {
        if (c > 0x10FFFF) return false;
        return !fold || (c < 128 && g_folding.safe[c]);
    }

    Requirement item_needles(PyObject* op, PyObject* av, long flags) {
        // A repeat that may run zero times needs nothing.
        if (auto in = inner(op, av, flags))
            return in->min < 1 ? Requirement{} : needles(in->body, in->flags);
        if (op == ops_.assert_.get()) {
            // A lookaround's text is in the string too, next to the match.
            return needles(PyTuple_GetItem(av, 1), flags);
        }
        if (op == ops_.branch.get()) {
            std::vector<Requirement> alternatives;
            rt::for_each(PyTuple_GetItem(av, 1), [&](rt::Ref& alternative) {
                alternatives.push_back(needles(alternative.get(), flags));
            });
            return any_of(alternatives);
        }
        if (op == ops_.groupref_exists.get()) {
            // (group, yes, no): either branch may be the one that matches.
            PyObject* no = PyTuple_GetItem(av, 2);
            if (!no || no == Py_None) return {};
            return any_of({needles(PyTuple_GetItem(av, 1), flags), needles(no, flags)});
        }
        return {};
    }

    Py_ssize_t item_decimals(PyObject* op, PyObject* av, long flags) {
        if (op == ops_.literal.get()) {
            Py_UCS4 c = static_cast<Py_UCS4>(as_count(av));
            return (c <= 0x10FFFF && Py_UNICODE_ISDECIMAL(c)) ? 1 : 0;
        }
        if (op == ops_.in.get()) return set_is_decimal(av) ? 1 : 0;
        if (auto in = inner(op, av, flags))
            return in->min < 1 ? 0 : saturating_mul(decimals(in->body, in->flags), in->min);
        if (auto fewest = fewest_over_alternatives(
                op, av, [&](PyObject* alternative) { return decimals(alternative, flags); }))
            return *fewest;
        // Lookarounds consume nothing; back references and the rest are not counted.
        return 0;
    }

    // True when every character the set can match is a decimal digit (what
    // `\d` matches in both its Unicode and ASCII forms, and digit ranges).
    bool set_is_decimal(PyObject* members) {
        if (!PyList_Check(members) || PyList_GET_SIZE(members) == 0) return false;
        return each_item(members, [&](PyObject* mop, PyObject* mav) {
            if (mop == ops_.literal.get()) {
                Py_UCS4 c = static_cast<Py_UCS4>(as_count(mav));
                return c <= 0x10FFFF && Py_UNICODE_ISDECIMAL(c);
            }
            if (mop == ops_.range.get()) {
                long long lo = as_count(PyTuple_GetItem(mav, 0));
                long long hi = as_count(PyTuple_GetItem(mav, 1));
                bool all = lo >= 0 && hi <= 0x10FFFF && hi - lo < 4096;
                for (long long c = lo; all && c <= hi; ++c)
                    all = Py_UNICODE_ISDECIMAL(static_cast<Py_UCS4>(c));
                return all;
            }
            if (mop == ops_.category.get()) return mav == ops_.category_digit.get();
            return false;  // NEGATE and anything else
        });
    }

    Ops ops_;
};

// The host's parser warns about a few spellings inside sets that a later
// version may read differently: "[[", and a doubled "-", "&", "~" or "|".
// A pattern that may hold one is not parsed again, since parsing would warn
// again. Where comments may hide sets (verbose patterns) a doubled operator
// anywhere counts; this only ever errs towards "may warn".
bool may_warn_when_parsed(PyObject* text, bool verbose) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    auto at = [&](Py_ssize_t i) -> Py_UCS4 { return i < n ? PyUnicode_READ(kind, data, i) : 0; };
    auto is_operator = [](Py_UCS4 c) { return c == '-' || c == '&' || c == '~' || c == '|'; };
    // Scoped verbose flags, as in "(?x:" or "(?ix)".
    for (Py_ssize_t i = 0; !verbose && i + 2 < n; ++i) {
        if (at(i) != '(' || at(i + 1) != '?') continue;
        for (Py_ssize_t j = i + 2; j < n && (Py_UNICODE_ISALPHA(at(j)) || at(j) == '-'); ++j)
            if (at(j) == 'x') verbose = true;
    }
    bool in_set = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = at(i), next = at(i + 1);
        if (c == '[' && next == '[') return true;
        if (is_operator(c) && next == c && (in_set || verbose)) return true;
        if (c == '\\') {
            ++i;  // an escape is one token with the character it escapes
        } else if (in_set) {
            in_set = c != ']';
        } else if (c == '(' && next == '?' && at(i + 2) == '#') {
            for (i += 3; i < n && at(i) != ')'; ++i)
                if (at(i) == '\\') ++i;
        } else if (c == '[') {
            in_set = true;
            if (at(i + 1) == '^') ++i;
            if (at(i + 1) == ']') ++i;  // a "]" first in a set is a literal
        }
    }
    return false;
}

// ============================================================================
// Searching the buffer
// ============================================================================

// How a text character `h` is compared with a needle character `c`: the same
// character, or, case-insensitively (`c` is then lower-case ASCII), either
// case of `c` or one of its partners beyond ASCII; for one-byte text by one
// table, where a table can tell.
struct Exact {
    static bool equal(Py_UCS4 h, Py_UCS4 c) noexcept { return h == c; }
};
struct Folded {
    static bool equal(Py_UCS4 h, Py_UCS4 c) noexcept {
        if (h < 128) return ascii_lower(h) == c;
        const auto& partners = g_folding.partners[c];
        return std::find(partners.begin(), partners.end(), h) != partners.end();
    }
};
struct FoldedByte {
    static bool equal(Py_UCS1 h, Py_UCS4 c) noexcept { return g_folding.byte_lower[h] == c; }
};

bool matches(Py_UCS4 h, Py_UCS4 c, bool fold) noexcept {
    return fold ? Folded::equal(h, c) : Exact::equal(h, c);
}

// The first place from `i` to `last` that can start the needle, or -1. In a
// one-byte text that only one byte can start, `memchr` finds it.
template <class Match, class Char>
Py_ssize_t next_start(const Char* text, Py_ssize_t i, Py_ssize_t last,
                      const Prefilter::Needle& needle) noexcept {
    if constexpr (sizeof(Char) == 1) {
        if (needle.first_byte >= 0) {
            const void* at = std::memchr(text + i, needle.first_byte,
                                         static_cast<std::size_t>(last - i + 1));
            return at ? static_cast<const Char*>(at) - text : -1;
        }
    }
    const Py_UCS4 first = needle.text[0];
    for (; i <= last; ++i)
        if (Match::equal(text[i], first)) return i;
    return -1;
}

// What comparing one needle directly concluded.
enum class Direct { found, absent, undecided };

// Whether the needle occurs from `from` on, compared directly at each place
// that can start it: the cheapest search on ordinary text. The comparisons
// beyond the first character spend `budget`, which all the needles of a
// string share; once it is spent (a text that keeps almost matching) the
// search stops undecided, with every place before `from` ruled out.
template <class Match, class Char>
Direct compare_directly(const Char* text, Py_ssize_t n, const Prefilter::Needle& needle,
                        Py_ssize_t& budget, Py_ssize_t& from) noexcept {
    const std::u32string& lit = needle.text;
    const auto m = static_cast<Py_ssize_t>(lit.size());
    if (m > n) return Direct::absent;
    for (Py_ssize_t i = from; (i = next_start<Match>(text, i, n - m, needle)) >= 0; ++i) {
        if (budget < 0) {
            from = i;
            return Direct::undecided;
        }
        Py_ssize_t j = 1;
        while (j < m && Match::equal(text[i + j], lit[static_cast<std::size_t>(j)])) ++j;
        if (j == m) return Direct::found;
        budget -= j;
    }
    return Direct::absent;
}

template <class Char>
Direct search_directly(const Char* text, Py_ssize_t n, const Prefilter::Needle& needle,
                       Py_ssize_t& budget, Py_ssize_t& from) noexcept {
    if (!needle.fold) return compare_directly<Exact>(text, n, needle, budget, from);
    if constexpr (sizeof(Char) == 1)
        if (g_folding.byte_table)
            return compare_directly<FoldedByte>(text, n, needle, budget, from);
    return compare_directly<Folded>(text, n, needle, budget, from);
}

// A needle that direct comparison left undecided, for the clause it serves.
struct Candidate {
    const Prefilter::Needle* needle;
    std::size_t clause;
    Py_ssize_t from;
};

// Several needles searched in one pass over the text, whatever either holds
// (a bit-parallel search): the needles lie side by side in the bits of `W`
// words, one bit a position, and after each character the bits set are the
// positions at which an occurrence of a needle may be under way. A needle
// spans words where it must, the top bit of a word carrying into the next.
// Characters below 256 find their positions by table; the others through a
// table by their low six bits, each position then checked.
template <std::size_t W>
class Pass {
public:
    using Bits = std::array<std::uint64_t, W>;
    static constexpr Py_ssize_t kBlock = 16;

    // `group`: needles of at most 64 W characters in all.
    Pass(const Candidate* group, std::size_t count) noexcept : group_(group), count_(count) {
        std::size_t at = 0;
        for (std::size_t k = 0; k < count; ++k) {
            const Prefilter::Needle& needle = *group[k].needle;
            set(start_, at);
            for (Py_UCS4 c : needle.text) {
                chars_[at] = c;
                folds_[at] = needle.fold;
                auto note = [&](Py_UCS4 h) { set(h < 256 ? bytes_[h] : others_[h & 63], at); };
                note(c);
                if (needle.fold) {
                    note(ascii_upper(c));
                    for (Py_UCS4 partner : g_folding.partners[c]) note(partner);
                }
                ++at;
            }
            last_bit_[k] = at - 1;
        }
        for (std::size_t b = 0; b < 256; ++b) can_start_[b] = any(bytes_[b], start_);
        int first = -1;
        for (std::size_t k = 0; k < count && first != -2; ++k) {
            const int byte = group[k].needle->first_byte;
            first = (byte < 0 || (first >= 0 && byte != first)) ? -2 : byte;
        }
        first_byte_ = first;
    }

    // Marks the clauses whose needles occur from the group's earliest `from`
    // on, until every clause the group serves is satisfied.
    template <class Char>
    void run(const Char* text, Py_ssize_t n, bool* satisfied) const noexcept {
        Py_ssize_t i = n;
        for (std::size_t k = 0; k < count_; ++k) i = std::min(i, group_[k].from);
        Bits alert = wanted(satisfied);
        while (i < n) {
            // Nothing under way: only a character that starts a needle counts.
            i = next_start(text, i, n);
            if (i == n) return;
            Bits state{}, seen{};
            for (;;) {
                // A block of characters, looked at once.
                const Py_ssize_t end = std::min(n, i + kBlock);
                for (; i < end; ++i) {
                    const Bits& at = sizeof(Char) == 1 || text[i] < 256
                                         ? bytes_[text[i]]
                                         : positions_beyond_bytes(text[i]);
                    std::uint64_t carry = 0;
                    for (std::size_t w = 0; w < W; ++w) {
                        const std::uint64_t moved = (state[w] << 1) | carry | start_[w];
                        carry = state[w] >> 63;
                        state[w] = moved & at[w];
                        seen[w] |= state[w];
                    }
                }
                if (any(seen, alert)) {
                    for (std::size_t k = 0; k < count_; ++k)
                        if (has(seen, last_bit_[k])) satisfied[group_[k].clause] = true;
                    alert = wanted(satisfied);
                    if (none(alert)) return;
                }
                if (none(state) || i == n) break;
            }
        }
    }

private:
    static bool any(const Bits& a, const Bits& b) noexcept {
        std::uint64_t both = 0;
        for (std::size_t w = 0; w < W; ++w) both |= a[w] & b[w];
        return both != 0;
    }
    static bool none(const Bits& a) noexcept {
        std::uint64_t all = 0;
        for (std::uint64_t word : a) all |= word;
        return all == 0;
    }
    static bool has(const Bits& a, std::size_t bit) noexcept {
        return (a[bit >> 6] >> (bit & 63)) & 1u;
    }
    static void set(Bits& a, std::size_t bit) noexcept {
        a[bit >> 6] |= std::uint64_t{1} << (bit & 63);
    }

    // The positions of a character beyond the table, in `scratch_`.
    [[gnu::noinline]] const Bits& positions_beyond_bytes(Py_UCS4 h) const noexcept {
        Bits matched = others_[h & 63];
        for (std::size_t w = 0; w < W; ++w)
            for (std::uint64_t rest = matched[w]; rest != 0; rest &= rest - 1) {
                const std::size_t bit = 64 * w + static_cast<std::size_t>(__builtin_ctzll(rest));
                if (!matches(h, chars_[bit], folds_[bit]))
                    matched[w] &= ~(std::uint64_t{1} << (bit & 63));
            }
        scratch_ = matched;
        return scratch_;
    }

    // The last positions of the needles whose clause is not yet satisfied.
    Bits wanted(const bool* satisfied) const noexcept {
        Bits out{};
        for (std::size_t k = 0; k < count_; ++k)
            if (!satisfied[group_[k].clause]) set(out, last_bit_[k]);
        return out;
    }

    // The first place from `i` that can start a needle, or `n`.
    template <class Char>
    Py_ssize_t next_start(const Char* text, Py_ssize_t i, Py_ssize_t n) const noexcept {
        if constexpr (sizeof(Char) == 1) {
            if (first_byte_ >= 0) {
                const void* at = std::memchr(text + i, first_byte_,
                                             static_cast<std::size_t>(n - i));
                return at ? static_cast<const Char*>(at) - text : n;
            }
            while (i < n && !can_start_[text[i]]) ++i;
            return i;
        } else {
            for (; i < n; ++i) {
                const Py_UCS4 h = text[i];
                if (h < 256 ? can_start_[h] : any(positions_beyond_bytes(h), start_)) return i;
            }
            return n;
        }
    }

    const Candidate* group_;
    std::size_t count_;
    std::array<Bits, 256> bytes_{};
    std::array<Bits, 64> others_{};
    Bits start_{};
    std::array<Py_UCS4, 64 * W> chars_{};
    std::array<bool, 64 * W> folds_{};
    std::array<std::size_t, 64 * W> last_bit_{};
    std::array<bool, 256> can_start_{};
    int first_byte_ = -1;
    mutable Bits scratch_{};
};

template <std::size_t W, class Char>
void run_pass(const Char* text, Py_ssize_t n, const Candidate* group, std::size_t count,
              bool* satisfied) noexcept {
    const Pass<W> pass(group, count);
    pass.run(text, n, satisfied);
}

// The one character below 256 that starts the needle, when only one can.
void find_first_byte(Prefilter::Needle& needle) {
    int starts = 0;
    for (Py_UCS4 b = 0; b < 256; ++b)
        if (matches(b, needle.text[0], needle.fold)) {
            needle.first_byte = static_cast<int>(b);
            ++starts;
        }
    if (starts != 1) needle.first_byte = -1;
}

// The needle's characters, each present somewhere in the text: a necessary
// condition that costs a few bit operations.
bool characters_present(const TextFacts& facts, const Prefilter::Needle& needle) {
    const std::uint64_t* have = facts.ascii(needle.fold);
    if ((needle.ascii[0] & ~have[0]) || (needle.ascii[1] & ~have[1])) return false;
    return needle.top <= facts.max_char();
}

// Fills a needle's character requirements. A letter matched case-insensitively
// that has non-ASCII partners may be met by one of them: it is not required.
void require_characters(Prefilter::Needle& needle) {
    for (Py_UCS4 c : needle.text) {
        if (c >= 128) {
            needle.top = std::max(needle.top, c);
        } else if (!needle.fold || g_folding.partners[c].empty()) {
            needle.ascii[c >> 6] |= std::uint64_t{1} << (c & 63);
        }
    }
}

// Every clause holds: at least one of its needles occurs in the text. Each
// needle is first compared directly; those a text kept almost matching are
// searched together, in as few passes as their lengths allow.
template <class Char>
bool clauses_hold(const Char* text, Py_ssize_t n, const TextFacts& facts,
                  const std::vector<std::vector<Prefilter::Needle>>& all_of) noexcept {
    // Fewer clauses only ever answer "may match" more often.
    const std::size_t clauses = std::min(all_of.size(), kMaxClauses);
    std::array<bool, kMaxClauses> satisfied{};
    std::array<Candidate, kMaxClauses * kMaxNeedles> undecided;
    std::size_t pending = 0;
    Py_ssize_t budget = n / 4;
    for (std::size_t c = 0; c < clauses; ++c) {
        const std::size_t before = pending;
        for (const Prefilter::Needle& needle : all_of[c]) {
            if (!characters_present(facts, needle)) continue;
            if (pending == undecided.size()) return true;
            Py_ssize_t from = 0;
            const Direct found = search_directly(text, n, needle, budget, from);
            if (found == Direct::found) {
                satisfied[c] = true;
                break;
            }
            if (found == Direct::undecided) undecided[pending++] = {&needle, c, from};
        }
        if (satisfied[c]) {
            pending = before;
        } else if (pending == before) {
            return false;
        }
    }
    // Groups of needles in order, each as many as one pass takes, skipping
    // those whose clause an earlier pass satisfied.
    std::size_t k = 0;
    while (k < pending) {
        std::array<Candidate, kMaxClauses * kMaxNeedles> group;
        std::size_t count = 0, bits = 0;
        for (; k < pending; ++k) {
            const Candidate& candidate = undecided[k];
            if (satisfied[candidate.clause]) continue;
            const std::size_t length = candidate.needle->text.size();
            if (bits + length > kPassBits) break;
            bits += length;
            group[count++] = candidate;
        }
        if (count == 0) continue;
        switch ((bits + 63) / 64) {
            case 1:
                run_pass<1>(text, n, group.data(), count, satisfied.data());
                break;
            case 2:
                run_pass<2>(text, n, group.data(), count, satisfied.data());
                break;
            case 3:
                run_pass<3>(text, n, group.data(), count, satisfied.data());
                break;
            default:
                static_assert(kPassWords == 4);
                run_pass<4>(text, n, group.data(), count, satisfied.data());
        }
    }
    for (std::size_t c = 0; c < clauses; ++c)
        if (!satisfied[c]) return false;
    return true;
}

bool literals_hold(const TextFacts& facts,
                   const std::vector<std::vector<Prefilter::Needle>>& all_of) noexcept {
    PyObject* text = facts.text();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    const void* data = PyUnicode_DATA(text);
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND:
            return clauses_hold(static_cast<const Py_UCS1*>(data), n, facts, all_of);
        case PyUnicode_2BYTE_KIND:
            return clauses_hold(static_cast<const Py_UCS2*>(data), n, facts, all_of);
        default:
            return clauses_hold(static_cast<const Py_UCS4*>(data), n, facts, all_of);
    }
}

}  // namespace

// ============================================================================
// CharSet, TextFacts
// ============================================================================

bool CharSet::add_char(Py_UCS4 c, bool fold) noexcept {
    if (c > 0x10FFFF) return false;
    if (Py_UNICODE_ISDECIMAL(c)) {
        // Digits have no case: every decimal digit stands for all of them.
        decimals = true;
        return true;
    }
    if (c >= 128) return false;
    if (fold) {
        Py_UCS4 lower = ascii_lower(c);
        if (!g_folding.safe[c] || !g_folding.partners[lower].empty()) return false;
        add_ascii(lower);
        add_ascii(ascii_upper(lower));
        return true;
    }
    add_ascii(c);
    return true;
}

bool CharSet::has(Py_UCS4 c) const noexcept {
    if (c < 128) return ((ascii[c >> 6] >> (c & 63)) & 1u) || (decimals && c >= '0' && c <= '9');
    return decimals && Py_UNICODE_ISDECIMAL(c);
}

namespace {

// Whether `p` holds a stretch of at least `length` characters from `set`.
// Such a stretch covers the last place of a window of that length starting
// where it does; each window is read from its end, and a character outside
// the set moves the next window past it, so no character is read twice and
// most of a text without such stretches is never read.
template <class Char>
bool has_stretch(const Char* p, Py_ssize_t n, const CharSet& set, Py_ssize_t length) noexcept {
    Py_ssize_t start = 0;  // no such stretch starts before it
    while (length <= n - start) {
        Py_ssize_t k = start + length - 1;
        while (k >= start && set.has(p[k])) --k;
        if (k < start) return true;
        start = k + 1;
    }
    return false;
}

// Every bit of a set stirs every bit of its hash (the finaliser of
// MurmurHash3): sets that differ in a letter or two spread over the table.
std::size_t hash_of(const CharSet& set) noexcept {
    std::uint64_t h = set.ascii[0] ^ (set.ascii[1] * 0x9e3779b97f4a7c15u) ^ set.decimals;
    h = (h ^ (h >> 33)) * 0xff51afd7ed558ccdu;
    h = (h ^ (h >> 33)) * 0xc4ceb9fe1a85ec53u;
    return static_cast<std::size_t>(h ^ (h >> 33));
}

}  // namespace

TextFacts::Run* TextFacts::known_in_table(const CharSet& set) const noexcept {
    const std::size_t mask = table_.size() - 1;
    for (std::size_t at = hash_of(set) & mask;; at = (at + 1) & mask) {
        const Slot& slot = table_[at];
        if (slot.stamp != stamp_) return nullptr;
        if (runs_[slot.run].set == set) return &runs_[slot.run];
    }
}

void TextFacts::index_last_run() const noexcept {
    if (2 * runs_.size() > table_.size()) {
        // Four times the size, entered afresh from `runs_`.
        std::vector<Slot> grown(std::max<std::size_t>(4 * kCompared, 4 * table_.size()));
        table_.swap(grown);
    } else if (runs_.size() > kCompared + 1) {
        enter(runs_.size() - 1);
        return;
    }
    for (std::size_t run = 0; run < runs_.size(); ++run) enter(run);
}

void TextFacts::enter(std::size_t run) const noexcept {
    const std::size_t mask = table_.size() - 1;
    std::size_t at = hash_of(runs_[run].set) & mask;
    while (table_[at].stamp == stamp_) at = (at + 1) & mask;
    table_[at] = Slot{stamp_, static_cast<std::uint32_t>(run)};
}

void TextFacts::forget_table() const noexcept {
    for (Slot& slot : table_) slot.stamp = 0;
    stamp_ = 1;
}

bool TextFacts::has_run(const CharSet& set, Py_ssize_t length) const noexcept {
    Run* known = nullptr;
    if (runs_.size() > kCompared) {
        known = known_in_table(set);
    } else {
        for (Run& run : runs_)
            if (run.set == set) {
                known = &run;
                break;
            }
    }
    if (known && length <= known->present) return true;
    if (known && length >= known->absent) return false;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text_);
    const void* data = PyUnicode_DATA(text_);
    bool found;
    switch (PyUnicode_KIND(text_)) {
        case PyUnicode_1BYTE_KIND:
            found = has_stretch(static_cast<const Py_UCS1*>(data), n, set, length);
            break;
        case PyUnicode_2BYTE_KIND:
            found = has_stretch(static_cast<const Py_UCS2*>(data), n, set, length);
            break;
        default:
            found = has_stretch(static_cast<const Py_UCS4*>(data), n, set, length);
    }
    if (!known) {
        known = &runs_.emplace_back(Run{set, 0, PY_SSIZE_T_MAX});
        if (runs_.size() > kCompared) index_last_run();
    }
    if (found)
        known->present = std::max(known->present, length);
    else
        known->absent = std::min(known->absent, length);
    return found;
}

namespace {

// `v` in every character-sized lane of a 64-bit word.
template <class Char>
constexpr std::uint64_t lanes(std::uint64_t v) {
    std::uint64_t out = 0;
    for (std::size_t k = 0; k < 8 / sizeof(Char); ++k) out |= v << (8 * sizeof(Char) * k);
    return out;
}

// Whether the eight characters at `p` are all ASCII and none of them a digit,
// a word at a time. A lane below 10 after the exclusive-or is a digit; the
// subtraction tells whether there is one (its borrows only ever touch lanes
// above one that is).
template <class Char>
bool plain_block(const Char* p) noexcept {
    constexpr std::uint64_t lane = (std::uint64_t{1} << (8 * sizeof(Char))) - 1;
    constexpr std::uint64_t beyond_ascii = lanes<Char>(lane & ~std::uint64_t{0x7f});
    constexpr std::uint64_t top = lanes<Char>((lane >> 1) + 1);
    std::uint64_t odd = 0;
    for (std::size_t k = 0; k < sizeof(Char); ++k) {
        std::uint64_t w;
        std::memcpy(&w, p + k * (8 / sizeof(Char)), 8);
        const std::uint64_t x = w ^ lanes<Char>('0');
        odd |= (w & beyond_ascii) | ((x - lanes<Char>(10)) & ~x & top);
    }
    return odd == 0;
}

// One pass over a buffer: the ASCII characters present, the highest other
// one, and the decimal digits (`latin1`: no decimal beyond ASCII, as in
// Latin-1, so no table lookup). Which ASCII characters occur is noted a byte
// each, a store that no other character waits for; eight ASCII characters
// without a digit, the common case, take just their eight stores.
template <class Char, bool latin1>
void scan_buffer(const Char* p, Py_ssize_t n, std::uint64_t (&ascii)[2], Py_UCS4& top,
                 Py_ssize_t& decimals, Py_ssize_t& longest_run) noexcept {
    alignas(8) std::uint8_t seen[128] = {};
    Py_UCS4 highest = 0;
    Py_ssize_t count = 0, run = 0, longest = 0;
    auto one = [&](Py_UCS4 c) {
        bool decimal;
        if (c < 128) {
            seen[c] = 1;
            decimal = c - '0' < 10u;
        } else {
            highest = std::max(highest, c);
            decimal = !latin1 && Py_UNICODE_ISDECIMAL(c);
        }
        count += decimal;
        run = decimal ? run + 1 : 0;
        longest = std::max(longest, run);
    };
    Py_ssize_t i = 0;
    for (; i + 8 <= n; i += 8) {
        if (plain_block(p + i)) {
            for (int k = 0; k < 8; ++k) seen[p[i + k]] = 1;
            run = 0;
        } else {
            for (int k = 0; k < 8; ++k) one(p[i + k]);
        }
    }
    for (; i < n; ++i) one(p[i]);
    // Eight flags of one byte each to eight bits: the multiplication moves
    // byte k's low bit to bit 56 + k, and no two of its terms meet there.
    std::uint64_t bits[2] = {0, 0};
    for (int word = 0; word < 16; ++word) {
        std::uint64_t flags;
        std::memcpy(&flags, seen + 8 * word, 8);
        bits[word >> 3] |= ((flags * 0x0102040810204080u) >> 56) << (8 * (word & 7));
    }
    ascii[0] = bits[0];
    ascii[1] = bits[1];
    top = highest;
    decimals = count;
    longest_run = longest;
}

}  // namespace

void TextFacts::scan_text() const noexcept {
    if (scanned_) return;
    scanned_ = true;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text_);
    const void* data = PyUnicode_DATA(text_);
    switch (PyUnicode_KIND(text_)) {
        case PyUnicode_1BYTE_KIND:
            scan_buffer<Py_UCS1, true>(static_cast<const Py_UCS1*>(data), n, ascii_, max_char_,
                                       decimals_, decimal_run_);
            break;
        case PyUnicode_2BYTE_KIND:
            scan_buffer<Py_UCS2, false>(static_cast<const Py_UCS2*>(data), n, ascii_, max_char_,
                                        decimals_, decimal_run_);
            break;
        default:
            scan_buffer<Py_UCS4, false>(static_cast<const Py_UCS4*>(data), n, ascii_, max_char_,
                                        decimals_, decimal_run_);
    }
    constexpr std::uint64_t upper = ((std::uint64_t{1} << 26) - 1) << ('A' - 64);
    folded_[0] = ascii_[0];
    folded_[1] = ascii_[1] | ((ascii_[1] & upper) << 32);
}

// ============================================================================
// Prefilter
// ============================================================================

namespace {

// Runs one step of deriving a prefilter; false when it raised. The step must
// never change what masking raises or reports, so an ordinary error (or a C++
// failure) is dropped; an interrupt is the application's and propagates. What
// the step raised is acted on once the handler has closed.
template <class F>
bool completes(F&& step) {
    enum class Failed { None, Python, Other } failed = Failed::None;
    try {
        step();
    } catch (const rt::PyErrPending&) {
        failed = Failed::Python;
    } catch (...) {
        if (rt::foreign_exception()) throw;
        failed = Failed::Other;
    }
    if (failed == Failed::None) return true;
    rt::Ref exc = rt::fetch();
    if (failed == Failed::Python && exc && !rt::is_ordinary(exc)) rt::reraise(std::move(exc));
    exc.reset();
    rt::release_deferred();
    return false;
}

}  // namespace

Prefilter Prefilter::derive(PyObject* pattern, bool& complete) {
    Prefilter out;
    rt::Ref saved = rt::fetch();
    rt::Ref text;
    long pattern_flags = 0;
    // Only the host's own compiled patterns with a str text are read further;
    // any other answers "may match" for good.
    complete = completes([&] {
        rt::Ref re = rt::import("re");
        if (!Py_IS_TYPE(pattern, reinterpret_cast<PyTypeObject*>(re.attr("Pattern").get()))) return;
        rt::Ref read = rt::Ref::borrow(pattern).attr("pattern");
        if (!PyUnicode_CheckExact(read.get())) return;
        pattern_flags = static_cast<long>(as_count(rt::Ref::borrow(pattern).attr("flags").get()));
        text = std::move(read);
    });
    if (text) {
        // The sweep is what keeps a crafted value linear, so it must not wait
        // on the analysis: a deep stack or a short memory can fail that at the
        // first call, and the sweep needs only the text and the flags.
        out.sweep_ = Sweep::find(text.get(), pattern_flags);
        complete = completes([&] { out.analyse(text.get(), pattern_flags); });
    }
    if (saved) PyErr_SetRaisedException(std::move(saved).release());
    return out;
}

void Prefilter::analyse(PyObject* text, long pattern_flags) {
    // Parsing again must stay silent: it would print the parse of a DEBUG
    // pattern, and repeat the warnings that compiling gave.
    if (may_warn_when_parsed(text, (pattern_flags & kVerbose) != 0)) return;
    rt::Ref flags = rt::Ref::steal(PyLong_FromLong(pattern_flags & ~kDebug));
    if (!flags) rt::throw_pending();
    derive_folding();

    rt::Ref parser = rt::import("re._parser");
    rt::Ref parsed = parser.attr("parse").call({text, flags.get()});
    rt::Ref width = parsed.attr("getwidth").call();
    long global_flags = static_cast<long>(as_count(parsed.attr("state").attr("flags").get()));

    // Built aside, so that a failure halfway leaves this prefilter answering
    // "may match".
    Analysis analysis(rt::import("re._constants"));
    Prefilter derived;
    long long min_width = as_count(PyTuple_GetItem(width.get(), 0));
    derived.screen_.min_length = static_cast<Py_ssize_t>(std::max<long long>(0, min_width));
    derived.screen_.min_decimals = analysis.decimals(parsed.get(), global_flags);
    derived.screen_.min_decimal_run = analysis.decimal_run(parsed.get(), global_flags);
    ClassRun run = analysis.class_run(parsed.get(), global_flags);
    derived.run_set_ = run.set;
    derived.min_run_ = run.length;
    for (Needles& clause : analysis.needles(parsed.get(), global_flags)) {
        // An empty literal is met by every string.
        if (clause.empty() || std::any_of(clause.begin(), clause.end(),
                                          [](const Needle& n) { return n.text.empty(); }))
            continue;
        // The first characters of a literal are required as much as the
        // whole, and a pass searches so many.
        for (Needle& n : clause)
            if (n.text.size() > kMaxNeedleLength) n.text.resize(kMaxNeedleLength);
        for (std::size_t i = 0; i < clause.size();) {
            bool repeated = std::any_of(clause.begin(),
                                        clause.begin() + static_cast<std::ptrdiff_t>(i),
                                        [&](const Needle& n) { return same_needle(n, clause[i]); });
            if (repeated)
                clause.erase(clause.begin() + static_cast<std::ptrdiff_t>(i));
            else
                ++i;
        }
        for (Needle& n : clause) {
            require_characters(n);
            find_first_byte(n);
        }
        constexpr std::size_t screened = std::size(Screen{}.bits);
        if (derived.all_of_.size() < screened) {
            // Letters as lower case: the folded text has the lower-case bit
            // of every letter present in either case.
            std::uint64_t* need = derived.screen_.bits[derived.all_of_.size()];
            need[0] = need[1] = ~std::uint64_t{0};
            for (const Needle& n : clause) {
                std::uint64_t lowered[2] = {n.ascii[0], n.ascii[1]};
                constexpr std::uint64_t upper = ((std::uint64_t{1} << 26) - 1) << ('A' - 64);
                lowered[1] = (lowered[1] & ~upper) | ((lowered[1] & upper) << 32);
                need[0] &= lowered[0];
                need[1] &= lowered[1];
            }
        }
        derived.all_of_.push_back(std::move(clause));
    }
    derived.sweep_ = sweep_;
    *this = std::move(derived);
}

bool Prefilter::replaces_literally(PyObject* replacement) noexcept {
    return PyUnicode_CheckExact(replacement) &&
           PyUnicode_FindChar(replacement, '\\', 0, PyUnicode_GET_LENGTH(replacement), 1) == -1;
}

bool Prefilter::may_match_literals(const TextFacts& facts) const noexcept {
    // The bit tests of every literal, then the searches.
    for (const auto& clause : all_of_)
        if (std::none_of(clause.begin(), clause.end(),
                         [&](const Needle& n) { return characters_present(facts, n); }))
            return false;
    if (!all_of_.empty() && !literals_hold(facts, all_of_)) return false;
    // The one check that reads the text again, so it comes last.
    if (min_run_ > 1 && !facts.has_run(run_set_, min_run_)) return false;
    return true;
}

// ============================================================================
// PrefilterCache
// ============================================================================

std::shared_ptr<const Prefilter> PrefilterCache::get(PyObject* pattern) {
    auto found = entries_.find(pattern);
    if (found != entries_.end() && found->second.pattern.is(pattern)) return found->second.filter;
    // Deriving runs Python code; the map is only touched again afterwards.
    bool complete = false;
    auto filter = std::make_shared<const Prefilter>(Prefilter::derive(pattern, complete));
    // A failed analysis is not kept as a slower answer: the next call tries
    // again, and this one masks as the rule alone would.
    if (!complete) return filter;
    // Many policies over a process's life: start again rather than grow. The
    // old entries go only once the map is whole again (releasing a pattern
    // may run a weak reference's callback).
    decltype(entries_) old;
    if (entries_.size() >= 4096) old.swap(entries_);
    entries_[pattern] = Entry{rt::Ref::borrow(pattern), filter};
    release(old);
    return filter;
}

}  // namespace vistrel::masking
