// Masking in time linear in the text with the two built-in rules whose scan
// by the host `re` is quadratic on crafted values.
//
// `pattern.sub` tries a match at every start. For `JWT` and
// `CONN_STRING_CREDS`, one long run of the characters that may follow the
// rule's lead, holding the lead again and again (`"eyJ" * k + ".."`,
// `"redis://a:" * k + " @"`), makes every attempt walk to the end of the run
// and fail there, so the scan costs the square of the run's length, with the
// interpreter lock held all the while. A sweep keeps `re` as the matcher: it
// calls `pattern.match` only at the starts a match can have (where the lead
// stands), and passes over the starts that it can prove fail, from what the
// pattern needs of the text there. Every attempt it makes walks a stretch of
// the text that no other failing attempt walks again, so the whole sweep is
// linear, and the matches, and therefore the output, are those of `sub`.
// Where `sub` itself stays linear (most values, and values packed with leads
// whose attempts end soon), it is cheaper than an attempt per lead: a scan
// that bounds what `sub` would walk tells the two apart.
#pragma once

#include "runtime/ref.h"

namespace vistrel::masking {

class Sweep {
public:
    // The sweep for a pattern of the host's compiled pattern type whose text
    // is `text` (an exact str) and whose flags are `flags`: the rule's own
    // pattern compiled without flags, as the policy compiles it. Null for any
    // other pattern.
    static const Sweep* find(PyObject* text, long flags);

    // Whether `text` (an exact str) needs the sweep: false when `sub` walks
    // it within a few times its length, as on ordinary values and on values
    // packed with leads that end soon, and then `sub` itself is the cheapest
    // way to mask it, with the same output by construction. Linear, and
    // reads a block of characters at once where the host allows.
    bool needed_for(PyObject* text) const noexcept;

    // `pattern.sub(placeholder, text)` through `match`, the pattern's bound
    // `match`, for an exact str `text` and a placeholder that replaces
    // literally (`Prefilter::replaces_literally`): the same object when
    // nothing matches, as `sub` gives it back.
    rt::Ref sub(PyObject* match, PyObject* placeholder, PyObject* text) const;

    enum class Rule { Jwt, ConnString };
    explicit constexpr Sweep(Rule rule) noexcept : rule_(rule) {}

private:
    Rule rule_;
};

}  // namespace vistrel::masking
