// `vistrel.errors`: the library's typed failures and the one routine through
// which run-time failures reach an application's `on_error` hook.
//
// Configuration and set-up failures are raised to the caller; run-time
// failures are delivered to a hook. This module never decides what becomes of
// the operation that failed: each caller fixes that itself.
#include "runtime/errors.h"
#include "modules.h"
#include "runtime/callable.h"
#include "runtime/classes.h"
#include "runtime/module.h"

namespace vistrel::modules {

namespace {

// ============================================================================
// State
// ============================================================================

struct State {
    rt::Ref dependency_conflict_error;  // for its own super() call

    template <class F>
    void each(F&& f) {
        f(dependency_conflict_error);
    }
};
using S = rt::ModuleState<State>;

constexpr const char kHookFailed[] = "on_error failed. Correct the on_error hook.";

// ============================================================================
// Helpers
// ============================================================================

// The plain text form: `format(value, "")`.
rt::Ref plain(PyObject* value) {
    rt::Ref format_spec = rt::str("");
    return rt::Ref::steal(PyObject_Format(value, format_spec.get()));
}

// The field's items as a new list when it is true, else an empty list.
rt::Ref list_or_empty(const rt::Ref& field) {
    if (field.truthy()) return rt::Ref::steal(PySequence_List(field.get()));
    return rt::list();
}

rt::Ref conflict_detail(PyObject* conflict) {
    rt::Ref record = rt::Ref::borrow(conflict);
    rt::Ref required_any = record.attr("required_any");
    bool any_form = required_any.truthy();
    rt::Ref found_any = record.attr("found_any");
    if (!any_form) any_form = found_any.truthy();
    if (any_form) {
        rt::Ref required = list_or_empty(required_any).repr();
        rt::Ref found = list_or_empty(found_any).repr();
        return rt::Ref::steal(
            PyUnicode_FromFormat("requires any of %U but found %U", required.get(), found.get()));
    }
    rt::Ref required = plain(record.attr("required").get());
    rt::Ref found = plain(record.attr("found").get());
    return rt::Ref::steal(
        PyUnicode_FromFormat("requires `%U` but `%U` is installed", required.get(), found.get()));
}

// ============================================================================
// Types
// ============================================================================

constexpr rt::Signature<4> kDependencyConflictErrorInitSig{
    "DependencyConflictError.__init__",
    {rt::arg("self"), rt::arg("integration"), rt::arg("conflict"), rt::arg("extra")}};
PyObject* dependency_conflict_error_init(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                                         PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [self, integration, conflict, extra] = kDependencyConflictErrorInitSig.bind(
            args, nargsf, kwnames);
        rt::Ref name = plain(integration);
        rt::Ref detail = conflict_detail(conflict);
        rt::Ref install = plain(extra);
        rt::Ref message = rt::Ref::steal(PyUnicode_FromFormat(
            "`%U` instrumentor dependency conflict: %U. Install `vistrel-binary[%U]` for a "
            "compatible version set.",
            name.get(), detail.get(), install.get()));
        rt::Ref cls = S::of(module).dependency_conflict_error;
        rt::super(cls.get(), self).attr("__init__").call({message.get()});
        return rt::Ref::none();
    });
}

constexpr rt::FunctionSpec dependency_conflict_error_init_spec{
    kDependencyConflictErrorInitSig, nullptr, dependency_conflict_error_init};

// ============================================================================
// Functions
// ============================================================================

constexpr rt::Signature<1> kDefaultOnErrorSig{"default_on_error", {rt::arg("error")}};
PyObject* default_on_error(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                           PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [error] = kDefaultOnErrorSig.bind(args, nargsf, kwnames);
        // Logging failures leave no trace; interrupts still propagate.
        rt::try_ordinary(
            [&] {
                rt::Ref logger = rt::global(module, "logger");
                logger.attr("exception").call({rt::str("%s").get(), error}, {{"exc_info", error}});
            },
            [](rt::Ref&) {});
        return rt::Ref::none();
    });
}

constexpr rt::Signature<3> kDeliverErrorSig{
    "_deliver_error", {rt::arg("on_error"), rt::arg("error"), rt::arg("cause")}};
PyObject* deliver_error(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                        PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [on_error, error, cause] = kDeliverErrorSig.bind(args, nargsf, kwnames);
        if (on_error == Py_None) return rt::Ref::none();
        // Setting __cause__ also suppresses the implicit context, as `raise from` does.
        rt::Ref err = rt::Ref::borrow(error);
        err.set_attr("__cause__", cause);
        rt::try_ordinary([&] { rt::Ref::borrow(on_error).call({error}); },
                         [&](rt::Ref& hook_exc) {
                             rt::global(module, "default_on_error").call({error});
                             rt::try_ordinary(
                                 [&] {
                                     rt::global(module, "logger")
                                         .attr("error")
                                         .call({rt::str(kHookFailed).get()},
                                               {{"exc_info", hook_exc.get()}});
                                 },
                                 [](rt::Ref&) {});
                         });
        return rt::Ref::none();
    });
}

constexpr rt::FunctionSpec default_on_error_def{
    kDefaultOnErrorSig,
    "Log a library error at ERROR, with its traceback and cause, on the `vistrel.errors` "
    "logger.\n\nThis is the default on_error hook. Failures of logging itself are swallowed.",
    default_on_error};

constexpr rt::FunctionSpec deliver_error_def{
    kDeliverErrorSig,
    "Hand one run-time failure to an on_error hook, with `cause` as the error's cause.\n\n"
    "A hook that raises is contained: the error and then the hook's failure are logged.",
    deliver_error};

// ============================================================================
// Module definition
// ============================================================================

struct ErrorClass {
    const char* name;
    PyObject* second_base;  // NULL when VistrelError is the only base
    const char* code;
    const char* default_message;
    const char* doc;
};

int exec_errors(PyObject* module) {
    return rt::boundary(-1, [&] {
        State& st = S::init(module);
        rt::bind(module, "logging", rt::import("logging").get());
        rt::Ref callable = rt::import_attr("typing", "Callable");
        rt::bind(module, "Callable", callable.get());
        rt::Ref base_error = rt::import_attr("corvane_core.exceptions", "BaseError");
        rt::bind(module, "BaseError", base_error.get());
        rt::bind(module, "DependencyConflict",
                 rt::import_attr("opentelemetry.instrumentation.dependencies", "DependencyConflict")
                     .get());
        rt::bind(module, "logger", rt::get_logger(errors_name).get());

        rt::Ref abstract = rt::dict();
        abstract.set_item("abstract", Py_True);
        rt::Ref root = rt::ClassBuilder(module, "VistrelError", {base_error.get()}, abstract.get())
                           .doc("Root of the library's typed errors; never raised itself.")
                           .build();
        rt::bind(module, "VistrelError", root.get());

        const ErrorClass classes[] = {
            {"MaskingConfigError", PyExc_ValueError, "VISTREL-MASKING-CONFIG",
             "Masking configuration failed. Correct the masking rules, deny fields, and "
             "masking_config.",
             "Creating or compiling masking rules or deny fields failed."},
            {"DependencyConflictError", nullptr, "VISTREL-DEPENDENCY-CONFLICT",
             "Instrumentor dependency conflict. Install the vistrel-binary extra for the "
             "instrumented library.",
             "An instrumented library is installed at a version its instrumentor does not "
             "support."},
            {"BackendInitializationError", nullptr, "VISTREL-BACKEND-INITIALIZATION",
             "Backend initialization failed. Correct backend_config.",
             "A Sentry or OpenTelemetry SDK call failed while the backend was built."},
            {"InstrumentationError", PyExc_TypeError, "VISTREL-INSTRUMENTATION",
             "Instrumentation failed. Correct the instrument() arguments; if they are correct, "
             "report it to the Vistrel team.",
             "Configuring an instrumentor failed, or an instrumentor failed at run time."},
            {"BeforeSendTransactionError", nullptr, "VISTREL-BEFORE-SEND-TRANSACTION",
             "Processing a Sentry transaction event failed. Correct before_send_transaction; if "
             "it is correct, report it to the Vistrel team.",
             "A stage of the Sentry before_send_transaction chain failed."},
        };
        for (const ErrorClass& c : classes) {
            rt::ClassBuilder builder = c.second_base
                                           ? rt::ClassBuilder(module, c.name,
                                                              {root.get(), c.second_base})
                                           : rt::ClassBuilder(module, c.name, {root.get()});
            builder.doc(c.doc)
                .set("code", rt::str(c.code).get())
                .set("default_message", rt::str(c.default_message).get());
            const bool conflict = std::string_view(c.name) == "DependencyConflictError";
            if (conflict) builder.method(dependency_conflict_error_init_spec);
            rt::Ref cls = builder.build();
            if (conflict) st.dependency_conflict_error = cls;
            rt::bind(module, c.name, cls.get());
        }

        // OnErrorHook = Callable[[VistrelError], None]
        rt::Ref params = rt::Ref::steal(PyList_New(0));
        rt::append(params, root.get());
        rt::Ref hook = callable.item(rt::tuple({params.get(), Py_None}).get());
        rt::bind(module, "OnErrorHook", hook.get());

        rt::add_function(module, default_on_error_def);
        rt::add_function(module, deliver_error_def);
        return 0;
    });
}

}  // namespace

PyModuleDef errors = {
    PyModuleDef_HEAD_INIT, errors_name, "Custom exceptions for the vistrel package.",
    sizeof(State),         nullptr,     rt::module_slots<exec_errors>,
    S::traverse,           S::clear,    S::free,
};

}  // namespace vistrel::modules
