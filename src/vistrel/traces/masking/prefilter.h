// Cheap necessary conditions for a compiled regular expression to match.
//
// Masking runs every rule on every string, yet most strings cannot match most
// rules: a rule that needs "eyJ", an "@" or thirteen digits cannot match a
// string without them. A `Prefilter` is derived once from a compiled pattern,
// from the host's own parse of it (flags included), and answers "may this
// string match?" from the string's buffer. It only ever answers "no" when no
// match is possible, so skipping the rule leaves the output as it was.
//
// What a prefilter checks, each a lower bound the pattern guarantees:
//   - the string is at least as long as the shortest match;
//   - it holds at least N decimal digits (what `\d` and `[0-9]` consume), and
//     a run of at least M of them in a row;
//   - a stretch of at least L characters in a row from a small set (digits
//     and ASCII characters) that the pattern consumes only from;
//   - for each of a few sets of literals, it contains one of them, or at
//     least a long one's first characters (an alternation contributes one
//     literal per branch to a set). Case-insensitive literals are ASCII, and
//     are searched for with every character the host's `re` matches them
//     with: it folds a few non-ASCII letters onto ASCII ones (the Kelvin
//     sign onto "k", the long s onto "s", dotted and dotless i onto "i"),
//     derived from `re` itself, not listed here.
// A pattern that is not exactly the host's compiled pattern type, or that the
// analysis cannot read, gets a prefilter that always answers "may match".
//
// The pattern's text and flags also find its sweep (sweep.h), for the few
// built-in rules whose `sub` would cost the square of a crafted text's length;
// an analysis that fails leaves the sweep in place.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/ref.h"
#include "vistrel/traces/masking/sweep.h"

namespace vistrel::masking {

// A small set of characters: the decimal digits (all of them, as `\d`
// matches) and any ASCII characters.
struct CharSet {
    bool decimals = false;
    std::uint64_t ascii[2] = {0, 0};

    // False when `c` (matched case-insensitively with `fold`) brings in
    // characters the set cannot hold.
    bool add_char(Py_UCS4 c, bool fold) noexcept;
    void add_ascii(Py_UCS4 c) noexcept { ascii[c >> 6] |= std::uint64_t{1} << (c & 63); }
    void add(const CharSet& o) noexcept {
        decimals = decimals || o.decimals;
        ascii[0] |= o.ascii[0];
        ascii[1] |= o.ascii[1];
    }
    bool has(Py_UCS4 c) const noexcept;
    bool operator==(const CharSet& o) const noexcept {
        return decimals == o.decimals && ascii[0] == o.ascii[0] && ascii[1] == o.ascii[1];
    }
};

// A stretch of at least `length` characters from `set`, in a row.
struct ClassRun {
    CharSet set;
    Py_ssize_t length = 0;
};

// What the prefilters ask of one string, computed at most once per string and
// shared by every rule that looks at it.
class TextFacts {
public:
    // `text` is borrowed and must outlive the facts; it must be a str.
    explicit TextFacts(PyObject* text) noexcept : text_(text) {}
    // Points the facts at another string (a rule rewrote the text).
    void reset(PyObject* text) noexcept {
        text_ = text;
        scanned_ = false;
        runs_.clear();
        // What the table holds of the old text is stale from now on.
        if (!table_.empty() && ++stamp_ == 0) forget_table();
    }

    PyObject* text() const noexcept { return text_; }
    Py_ssize_t length() const noexcept { return PyUnicode_GET_LENGTH(text_); }
    bool has_ascii(Py_UCS4 c) const noexcept {
        scan();
        return (ascii_[c >> 6] >> (c & 63)) & 1u;
    }
    // The ASCII characters present, as bits; `folded` also sets a letter's
    // lower-case bit where only its upper case is present.
    const std::uint64_t* ascii(bool folded) const noexcept {
        scan();
        return folded ? folded_ : ascii_;
    }
    Py_UCS4 max_char() const noexcept {
        scan();
        return max_char_;
    }
    Py_ssize_t decimals() const noexcept {
        scan();
        return decimals_;
    }
    Py_ssize_t longest_decimal_run() const noexcept {
        scan();
        return decimal_run_;
    }
    // Whether the text holds at least `length` characters from `set` in a row.
    bool has_run(const CharSet& set, Py_ssize_t length) const noexcept;

private:
    // Inline, as every check of every rule asks it; the pass itself is not.
    void scan() const noexcept {
        if (!scanned_) scan_text();
    }
    void scan_text() const noexcept;

    PyObject* text_;
    mutable bool scanned_ = false;
    mutable std::uint64_t ascii_[2] = {0, 0};
    mutable std::uint64_t folded_[2] = {0, 0};
    mutable Py_UCS4 max_char_ = 0;
    mutable Py_ssize_t decimals_ = 0;
    mutable Py_ssize_t decimal_run_ = 0;
    // What is known of the stretches of a set: one of `present` characters
    // occurs, none of `absent`.
    struct Run {
        CharSet set;
        Py_ssize_t present, absent;
    };
    // The sets asked about, in order. A few are found by comparing each; a
    // policy of many rules may ask of as many sets, which are then also found
    // by hash, so that each rule's question costs the same however many came
    // before it.
    mutable std::vector<Run> runs_;
    static constexpr std::size_t kCompared = 8;
    // Open addressing over a power-of-two table at most half full, made when
    // the sets outgrow comparing. A slot holds a place in `runs_`, and counts
    // only while its stamp is the facts' own: a new text makes every slot
    // free at once.
    struct Slot {
        std::uint32_t stamp = 0;
        std::uint32_t run = 0;
    };
    mutable std::vector<Slot> table_;
    mutable std::uint32_t stamp_ = 1;

    Run* known_in_table(const CharSet& set) const noexcept;
    // Enters `runs_.back()` in the table, once the sets have outgrown
    // comparing (and the others with it, as they do).
    void index_last_run() const noexcept;
    void enter(std::size_t run) const noexcept;
    void forget_table() const noexcept;
};

class Prefilter {
public:
    // A literal that a match must contain. `fold`: ASCII case-insensitive,
    // `text` then holds lower-case ASCII only.
    struct Needle {
        std::u32string text;
        bool fold = false;
        // Characters the text must hold for the needle to occur: ASCII ones
        // as bits (lower case only when `fold`), and the highest other one.
        std::uint64_t ascii[2] = {0, 0};
        Py_UCS4 top = 0;
        // The one character below 256 that starts `text`, or -1 when more
        // than one can.
        int first_byte = -1;
    };

    // Always answers "may match".
    Prefilter() = default;

    // Derives the prefilter of `pattern` (borrowed). Anything the analysis
    // cannot read yields the always-matching prefilter; only an interrupt
    // (an exception that is not an `Exception`) propagates. `complete` is
    // false when reading the pattern or analysing it raised (a deep stack, no
    // memory): the answer then stands for this call only, with the sweep
    // still found wherever the pattern's text could be read.
    static Prefilter derive(PyObject* pattern, bool& complete);

    // True when `sub` with `replacement` does no work but at matches, so a
    // string that cannot match may skip the call: a plain str without a
    // backslash. A template is compiled, and may fail, on every call.
    static bool replaces_literally(PyObject* replacement) noexcept;

    // The counts and the character bits: a few loads and compares that rule
    // most strings out for most rules. Small enough for a caller to keep a
    // copy beside each rule and test it before reaching the prefilter.
    struct Screen {
        Py_ssize_t min_length = 0;
        Py_ssize_t min_decimals = 0;
        Py_ssize_t min_decimal_run = 0;
        // Per set of literals, the ASCII characters all of its literals
        // need, as bits of the case-folded text.
        std::uint64_t bits[3][2] = {};

        bool passes(const TextFacts& facts) const noexcept {
            if (facts.length() < min_length) return false;
            if (min_decimals > 0 && facts.decimals() < min_decimals) return false;
            if (min_decimal_run > 1 && facts.longest_decimal_run() < min_decimal_run) return false;
            const std::uint64_t* folded = facts.ascii(true);
            for (const auto& need : bits)
                if ((need[0] & ~folded[0]) || (need[1] & ~folded[1])) return false;
            return true;
        }
    };

    const Screen& screen() const noexcept { return screen_; }
    // What a string that passed the screen must still show: the literal sets
    // and the stretch of characters.
    bool may_match_beyond(const TextFacts& facts) const noexcept {
        return all_of_.empty() && min_run_ <= 1 ? true : may_match_literals(facts);
    }
    bool may_match(const TextFacts& facts) const noexcept {
        return screen_.passes(facts) && may_match_beyond(facts);
    }

    // What masks with the pattern in linear time, in place of its `sub`; null
    // when `sub` already does.
    const Sweep* sweep() const noexcept { return sweep_; }

private:
    // The literal sets and the stretch of characters.
    bool may_match_literals(const TextFacts& facts) const noexcept;
    // Fills the checks from the host's parse of `text` (a str) under
    // `pattern_flags`; throws with the error pending when that fails, and
    // then leaves this prefilter as it was.
    void analyse(PyObject* text, long pattern_flags);

    Screen screen_;
    CharSet run_set_;
    Py_ssize_t min_run_ = 0;
    // Each set: at least one of its literals occurs; every set must hold.
    std::vector<std::vector<Needle>> all_of_;
    const Sweep* sweep_ = nullptr;
};

// The prefilters of the patterns a module has seen, by pattern identity. The
// cache owns a reference to each pattern, so an address is never reused while
// its entry lives. A module keeps one in its state and lists `each` in its
// own `each`.
class PrefilterCache {
public:
    PrefilterCache() = default;
    PrefilterCache(const PrefilterCache&) = delete;
    PrefilterCache& operator=(const PrefilterCache&) = delete;
    // The patterns are released here, not in the map's `noexcept` destructor.
    ~PrefilterCache() noexcept(false) { release(entries_); }

    // The prefilter of `pattern` (borrowed), derived on first sight.
    std::shared_ptr<const Prefilter> get(PyObject* pattern);

    template <class F>
    void each(F&& f) {
        for (auto& [key, entry] : entries_) f(entry.pattern);
    }

private:
    struct Entry {
        rt::Ref pattern;
        std::shared_ptr<const Prefilter> filter;
    };
    using Entries = std::unordered_map<PyObject*, Entry>;
    // Releases each entry's pattern in this frame; a release may run a weak
    // reference's callback.
    static void release(Entries& entries) {
        for (auto& [key, entry] : entries) entry.pattern.reset();
    }
    Entries entries_;
};

}  // namespace vistrel::masking
