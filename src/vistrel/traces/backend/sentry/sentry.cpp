// `vistrel.traces.backend.sentry.sentry`: Sentry as the export backend of
// OpenTelemetry tracing.
//
// Set-up registers Sentry's span processor on the provider (it turns finished
// spans into transaction events), makes Sentry's propagator the global one
// unless the application keeps it out, and initialises the Sentry SDK with the
// composed before-send hook in place of the application's own. Nothing that
// was registered is undone when a later step fails: there is no teardown.
#include "modules.h"
#include "runtime/callable.h"
#include "runtime/classes.h"
#include "runtime/errors.h"
#include "runtime/imports.h"
#include "runtime/handled.h"
#include "runtime/module.h"

namespace vistrel::modules {

namespace {

// ============================================================================
// State
// ============================================================================

struct State {
    // The `on_error` default, fixed when the class is made, as a Python
    // default value is.
    rt::Ref default_on_error;

    template <class F>
    void each(F&& f) {
        f(default_on_error);
    }
};
using S = rt::ModuleState<State>;

constexpr const char kSentryInitializationFailed[] =
    "The Sentry backend could not be initialized. Correct the SentryBackendConfig settings.";

// The record's keyword-only parameters, in signature order.
constexpr const char* kConfigFields[] = {
    "dsn", "environment", "release", "profiles_sample_rate", "send_default_pii",
    "disable_sentry_distributed_tracing", "on_error"};
constexpr std::size_t kFieldCount = std::size(kConfigFields);
constexpr std::size_t kDisableTracing = 5;
constexpr std::size_t kOnError = 6;

// ============================================================================
// Types: SentryBackendConfig
// ============================================================================

PyObject* backend_config_init(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                              PyObject* kwnames) {
    return rt::boundary_obj([&] {
        constexpr const char* fname = "SentryBackendConfig.__init__";
        // Bound as Python binds `(self, *, dsn=None, ..., on_error=default_on_error,
        // **kwargs)`, in the order in which it reports what is wrong.
        const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        PyObject* self = nargs > 0 ? args[0] : nullptr;
        PyObject* given[kFieldCount] = {};
        rt::Ref additional = rt::dict();
        const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            PyObject* value = args[nargs + k];
            std::size_t i = 0;
            while (i < kFieldCount && !PyUnicode_EqualToUTF8(key, kConfigFields[i])) ++i;
            if (i < kFieldCount) {
                given[i] = value;
            } else if (PyUnicode_EqualToUTF8(key, "self")) {
                if (self) rt::raise(PyExc_TypeError, "%s() got multiple values for argument 'self'", fname);
                self = value;
            } else {
                additional.set_item(key, value);
            }
        }
        if (nargs > 1) {
            int kwonly_given = 0;
            for (PyObject* value : given) kwonly_given += value != nullptr;
            if (kwonly_given)
                rt::raise(PyExc_TypeError,
                          "%s() takes 1 positional argument but %zd positional arguments (and %d "
                          "keyword-only argument%s) were given",
                          fname, nargs, kwonly_given, kwonly_given == 1 ? "" : "s");
            rt::raise(PyExc_TypeError, "%s() takes 1 positional argument but %zd were given", fname,
                      nargs);
        }
        if (!self) rt::raise(PyExc_TypeError, "%s() missing 1 required positional argument: 'self'", fname);
        State& st = S::of(module);
        if (!given[kDisableTracing]) given[kDisableTracing] = Py_False;
        if (!given[kOnError]) given[kOnError] = st.default_on_error.get();
        for (std::size_t i = 0; i < kDisableTracing; ++i)
            if (!given[i]) given[i] = Py_None;
        rt::Ref me = rt::Ref::borrow(self);
        rt::Ref on_error = rt::Ref::borrow(given[kOnError]);
        rt::Ref disable = rt::Ref::borrow(given[kDisableTracing]);
        me.set_attr("on_error", on_error.get());
        for (std::size_t i = 0; i < kDisableTracing; ++i) me.set_attr(kConfigFields[i], given[i]);
        me.set_attr("disable_sentry_distributed_tracing", disable.get());
        me.set_attr("additional_options", additional.get());
        return rt::Ref::none();
    });
}

// A text signature can only show constant defaults, so `__init__` carries an
// `inspect.Signature` instead, with `default_on_error` as the default object.
constexpr rt::FunctionSpec backend_config_init_spec{"__init__", nullptr, nullptr,
                                                    backend_config_init};

// `(self, *, dsn=None, environment=None, release=None, profiles_sample_rate=None,
// send_default_pii=None, disable_sentry_distributed_tracing=False,
// on_error=default_on_error, **kwargs)`.
rt::Ref backend_config_signature(PyObject* default_on_error) {
    rt::Ref inspect = rt::import("inspect");
    rt::Ref parameter = inspect.attr("Parameter");
    rt::Ref keyword_only = parameter.attr("KEYWORD_ONLY");
    rt::Ref params = rt::list();
    rt::append(params, parameter.call({rt::str("self").get(), parameter.attr("POSITIONAL_OR_KEYWORD").get()}).get());
    for (std::size_t i = 0; i < kFieldCount; ++i) {
        PyObject* fallback = i == kDisableTracing ? Py_False : i == kOnError ? default_on_error : Py_None;
        rt::append(params, parameter
                               .call({rt::str(kConfigFields[i]).get(), keyword_only.get()},
                                     {{"default", fallback}})
                               .get());
    }
    rt::append(params, parameter.call({rt::str("kwargs").get(), parameter.attr("VAR_KEYWORD").get()}).get());
    return inspect.attr("Signature").call({params.get()});
}

// ============================================================================
// Functions
// ============================================================================

// `{**options, **additional}` for a dict display: a mapping is required.
void merge_options(const rt::Ref& options, PyObject* additional) {
    if (PyDict_Update(options.get(), additional) == 0) return;
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        rt::raise(PyExc_TypeError, "'%.200s' object is not a mapping", Py_TYPE(additional)->tp_name);
    }
    rt::throw_pending();
}

PyObject* init_sentry(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return rt::boundary_obj([&] {
        static constexpr rt::Signature<3> sig{
            "init_sentry",
            {rt::arg("config"), rt::arg("tracer_provider"), rt::arg("masking_config", false)}};
        auto [config, tracer_provider, masking_config] = sig.bind(args, nargsf, kwnames);
        if (!masking_config) masking_config = Py_None;
        rt::Ref cfg = rt::Ref::borrow(config);
        rt::Ref provider = rt::Ref::borrow(tracer_provider);
        rt::Ref policy = rt::Ref::borrow(masking_config);

        rt::Ref options = rt::dict();
        options.set_item("dsn", cfg.attr("dsn").get());
        options.set_item("environment", cfg.attr("environment").get());
        options.set_item("release", cfg.attr("release").get());
        options.set_item("send_default_pii", cfg.attr("send_default_pii").get());
        options.set_item("traces_sample_rate", rt::Ref::steal(PyFloat_FromDouble(1.0)).get());
        options.set_item("profiles_sample_rate", cfg.attr("profiles_sample_rate").get());
        options.set_item("instrumenter", rt::str("otel").get());
        merge_options(options, cfg.attr("additional_options").get());

        rt::Ref key = rt::str("before_send_transaction");
        PyObject* found = nullptr;
        if (PyDict_GetItemRef(options.get(), key.get(), &found) < 0) rt::throw_pending();
        rt::Ref user_hook = found ? rt::Ref::steal(found) : rt::Ref::none();
        rt::Ref on_error = cfg.attr("on_error");
        rt::Ref hook = rt::global(module, "_chain_before_send_transaction")
                           .call({user_hook.get(), policy.get(), on_error.get()});
        options.set_item(key.get(), hook.get());

        try {
            rt::Ref disable = cfg.attr("disable_sentry_distributed_tracing");
            rt::global(module, "_init_otel_sentry").call({provider.get(), disable.get()});
            rt::Ref no_args = rt::Ref::steal(PyTuple_New(0));
            rt::global(module, "sentry_sdk").attr("init").call_tuple(no_args.get(), options.get());
        } catch (const rt::PyErrPending&) {
            rt::Ref exc = rt::catch_ordinary();
            rt::HandledScope handling(exc.get());
            rt::Ref message = rt::str(kSentryInitializationFailed);
            rt::Ref error = rt::global(module, "BackendInitializationError").call({message.get()});
            rt::raise_from(std::move(error), exc);
        }
        return rt::Ref::none();
    });
}

PyObject* init_otel_sentry(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                           PyObject* kwnames) {
    return rt::boundary_obj([&] {
        static constexpr rt::Signature<2> sig{
            "_init_otel_sentry",
            {rt::arg("tracer_provider"), rt::arg("disable_sentry_distributed_tracing", false)}};
        auto [tracer_provider, disable] = sig.bind(args, nargsf, kwnames);
        rt::Ref provider = rt::Ref::borrow(tracer_provider);
        rt::Ref switch_value = rt::Ref::borrow(disable ? disable : Py_False);
        rt::Ref processor = rt::global(module, "SentrySpanProcessor").call();
        provider.attr("add_span_processor").call({processor.get()});
        if (!switch_value.truthy()) {
            rt::Ref propagator = rt::global(module, "SentryPropagator").call();
            rt::global(module, "set_global_textmap").call({propagator.get()});
        }
        return rt::Ref::none();
    });
}

PyMethodDef init_sentry_def = {
    "init_sentry", rt::fastcall(init_sentry), METH_FASTCALL | METH_KEYWORDS,
    "init_sentry($module, /, config, tracer_provider, masking_config=None)\n--\n\n"
    "Attach Sentry to the tracer provider: Sentry's span processor, its propagator unless "
    "disable_sentry_distributed_tracing is set, and the Sentry SDK initialised with the "
    "composed before_send_transaction hook.\n\n"
    "Raises BackendInitializationError, caused by the SDK's exception, when the span processor, "
    "the propagator or the SDK cannot be set up."};

PyMethodDef init_otel_sentry_def = {
    "_init_otel_sentry", rt::fastcall(init_otel_sentry), METH_FASTCALL | METH_KEYWORDS,
    "_init_otel_sentry($module, /, tracer_provider, disable_sentry_distributed_tracing=False)\n"
    "--\n\n"
    "Register Sentry's span processor on the provider and, unless disabled, make Sentry's "
    "propagator the global text-map propagator."};

// ============================================================================
// Module definition
// ============================================================================

int exec_sentry(PyObject* module) {
    return rt::boundary(-1, [&] {
        State& st = S::init(module);
        rt::bind_from(module, "typing", "Any");
        rt::bind(module, "sentry_sdk", rt::import("sentry_sdk").get());
        rt::bind_from(module, "opentelemetry.propagate", "set_global_textmap");
        rt::bind_from(module, "opentelemetry.sdk.trace", "TracerProvider");
        rt::bind_from(module, "sentry_sdk.integrations.opentelemetry", "SentryPropagator");
        rt::bind_from(module, "sentry_sdk.integrations.opentelemetry", "SentrySpanProcessor");
        rt::bind_from(module, "vistrel.errors", "BackendInitializationError");
        rt::bind_from(module, "vistrel.errors", "OnErrorHook");
        st.default_on_error = rt::bind_from(module, "vistrel.errors", "default_on_error");
        rt::bind_from(module, "vistrel.traces.backend.sentry.postprocess.chain", "_chain_before_send_transaction");
        rt::bind_from(module, "vistrel.traces.masking.config", "CompiledMaskingConfig");

        rt::Ref config_cls = rt::ClassBuilder(module, "SentryBackendConfig", {})
                                 .doc("Configuration object for Sentry initialization.")
                                 .method(backend_config_init_spec)
                                 .build();
        config_cls.attr("__init__").set_attr("__signature__",
                                             backend_config_signature(st.default_on_error.get()).get());
        rt::bind(module, "SentryBackendConfig", config_cls.get());
        rt::add_function(module, &init_sentry_def);
        rt::add_function(module, &init_otel_sentry_def);
        return 0;
    });
}

}  // namespace

PyModuleDef sentry_sentry = {
    PyModuleDef_HEAD_INIT,
    sentry_sentry_name,
    "Sentry backend set-up on OpenTelemetry.\n\n"
    "This module owns the connection to Sentry: the configuration object, the SDK call, and "
    "the span processor and propagator that feed it. It decides that transaction events are "
    "post-processed; what that processing does belongs to the before-send chain.",
    sizeof(State),
    nullptr,
    rt::module_slots<exec_sentry>,
    S::traverse,
    S::clear,
    S::free,
};

}  // namespace vistrel::modules
