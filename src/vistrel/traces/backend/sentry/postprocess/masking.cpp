// `vistrel.traces.backend.sentry.postprocess.masking`: masks one Sentry
// transaction event in place, before the Sentry SDK sends it.
//
// Two walks share one masking session per event. Attribute bags (each span's
// "data", the root span's OpenTelemetry attributes) test string keys against
// the deny patterns and run the rules on the values of the keys that pass,
// strings inside nested sequences included. Free regions ("request", "user")
// run the rules on every string at any depth and never look at keys. Inside a
// region only the kind of a value decides, by the `collections.abc`
// protocols, so dict subclasses and registered types are walked as Python
// would walk them.
//
// Events are masked on the application's thread, so `mask_transaction_event`
// takes a C++ path whenever none of the module's functions, `MaskingSession`,
// `partial`, `Mapping` or `Sequence` was rebound and the policy can be read:
// the rules and deny patterns are read once per event and the session's core
// runs on the stack. Otherwise every step goes through the module's names, as
// written.
#include <array>
#include <vector>

#include "modules.h"
#include "runtime/callable.h"
#include "runtime/errors.h"
#include "runtime/guard.h"
#include "runtime/imports.h"
#include "runtime/module.h"
#include "runtime/recursion.h"
#include "runtime/unpack.h"
#include "runtime/with_statement.h"
#include "vistrel/traces/masking/engine.h"
#include "vistrel/traces/masking/session.h"

namespace vistrel::modules {

namespace {

// ============================================================================
// State
// ============================================================================

// What the walk stands for when it runs in C++: the module's own functions
// and what they use from their imports, all module globals. The guard watches
// these names and the walk as written looks these up, so the two cannot name
// different things.
enum Name {
#define VISTREL_STANDS_FOR(kind, id, name) id,
#include "vistrel/traces/backend/sentry/postprocess/masking.names.def"
    kNameCount
};
constexpr std::array<const char*, kNameCount> kNames{
#define VISTREL_STANDS_FOR(kind, id, name) name,
#include "vistrel/traces/backend/sentry/postprocess/masking.names.def"
};

struct State {
    rt::Ref session_module;
    rt::Ref mapping_abc;   // collections.abc.Mapping, as imported
    rt::Ref sequence_abc;  // collections.abc.Sequence, as imported
    rt::Guard names;       // the module binds what kNames named when it was built
    rt::Ref s_transaction, s_contexts, s_trace, s_dynamic_sampling_context, s_otel, s_attributes,
        s_spans, s_data, s_op, s_description, s_get, s_items;
    // Of the rule and deny patterns events have been masked with; filled
    // while a plan is made, which only reads the state otherwise.
    mutable masking::PrefilterCache prefilters;

    template <class F>
    void each(F&& f) {
        prefilters.each(f);
        f(session_module);
        f(mapping_abc);
        f(sequence_abc);
        names.each(f);
        f(s_transaction);
        f(s_contexts);
        f(s_trace);
        f(s_dynamic_sampling_context);
        f(s_otel);
        f(s_attributes);
        f(s_spans);
        f(s_data);
        f(s_op);
        f(s_description);
        f(s_get);
        f(s_items);
    }
};
using S = rt::ModuleState<State>;

constexpr const char kRecursionWhere[] = " while masking a transaction event";

// ============================================================================
// Helpers
// ============================================================================

// `obj.get(key)`: a plain dict is read directly, anything else through its
// own `get`, which a subclass may override.
rt::Ref get(const State& st, PyObject* obj, PyObject* key) {
    if (PyDict_CheckExact(obj)) {
        PyObject* out = nullptr;
        if (PyDict_GetItemRef(obj, key, &out) < 0) rt::throw_pending();
        return out ? rt::Ref::steal(out) : rt::Ref::none();
    }
    return rt::Ref::steal(PyObject_CallMethodOneArg(obj, st.s_get.get(), key));
}

void set(PyObject* obj, PyObject* key, PyObject* value) {
    rt::check(PyObject_SetItem(obj, key, value));
}

bool isinstance(PyObject* value, PyObject* cls) {
    return rt::check(PyObject_IsInstance(value, cls)) != 0;
}

bool is_byte_string(PyObject* value) { return PyBytes_Check(value) || PyByteArray_Check(value); }

// ============================================================================
// The policy as one event reads it
// ============================================================================

// Fills `plan`; false when the module no longer binds what the C++ walk
// stands for, or the policy cannot be read in one go (the functions then run
// as written, where the session answers for each value).
bool make_plan(State& st, PyObject* config, masking::Plan& plan) {
    if (!st.names.intact() || !masking::session_guard(st.session_module.get()).intact())
        return false;
    return masking::compile_plan(st.prefilters, config, plan);
}

// ============================================================================
// The walk
// ============================================================================

// One walk over an event or a part of one. With a plan, everything runs in
// C++ against the session's core; without one, each step calls the module's
// functions and the session object by name.
struct Walk {
    PyObject* module;
    const State& st;
    PyObject* config;                      // the CompiledMaskingConfig (borrowed)
    const masking::Plan* plan = nullptr;   // the C++ path
    masking::SessionCore* core = nullptr;  // the C++ path's session
    PyObject* session = nullptr;           // the session object otherwise (borrowed)

    bool direct() const { return plan != nullptr; }

    // `fn(value, masking_config, session)` as the module binds it now.
    rt::Ref call_region(Name fn, PyObject* value) const {
        return rt::global(module, kNames[fn]).call({value, config, session});
    }
    // `fn(value, masking_config)` as the module binds it now.
    rt::Ref call_value(Name fn, PyObject* value) const {
        return rt::global(module, kNames[fn]).call({value, config});
    }
    PyObject* abc(Name name, const rt::Ref& original, rt::Ref& holder) const {
        if (direct()) return original.get();
        holder = rt::global(module, kNames[name]);
        return holder.get();
    }
    bool is_mapping(PyObject* value) const {
        rt::Ref holder;
        return isinstance(value, abc(kMapping, st.mapping_abc, holder));
    }
    bool is_sequence(PyObject* value) const {
        rt::Ref holder;
        return isinstance(value, abc(kSequence, st.sequence_abc, holder));
    }
};

rt::Ref mask_text(const Walk& w, PyObject* text);
bool is_denied(const Walk& w, PyObject* key);
rt::Ref mask_value(const Walk& w, PyObject* value);
rt::Ref mask_entry(const Walk& w, PyObject* key, PyObject* value);

// --- values ----------------------------------------------------------------

// `_mask_text`: every rule, in policy order, on the previous rule's output.
rt::Ref mask_text(const Walk& w, PyObject* text) {
    if (w.direct()) return masking::mask_text(w.module, *w.plan, text);
    return masking::mask_text_as_written(w.module, w.st.prefilters, w.config, text);
}

// `_is_denied`: the first deny pattern that matches at the key's start decides.
bool is_denied(const Walk& w, PyObject* key) {
    if (w.direct()) return masking::is_denied(w.module, *w.plan, key);
    rt::Ref deny_fields = rt::Ref::borrow(w.config).attr("deny_fields");
    return masking::is_denied_as_written(w.module, deny_fields.get(), key);
}

// `_mask_value`: strings get the rules; sequences other than strings and byte
// strings become new lists, at any depth; everything else stays as it is.
rt::Ref mask_value(const Walk& w, PyObject* value) {
    if (PyUnicode_Check(value))
        return w.direct() ? mask_text(w, value) : w.call_value(kMaskText, value);
    if (!w.is_sequence(value) || is_byte_string(value)) return rt::Ref::borrow(value);
    rt::RecursionLevel descent(kRecursionWhere);
    rt::Ref out = rt::list();
    rt::for_each(value, [&](rt::Ref& item) {
        rt::Ref masked = w.direct() ? mask_value(w, item.get())
                                    : w.call_value(kMaskValue, item.get());
        rt::append(out, masked.get());
    });
    return out;
}

// `_mask_entry`: one attribute of a bag. Only string keys meet the deny patterns.
rt::Ref mask_entry(const Walk& w, PyObject* key, PyObject* value) {
    if (PyUnicode_Check(key)) {
        const bool denied = w.direct() ? is_denied(w, key) : w.call_value(kIsDenied, key).truthy();
        if (denied) {
            if (w.direct()) return w.plan->deny_mask;
            return rt::Ref::borrow(w.config).attr("deny_fields").attr("mask");
        }
    }
    return w.direct() ? mask_value(w, value) : w.call_value(kMaskValue, value);
}

// --- session calls ---------------------------------------------------------

// `session.mask(text, text masker)`: a name, an operation, a description or a
// string of a free region.
rt::Ref session_mask_text(const Walk& w, PyObject* text) {
    if (w.direct())
        return masking::mask(w.st.session_module.get(), *w.core, text,
                             [&] { return mask_text(w, text); });
    rt::Ref masker = rt::global(w.module, kNames[kPartial])
                         .call({rt::global(w.module, kNames[kMaskText]).get()},
                               {{"masking_config", w.config}});
    return rt::Ref::borrow(w.session).attr("mask").call({text, masker.get()});
}

// `session.mask(value, partial(_mask_entry, key, masking_config=...))`.
rt::Ref session_mask_entry(const Walk& w, PyObject* key, PyObject* value) {
    if (w.direct())
        return masking::mask(w.st.session_module.get(), *w.core, value,
                             [&] { return mask_entry(w, key, value); });
    rt::Ref masker = rt::global(w.module, kNames[kPartial])
                         .call({rt::global(w.module, kNames[kMaskEntry]).get(), key},
                               {{"masking_config", w.config}});
    return rt::Ref::borrow(w.session).attr("mask").call({value, masker.get()});
}

// --- regions ---------------------------------------------------------------

void mask_transaction_name(const Walk& w, PyObject* context) {
    if (!PyDict_Check(context)) return;
    rt::Ref name = get(w.st, context, w.st.s_transaction.get());
    if (!PyUnicode_Check(name.get())) return;
    rt::Ref masked = session_mask_text(w, name.get());
    set(context, w.st.s_transaction.get(), masked.get());
}

// `_mask_mapping`: a new dict with every value of the bag masked by itself.
rt::Ref mask_mapping(const Walk& w, PyObject* mapping) {
    rt::Ref out = rt::dict();
    rt::Ref items = rt::Ref::steal(PyObject_CallMethodNoArgs(mapping, w.st.s_items.get()));
    rt::for_each(items.get(), [&](rt::Ref& pair) {
        auto [key, value] = rt::unpack_pair(pair.get());
        rt::Ref masked = session_mask_entry(w, key.get(), value.get());
        set(out.get(), key.get(), masked.get());
    });
    return out;
}

rt::Ref dispatch_mapping(const Walk& w, PyObject* mapping) {
    return w.direct() ? mask_mapping(w, mapping) : w.call_region(kMaskMapping, mapping);
}

void mask_span(const Walk& w, PyObject* span) {
    if (!PyDict_Check(span)) return;
    const State& st = w.st;
    rt::Ref data = get(st, span, st.s_data.get());
    if (PyDict_Check(data.get())) {
        rt::Ref masked = dispatch_mapping(w, data.get());
        set(span, st.s_data.get(), masked.get());
    }
    for (PyObject* key : {st.s_op.get(), st.s_description.get()}) {
        rt::Ref value = get(st, span, key);
        if (!PyUnicode_Check(value.get())) continue;
        rt::Ref masked = session_mask_text(w, value.get());
        set(span, key, masked.get());
    }
}

void mask_otel_context(const Walk& w, PyObject* otel_context) {
    if (!PyDict_Check(otel_context)) return;
    rt::Ref attributes = get(w.st, otel_context, w.st.s_attributes.get());
    if (!PyDict_Check(attributes.get())) return;
    rt::Ref masked = dispatch_mapping(w, attributes.get());
    set(otel_context, w.st.s_attributes.get(), masked.get());
}

// `_mask_free_region`: only the string leaves pass through the session; the
// descent itself is not contained.
rt::Ref mask_free_region(const Walk& w, PyObject* value) {
    if (PyUnicode_Check(value)) return session_mask_text(w, value);
    auto walk = [&](PyObject* item) {
        return w.direct() ? mask_free_region(w, item) : w.call_region(kMaskFreeRegion, item);
    };
    if (w.is_mapping(value)) {
        rt::RecursionLevel descent(kRecursionWhere);
        rt::Ref out = rt::dict();
        rt::Ref items = rt::Ref::steal(PyObject_CallMethodNoArgs(value, w.st.s_items.get()));
        rt::for_each(items.get(), [&](rt::Ref& pair) {
            auto [key, item] = rt::unpack_pair(pair.get());
            rt::Ref masked = walk(item.get());
            set(out.get(), key.get(), masked.get());
        });
        return out;
    }
    if (w.is_sequence(value) && !is_byte_string(value)) {
        rt::RecursionLevel descent(kRecursionWhere);
        rt::Ref out = rt::list();
        rt::for_each(value, [&](rt::Ref& item) { rt::append(out, walk(item.get()).get()); });
        return out;
    }
    return rt::Ref::borrow(value);
}

// The regions of one event, in the order their failures are first recorded.
void mask_event(const Walk& w, PyObject* event) {
    const State& st = w.st;
    auto region = [&](Name fn, PyObject* value, void (*direct)(const Walk&, PyObject*)) {
        if (w.direct())
            direct(w, value);
        else
            w.call_region(fn, value);
    };
    region(kMaskTransactionName, event, mask_transaction_name);
    rt::Ref contexts = get(st, event, st.s_contexts.get());
    if (PyDict_Check(contexts.get())) {
        rt::Ref trace = get(st, contexts.get(), st.s_trace.get());
        region(kMaskSpan, trace.get(), mask_span);
        if (PyDict_Check(trace.get())) {
            rt::Ref dsc = get(st, trace.get(), st.s_dynamic_sampling_context.get());
            region(kMaskTransactionName, dsc.get(), mask_transaction_name);
        }
        rt::Ref otel = get(st, contexts.get(), st.s_otel.get());
        region(kMaskOtelContext, otel.get(), mask_otel_context);
    }
    rt::Ref spans = get(st, event, st.s_spans.get());
    if (spans.truthy())
        rt::for_each(spans.get(), [&](rt::Ref& span) { region(kMaskSpan, span.get(), mask_span); });
    rt::Ref regions = rt::global(w.module, "_FREE_REGIONS");
    rt::for_each(regions.get(), [&](rt::Ref& name) {
        if (!rt::check(PySequence_Contains(event, name.get()))) return;
        rt::Ref current = rt::Ref::borrow(event).item(name.get());
        rt::Ref masked = w.direct() ? mask_free_region(w, current.get())
                                    : w.call_region(kMaskFreeRegion, current.get());
        set(event, name.get(), masked.get());
    });
}

// ============================================================================
// Functions
// ============================================================================

constexpr rt::Signature<2> kMaskTransactionEventSig{"mask_transaction_event",
                                                    {rt::arg("event"), rt::arg("masking_config")}};
PyObject* mask_transaction_event(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                                 PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [event, config] = kMaskTransactionEventSig.bind(args, nargsf, kwnames);
        State& st = S::of(module);
        // Pinned: the walk runs code that could drop the caller's references.
        rt::Ref event_ref = rt::Ref::borrow(event), config_ref = rt::Ref::borrow(config);
        masking::Plan plan;
        if (make_plan(st, config, plan)) {
            PyObject* sessions = st.session_module.get();
            masking::SessionCore core;
            masking::open(sessions, core, config);
            Walk w{module, st, config, &plan, &core};
            masking::scoped(sessions, core, [&] {
                mask_event(w, event);
                return 0;
            });
            return event_ref;
        }
        rt::Ref manager = rt::global(module, kNames[kMaskingSession]).call({config});
        rt::with_statement(manager.get(), [&](const rt::Ref& session) {
            Walk w{module, st, config};
            w.session = session.get();
            mask_event(w, event);
        });
        return event_ref;
    });
}

// The module's internal functions as Python code calls them: each step goes
// through the module's names and the session object it is given.
Walk region_walk(PyObject* module, PyObject* config, PyObject* session) {
    Walk w{module, S::of(module), config};
    w.session = session;
    return w;
}

constexpr rt::Signature<3> kMaskTransactionNameSig{
    "_mask_transaction_name", {rt::arg("context"), rt::arg("masking_config"), rt::arg("session")}};
PyObject* fn_mask_transaction_name(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                                   PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [context, config, session] = kMaskTransactionNameSig.bind(args, nargsf, kwnames);
        mask_transaction_name(region_walk(module, config, session), context);
        return rt::Ref::none();
    });
}

constexpr rt::Signature<3> kMaskFreeRegionSig{
    "_mask_free_region", {rt::arg("value"), rt::arg("masking_config"), rt::arg("session")}};
PyObject* fn_mask_free_region(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                              PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [value, config, session] = kMaskFreeRegionSig.bind(args, nargsf, kwnames);
        return mask_free_region(region_walk(module, config, session), value);
    });
}

constexpr rt::Signature<3> kMaskOtelContextSig{
    "_mask_otel_context", {rt::arg("otel_context"), rt::arg("masking_config"), rt::arg("session")}};
PyObject* fn_mask_otel_context(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                               PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [otel_context, config, session] = kMaskOtelContextSig.bind(args, nargsf, kwnames);
        mask_otel_context(region_walk(module, config, session), otel_context);
        return rt::Ref::none();
    });
}

constexpr rt::Signature<3> kMaskSpanSig{
    "_mask_span", {rt::arg("span"), rt::arg("masking_config"), rt::arg("session")}};
PyObject* fn_mask_span(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                       PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [span, config, session] = kMaskSpanSig.bind(args, nargsf, kwnames);
        mask_span(region_walk(module, config, session), span);
        return rt::Ref::none();
    });
}

constexpr rt::Signature<3> kMaskMappingSig{
    "_mask_mapping", {rt::arg("mapping"), rt::arg("masking_config"), rt::arg("session")}};
PyObject* fn_mask_mapping(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                          PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [mapping, config, session] = kMaskMappingSig.bind(args, nargsf, kwnames);
        return mask_mapping(region_walk(module, config, session), mapping);
    });
}

constexpr rt::Signature<3> kMaskEntrySig{
    "_mask_entry", {rt::arg("key"), rt::arg("value"), rt::arg("masking_config")}};
PyObject* fn_mask_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                        PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [key, value, config] = kMaskEntrySig.bind(args, nargsf, kwnames);
        return mask_entry(region_walk(module, config, nullptr), key, value);
    });
}

constexpr rt::Signature<2> kMaskValueSig{"_mask_value",
                                         {rt::arg("value"), rt::arg("masking_config")}};
PyObject* fn_mask_value(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                        PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [value, config] = kMaskValueSig.bind(args, nargsf, kwnames);
        return mask_value(region_walk(module, config, nullptr), value);
    });
}

constexpr rt::Signature<2> kMaskTextSig{"_mask_text", {rt::arg("text"), rt::arg("masking_config")}};
PyObject* fn_mask_text(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                       PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [text, config] = kMaskTextSig.bind(args, nargsf, kwnames);
        return mask_text(region_walk(module, config, nullptr), text);
    });
}

constexpr rt::Signature<2> kIsDeniedSig{"_is_denied", {rt::arg("key"), rt::arg("masking_config")}};
PyObject* fn_is_denied(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                       PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [key, config] = kIsDeniedSig.bind(args, nargsf, kwnames);
        return rt::boolean(is_denied(region_walk(module, config, nullptr), key));
    });
}

constexpr rt::FunctionSpec mask_transaction_event_def{
    kMaskTransactionEventSig,
    "Mask a Sentry transaction event in place under one masking session and return it.\n\n"
    "The transaction name and its dynamic-sampling-context copy, the root span (data, op, "
    "description, OpenTelemetry attributes), every child span, and the request and user "
    "regions are masked. A value whose masking fails gets the policy mode's answer and is "
    "reported once for the event; a failure of the walk itself propagates after the session "
    "has closed.",
    mask_transaction_event};

// In the order the module defines them.
constexpr rt::FunctionSpec function_defs[] = {
    {kMaskTransactionNameSig,
     "Mask the string under \"transaction\" of a dict in place, by the rules only.",
     fn_mask_transaction_name},
    {kMaskFreeRegionSig,
     "A masked copy of free-form data: every string at any depth gets the rules; keys are "
     "left alone.",
     fn_mask_free_region},
    {kMaskOtelContextSig,
     "Replace the OpenTelemetry context's \"attributes\" dict by its masked copy.",
     fn_mask_otel_context},
    {kMaskSpanSig,
     "Mask a span dict in place: its data as an attribute bag, its op and description by the "
     "rules.",
     fn_mask_span},
    {kMaskMappingSig,
     "A new dict of the bag's attributes, each value masked through the session by itself.",
     fn_mask_mapping},
    {kMaskEntrySig,
     "One attribute: the deny mask for a denied string key, otherwise the masked value.",
     fn_mask_entry},
    {kMaskValueSig,
     "Strings get the rules; other sequences, byte strings aside, become new lists of masked "
     "items at any depth; anything else is returned as it is.",
     fn_mask_value},
    {kMaskTextSig, "Apply every rule, in policy order, to one string.", fn_mask_text},
    {kIsDeniedSig, "True when a deny pattern matches at the start of the key.", fn_is_denied},
};

// ============================================================================
// Module definition
// ============================================================================

int exec_masking(PyObject* module) {
    return rt::boundary(-1, [&] {
        State& st = S::init(module);
        st.mapping_abc = rt::bind_from(module, "collections.abc", "Mapping");
        st.sequence_abc = rt::bind_from(module, "collections.abc", "Sequence");
        rt::bind_from(module, "functools", "partial");
        rt::bind_from(module, "sentry_sdk.types", "Event");
        rt::bind_from(module, "vistrel.traces.masking.config", "CompiledMaskingConfig");
        rt::bind_from(module, "vistrel.traces.masking.session", "MaskingPatternError");
        rt::bind_from(module, "vistrel.traces.masking.session", "MaskingSession");
        st.session_module = rt::import("vistrel.traces.masking.session");
        rt::bind(module, "_FREE_REGIONS",
                 rt::tuple({rt::str("request").get(), rt::str("user").get()}).get());

        st.s_transaction = rt::interned("transaction");
        st.s_contexts = rt::interned("contexts");
        st.s_trace = rt::interned("trace");
        st.s_dynamic_sampling_context = rt::interned("dynamic_sampling_context");
        st.s_otel = rt::interned("otel");
        st.s_attributes = rt::interned("attributes");
        st.s_spans = rt::interned("spans");
        st.s_data = rt::interned("data");
        st.s_op = rt::interned("op");
        st.s_description = rt::interned("description");
        st.s_get = rt::interned("get");
        st.s_items = rt::interned("items");

        rt::add_function(module, mask_transaction_event_def);
        for (const rt::FunctionSpec& fn_def : function_defs) rt::add_function(module, fn_def);
        PyObject* ns = PyModule_GetDict(module);
        for (const char* name : kNames) st.names.binds(ns, name, rt::global(module, name).get());
        st.names.arm();
        return 0;
    });
}

}  // namespace

PyModuleDef postprocess_masking = {
    PyModuleDef_HEAD_INIT,
    postprocess_masking_name,
    "Masking of Sentry transaction events by a compiled masking policy, in place, under one "
    "masking session per event.",
    sizeof(State),
    nullptr,
    rt::module_slots<exec_masking>,
    S::traverse,
    S::clear,
    S::free,
};

}  // namespace vistrel::modules
