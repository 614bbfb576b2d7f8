// The masking engine: a compiled policy's rules and deny patterns run on one
// string or key, from a plan or as written.
#include "vistrel/traces/masking/engine.h"

#include <utility>

#include "runtime/errors.h"
#include "runtime/handled.h"
#include "runtime/module.h"

namespace vistrel::masking {

namespace {

// Takes the ordinary exception `exc` of a pattern and raises the label that
// names the pattern, from it, as a masker's `except` clause does. `pattern`
// is read inside that clause. Interrupt-class exceptions are raised again.
template <class F>
[[noreturn]] void raise_pattern_error(PyObject* module, const char* kind, rt::Ref exc,
                                      F&& pattern) {
    if (!rt::is_ordinary(exc)) rt::reraise(std::move(exc));
    rt::HandledScope handling(exc.get());
    rt::Ref text = pattern();
    rt::Ref label = rt::global(module, "MaskingPatternError")
                        .call({}, {{"kind", rt::interned(kind).get()}, {"pattern", text.get()}});
    rt::raise_from(std::move(label), exc);
}

// `rule.pattern.sub(rule.placeholder, text)` through `sub`, already bound.
rt::Ref substitute(PyObject* module, const rt::Ref& rule, PyObject* sub, PyObject* placeholder,
                   PyObject* text) {
    PyObject* argv[2] = {placeholder, text};
    PyObject* out = PyObject_Vectorcall(sub, argv, 2, nullptr);
    if (!out) raise_pattern_error(module, "rule", rt::fetch(), [&] { return rule.attr("name"); });
    return rt::Ref::steal(out);
}

// The same through the pattern's sweep, where the text needs it.
rt::Ref sweep(PyObject* module, const Plan::Rule& rule, PyObject* text) {
    if (!rule.filter->sweep()->needed_for(text))
        return substitute(module, rule.rule, rule.sub.get(), rule.placeholder.get(), text);
    rt::Ref out;
    if (rt::Ref exc = rt::attempt([&] {
            if (!rule.match) rule.match = rule.pattern.attr("match");
            out = rule.filter->sweep()->sub(rule.match.get(), rule.placeholder.get(), text);
        }))
        raise_pattern_error(module, "rule", std::move(exc), [&] { return rule.rule.attr("name"); });
    return out;
}

// The sweep that stands in for `pattern.sub(placeholder, text)` where the
// text needs it, or null.
const Sweep* sweep_for(PrefilterCache& cache, PyObject* pattern, PyObject* placeholder,
                       PyObject* text) {
    if (!PyUnicode_CheckExact(text) || !Prefilter::replaces_literally(placeholder)) return nullptr;
    const Sweep* by = cache.get(pattern)->sweep();
    return by && by->needed_for(text) ? by : nullptr;
}

// `pattern.match(key)` through `match`, already bound: true on a match.
bool matches(PyObject* module, const rt::Ref& pattern, PyObject* match, PyObject* key) {
    PyObject* matched = PyObject_Vectorcall(match, &key, 1, nullptr);
    if (!matched)
        raise_pattern_error(module, "deny_field", rt::fetch(),
                            [&] { return pattern.attr("pattern"); });
    rt::Ref hit = rt::Ref::steal(matched);
    return !hit.is_none() && hit.truthy();
}

}  // namespace

bool compile_plan(PrefilterCache& cache, PyObject* config, Plan& plan) {
    bool ok = true;
    rt::try_ordinary(
        [&] {
            rt::Ref cfg = rt::Ref::borrow(config);
            rt::Ref rules = cfg.attr("rules");
            if (PyTuple_CheckExact(rules.get()))
                plan.rules.reserve(static_cast<std::size_t>(PyTuple_GET_SIZE(rules.get())));
            rt::for_each(rules.get(), [&](rt::Ref& rule) {
                rt::Ref pattern = rule.attr("pattern");
                rt::Ref placeholder = rule.attr("placeholder");
                // A template placeholder is compiled, and may fail, on every
                // call: such a rule runs on every string.
                std::shared_ptr<const Prefilter> filter;
                if (Prefilter::replaces_literally(placeholder.get()))
                    filter = cache.get(pattern.get());
                Prefilter::Screen screen = filter ? filter->screen() : Prefilter::Screen{};
                rt::Ref sub = pattern.attr("sub");
                plan.rules.push_back({rule, std::move(pattern), std::move(sub),
                                      std::move(placeholder), std::move(filter), screen});
            });
            rt::Ref deny_fields = cfg.attr("deny_fields");
            rt::for_each(deny_fields.attr("fields").get(), [&](rt::Ref& pattern) {
                plan.deny.push_back({pattern, pattern.attr("match"), cache.get(pattern.get())});
            });
            plan.deny_mask = deny_fields.attr("mask");
        },
        [&](rt::Ref&) { ok = false; });
    return ok;
}

rt::Ref mask_text(PyObject* module, const Plan& plan, PyObject* text) {
    rt::Ref current = rt::Ref::borrow(text);
    TextFacts facts(text);
    for (const Plan::Rule& rule : plan.rules) {
        // A rule that cannot match leaves an exact str as it is; a str
        // subclass still goes through `sub`, which returns a plain str.
        if (rule.filter && PyUnicode_CheckExact(current.get()) &&
            !(rule.screen.passes(facts) && rule.filter->may_match_beyond(facts)))
            continue;
        rt::Ref next = rule.filter && rule.filter->sweep() && PyUnicode_CheckExact(current.get())
                           ? sweep(module, rule, current.get())
                           : substitute(module, rule.rule, rule.sub.get(), rule.placeholder.get(),
                                        current.get());
        if (!next.is(current.get())) facts.reset(next.get());
        current = std::move(next);
    }
    return current;
}

bool is_denied(PyObject* module, const Plan& plan, PyObject* key) {
    // A key that cannot match a deny pattern is not denied by it: `match`
    // would answer None.
    TextFacts facts(key);
    const bool exact_key = PyUnicode_CheckExact(key);
    for (const Plan::Deny& deny : plan.deny) {
        if (exact_key && !deny.filter->may_match(facts)) continue;
        if (matches(module, deny.pattern, deny.match.get(), key)) return true;
    }
    return false;
}

rt::Ref mask_text_as_written(PyObject* module, PrefilterCache& cache, PyObject* config,
                             PyObject* text) {
    rt::Ref current = rt::Ref::borrow(text);
    rt::for_each(rt::Ref::borrow(config).attr("rules").get(), [&](rt::Ref& rule) {
        rt::Ref out;
        rt::Ref exc = rt::attempt([&] {
            rt::Ref pattern = rule.attr("pattern");
            rt::Ref sub = pattern.attr("sub");
            rt::Ref placeholder = rule.attr("placeholder");
            if (const Sweep* by = sweep_for(cache, pattern.get(), placeholder.get(), current.get()))
                out = by->sub(pattern.attr("match").get(), placeholder.get(), current.get());
            else
                out = sub.call({placeholder.get(), current.get()});
        });
        if (exc)
            raise_pattern_error(module, "rule", std::move(exc), [&] { return rule.attr("name"); });
        current = std::move(out);
    });
    return current;
}

bool is_denied_as_written(PyObject* module, PyObject* deny_fields, PyObject* key) {
    rt::Ref fields = rt::Ref::borrow(deny_fields).attr("fields");
    rt::Ref it = rt::Ref::steal(PyObject_GetIter(fields.get()));
    while (PyObject* raw = PyIter_Next(it.get())) {
        rt::Ref pattern = rt::Ref::steal(raw);
        rt::Ref match;
        if (rt::Ref exc = rt::attempt([&] { match = pattern.attr("match"); }))
            raise_pattern_error(module, "deny_field", std::move(exc),
                                [&] { return pattern.attr("pattern"); });
        if (matches(module, pattern, match.get(), key)) return true;
    }
    if (PyErr_Occurred()) rt::throw_pending();
    return false;
}

}  // namespace vistrel::masking
