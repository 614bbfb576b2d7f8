// `vistrel.traces.backend.opentelemetry`: the OTLP backend and its masking
// span exporter.
//
// Set-up builds the OTLP exporter (gRPC or HTTP), puts `RedactedSpanExporter`
// in front of it when a compiled policy is in force, and registers the result
// through OpenTelemetry's batch span processor. The masking exporter rebuilds
// every span with its name and attribute values masked, one masking session
// per span, and hands the batch on.
//
// Masking runs on every string of every exported span, so `export` takes a
// C++ path whenever nothing of the Python-visible behaviour has been replaced
// (the exporter's own masking methods, `MaskingSession`, `partial`): it reads
// the compiled policy once per call, calls the patterns' bound `sub`/`match`
// directly and runs the session's core without a Python call per value. Any
// replacement sends `export` through the methods themselves, as written.
#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "modules.h"
#include "runtime/callable.h"
#include "runtime/classes.h"
#include "runtime/errors.h"
#include "runtime/guard.h"
#include "runtime/handled.h"
#include "runtime/imports.h"
#include "runtime/module.h"
#include "runtime/unpack.h"
#include "runtime/with_statement.h"
#include "vistrel/traces/masking/engine.h"
#include "vistrel/traces/masking/session.h"

namespace vistrel::modules {

namespace {

// ============================================================================
// State
// ============================================================================

// What `_RedactedSpan` copies from its source, in the order it reads them.
constexpr std::array<const char*, 10> kCopiedFields{
    "context", "parent",     "resource", "events", "links", "kind", "instrumentation_scope",
    "status",  "start_time", "end_time"};

// What `export` stands for when it masks in C++: the exporter's own masking
// methods and the module globals they call. The guard watches these names and
// the methods as written look these up, so the two cannot name different things.
enum class Kind { method, global };
struct StoodFor {
    Kind kind;
    const char* name;
};
enum Name {
#define VISTREL_STANDS_FOR(kind, id, name) id,
#include "vistrel/traces/backend/opentelemetry.names.def"
    kNameCount
};
constexpr std::array<StoodFor, kNameCount> kNames{{
#define VISTREL_STANDS_FOR(kind, id, name) {Kind::kind, name},
#include "vistrel/traces/backend/opentelemetry.names.def"
}};
constexpr const char* name_of(Name which) { return kNames[which].name; }

struct State {
    rt::Ref session_module;
    rt::Ref readable_span;  // base of _RedactedSpan
    rt::Ref redacted_span;  // _RedactedSpan
    rt::Ref sequence_abc;   // collections.abc.Sequence
    rt::Guard stands;       // an exporter and the module still reach what kNames did
    std::array<rt::Ref, kCopiedFields.size()> copied;  // interned names
    rt::Ref kw_redacted;    // ("name", "attributes")
    rt::Ref kw_base;        // the twelve keywords of ReadableSpan.__init__
    rt::Ref s_name, s_attributes, s_items, s_source, s_exporter, s_config, s_export;
    masking::PrefilterCache prefilters;  // of the patterns `export` has applied

    template <class F>
    void each(F&& f) {
        prefilters.each(f);
        f(session_module);
        f(readable_span);
        f(redacted_span);
        f(sequence_abc);
        stands.each(f);
        for (auto& c : copied) f(c);
        f(kw_redacted);
        f(kw_base);
        f(s_name);
        f(s_attributes);
        f(s_items);
        f(s_source);
        f(s_exporter);
        f(s_config);
        f(s_export);
    }
};
using S = rt::ModuleState<State>;

constexpr const char kOtlpInitializationFailed[] =
    "The OTLP backend could not be initialized. Correct the OpenTelemetryBackendConfig settings.";

// ============================================================================
// Helpers
// ============================================================================

rt::Ref call_vector(PyObject* fn, PyObject* const* args, std::size_t nargs,
                    PyObject* kwnames = nullptr) {
    return rt::Ref::steal(PyObject_Vectorcall(fn, args, nargs, kwnames));
}

// `isinstance(data, Sequence) and not isinstance(data, (str, bytes)) and
// all(isinstance(item, str) for item in data)`.
bool is_str_sequence(State& st, PyObject* data) {
    if (PyUnicode_Check(data) || PyBytes_Check(data)) return false;
    if (PyList_CheckExact(data)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(data); ++i)
            if (!PyUnicode_Check(PyList_GET_ITEM(data, i))) return false;
        return true;
    }
    if (PyTuple_CheckExact(data)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(data); ++i)
            if (!PyUnicode_Check(PyTuple_GET_ITEM(data, i))) return false;
        return true;
    }
    if (!rt::check(PyObject_IsInstance(data, st.sequence_abc.get()))) return false;
    rt::Ref it = rt::Ref::steal(PyObject_GetIter(data));
    while (PyObject* raw = PyIter_Next(it.get())) {
        const bool is_str = PyUnicode_Check(raw);
        Py_DECREF(raw);
        if (!is_str) return false;
    }
    if (PyErr_Occurred()) rt::throw_pending();
    return true;
}

// ============================================================================
// The C++ masking path
// ============================================================================

// What one `export` call reads once: the policy's plan, and the names the
// C++ path stands for.
struct Plan {
    rt::Ref config;
    masking::Plan policy;
    rt::Ref redacted_span;  // `_RedactedSpan` as the module binds it now
};

// Fills `plan` from the exporter; false when the instance or the module no
// longer behave as written here (the methods then run as themselves).
bool make_plan(PyObject* module, State& st, PyObject* self, Plan& plan) {
    // A name the module no longer binds fails inside the methods, where Python would.
    if (!st.stands.intact_for(self) || !masking::session_guard(st.session_module.get()).intact())
        return false;
    rt::Ref me = rt::Ref::borrow(self);
    plan.redacted_span = rt::global_opt(module, "_RedactedSpan");
    if (!plan.redacted_span) return false;

    // A policy that cannot be read this way fails inside the methods, where
    // the session answers for it value by value.
    bool ok = true;
    rt::try_ordinary([&] { plan.config = me.attr(st.s_config.get()); },
                     [&](rt::Ref&) { ok = false; });
    return ok && masking::compile_plan(st.prefilters, plan.config.get(), plan.policy);
}

// `_mask_attributes(attribute_key, attribute_value)`.
rt::Ref plan_mask_attribute(PyObject* module, State& st, const Plan& plan, PyObject* key,
                            PyObject* value) {
    if (masking::is_denied(module, plan.policy, key)) return plan.policy.deny_mask;
    if (PyUnicode_Check(value)) return masking::mask_text(module, plan.policy, value);
    if (is_str_sequence(st, value)) {
        rt::Ref out = rt::list();
        rt::for_each(value, [&](rt::Ref& item) {
            rt::append(out, masking::mask_text(module, plan.policy, item.get()).get());
        });
        return out;
    }
    return rt::Ref::borrow(value);
}

// `_redact(span)`.
rt::Ref plan_redact(PyObject* module, State& st, const Plan& plan, PyObject* span) {
    PyObject* sessions = st.session_module.get();
    masking::SessionCore session;
    masking::open(sessions, session, plan.config.get());
    return masking::scoped(sessions, session, [&] {
        rt::Ref source = rt::Ref::borrow(span);
        rt::Ref name = source.attr(st.s_name.get());
        rt::Ref masked_name = masking::mask(sessions, session, name.get(), [&] {
            return masking::mask_text(module, plan.policy, name.get());
        });
        rt::Ref attributes = source.attr(st.s_attributes.get());
        rt::Ref masked = rt::Ref::none();
        if (!attributes.is_none()) {
            masked = rt::dict();
            rt::Ref items = rt::Ref::steal(
                PyObject_CallMethodNoArgs(attributes.get(), st.s_items.get()));
            rt::for_each(items.get(), [&](rt::Ref& pair) {
                auto [key, value] = rt::unpack_pair(pair.get());
                rt::Ref out = masking::mask(sessions, session, value.get(), [&] {
                    return plan_mask_attribute(module, st, plan, key.get(), value.get());
                });
                masked.set_item(key.get(), out.get());
            });
        }
        PyObject* argv[3] = {span, masked_name.get(), masked.get()};
        return call_vector(plan.redacted_span.get(), argv, 1, st.kw_redacted.get());
    });
}

// ============================================================================
// Types: OpenTelemetryBackendConfig
// ============================================================================

constexpr rt::Signature<5> kBackendConfigInitSig{
    "OpenTelemetryBackendConfig.__init__",
    {rt::arg("self"), rt::kwonly("endpoint"), rt::kwonly("headers", rt::or_none),
     rt::kwonly("use_grpc", rt::or_true), rt::star_kwargs("kwargs")}};
PyObject* backend_config_init(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                              PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [self, endpoint, headers, use_grpc, additional] = kBackendConfigInitSig.bind(
            args, nargsf, kwnames);
        rt::Ref me = rt::Ref::borrow(self);
        me.set_attr("endpoint", endpoint);
        me.set_attr("headers", headers == Py_None ? rt::dict().get() : headers);
        me.set_attr("use_grpc", use_grpc);
        me.set_attr("additional_options", additional);
        return rt::Ref::none();
    });
}

constexpr rt::FunctionSpec backend_config_init_spec{kBackendConfigInitSig, nullptr,
                                                    backend_config_init};

// ============================================================================
// Types: _RedactedSpan
// ============================================================================

constexpr rt::Signature<4> kRedactedSpanInitSig{
    "_RedactedSpan.__init__",
    {rt::arg("self"), rt::arg("source"), rt::arg("name"), rt::arg("attributes")}};
PyObject* redacted_span_init(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                             PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [self, source, name, attributes] = kRedactedSpanInitSig.bind(args, nargsf, kwnames);
        State& st = S::of(module);
        // Set first: the copy keeps its source alive for the counts it delegates.
        rt::Ref::borrow(self).set_attr(st.s_source.get(), source);
        std::array<rt::Ref, kCopiedFields.size()> copied;
        for (std::size_t i = 0; i < copied.size(); ++i)
            copied[i] = rt::Ref::borrow(source).attr(st.copied[i].get());
        // self, then the twelve keywords in ReadableSpan's order.
        PyObject* argv[13] = {self,
                              name,
                              copied[0].get(),  // context
                              copied[1].get(),  // parent
                              copied[2].get(),  // resource
                              attributes,
                              copied[3].get(),  // events
                              copied[4].get(),  // links
                              copied[5].get(),  // kind
                              copied[6].get(),  // instrumentation_scope
                              copied[7].get(),  // status
                              copied[8].get(),  // start_time
                              copied[9].get()};  // end_time
        if (st.redacted_span.is(reinterpret_cast<PyObject*>(Py_TYPE(self)))) {
            // For the class itself, super() resolves to ReadableSpan.__init__.
            rt::Ref init = st.readable_span.attr("__init__");
            call_vector(init.get(), argv, 1, st.kw_base.get());
        } else {
            rt::Ref init = rt::super(st.redacted_span.get(), self).attr("__init__");
            call_vector(init.get(), argv + 1, 0, st.kw_base.get());
        }
        return rt::Ref::none();
    });
}

// A count the source keeps; 0 when the source has no such attribute.
template <const char* Field>
constexpr rt::Signature<1> kRedactedSpanCountSig{Field, {rt::arg("self")}};
template <const char* Field>
PyObject* redacted_span_count(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                              PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [self] = kRedactedSpanCountSig<Field>.bind(args, nargsf, kwnames);
        rt::Ref source = rt::Ref::borrow(self).attr(S::of(module).s_source.get());
        rt::Ref value = source.attr_opt(Field);
        return value ? value : rt::Ref::steal(PyLong_FromLong(0));
    });
}

constexpr const char kDroppedAttributes[] = "dropped_attributes";
constexpr const char kDroppedEvents[] = "dropped_events";
constexpr const char kDroppedLinks[] = "dropped_links";

constexpr rt::Signature<1> kRedactedSpanInstrumentationInfoSig{"instrumentation_info",
                                                               {rt::arg("self")}};
PyObject* redacted_span_instrumentation_info(PyObject* module, PyObject* const* args,
                                             Py_ssize_t nargsf, PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [self] = kRedactedSpanInstrumentationInfoSig.bind(args, nargsf, kwnames);
        rt::Ref source = rt::Ref::borrow(self).attr(S::of(module).s_source.get());
        rt::Ref value = source.attr_opt("instrumentation_info");
        return value ? value : rt::Ref::none();
    });
}

constexpr rt::FunctionSpec redacted_span_specs[] = {
    {kRedactedSpanInitSig, nullptr, redacted_span_init},
    {kRedactedSpanCountSig<kDroppedAttributes>, "The source span's count of dropped attributes.",
     redacted_span_count<kDroppedAttributes>},
    {kRedactedSpanCountSig<kDroppedEvents>, "The source span's count of dropped events.",
     redacted_span_count<kDroppedEvents>},
    {kRedactedSpanCountSig<kDroppedLinks>, "The source span's count of dropped links.",
     redacted_span_count<kDroppedLinks>},
    {kRedactedSpanInstrumentationInfoSig, "The source span's legacy instrumentation info.",
     redacted_span_instrumentation_info},
};

// ============================================================================
// Types: RedactedSpanExporter
// ============================================================================

rt::Ref config_of(State& st, PyObject* self) {
    return rt::Ref::borrow(self).attr(st.s_config.get());
}

constexpr rt::Signature<3> kExporterInitSig{
    "RedactedSpanExporter.__init__",
    {rt::arg("self"), rt::arg("exporter"), rt::arg("masking_config")}};
PyObject* exporter_init(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                        PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [self, exporter, masking_config] = kExporterInitSig.bind(args, nargsf, kwnames);
        State& st = S::of(module);
        rt::Ref me = rt::Ref::borrow(self);
        me.set_attr(st.s_exporter.get(), exporter);
        me.set_attr(st.s_config.get(), masking_config);
        return rt::Ref::none();
    });
}

constexpr rt::Signature<2> kExporterExportSig{"RedactedSpanExporter.export",
                                              {rt::arg("self"), rt::arg("spans")}};
PyObject* exporter_export(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                          PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [self, spans] = kExporterExportSig.bind(args, nargsf, kwnames);
        State& st = S::of(module);
        rt::Ref me = rt::Ref::borrow(self);
        rt::Ref wrapped_export = me.attr(st.s_exporter.get()).attr(st.s_export.get());
        rt::Ref redacted = rt::list();
        Plan plan;
        if (make_plan(module, st, self, plan)) {
            rt::for_each(spans, [&](rt::Ref& span) {
                rt::append(redacted, plan_redact(module, st, plan, span.get()).get());
            });
        } else {
            rt::for_each(spans, [&](rt::Ref& span) {
                rt::append(redacted, me.call_method(name_of(kRedact), {span.get()}).get());
            });
        }
        return wrapped_export.call({redacted.get()});
    });
}

// `_redact` as written: every step goes through the names it uses.
constexpr rt::Signature<2> kExporterRedactSig{"RedactedSpanExporter._redact",
                                              {rt::arg("self"), rt::arg("span")}};
PyObject* exporter_redact(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                          PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [self, span] = kExporterRedactSig.bind(args, nargsf, kwnames);
        State& st = S::of(module);
        rt::Ref me = rt::Ref::borrow(self);
        rt::Ref source = rt::Ref::borrow(span);
        rt::Ref manager =
            rt::global(module, name_of(kMaskingSession)).call({config_of(st, self).get()});
        rt::Ref redacted;
        const bool completed = rt::with_statement(manager.get(), [&](const rt::Ref& session) {
            rt::Ref name = session.attr("mask").call(
                {source.attr(st.s_name.get()).get(), me.attr(name_of(kMaskPattern)).get()});
            rt::Ref attributes = me.attr(name_of(kAttributes))
                                     .call(
                                         {source.attr(st.s_attributes.get()).get(), session.get()});
            PyObject* argv[3] = {span, name.get(), attributes.get()};
            redacted = call_vector(rt::global(module, "_RedactedSpan").get(), argv, 1,
                                   st.kw_redacted.get());
        });
        if (!completed)
            rt::raise(PyExc_UnboundLocalError,
                      "cannot access local variable 'redacted' where it is not associated with a "
                      "value");
        return redacted;
    });
}

constexpr rt::Signature<1> kExporterShutdownSig{"RedactedSpanExporter.shutdown", {rt::arg("self")}};
PyObject* exporter_shutdown(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                            PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [self] = kExporterShutdownSig.bind(args, nargsf, kwnames);
        rt::Ref::borrow(self).attr(S::of(module).s_exporter.get()).attr("shutdown").call();
        return rt::Ref::none();
    });
}

constexpr rt::Signature<2> kExporterForceFlushSig{
    "RedactedSpanExporter.force_flush",
    {rt::arg("self"), rt::arg("timeout_millis", rt::or_integer(30000))}};
PyObject* exporter_force_flush(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                               PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [self, timeout] = kExporterForceFlushSig.bind(args, nargsf, kwnames);
        return rt::Ref::borrow(self)
            .attr(S::of(module).s_exporter.get())
            .attr("force_flush")
            .call({timeout});
    });
}

// `_attributes` as written: one `partial` masker per attribute.
constexpr rt::Signature<3> kExporterAttributesSig{
    "RedactedSpanExporter._attributes",
    {rt::arg("self"), rt::arg("attributes"), rt::arg("session")}};
PyObject* exporter_attributes(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                              PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [self, attributes, session] = kExporterAttributesSig.bind(args, nargsf, kwnames);
        if (attributes == Py_None) return rt::Ref::none();
        State& st = S::of(module);
        rt::Ref me = rt::Ref::borrow(self);
        rt::Ref out = rt::dict();
        rt::Ref items = rt::Ref::steal(PyObject_CallMethodNoArgs(attributes, st.s_items.get()));
        rt::for_each(items.get(), [&](rt::Ref& pair) {
            auto [key, value] = rt::unpack_pair(pair.get());
            rt::Ref masker = rt::global(module, name_of(kPartial))
                                 .call({me.attr(name_of(kMaskAttributes)).get(), key.get()});
            rt::Ref masked = rt::Ref::borrow(session).attr("mask").call(
                {value.get(), masker.get()});
            out.set_item(key.get(), masked.get());
        });
        return out;
    });
}

// `_mask_attributes` as written.
constexpr rt::Signature<3> kExporterMaskAttributesSig{
    "RedactedSpanExporter._mask_attributes",
    {rt::arg("self"), rt::arg("attribute_key"), rt::arg("attribute_value")}};
PyObject* exporter_mask_attributes(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                                   PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [self, key, value] = kExporterMaskAttributesSig.bind(args, nargsf, kwnames);
        State& st = S::of(module);
        rt::Ref me = rt::Ref::borrow(self);
        rt::Ref deny_fields = config_of(st, self).attr("deny_fields");
        if (masking::is_denied_as_written(module, deny_fields.get(), key))
            return deny_fields.attr("mask");
        if (PyUnicode_Check(value)) return me.call_method(name_of(kMaskPattern), {value});
        if (me.call_method(name_of(kIsStrSequence), {value}).truthy()) {
            rt::Ref out = rt::list();
            rt::for_each(value, [&](rt::Ref& item) {
                rt::append(out, me.call_method(name_of(kMaskPattern), {item.get()}).get());
            });
            return out;
        }
        return rt::Ref::borrow(value);
    });
}

constexpr rt::Signature<2> kExporterIsStrSequenceSig{"RedactedSpanExporter._is_str_sequence",
                                                     {rt::arg("self"), rt::arg("data")}};
PyObject* exporter_is_str_sequence(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                                   PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [self, data] = kExporterIsStrSequenceSig.bind(args, nargsf, kwnames);
        (void)self;
        return rt::boolean(is_str_sequence(S::of(module), data));
    });
}

// `_mask_pattern` as written: the policy's rules are read on every call.
constexpr rt::Signature<2> kExporterMaskPatternSig{"RedactedSpanExporter._mask_pattern",
                                                   {rt::arg("self"), rt::arg("value")}};
PyObject* exporter_mask_pattern(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                                PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [self, value] = kExporterMaskPatternSig.bind(args, nargsf, kwnames);
        State& st = S::of(module);
        return masking::mask_text_as_written(module, st.prefilters, config_of(st, self).get(),
                                             value);
    });
}

constexpr rt::FunctionSpec exporter_specs[] = {
    {kExporterInitSig, nullptr, exporter_init},
    {kExporterExportSig,
     "Mask every span of the batch and pass the masked copies to the wrapped exporter.",
     exporter_export},
    {kExporterRedactSig, "The masked copy of one span, under one masking session.",
     exporter_redact},
    {kExporterShutdownSig, "Shut the wrapped exporter down.", exporter_shutdown},
    {kExporterForceFlushSig, "Flush the wrapped exporter.", exporter_force_flush},
    {kExporterAttributesSig, "A new mapping of the masked attribute values, or None.",
     exporter_attributes},
    {kExporterMaskAttributesSig,
     "Mask one attribute value: the deny patterns on its key first, then the rules.",
     exporter_mask_attributes},
    {kExporterIsStrSequenceSig,
     "True for a sequence other than str or bytes whose items are all strings.",
     exporter_is_str_sequence},
    {kExporterMaskPatternSig, "Apply every rule, in policy order, to a string.",
     exporter_mask_pattern},
};

// ============================================================================
// Functions
// ============================================================================

// How Python names a callable in argument errors: "module.qualname()".
rt::Ref function_str(PyObject* fn) {
    rt::Ref f = rt::Ref::borrow(fn);
    rt::Ref qualname = f.attr_opt("__qualname__");
    if (!qualname) return rt::Ref::steal(PyUnicode_FromFormat("%R object", fn));
    rt::Ref module = f.attr_opt("__module__");
    if (module && PyUnicode_Check(module.get()) && !PyUnicode_EqualToUTF8(module.get(), "builtins"))
        return rt::Ref::steal(PyUnicode_FromFormat("%U.%S()", module.get(), qualname.get()));
    return rt::Ref::steal(PyUnicode_FromFormat("%S()", qualname.get()));
}

// `cls(endpoint=endpoint, headers=headers, **options)`.
rt::Ref build_exporter(PyObject* cls, PyObject* endpoint, PyObject* headers, PyObject* options) {
    rt::Ref kwargs = rt::dict();
    kwargs.set_item("endpoint", endpoint);
    kwargs.set_item("headers", headers);
    auto add = [&](PyObject* key, PyObject* value) {
        if (!PyUnicode_Check(key)) rt::raise(PyExc_TypeError, "keywords must be strings");
        if (rt::check(PyDict_Contains(kwargs.get(), key))) {
            rt::Ref name = function_str(cls);
            rt::raise(PyExc_TypeError, "%U got multiple values for keyword argument '%U'",
                      name.get(), key);
        }
        kwargs.set_item(key, value);
    };
    if (PyDict_Check(options)) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(options, &pos, &key, &value)) {
            rt::Ref k = rt::Ref::borrow(key), v = rt::Ref::borrow(value);
            add(k.get(), v.get());
        }
    } else {
        rt::Ref keys = rt::Ref::borrow(options).attr_opt("keys");
        if (!keys) {
            rt::Ref name = function_str(cls);
            rt::raise(PyExc_TypeError, "%U argument after ** must be a mapping, not %.200s",
                      name.get(), Py_TYPE(options)->tp_name);
        }
        rt::for_each(keys.call().get(), [&](rt::Ref& key) {
            add(key.get(), rt::Ref::borrow(options).item(key.get()).get());
        });
    }
    rt::Ref empty = rt::Ref::steal(PyTuple_New(0));
    return rt::Ref::borrow(cls).call_tuple(empty.get(), kwargs.get());
}

// Runs one set-up step; an ordinary exception becomes BackendInitializationError from it.
template <class F>
auto guarded(PyObject* module, F&& step) -> decltype(step()) {
    return rt::recover(step, [&](rt::Ref& exc) -> decltype(step()) {
        rt::HandledScope handling(exc.get());
        rt::Ref message = rt::global(module, "_OTLP_INITIALIZATION_FAILED");
        rt::Ref error = rt::global(module, "BackendInitializationError").call({message.get()});
        rt::raise_from(std::move(error), exc);
    });
}

constexpr rt::Signature<3> kInitOtelWithExternalExporterSig{
    "init_otel_with_external_exporter",
    {rt::arg("config"), rt::arg("tracer_provider"), rt::arg("masking_config", rt::or_none)}};
PyObject* init_otel_with_external_exporter(PyObject* module, PyObject* const* args,
                                           Py_ssize_t nargsf, PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [config, tracer_provider, masking_config] = kInitOtelWithExternalExporterSig.bind(
            args, nargsf, kwnames);
        rt::Ref cfg = rt::Ref::borrow(config);
        rt::Ref cls = cfg.attr("use_grpc").truthy() ? rt::global(module, "OTLPSpanExporter")
                                                    : rt::global(module, "OTLPHTTPSpanExporter");
        rt::Ref exporter = guarded(module, [&] {
            rt::Ref endpoint = cfg.attr("endpoint");
            rt::Ref headers = cfg.attr("headers");
            rt::Ref options = cfg.attr("additional_options");
            return build_exporter(cls.get(), endpoint.get(), headers.get(), options.get());
        });
        if (masking_config != Py_None)
            exporter =
                rt::global(module, "RedactedSpanExporter").call({exporter.get(), masking_config});
        guarded(module, [&] {
            rt::Ref add = rt::Ref::borrow(tracer_provider).attr("add_span_processor");
            rt::Ref processor = rt::global(module, "BatchSpanProcessor").call({exporter.get()});
            add.call({processor.get()});
            return 0;
        });
        return rt::Ref::none();
    });
}

constexpr rt::FunctionSpec init_def{
    kInitOtelWithExternalExporterSig,
    "Export the provider's spans to the configured OTLP endpoint through a batch span "
    "processor, masked by the compiled policy when one is given.\n\n"
    "Raises BackendInitializationError, caused by the SDK's exception, when the exporter "
    "cannot be built or the processor cannot be registered.",
    init_otel_with_external_exporter};

// ============================================================================
// Module definition
// ============================================================================

rt::Ref interned_tuple(std::initializer_list<const char*> names) {
    rt::Ref t = rt::Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    Py_ssize_t i = 0;
    for (const char* n : names) PyTuple_SET_ITEM(t.get(), i++, rt::interned(n).release());
    return t;
}

int exec_opentelemetry(PyObject* module) {
    return rt::boundary(-1, [&] {
        State& st = S::init(module);
        rt::bind_from(module, "functools", "partial");
        for (const char* name : {"Any", "Sequence", "TypeGuard"})
            rt::bind_from(module, "typing", name);
        rt::bind_from(module, "opentelemetry.exporter.otlp.proto.grpc.trace_exporter",
                      "OTLPSpanExporter");
        rt::bind_from(module, "opentelemetry.exporter.otlp.proto.http.trace_exporter",
                      "OTLPSpanExporter", "OTLPHTTPSpanExporter");
        st.readable_span = rt::bind_from(module, "opentelemetry.sdk.trace", "ReadableSpan");
        rt::bind_from(module, "opentelemetry.sdk.trace", "TracerProvider");
        rt::bind_from(module, "opentelemetry.sdk.trace.export", "BatchSpanProcessor");
        rt::Ref span_exporter = rt::bind_from(module, "opentelemetry.sdk.trace.export",
                                              "SpanExporter");
        rt::bind_from(module, "opentelemetry.sdk.trace.export", "SpanExportResult");
        rt::bind_from(module, "opentelemetry.sdk.util.instrumentation", "InstrumentationInfo");
        rt::bind_from(module, "opentelemetry.util.types", "Attributes");
        rt::bind_from(module, "opentelemetry.util.types", "AttributeValue");
        rt::bind_from(module, "vistrel.errors", "BackendInitializationError");
        rt::bind_from(module, "vistrel.traces.masking.config", "CompiledMaskingConfig");
        rt::bind_from(module, "vistrel.traces.masking.session", "MaskingPatternError");
        rt::bind_from(module, "vistrel.traces.masking.session", "MaskingSession");
        st.session_module = rt::import("vistrel.traces.masking.session");
        st.sequence_abc = rt::import_attr("collections.abc", "Sequence");

        for (std::size_t i = 0; i < kCopiedFields.size(); ++i)
            st.copied[i] = rt::interned(kCopiedFields[i]);
        st.kw_redacted = interned_tuple({"name", "attributes"});
        st.kw_base = interned_tuple({"name", "context", "parent", "resource", "attributes",
                                     "events", "links", "kind", "instrumentation_scope", "status",
                                     "start_time", "end_time"});
        st.s_name = rt::interned("name");
        st.s_attributes = rt::interned("attributes");
        st.s_items = rt::interned("items");
        st.s_source = rt::interned("_source");
        st.s_exporter = rt::interned("_exporter");
        st.s_config = rt::interned("_compiled_masking_config");
        st.s_export = rt::interned("export");

        rt::Ref backend_config = rt::ClassBuilder(module, "OpenTelemetryBackendConfig", {})
                                     .doc("Configuration for OpenTelemetry OTLP exporter.")
                                     .method(backend_config_init_spec)
                                     .build();
        rt::bind(module, "OpenTelemetryBackendConfig", backend_config.get());
        rt::bind(module, "_OTLP_INITIALIZATION_FAILED", rt::str(kOtlpInitializationFailed).get());
        rt::add_function(module, init_def);

        rt::ClassBuilder span_builder(module, "_RedactedSpan", {st.readable_span.get()});
        span_builder
            .doc("A masked name and attribute snapshot retaining the source span's export "
                 "metadata.")
            .method(redacted_span_specs[0]);
        for (std::size_t i = 1; i < std::size(redacted_span_specs); ++i)
            span_builder.property(redacted_span_specs[i]);
        st.redacted_span = span_builder.build();
        rt::bind(module, "_RedactedSpan", st.redacted_span.get());

        rt::ClassBuilder exporter_builder(module, "RedactedSpanExporter", {span_exporter.get()});
        exporter_builder.doc("Redacts sensitive information from spans before exporting.");
        for (const rt::FunctionSpec& fn_def : exporter_specs) exporter_builder.method(fn_def);
        rt::Ref exporter_cls = exporter_builder.build();
        PyObject* ns = PyModule_GetDict(module);
        for (const StoodFor& entry : kNames) {
            if (entry.kind == Kind::method)
                st.stands.resolves(reinterpret_cast<PyTypeObject*>(exporter_cls.get()), entry.name);
            else
                st.stands.binds(ns, entry.name, rt::global(module, entry.name).get());
        }
        st.stands.arm();
        rt::bind(module, "RedactedSpanExporter", exporter_cls.get());
        return 0;
    });
}

}  // namespace

PyModuleDef backend_opentelemetry = {
    PyModuleDef_HEAD_INIT,
    backend_opentelemetry_name,
    "This module configures OpenTelemetry to send traces to an external OTLP endpoint.",
    sizeof(State),
    nullptr,
    rt::module_slots<exec_opentelemetry>,
    S::traverse,
    S::clear,
    S::free,
};

}  // namespace vistrel::modules
