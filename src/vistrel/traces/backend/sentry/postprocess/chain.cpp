// `vistrel.traces.backend.sentry.postprocess.chain`: the composed
// `before_send_transaction` hook.
//
// Three stages, in this order: masking (fails closed: the event is dropped),
// the application's own hook (its failure is reported, then passed on to the
// Sentry SDK unchanged), and the gen-AI conversion (fails open: the event is
// sent as the conversion left it). Masking runs first so that the
// application's hook only ever sees masked data.
//
// Each stage is a function of our own type whose closure holds what the stage
// was built with; the composed hook's closure is the stage list itself. The
// stage bodies look the module's names up at call time, as Python code would,
// so an application or a test that rebinds them is obeyed.
#include "modules.h"
#include "runtime/callable.h"
#include "runtime/errors.h"
#include "runtime/handled.h"
#include "runtime/imports.h"
#include "runtime/module.h"
#include "runtime/recursion.h"

namespace vistrel::modules {

namespace {

// ============================================================================
// State
// ============================================================================

constexpr const char kMaskingFailed[] =
    "The masking stage failed, so the transaction event was dropped. Correct masking_config; if "
    "it is correct, report it to the Vistrel team.";
constexpr const char kApplicationHookFailed[] =
    "The application's before_send_transaction raised, so Sentry drops the transaction event. "
    "Fix the before_send_transaction hook.";
constexpr const char kConversionFailed[] =
    "The gen-AI conversion stage failed, so the transaction event was sent as the conversion "
    "left it. Report it to the Vistrel team.";

// ============================================================================
// Helpers
// ============================================================================

// The composed hook and each stage count as one call against the host's
// recursion limit, as the Python functions they stand for would. The stages
// look their module's names up at call time, so a name rebound to a stage or
// to a composed hook recurses without a single Python frame in between: it
// must end in RecursionError, not exhaust the C stack.
constexpr const char kRecursionWhere[] = " in the before_send_transaction chain";

// Inside the `except` clause for `exc`: builds the stage's typed error and
// hands it to `on_error`. Whatever the hook does, `_deliver_error` contains it.
void deliver_stage_failure(PyObject* module, PyObject* on_error, const rt::Ref& exc,
                           const char* message) {
    rt::HandledScope handling(exc.get());
    rt::Ref text = rt::str(message);
    rt::Ref error = rt::global(module, "BeforeSendTransactionError").call({text.get()});
    rt::global(module, "_deliver_error").call({on_error, error.get(), exc.get()});
}

// A stage's closure: (module, what the stage was built with, on_error).
struct StageClosure {
    rt::Ref module, target, on_error;
};

StageClosure unpack_closure(PyObject* closure) {
    return {rt::Ref::borrow(PyTuple_GET_ITEM(closure, 0)),
            rt::Ref::borrow(PyTuple_GET_ITEM(closure, 1)),
            rt::Ref::borrow(PyTuple_GET_ITEM(closure, 2))};
}

rt::Ref module_name(PyObject* module) { return rt::Ref::steal(PyModule_GetNameObject(module)); }

// ============================================================================
// Types: the stages and the composed hook
// ============================================================================

// `stage(event, hint)` of `_build_masking_stage`: masks in place, or drops the
// event when the walk itself fails.
constexpr rt::Signature<2> kMaskingStageSig{"_build_masking_stage.<locals>.stage",
                                            {rt::arg("event"), rt::arg("hint")}};
PyObject* masking_stage(PyObject* closure, PyObject* const* args, Py_ssize_t nargsf,
                        PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [event, hint] = kMaskingStageSig.bind(args, nargsf, kwnames);
        rt::RecursionLevel depth(kRecursionWhere);
        (void)hint;
        StageClosure c = unpack_closure(closure);
        return rt::recover(
            [&] {
                return rt::global(c.module.get(), "mask_transaction_event")
                    .call({event, c.target.get()});
            },
            [&](rt::Ref& exc) {
                deliver_stage_failure(c.module.get(), c.on_error.get(), exc, kMaskingFailed);
                return rt::Ref::none();
            });
    });
}

// `user_stage(event, hint)`: the application's hook; its failure is reported
// and then raised again, the very same exception object.
constexpr rt::Signature<2> kUserStageSig{"_chain_before_send_transaction.<locals>.user_stage",
                                         {rt::arg("event"), rt::arg("hint")}};
PyObject* user_stage(PyObject* closure, PyObject* const* args, Py_ssize_t nargsf,
                     PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [event, hint] = kUserStageSig.bind(args, nargsf, kwnames);
        rt::RecursionLevel depth(kRecursionWhere);
        StageClosure c = unpack_closure(closure);
        return rt::recover([&] { return c.target.call({event, hint}); },
                           [&](rt::Ref& exc) -> rt::Ref {
                               deliver_stage_failure(c.module.get(), c.on_error.get(), exc,
                                                     kApplicationHookFailed);
                               rt::reraise(std::move(exc));
                           });
    });
}

// `chained(event, hint)`: runs the stages in order until one returns None.
constexpr rt::Signature<2> kChainedSig{"_chain_before_send_transaction.<locals>.chained",
                                       {rt::arg("event"), rt::arg("hint")}};
PyObject* chained(PyObject* closure, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [event, hint] = kChainedSig.bind(args, nargsf, kwnames);
        rt::RecursionLevel depth(kRecursionWhere);
        rt::Ref stages = rt::Ref::borrow(closure);
        rt::Ref hint_ref = rt::Ref::borrow(hint);
        rt::Ref current = rt::Ref::borrow(event);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(stages.get()); ++i) {
            if (current.is_none()) return current;
            // A stage may run anything; hold it for the call.
            rt::Ref stage = rt::Ref::borrow(PyList_GET_ITEM(stages.get(), i));
            PyObject* argv[2] = {current.get(), hint_ref.get()};
            current = rt::Ref::steal(PyObject_Vectorcall(stage.get(), argv, 2, nullptr));
        }
        return current;
    });
}

constexpr rt::FunctionSpec masking_stage_spec{kMaskingStageSig, nullptr, masking_stage};
constexpr rt::FunctionSpec user_stage_spec{kUserStageSig, nullptr, user_stage};
constexpr rt::FunctionSpec chained_spec{kChainedSig, nullptr, chained};

// ============================================================================
// Functions
// ============================================================================

constexpr rt::Signature<2> kBuildMaskingStageSig{"_build_masking_stage",
                                                 {rt::arg("masking_config"), rt::arg("on_error")}};
PyObject* build_masking_stage(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                              PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [masking_config, on_error] = kBuildMaskingStageSig.bind(args, nargsf, kwnames);
        rt::Ref closure = rt::tuple({module, masking_config, on_error});
        return rt::make_function(masking_stage_spec, closure.get(), module_name(module).get(),
                                 "_build_masking_stage.<locals>.stage");
    });
}

constexpr rt::Signature<3> kChainBeforeSendTransactionSig{
    "_chain_before_send_transaction",
    {rt::arg("user_before_send_transaction"), rt::arg("masking_config"), rt::arg("on_error")}};
PyObject* chain_before_send_transaction(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                                        PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [user_hook, masking_config, on_error] = kChainBeforeSendTransactionSig.bind(
            args, nargsf, kwnames);
        rt::Ref name = module_name(module);
        rt::Ref stages = rt::list();
        if (masking_config != Py_None)
            rt::append(
                stages,
                rt::global(module, "_build_masking_stage").call({masking_config, on_error}).get());
        if (user_hook != Py_None) {
            rt::Ref closure = rt::tuple({module, user_hook, on_error});
            rt::append(stages,
                       rt::make_function(user_stage_spec, closure.get(), name.get(),
                                         "_chain_before_send_transaction.<locals>.user_stage")
                           .get());
        }
        rt::Ref stage = rt::global(module, "gen_ai_semconv_stage");
        rt::append(
            stages,
            rt::global(module, "partial").call({stage.get()}, {{"on_error", on_error}}).get());
        return rt::make_function(chained_spec, stages.get(), name.get(),
                                 "_chain_before_send_transaction.<locals>.chained");
    });
}

constexpr rt::Signature<3> kGenAiSemconvStageSig{
    "gen_ai_semconv_stage",
    {rt::arg("event"), rt::arg("hint"), rt::kwonly("on_error", rt::or_none)}};
PyObject* gen_ai_semconv_stage(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                               PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [event, hint, on_error] = kGenAiSemconvStageSig.bind(args, nargsf, kwnames);
        rt::RecursionLevel depth(kRecursionWhere);
        rt::Ref event_ref = rt::Ref::borrow(event);
        return rt::recover(
            [&] {
                return rt::global(module, "convert_otel_gen_ai_semconv_to_sentry_semconv")
                    .call({event, hint}, {{"on_error", on_error}});
            },
            [&](rt::Ref& exc) {
                deliver_stage_failure(module, on_error, exc, kConversionFailed);
                return event_ref;
            });
    });
}

constexpr rt::FunctionSpec chain_def{
    kChainBeforeSendTransactionSig,
    "Compose the before_send_transaction hook: masking when a compiled policy is given, then "
    "the application's hook when one is given, then the gen-AI conversion.\n\n"
    "Stage failures are delivered to on_error as BeforeSendTransactionError.",
    chain_before_send_transaction};

constexpr rt::FunctionSpec build_masking_stage_def{
    kBuildMaskingStageSig,
    "The masking stage for a compiled policy: it masks the event in place and drops the event "
    "when masking fails.",
    build_masking_stage};

constexpr rt::FunctionSpec gen_ai_semconv_stage_def{
    kGenAiSemconvStageSig,
    "Convert OpenTelemetry gen-AI span data to Sentry's keys.\n\n"
    "When the conversion fails, the failure is delivered to on_error and the event is sent as "
    "the conversion left it.",
    gen_ai_semconv_stage};

// ============================================================================
// Module definition
// ============================================================================

int exec_chain(PyObject* module) {
    return rt::boundary(-1, [&] {
        rt::bind_from(module, "functools", "partial");
        rt::bind_from(module, "typing", "Callable");
        rt::bind_from(module, "sentry_sdk.types", "Event");
        rt::bind_from(module, "sentry_sdk.types", "Hint");
        for (const char* name : {"BeforeSendTransactionError", "OnErrorHook", "_deliver_error"})
            rt::bind_from(module, "vistrel.errors", name);
        rt::bind_from(module, "vistrel.traces.backend.sentry.postprocess.gen_ai_semconv",
                      "convert_otel_gen_ai_semconv_to_sentry_semconv");
        rt::bind_from(module, "vistrel.traces.backend.sentry.postprocess.masking",
                      "mask_transaction_event");
        rt::bind_from(module, "vistrel.traces.masking.config", "CompiledMaskingConfig");
        rt::add_function(module, chain_def);
        rt::add_function(module, build_masking_stage_def);
        rt::add_function(module, gen_ai_semconv_stage_def);
        return 0;
    });
}

}  // namespace

PyModuleDef postprocess_chain = {
    PyModuleDef_HEAD_INIT,
    postprocess_chain_name,
    "Composes Sentry's before_send_transaction hook from stages.\n\n"
    "Every stage has the signature Sentry gives the hook itself, (event, hint) -> event or "
    "None, so a stage is just a hook and the application's own hook composes as one. Any stage "
    "can end the chain by returning None. This module decides only the order of the stages "
    "and the failure policy of each.",
    0,
    nullptr,
    rt::module_slots<exec_chain>,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace vistrel::modules
