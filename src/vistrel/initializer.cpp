// `vistrel.initializer`: the start-up record and the one set-up entry.
//
// `init_telemetry` adds nothing of its own beyond a fixed sequence and the
// choice of backend; it catches nothing and undoes nothing, so whatever a step
// raises reaches the application with the state the completed steps left.
// Every name it uses goes through the module's bindings at call time.
#include "modules.h"
#include "runtime/callable.h"
#include "runtime/classes.h"
#include "runtime/errors.h"
#include "runtime/imports.h"
#include "runtime/module.h"

namespace vistrel::modules {

namespace {

// ============================================================================
// State
// ============================================================================

struct State {
    // `DEFAULT_MASKING_CONFIG` as bound when the class was defined: the
    // default of `TelemetryConfig(masking_config=...)`, as a `def` keeps it.
    rt::Ref default_masking_config;

    template <class F>
    void each(F&& f) {
        f(default_masking_config);
    }
};
using S = rt::ModuleState<State>;

// What `init_telemetry` hands on to the trace configuration, in the order it
// reads them.
constexpr const char* kTraceFields[] = {
    "attributes", "trace_sampler", "masking_config", "fastapi_config",    "use_langchain",
    "use_httpx",  "use_requests",  "use_llm",        "log_trace_context", "gen_ai_content_capture",
};

// ============================================================================
// Types: TelemetryConfig
// ============================================================================

// `masking_config` defaults to the policy object the module imported, as a
// `def` keeps its default.
constexpr rt::Signature<12> kTelemetrySig{
    "TelemetryConfig.__init__",
    {rt::arg("self"), rt::kwonly("attributes", rt::or_none),
     rt::kwonly("trace_sampler", rt::or_none),
     rt::kwonly("masking_config", rt::or_named("DEFAULT_MASKING_CONFIG")),
     rt::kwonly("fastapi_config", rt::or_none), rt::kwonly("use_langchain", rt::or_false),
     rt::kwonly("use_httpx", rt::or_true), rt::kwonly("use_requests", rt::or_true),
     rt::kwonly("use_llm", rt::or_true), rt::kwonly("log_trace_context", rt::or_true),
     rt::kwonly("backend_config", rt::or_none),
     rt::kwonly("gen_ai_content_capture", rt::or_false)}};

PyObject* telemetry_config_init(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                                PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto bound = kTelemetrySig.bind(args, nargsf, kwnames,
                                        {S::of(module).default_masking_config.get()});
        rt::Ref self = rt::Ref::borrow(bound[0]);
        self.set_attr("trace_sampler", bound[2]);
        // A new dictionary per instance; a given one is kept as that object.
        self.set_attr("attributes", bound[1] == Py_None ? rt::dict().get() : bound[1]);
        for (std::size_t i = 3; i < bound.size(); ++i)
            self.set_attr(kTelemetrySig.params[i].name, bound[i]);
        return rt::Ref::none();
    });
}

constexpr rt::FunctionSpec telemetry_config_init_spec{kTelemetrySig, nullptr,
                                                      telemetry_config_init};

// ============================================================================
// Functions
// ============================================================================

constexpr rt::Signature<1> kInitTelemetrySig{"init_telemetry", {rt::arg("config")}};
PyObject* init_telemetry(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                         PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [config_arg] = kInitTelemetrySig.bind(args, nargsf, kwnames);
        rt::Ref config = rt::Ref::borrow(config_arg);

        rt::Ref trace_kwargs = rt::dict();
        for (const char* field : kTraceFields)
            trace_kwargs.set_item(field, config.attr(field).get());
        rt::Ref no_args = rt::Ref::steal(PyTuple_New(0));
        rt::Ref opentelemetry_config = rt::global(module, "OpenTelemetryTraceConfig")
                                           .call_tuple(no_args.get(), trace_kwargs.get());

        rt::global(module, "setup_tracer_provider").call({opentelemetry_config.get()});
        rt::global(module, "auto_initialize_services").call({opentelemetry_config.get()});

        // The OTLP class is tested first, so an object of both classes gets OTLP.
        const char* const backends[][2] = {
            {"OpenTelemetryBackendConfig", "init_otel_with_external_exporter"},
            {"SentryBackendConfig", "init_sentry"},
        };
        for (const auto& [config_class, init] : backends) {
            rt::Ref backend_config = config.attr("backend_config");
            rt::Ref cls = rt::global(module, config_class);
            if (!rt::check(PyObject_IsInstance(backend_config.get(), cls.get()))) continue;
            rt::Ref chosen = config.attr("backend_config");
            rt::Ref provider = rt::global(module, "OpenTelemetryTraceConfig").attr("provider");
            // Found on the class: the trace configuration has no policy of its own.
            rt::Ref policy = opentelemetry_config.attr("masking_config");
            rt::global(module, init).call({chosen.get(), provider.get(), policy.get()});
            break;
        }
        return rt::Ref::none();
    });
}

constexpr rt::FunctionSpec init_telemetry_def{
    kInitTelemetrySig,
    "Set up tracing from one configuration: the compiled masking policy, the process's "
    "tracer provider, automatic instrumentation of the installed libraries, and the backend "
    "chosen by the class of config.backend_config.\n\n"
    "Nothing is caught or rolled back: the first failing step ends the call with its "
    "exception.",
    init_telemetry};

// ============================================================================
// Module definition
// ============================================================================

int exec_initializer(PyObject* module) {
    return rt::boundary(-1, [&] {
        State& st = S::init(module);
        rt::bind_from(module, "opentelemetry.sdk.trace.sampling", "Sampler");
        rt::bind_from(module, "vistrel.traces.backend.opentelemetry", "OpenTelemetryBackendConfig");
        rt::bind_from(module, "vistrel.traces.backend.opentelemetry",
                      "init_otel_with_external_exporter");
        rt::bind_from(module, "vistrel.traces.backend.sentry", "SentryBackendConfig");
        rt::bind_from(module, "vistrel.traces.backend.sentry", "init_sentry");
        for (const char* name : {"FastAPIConfig", "OpenTelemetryTraceConfig",
                                 "auto_initialize_services", "setup_tracer_provider"})
            rt::bind_from(module, "vistrel.traces.config", name);
        st.default_masking_config = rt::bind_from(module, "vistrel.traces.masking.config",
                                                  "DEFAULT_MASKING_CONFIG");
        rt::bind_from(module, "vistrel.traces.masking.config", "MaskingConfig");

        rt::Ref telemetry_config = rt::ClassBuilder(module, "TelemetryConfig", {})
                                       .doc("Configuration for telemetry initialization.\n\n"
                                            "Every field is a keyword argument with a default; "
                                            "the values are stored as given.")
                                       .method(telemetry_config_init_spec,
                                               {st.default_masking_config.get()})
                                       .build();
        rt::bind(module, "TelemetryConfig", telemetry_config.get());
        rt::add_function(module, init_telemetry_def);
        return 0;
    });
}

}  // namespace

PyModuleDef initializer = {
    PyModuleDef_HEAD_INIT,
    initializer_name,
    "Initialize telemetry through OpenTelemetry with an OTLP or Sentry backend.\n"
    "The backend decides where the telemetry data is exported.",
    sizeof(State),
    nullptr,
    rt::module_slots<exec_initializer>,
    S::traverse,
    S::clear,
    S::free,
};

}  // namespace vistrel::modules
