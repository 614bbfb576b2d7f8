// The masking engine: how a compiled policy masks one string and denies one
// key, shared by every backend that masks (the OTLP exporter, the Sentry
// event masker).
//
// A backend walks its own items and decides which values are strings to mask
// and which keys meet the deny patterns; the engine runs the policy on them,
// with the same answers and the same `MaskingPatternError` labels everywhere.
// It works two ways, as the backends do:
//   - from a `Plan`: the policy read once per call (the records are frozen,
//     so reading them once sees what reading them per value would), each
//     rule and deny pattern with its prefilter, so that a string that cannot
//     match skips the call;
//   - as written: the policy read again at every value, every pattern called
//     through its attributes, for the backend's Python-visible path.
// Both run a rule whose `sub` would cost the square of a crafted text's length
// through its sweep instead (sweep.h), with the same output.
// `module` is always the backend's module: the label class is looked up
// there at call time, as the backend's Python counterpart would.
#pragma once

#include <memory>

#include "runtime/ref.h"
#include "runtime/vector.h"
#include "vistrel/traces/masking/prefilter.h"

namespace vistrel::masking {

struct Plan {
    struct Rule {
        rt::Ref rule, pattern, sub, placeholder;
        std::shared_ptr<const Prefilter> filter;  // none: the rule always runs
        Prefilter::Screen screen;                 // the filter's, kept in line
        // The pattern's bound `match`, for its sweep: taken when a string
        // first needs it, so a call whose strings never do pays nothing.
        mutable rt::Ref match;
    };
    struct Deny {
        rt::Ref pattern, match;
        std::shared_ptr<const Prefilter> filter;
    };
    rt::Vector<Rule> rules;
    rt::Vector<Deny> deny;
    rt::Ref deny_mask;
};

// Reads the compiled policy `config` (borrowed) into `plan`, with prefilters
// from `cache`. False when it cannot be read in one go: the backend then
// masks as written, where the session answers for each value.
bool compile_plan(PrefilterCache& cache, PyObject* config, Plan& plan);

// Every rule, in policy order, on the previous rule's output; a failing
// `sub` raises the label that names the rule, from its exception.
rt::Ref mask_text(PyObject* module, const Plan& plan, PyObject* text);

// True when a deny pattern matches at the start of `key`; a failing `match`
// raises the label that names the pattern.
bool is_denied(PyObject* module, const Plan& plan, PyObject* key);

// `mask_text` reading `config.rules` now and each rule's attributes per use;
// `cache` finds the sweeps.
rt::Ref mask_text_as_written(PyObject* module, PrefilterCache& cache, PyObject* config,
                             PyObject* text);

// `is_denied` reading `deny_fields.fields` now and each pattern's `match`
// per use.
bool is_denied_as_written(PyObject* module, PyObject* deny_fields, PyObject* key);

}  // namespace vistrel::masking
