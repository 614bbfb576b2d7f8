// `vistrel.traces.config`: the internal trace configuration, the one tracer
// provider of the process, and the automatic instrumentation of the
// libraries that are installed.
//
// `OpenTelemetryTraceConfig` is also the process's store for the two pieces of
// tracing state that start-up hands to a backend: the provider and the
// compiled masking policy, both class attributes. Everything here runs once
// per start-up, so every name goes through the module's bindings at call
// time, as the Python functions would: an application or a test that rebinds
// a step, a probe or an imported class is obeyed.
#include <initializer_list>
#include <utility>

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
// Messages
// ============================================================================

constexpr const char kProviderOnce[] = "OpenTelemetry TracerProvider can only be initialized once.";
// Skip messages are logged through warn; the fastapi one is used by _init_fastapi, the others by
// the steps and the langchain probe below, while kLlm carries its own messages inline.
constexpr const char kSkipFastapi[] =
    "Skipping `fastapi` instrumentor: `fastapi` is not installed.";
constexpr const char kSkipLangchain[] =
    "Skipping `langchain` instrumentor: neither `langchain` nor `langgraph` is installed.";
constexpr const char kSkipHttpx[] = "Skipping `httpx` instrumentor: `httpx` is not installed.";
constexpr const char kSkipRequests[] =
    "Skipping `requests` instrumentor: `requests` is not installed.";

// ============================================================================
// Helpers
// ============================================================================

rt::Ref call_global(PyObject* module, const char* name,
                    std::initializer_list<PyObject*> args = {}) {
    // Looks name up in the module's namespace at each call and calls it with the given positional
    // arguments, so a rebound global is the one run.
    return rt::global(module, name).call(args);
}

// `logging.warning(text)`: the root-level call, which also gives a root
// logger without handlers the framework's default one.
void warn(PyObject* module, const char* text) {
    // logging itself is also read from the module bindings at each call.
    rt::global(module, "logging").attr("warning").call({rt::str(text).get()});
}

// Asks the module's is_package_installed about the given name; any truthy result counts as
// installed, and an exception from the probe propagates.
bool installed(PyObject* module, const char* name) {
    return call_global(module, "is_package_installed", {rt::str(name).get()}).truthy();
}

// Runs `region`; the instrumentation package's dependency-conflict exception
// (or a subclass) leaves as the library's DependencyConflictError, from it.
// Nothing else is caught.
template <class F>
void translating_conflicts(PyObject* module, const char* integration, const char* extra,
                           F&& region) {
    // attempt runs region and returns what it raised, or an empty Ref when it finished, in which
    // case there is nothing to translate.
    rt::Ref exc = rt::attempt(region);
    if (!exc) return;
    rt::HandledScope handling(exc.get());
    // The handler's class is read only once something was raised, as an
    // `except` clause reads it.
    rt::Ref conflict_cls = rt::global(module, "OTelDependencyConflictError");
    // Anything that is neither the conflict class nor a subclass leaves unchanged through reraise.
    if (!rt::check(PyErr_GivenExceptionMatches(exc.get(), conflict_cls.get())))
        rt::reraise(std::move(exc));
    // The caught exception's conflict record is passed on. Example: a conflict raised while
    // instrumenting Anthropic becomes DependencyConflictError("anthropic", conflict, "llm") with
    // the original as its cause.
    rt::Ref conflict = exc.attr("conflict");
    rt::Ref error = rt::global(module, "DependencyConflictError")
                        .call({rt::str(integration).get(), conflict.get(), rt::str(extra).get()});
    rt::raise_from(std::move(error), exc);
}

// One instrumentor, the common way: probe, then in the guarded region import
// the class, construct it and ask it to instrument.
struct Step {
    // Name handed to is_package_installed; for Bedrock and Google the probe (boto3, google.genai)
    // differs from the integration name.
    const char* probe;
    // Logged through warn when the probe reports the package missing; the step then does nothing
    // else.
    const char* skip_text;
    // Imported only inside the guarded region and only after the probe passes; an ImportError from
    // it still leaves unchanged.
    const char* instrumentor_module;
    const char* instrumentor_class;
    // When true, the instrumentor is built with enrich_token_usage=True; only the Anthropic and
    // Bedrock steps set it.
    bool enrich_token_usage;
    // First and third arguments of DependencyConflictError when a conflict is translated.
    const char* integration;
    const char* extra;
};

// Order within a step is probe, import, construct, then
// instrument(raise_exception_on_conflict=True); the keyword asks the library to raise its conflict
// error, which translating_conflicts then converts.
void run_step(PyObject* module, const Step& step) {
    if (!installed(module, step.probe)) {
        warn(module, step.skip_text);
        return;
    }
    translating_conflicts(module, step.integration, step.extra, [&] {
        rt::Ref cls = rt::from_import(step.instrumentor_module, step.instrumentor_class);
        rt::Ref instrumentor = step.enrich_token_usage
                                   ? cls.call({}, {{"enrich_token_usage", Py_True}})
                                   : cls.call();
        instrumentor.attr("instrument").call({}, {{"raise_exception_on_conflict", Py_True}});
    });
}

constexpr Step kHttpx{
    "httpx", kSkipHttpx, "opentelemetry.instrumentation.httpx", "HTTPXClientInstrumentor", false,
    "httpx", "httpx"};
constexpr Step kRequests{"requests",
                         kSkipRequests,
                         "opentelemetry.instrumentation.requests",
                         "RequestsInstrumentor",
                         false,
                         "requests",
                         "requests"};
// Run in table order by init_llm: OpenAI, Anthropic, Bedrock, Google; every entry uses the extra
// "llm".
constexpr Step kLlm[] = {
    {"openai", "Skipping `openai` instrumentor: `openai` is not installed.",
     "opentelemetry.instrumentation.openai", "OpenAIInstrumentor", false, "openai", "llm"},
    {"anthropic", "Skipping `anthropic` instrumentor: `anthropic` is not installed.",
     "opentelemetry.instrumentation.anthropic", "AnthropicInstrumentor", true, "anthropic", "llm"},
    {"boto3", "Skipping `bedrock` instrumentor: `boto3` is not installed.",
     "opentelemetry.instrumentation.bedrock", "BedrockInstrumentor", true, "bedrock", "llm"},
    {"google.genai",
     "Skipping `google-generativeai` instrumentor: `google-genai` is not installed.",
     "opentelemetry.instrumentation.google_generativeai", "GoogleGenerativeAiInstrumentor", false,
     "google-generativeai", "llm"},
};

// ============================================================================
// Types: FastAPIConfig
// ============================================================================

constexpr rt::Signature<2> kFastapiConfigInitSig{"FastAPIConfig.__init__",
                                                 {rt::arg("self"), rt::arg("app")}};
// Stores app as given, with no check of its type; _init_fastapi later passes it to instrument_app.
PyObject* fastapi_config_init(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                              PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [self, app] = kFastapiConfigInitSig.bind(args, nargsf, kwnames);
        rt::Ref::borrow(self).set_attr("app", app);
        return rt::Ref::none();
    });
}

constexpr rt::FunctionSpec fastapi_config_init_spec{kFastapiConfigInitSig, nullptr,
                                                    fastapi_config_init};

// ============================================================================
// Types: OpenTelemetryTraceConfig
// ============================================================================

// Keyword-only parameters in signature order; `masking_config` (index 2) is
// the one with a default and the one not stored on the instance.
constexpr rt::Signature<11> kTraceConfigSig{
    "OpenTelemetryTraceConfig.__init__",
    {rt::arg("self"), rt::kwonly("attributes"), rt::kwonly("trace_sampler"),
     rt::kwonly("masking_config", rt::or_none), rt::kwonly("fastapi_config"),
     rt::kwonly("use_langchain"), rt::kwonly("use_httpx"), rt::kwonly("use_requests"),
     rt::kwonly("log_trace_context"), rt::kwonly("use_llm"), rt::kwonly("gen_ai_content_capture")}};

// Copies every parameter except masking_config onto the instance, then compiles the masking policy
// and writes it to the OpenTelemetryTraceConfig class, not the instance, so each construction
// replaces the process-wide policy, with None when the policy is omitted or empty.
PyObject* trace_config_init(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                            PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto bound = kTraceConfigSig.bind(args, nargsf, kwnames);
        rt::Ref self = rt::Ref::borrow(bound[0]);
        // Index 3 is masking_config, since self occupies index 0; the other nine keyword values
        // are stored under their parameter names.
        for (std::size_t i = 1; i < bound.size(); ++i) {
            if (i == 3) continue;
            self.set_attr(kTraceConfigSig.params[i].name, bound[i]);
        }
        PyObject* policy = bound[3];
        rt::Ref compiled = rt::Ref::none();
        if (policy != Py_None) {
            rt::Ref config = rt::Ref::borrow(policy);
            // deny_fields is read only when rules is falsy. Example: a policy with no rules and an
            // empty deny_fields.fields compiles to nothing, and the stored policy becomes None.
            bool any = config.attr("rules").truthy();
            if (!any) any = config.attr("deny_fields").attr("fields").truthy();
            // Compilation goes through the module's CompiledMaskingConfig binding and its
            // from_masking_config, given the original policy object.
            if (any)
                compiled = rt::global(module, "CompiledMaskingConfig")
                               .attr("from_masking_config")
                               .call({policy});
        }
        // Named directly, so a subclass's instance still sets the process-wide value.
        rt::global(module, "OpenTelemetryTraceConfig").set_attr("masking_config", compiled.get());
        return rt::Ref::none();
    });
}

constexpr rt::FunctionSpec trace_config_init_spec{kTraceConfigSig, nullptr, trace_config_init};

// ============================================================================
// Functions
// ============================================================================

constexpr rt::Signature<1> kSetupTracerProviderSig{"setup_tracer_provider",
                                                   {rt::arg("opentelemetry_config")}};
// The OpenTelemetryTraceConfig.provider class attribute is the once-only guard: while it is truthy
// a call only warns and returns, whatever config it is given.
PyObject* setup_tracer_provider(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                                PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [opentelemetry_config] = kSetupTracerProviderSig.bind(args, nargsf, kwnames);
        rt::Ref holder = rt::global(module, "OpenTelemetryTraceConfig");
        if (holder.attr("provider").truthy()) {
            warn(module, kProviderOnce);
            return rt::Ref::none();
        }
        rt::Ref config = rt::Ref::borrow(opentelemetry_config);
        rt::Ref attributes = config.attr("attributes");
        // The resource gets the configuration's attributes as its only argument, and the provider
        // gets the configuration's sampler with that resource.
        rt::Ref resource =
            rt::global(module, "Resource").call({}, {{"attributes", attributes.get()}});
        rt::Ref sampler = config.attr("trace_sampler");
        rt::Ref provider = rt::global(module, "TracerProvider")
                               .call({},
                                     {{"sampler", sampler.get()}, {"resource", resource.get()}});
        // Stored before it is registered: a registration that fails still
        // leaves the process with its one provider.
        rt::global(module, "OpenTelemetryTraceConfig").set_attr("provider", provider.get());
        // Reads the provider back from the class and registers that object with
        // opentelemetry.trace, so the globally registered provider is the one stored.
        rt::Ref stored = rt::global(module, "OpenTelemetryTraceConfig").attr("provider");
        rt::global(module, "trace").attr("set_tracer_provider").call({stored.get()});
        return rt::Ref::none();
    });
}

constexpr rt::Signature<1> kApplyGenAiContentCaptureSig{"_apply_gen_ai_content_capture",
                                                        {rt::arg("enabled")}};
// Writes os.environ[TRACELOOP_TRACE_CONTENT] from the truthiness of enabled. Example: enabled=0
// writes "false", while the string "no" is truthy and writes "true". The variable's name is read
// from the module global, so rebinding it changes which variable is written.
PyObject* apply_gen_ai_content_capture(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                                       PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [enabled] = kApplyGenAiContentCaptureSig.bind(args, nargsf, kwnames);
        rt::Ref value = rt::str(rt::Ref::borrow(enabled).truthy() ? "true" : "false");
        rt::Ref environ = rt::global(module, "os").attr("environ");
        environ.set_item(rt::global(module, "TRACELOOP_TRACE_CONTENT").get(), value.get());
        return rt::Ref::none();
    });
}

constexpr rt::Signature<1> kAutoInitializeServicesSig{"auto_initialize_services",
                                                      {rt::arg("opentelemetry_config")}};
// Content capture is applied first and always, then FastAPI when fastapi_config is truthy, then
// the flagged steps in table order; an exception from any step stops the ones after it and leaves
// earlier instrumentation in place.
PyObject* auto_initialize_services(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                                   PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [opentelemetry_config] = kAutoInitializeServicesSig.bind(args, nargsf, kwnames);
        rt::Ref config = rt::Ref::borrow(opentelemetry_config);
        call_global(module, "_apply_gen_ai_content_capture",
                    {config.attr("gen_ai_content_capture").get()});
        // fastapi_config is read twice, once for its truthiness and once for its app attribute.
        if (config.attr("fastapi_config").truthy())
            call_global(module, "_init_fastapi", {config.attr("fastapi_config").attr("app").get()});
        constexpr std::pair<const char*, const char*> steps[] = {
            {"use_langchain", "_init_langchain"},
            {"use_httpx", "_init_httpx"},
            {"use_requests", "_init_requests"},
            {"use_llm", "_init_llm"},
            {"log_trace_context", "_init_log_trace_context"},
        };
        // Each flag is read as an attribute of the config, so a config missing one raises
        // AttributeError at that point; each step is looked up by name in the module at call time.
        for (const auto& [flag, step] : steps)
            if (config.attr(flag).truthy()) call_global(module, step);
        return rt::Ref::none();
    });
}

constexpr rt::Signature<1> kInitFastapiSig{"_init_fastapi", {rt::arg("app")}};
// Checks conflicts by calling the instrumentor's _check_dependency_conflicts before instrumenting;
// a truthy record becomes DependencyConflictError("fastapi", record, "fastapi") and instrument_app
// is not called.
PyObject* init_fastapi(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                       PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [app] = kInitFastapiSig.bind(args, nargsf, kwnames);
        if (!installed(module, "fastapi")) {
            warn(module, kSkipFastapi);
            return rt::Ref::none();
        }
        // This import and the constructor run outside translating_conflicts, so any error they
        // raise leaves unchanged.
        rt::Ref cls = rt::from_import("opentelemetry.instrumentation.fastapi",
                                      "FastAPIInstrumentor");
        rt::Ref instrumentor = cls.call();
        rt::Ref conflict = instrumentor.attr("_check_dependency_conflicts").call();
        // A returned record, not a raised exception: the error has no cause.
        if (conflict.truthy()) {
            rt::Ref error = rt::global(module, "DependencyConflictError")
                                .call({rt::str("fastapi").get(), conflict.get(),
                                       rt::str("fastapi").get()});
            rt::raise_exception(std::move(error));
        }
        instrumentor.attr("instrument_app").call({app});
        return rt::Ref::none();
    });
}

constexpr rt::Signature<0> kInitLangchainSig{"_init_langchain", {}};
// Either package alone is enough to go ahead; only when both probes fail is the step skipped with
// a warning.
PyObject* init_langchain(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                         PyObject* kwnames) {
    return rt::boundary_obj([&] {
        kInitLangchainSig.bind(args, nargsf, kwnames);
        if (!installed(module, "langchain") && !installed(module, "langgraph")) {
            warn(module, kSkipLangchain);
            return rt::Ref::none();
        }
        // Conflicts are translated with integration and extra both "langchain"; an error from the
        // stream patch leaves unchanged unless it is the conflict class.
        translating_conflicts(module, "langchain", "langchain", [&] {
            // The LangGraph stream patch goes first: it replaces names that
            // the instrumentor binds when it instruments.
            rt::from_import("vistrel.traces.instrument._patch.langgraph_stream_patch",
                            "apply_langgraph_stream_patch")
                .call();
            rt::Ref cls = rt::from_import("opentelemetry.instrumentation.langchain",
                                          "LangchainInstrumentor");
            cls.call().attr("instrument").call({}, {{"raise_exception_on_conflict", Py_True}});
        });
        return rt::Ref::none();
    });
}

// The Python-facing name is chosen by comparing the Step's address with kHttpx, so kHttpx gives
// _init_httpx and kRequests gives _init_requests.
template <const Step* S>
constexpr rt::Signature<0> kInitSingleSig{S == &kHttpx ? "_init_httpx" : "_init_requests", {}};
template <const Step* S>
PyObject* init_single(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                      PyObject* kwnames) {
    // bind enforces the empty parameter list, then the Step runs through run_step.
    return rt::boundary_obj([&] {
        kInitSingleSig<S>.bind(args, nargsf, kwnames);
        run_step(module, *S);
        return rt::Ref::none();
    });
}

constexpr rt::Signature<0> kInitLlmSig{"_init_llm", {}};
PyObject* init_llm(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return rt::boundary_obj([&] {
        kInitLlmSig.bind(args, nargsf, kwnames);
        // A missing SDK only warns and moves on; a translated conflict stops the loop, so SDKs
        // later in kLlm stay uninstrumented.
        for (const Step& step : kLlm) run_step(module, step);
        return rt::Ref::none();
    });
}

constexpr rt::Signature<0> kInitLogTraceContextSig{"_init_log_trace_context", {}};
PyObject* init_log_trace_context(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                                 PyObject* kwnames) {
    return rt::boundary_obj([&] {
        kInitLogTraceContextSig.bind(args, nargsf, kwnames);
        // No package probe and no conflict translation here: a failure to construct or instrument
        // LoggingInstrumentor leaves unchanged.
        call_global(module, "LoggingInstrumentor")
            .attr("instrument")
            .call({}, {{"set_logging_format", Py_True}});
        return rt::Ref::none();
    });
}

// Registered in this order by exec_config; each docstring is what Python's help shows for the
// function.
constexpr rt::FunctionSpec function_defs[] = {
    {kSetupTracerProviderSig,
     "Create the process's tracer provider and register it globally, once.\n\n"
     "The resource holds exactly the configuration's attributes. A later call keeps the first "
     "provider and logs a warning.",
     setup_tracer_provider},
    {kApplyGenAiContentCaptureSig,
     "Write the content-capture environment variable, \"true\" or \"false\".",
     apply_gen_ai_content_capture},
    {kAutoInitializeServicesSig,
     "Instrument the enabled libraries that are installed, in a fixed order.\n\n"
     "A missing library is skipped with a warning; a version conflict raises "
     "DependencyConflictError and stops the remaining steps.",
     auto_initialize_services},
    {kInitFastapiSig, "Instrument the FastAPI application object.", init_fastapi},
    {kInitLangchainSig, "Instrument LangChain and LangGraph.", init_langchain},
    {kInitSingleSig<&kHttpx>, "Instrument the httpx client.", init_single<&kHttpx>},
    {kInitSingleSig<&kRequests>, "Instrument the requests client.", init_single<&kRequests>},
    {kInitLlmSig,
     "Instrument the OpenAI, Anthropic, Bedrock and Google generative-AI SDKs that are "
     "installed.",
     init_llm},
    {kInitLogTraceContextSig, "Put trace context into log records.", init_log_trace_context},
};

// ============================================================================
// Module definition
// ============================================================================

int exec_config(PyObject* module) {
    // Every name the functions read at call time is bound here first; the library's conflict class
    // is bound as OTelDependencyConflictError so it does not clash with
    // vistrel.errors.DependencyConflictError.
    return rt::boundary(-1, [&] {
        rt::bind(module, "logging", rt::import("logging").get());
        rt::bind(module, "os", rt::import("os").get());
        rt::bind_from(module, "opentelemetry", "trace");
        rt::bind_from(module, "opentelemetry.instrumentation.dependencies",
                      "DependencyConflictError", "OTelDependencyConflictError");
        rt::bind_from(module, "opentelemetry.instrumentation.logging", "LoggingInstrumentor");
        rt::bind_from(module, "opentelemetry.sdk.resources", "Resource");
        rt::bind_from(module, "opentelemetry.sdk.trace", "TracerProvider");
        rt::bind_from(module, "opentelemetry.sdk.trace.sampling", "Sampler");
        rt::bind_from(module, "vistrel.errors", "DependencyConflictError");
        rt::bind_from(module, "vistrel.traces.masking.config", "CompiledMaskingConfig");
        rt::bind_from(module, "vistrel.traces.masking.config", "MaskingConfig");
        rt::bind_from(module, "vistrel.traces.utils", "is_package_installed");

        // The environment variable's name is bound as a module global holding its own name as a
        // string.
        rt::bind(module, "TRACELOOP_TRACE_CONTENT", rt::str("TRACELOOP_TRACE_CONTENT").get());

        rt::Ref fastapi_config = rt::ClassBuilder(module, "FastAPIConfig", {})
                                     .doc("Configuration for FastAPI instrumentation.")
                                     .method(fastapi_config_init_spec)
                                     .build();
        rt::bind(module, "FastAPIConfig", fastapi_config.get());
        // provider and masking_config start as None on the class; setup_tracer_provider and
        // __init__ write them there rather than on instances.
        rt::Ref trace_config = rt::ClassBuilder(module, "OpenTelemetryTraceConfig", {})
                                   .doc("Configuration for OpenTelemetry Trace initialization.")
                                   .set("provider", Py_None)
                                   .set("masking_config", Py_None)
                                   .method(trace_config_init_spec)
                                   .build();
        rt::bind(module, "OpenTelemetryTraceConfig", trace_config.get());

        for (const rt::FunctionSpec& def : function_defs) rt::add_function(module, def);
        return 0;
    });
}

}  // namespace

// m_size is 0 and no GC slots are given: the module keeps no per-module C state, and everything it
// holds lives in its dict.
PyModuleDef traces_config = {
    PyModuleDef_HEAD_INIT,
    traces_config_name,
    "This module contains the configuration for OpenTelemetry.",
    0,
    nullptr,
    rt::module_slots<exec_config>,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace vistrel::modules
