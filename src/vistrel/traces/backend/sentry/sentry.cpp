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
#include "runtime/handled.h"
#include "runtime/imports.h"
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

    // Passes each reference the state owns to f, and default_on_error is the only one; a new Ref
    // member added to State belongs in this list as well.
    template <class F>
    void each(F&& f) {
        f(default_on_error);
    }
};
using S = rt::ModuleState<State>;

// Message of the BackendInitializationError that replaces any failure inside the guarded set-up in
// init_sentry; the original exception becomes its cause.
constexpr const char kSentryInitializationFailed[] =
    "The Sentry backend could not be initialized. Correct the SentryBackendConfig settings.";

// ============================================================================
// Types: SentryBackendConfig
// ============================================================================

// `on_error` defaults to the hook the module imported, as a `def` keeps its
// default.
constexpr rt::Signature<9> kBackendConfigInitSig{
    "SentryBackendConfig.__init__",
    {rt::arg("self"), rt::kwonly("dsn", rt::or_none), rt::kwonly("environment", rt::or_none),
     rt::kwonly("release", rt::or_none), rt::kwonly("profiles_sample_rate", rt::or_none),
     rt::kwonly("send_default_pii", rt::or_none),
     rt::kwonly("disable_sentry_distributed_tracing", rt::or_false),
     rt::kwonly("on_error", rt::or_named("default_on_error")), rt::star_kwargs("kwargs")}};
// Positions in the bound argument array, matching the parameter order of kBackendConfigInitSig:
// self is 0, dsn to send_default_pii are 1 to 5, and the **kwargs dict is last.
constexpr std::size_t kDisableTracing = 6;
constexpr std::size_t kOnError = 7;
constexpr std::size_t kAdditional = 8;

// Stores every argument on the instance: on_error first, then the five optional settings under
// their own parameter names, then the tracing switch, and the unmatched keywords as
// additional_options. Example: SentryBackendConfig(dsn="d", debug=True) leaves environment,
// release, profiles_sample_rate and send_default_pii as None, disable_sentry_distributed_tracing
// False, on_error the module's default hook and additional_options {"debug": True}.
PyObject* backend_config_init(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                              PyObject* kwnames) {
    return rt::boundary_obj([&] {
        // The list supplies the value for the or_named default, read from module state, so
        // rebinding the module's default_on_error global after import does not change what an
        // omitted on_error becomes.
        auto given = kBackendConfigInitSig.bind(args, nargsf, kwnames,
                                                {S::of(module).default_on_error.get()});
        rt::Ref me = rt::Ref::borrow(given[0]);
        rt::Ref on_error = rt::Ref::borrow(given[kOnError]);
        rt::Ref disable = rt::Ref::borrow(given[kDisableTracing]);
        me.set_attr("on_error", on_error.get());
        // Relies on the five optional settings sitting at indices 1 to 5; reordering the signature
        // changes which attribute gets which value.
        for (std::size_t i = 1; i < kDisableTracing; ++i)
            me.set_attr(kBackendConfigInitSig.params[i].name, given[i]);
        me.set_attr("disable_sentry_distributed_tracing", disable.get());
        // Unknown keywords are kept rather than rejected, and init_sentry later merges them over
        // its own options.
        me.set_attr("additional_options", given[kAdditional]);
        return rt::Ref::none();
    });
}

// No docstring is attached to __init__.
constexpr rt::FunctionSpec backend_config_init_spec{kBackendConfigInitSig, nullptr,
                                                    backend_config_init};

// ============================================================================
// Functions
// ============================================================================

// `{**options, **additional}` for a dict display: a mapping is required.
void merge_options(const rt::Ref& options, PyObject* additional) {
    // PyDict_Update also takes a non-dict that has keys(); an object without it fails with
    // AttributeError, which is turned into the TypeError a dict display gives, e.g.
    // additional_options=5 gives "'int' object is not a mapping".
    if (PyDict_Update(options.get(), additional) == 0) return;
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        rt::raise(PyExc_TypeError, "'%.200s' object is not a mapping",
                  Py_TYPE(additional)->tp_name);
    }
    // Any other failure from the update, such as an error raised by a mapping's own keys() or
    // __getitem__, leaves unchanged.
    rt::throw_pending();
}

constexpr rt::Signature<3> kInitSentrySig{
    "init_sentry",
    {rt::arg("config"), rt::arg("tracer_provider"), rt::arg("masking_config", rt::or_none)}};
PyObject* init_sentry(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                      PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [config, tracer_provider, masking_config] = kInitSentrySig.bind(args, nargsf, kwnames);
        rt::Ref cfg = rt::Ref::borrow(config);
        rt::Ref provider = rt::Ref::borrow(tracer_provider);
        rt::Ref policy = rt::Ref::borrow(masking_config);

        // Built in a fixed order before the merge, so any key in additional_options,
        // traces_sample_rate and instrumenter included, overrides the value set here.
        rt::Ref options = rt::dict();
        options.set_item("dsn", cfg.attr("dsn").get());
        options.set_item("environment", cfg.attr("environment").get());
        options.set_item("release", cfg.attr("release").get());
        options.set_item("send_default_pii", cfg.attr("send_default_pii").get());
        options.set_item("traces_sample_rate", rt::Ref::steal(PyFloat_FromDouble(1.0)).get());
        options.set_item("profiles_sample_rate", cfg.attr("profiles_sample_rate").get());
        options.set_item("instrumenter", rt::str("otel").get());
        merge_options(options, cfg.attr("additional_options").get());

        // A before_send_transaction can only arrive through additional_options; PyDict_GetItemRef
        // gives a new reference when found, which steal adopts, and None stands for its absence.
        rt::Ref key = rt::str("before_send_transaction");
        PyObject* found = nullptr;
        if (PyDict_GetItemRef(options.get(), key.get(), &found) < 0) rt::throw_pending();
        rt::Ref user_hook = found ? rt::Ref::steal(found) : rt::Ref::none();
        rt::Ref on_error = cfg.attr("on_error");
        // The chain receives the application's hook (or None), the masking policy (or None) and
        // the config's on_error, and its result replaces the application's hook in options, so the
        // SDK only sees the composed one.
        rt::Ref hook = rt::global(module, "_chain_before_send_transaction")
                           .call({user_hook.get(), policy.get(), on_error.get()});
        options.set_item(key.get(), hook.get());

        // Only the span processor, propagator and SDK call are guarded; an error while building
        // the options or the hook above leaves as it was, without the BackendInitializationError
        // wrapper.
        rt::try_ordinary(
            [&] {
                rt::Ref disable = cfg.attr("disable_sentry_distributed_tracing");
                // Goes through the module's _init_otel_sentry binding, so a rebound step is the
                // one called; it runs before sentry_sdk.init.
                rt::global(module, "_init_otel_sentry").call({provider.get(), disable.get()});
                // sentry_sdk.init is called as sentry_sdk.init(**options), with no positional
                // arguments.
                rt::Ref no_args = rt::Ref::steal(PyTuple_New(0));
                rt::global(module, "sentry_sdk")
                    .attr("init")
                    .call_tuple(no_args.get(), options.get());
            },
            [&](rt::Ref& exc) {
                // The new error is built while exc counts as the exception being handled, as
                // inside an except block, and raise_from then makes exc its cause.
                rt::HandledScope handling(exc.get());
                rt::Ref message = rt::str(kSentryInitializationFailed);
                rt::Ref error =
                    rt::global(module, "BackendInitializationError").call({message.get()});
                rt::raise_from(std::move(error), exc);
            });
        return rt::Ref::none();
    });
}

constexpr rt::Signature<2> kInitOtelSentrySig{
    "_init_otel_sentry",
    {rt::arg("tracer_provider"), rt::arg("disable_sentry_distributed_tracing", rt::or_false)}};
// Each call constructs and adds a new SentrySpanProcessor, so calling it twice leaves two on the
// provider; the propagator step is skipped only for a truthy switch, and an omitted switch counts
// as False.
PyObject* init_otel_sentry(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                           PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [tracer_provider, disable] = kInitOtelSentrySig.bind(args, nargsf, kwnames);
        rt::Ref provider = rt::Ref::borrow(tracer_provider);
        rt::Ref switch_value = rt::Ref::borrow(disable);
        rt::Ref processor = rt::global(module, "SentrySpanProcessor").call();
        provider.attr("add_span_processor").call({processor.get()});
        if (!switch_value.truthy()) {
            rt::Ref propagator = rt::global(module, "SentryPropagator").call();
            rt::global(module, "set_global_textmap").call({propagator.get()});
        }
        return rt::Ref::none();
    });
}

constexpr rt::FunctionSpec init_sentry_def{
    kInitSentrySig,
    "Attach Sentry to the tracer provider: Sentry's span processor, its propagator unless "
    "disable_sentry_distributed_tracing is set, and the Sentry SDK initialised with the "
    "composed before_send_transaction hook.\n\n"
    "Raises BackendInitializationError, caused by the SDK's exception, when the span processor, "
    "the propagator or the SDK cannot be set up.",
    init_sentry};

constexpr rt::FunctionSpec init_otel_sentry_def{
    kInitOtelSentrySig,
    "Register Sentry's span processor on the provider and, unless disabled, make Sentry's "
    "propagator the global text-map propagator.",
    init_otel_sentry};

// ============================================================================
// Module definition
// ============================================================================

int exec_sentry(PyObject* module) {
    // A failing import or bind makes exec return -1 with the Python error set, so module creation
    // fails.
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
        // bind_from returns the bound object, which is also kept in module state as the fixed
        // default for SentryBackendConfig.
        st.default_on_error = rt::bind_from(module, "vistrel.errors", "default_on_error");
        rt::bind_from(module, "vistrel.traces.backend.sentry.postprocess.chain",
                      "_chain_before_send_transaction");
        rt::bind_from(module, "vistrel.traces.masking.config", "CompiledMaskingConfig");

        rt::Ref config_cls = rt::ClassBuilder(module, "SentryBackendConfig", {})
                                 .doc("Configuration object for Sentry initialization.")
                                 .method(backend_config_init_spec, {st.default_on_error.get()})
                                 .build();
        // Its `__signature__` alone describes it: the text form is left off.
        rt::check(PyObject_DelAttrString(config_cls.attr("__init__").get(), "__text_signature__"));
        // The class and both functions are bound last, once every name they look up at call time
        // is in the module.
        rt::bind(module, "SentryBackendConfig", config_cls.get());
        rt::add_function(module, init_sentry_def);
        rt::add_function(module, init_otel_sentry_def);
        return 0;
    });
}

}  // namespace

// m_size reserves a State per module object, and the S slots let the garbage collector traverse
// and clear the stored default hook.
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
