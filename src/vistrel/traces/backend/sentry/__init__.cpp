// `vistrel.traces.backend.sentry`: the package entry of the Sentry backend.
//
// It re-exports the set-up interface and keeps the deprecated public composer
// of the before-send chain, which composes the chain without an `on_error`
// hook.
#include "modules.h"
#include "runtime/callable.h"
#include "runtime/errors.h"
#include "runtime/imports.h"
#include "runtime/module.h"

namespace vistrel::modules {

namespace {

// ============================================================================
// State
// ============================================================================

constexpr const char kDeprecationNotice[] =
    "chain_before_send_transaction is an internal implementation detail. Pass your hook via "
    "SentryBackendConfig(before_send_transaction=...) and configure masking via "
    "TelemetryConfig(masking_config=...) instead of calling it directly.";

// ============================================================================
// Functions
// ============================================================================

// The closure is the package module.
constexpr rt::Signature<2> kChainBeforeSendTransactionSig{
    "chain_before_send_transaction",
    {rt::arg("user_before_send_transaction"), rt::arg("masking_config", rt::or_none)}};
PyObject* chain_before_send_transaction(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                                        PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [user_hook, masking_config] = kChainBeforeSendTransactionSig.bind(args, nargsf,
                                                                               kwnames);
        return rt::global(module, "_chain_before_send_transaction")
            .call({user_hook, masking_config, Py_None});
    });
}

// Our function type, not a builtin: the deprecation marker records itself on
// the function it wraps, which needs a `__dict__`.
constexpr rt::FunctionSpec chain_spec{
    kChainBeforeSendTransactionSig,
    "Compose Sentry's before_send_transaction hook: masking by masking_config when given, then "
    "user_before_send_transaction when given, then the gen-AI conversion.\n\n"
    "The chain has no on_error hook: stage failures are contained but neither delivered nor "
    "logged, and an exception from user_before_send_transaction is raised again.",
    chain_before_send_transaction};

// ============================================================================
// Module definition
// ============================================================================

int exec_sentry_package(PyObject* module) {
    return rt::boundary(-1, [&] {
        rt::bind_from(module, "typing", "Callable");
        rt::bind_from(module, "sentry_sdk.types", "Event");
        rt::bind_from(module, "sentry_sdk.types", "Hint");
        rt::Ref deprecated = rt::import_attr("typing_extensions", "deprecated");
        rt::bind(module, "deprecated", deprecated.get());
        rt::bind_from(module, "vistrel.traces.backend.sentry.postprocess.chain",
                      "_chain_before_send_transaction");
        rt::bind_from(module, "vistrel.traces.backend.sentry.sentry", "SentryBackendConfig");
        rt::bind_from(module, "vistrel.traces.backend.sentry.sentry", "init_sentry");
        rt::bind_from(module, "vistrel.traces.masking.config", "CompiledMaskingConfig");

        rt::Ref all = rt::list();
        for (const char* name :
             {"SentryBackendConfig", "chain_before_send_transaction", "init_sentry"})
            rt::append(all, rt::str(name).get());
        rt::bind(module, "__all__", all.get());

        rt::Ref name = rt::Ref::steal(PyModule_GetNameObject(module));
        rt::Ref composer = rt::make_function(chain_spec, module, name.get());
        rt::Ref marker = deprecated.call({rt::str(kDeprecationNotice).get()});
        rt::bind(module, "chain_before_send_transaction", marker.call({composer.get()}).get());
        return 0;
    });
}

}  // namespace

PyModuleDef sentry = {
    PyModuleDef_HEAD_INIT,
    sentry_name,
    "Sentry backend for OpenTelemetry traces.",
    0,
    nullptr,
    rt::module_slots<exec_sentry_package>,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace vistrel::modules
