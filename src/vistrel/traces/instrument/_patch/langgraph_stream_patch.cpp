// `vistrel.traces.instrument._patch.langgraph_stream_patch`: a revertible
// run-time correction of how the LangChain instrumentation ends the graph
// span of a LangGraph stream that its consumer stops reading early.
//
// The instrumentation's async graph wrapper records the stream's closing
// (GeneratorExit) as a failure, and detaches its contexts through the context
// API, which logs an error when the event loop finalises an abandoned stream
// in a task of its own. The replacement wrapper streams through our own async
// generator: only ordinary exceptions count as failures, the span always
// ends, and a detach that the runtime context refuses is given up silently.
// The callback handler's `_handle_error` gets the same correction for its
// chain spans.
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "modules.h"
#include "runtime/asyncgen.h"
#include "runtime/callable.h"
#include "runtime/errors.h"
#include "runtime/imports.h"
#include "runtime/module.h"

namespace vistrel::modules {

namespace {

// ============================================================================
// State
// ============================================================================

// Attribute and module names used on every stream, interned once.
enum Name {
    kGetGraphName,
    kFlowKey,
    kGraphSpanKey,
    kFirstChildPendingKey,
    kSetGraphSpanAttributes,
    kSetValue,
    kAttach,
    kDetach,
    kStartSpan,
    kSetSpanInContext,
    kSetStatus,
    kRecordException,
    kEnd,
    kError,
    kSafeDetach,
    kContextModule,
    kRuntimeContext,
    kNameCount
};
constexpr std::array<const char*, kNameCount> kNames = {
    "_get_graph_name",
    "LANGGRAPH_FLOW_KEY",
    "LANGGRAPH_GRAPH_SPAN_KEY",
    "LANGGRAPH_FIRST_CHILD_PENDING_KEY",
    "_set_graph_span_attributes",
    "set_value",
    "attach",
    "detach",
    "start_span",
    "set_span_in_context",
    "set_status",
    "record_exception",
    "end",
    "ERROR",
    "_safe_detach_context",
    "opentelemetry.context",
    "_RUNTIME_CONTEXT",
};

struct State {
    rt::AsyncGenTypes gen_types;
    rt::Ref module_name;
    std::array<rt::Ref, kNameCount> names;
    rt::Ref holder_keywords;  // the SpanHolder fields, as call keywords
    rt::Ref wrapper_name, wrapper_qualname;
    rt::Ref wrapper_code;  // the `__code__` of every async wrapper, as a `def` shares one

    template <class F>
    void each(F&& f) {
        f(gen_types.gen);
        f(gen_types.asend);
        f(gen_types.athrow);
        f(module_name);
        for (auto& n : names) f(n);
        f(holder_keywords);
        f(wrapper_name);
        f(wrapper_qualname);
        f(wrapper_code);
    }
};
using S = rt::ModuleState<State>;

constexpr const char kPackage[] = "opentelemetry.instrumentation.langchain";

constexpr const char kOutOfRange[] =
    "%s %s is not in the backported version range %s; backport skipped";
constexpr const char kAlreadyFixed[] = "%s already contains the fix; backport skipped";
constexpr const char kMissingNames[] =
    "%s is missing %s; backport skipped to avoid breaking live streams";
constexpr const char kAlreadyInstrumented[] =
    "%s was already instrumented before the LangGraph stream closure backport was applied; the "
    "wrappers are already bound and the backport will have no effect";
constexpr const char kApplyFailed[] = "Failed to apply LangGraph stream closure backport";
constexpr const char kApplied[] = "Applied LangGraph stream closure backport to %s %s";

constexpr const char kFactoryQualname[] =
    "_build_patched_factory.<locals>.create_graph_invocation_wrapper";
constexpr const char kWrapperQualname[] =
    "_build_patched_factory.<locals>.create_graph_invocation_wrapper.<locals>.async_wrapper";
constexpr const char kHandlerQualname[] = "_patch_callback_handler.<locals>._handle_error";
constexpr const char kRestoreQualname[] = "_patch_callback_handler.<locals>._restore";
constexpr const char kRevertQualname[] = "apply_langgraph_stream_patch.<locals>._revert_all";

// ============================================================================
// Helpers
// ============================================================================

// `fn(*positional, **keywords)`.
rt::Ref call_spread(PyObject* fn, const std::vector<PyObject*>& positional, PyObject* keywords) {
    rt::Ref args = rt::Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(positional.size())));
    for (std::size_t i = 0; i < positional.size(); ++i)
        PyTuple_SET_ITEM(args.get(), static_cast<Py_ssize_t>(i), Py_NewRef(positional[i]));
    return rt::Ref::borrow(fn).call_tuple(args.get(),
                                          PyDict_GET_SIZE(keywords) ? keywords : nullptr);
}

// `logger.<level>(message, *args, **kwargs)` through the module's `logger`.
void log(PyObject* module, const char* level, const char* message,
         std::initializer_list<PyObject*> args, PyObject* exc_info = nullptr) {
    rt::Ref method = rt::global(module, "logger").attr(level);
    std::vector<PyObject*> stack;
    rt::Ref text = rt::str(message);
    stack.push_back(text.get());
    stack.insert(stack.end(), args.begin(), args.end());
    rt::Ref names;
    if (exc_info) {
        names = rt::tuple({rt::interned("exc_info").get()});
        stack.push_back(exc_info);
    }
    rt::Ref::steal(PyObject_Vectorcall(method.get(), stack.data(),
                                       stack.size() - (exc_info ? 1 : 0), names.get()));
}

// The state is empty only once the module has been torn down.
[[noreturn]] void torn_down() {
    rt::raise(PyExc_RuntimeError, "module %s was torn down", patch_langgraph_stream_patch_name);
}

// One of the interned names.
PyObject* name_of(PyObject* module, Name n) {
    PyObject* name = S::of(module).names[n].get();
    if (!name) torn_down();
    return name;
}

// A module global by interned name, looked up at call time (NameError when unbound).
rt::Ref global_named(PyObject* module, Name n) {
    PyObject* name = name_of(module, n);
    PyObject* out = nullptr;
    if (PyDict_GetItemRef(PyModule_GetDict(module), name, &out) < 0) rt::throw_pending();
    if (!out) rt::raise(PyExc_NameError, "name '%U' is not defined", name);
    return rt::Ref::steal(out);
}

void set_global(PyObject* module, const char* name, PyObject* value) {
    rt::check(PyDict_SetItemString(PyModule_GetDict(module), name, value));
}

// ============================================================================
// The stream
// ============================================================================

// `_safe_detach_context(token)`, through the module global as the stream's
// clean-up names it.
void detach_through_global(PyObject* module, PyObject* token) {
    global_named(module, kSafeDetach).call({token});
}

// Items of the closure tuples (their order is fixed here, once).
enum FactoryItem {
    kModule,
    kOriginal,
    kContextApi,
    kTrace,
    kPatch,
    kSpanHolder,
    kStatus,
    kStatusCode,
    kFactoryItems
};

class GraphStream final : public rt::AsyncStreamBody {
public:
    GraphStream(PyObject* factory_closure, PyObject* tracer, PyObject* wrapped, PyObject* instance,
                PyObject* args, PyObject* kwargs)
        : closure_(rt::Ref::borrow(factory_closure)),
          tracer_(rt::Ref::borrow(tracer)),
          wrapped_(rt::Ref::borrow(wrapped)),
          instance_(rt::Ref::borrow(instance)),
          args_(rt::Ref::borrow(args)),
          kwargs_(rt::Ref::borrow(kwargs)) {}

    void prepare() override {
        rt::Ref context_api = item(kContextApi), patch = item(kPatch);
        graph_name_ =
            patch.attr(name(kGetGraphName)).call({instance_.get(), args_.get(), kwargs_.get()});
        rt::Ref flow = context_api.attr(name(kSetValue))
                           .call({patch.attr(name(kFlowKey)).get(), graph_name_.get()});
        langgraph_ctx_ = context_api.attr(name(kAttach)).call({flow.get()});

        // As an f-string formats it: the host's formatting, an empty format_spec.
        rt::Ref shown = rt::Ref::steal(PyObject_Format(graph_name_.get(), nullptr));
        rt::Ref span_name = rt::Ref::steal(PyUnicode_FromFormat("invoke_agent %U", shown.get()));
        graph_span_ = tracer_.attr(name(kStartSpan)).call({span_name.get()});
        patch.attr(name(kSetGraphSpanAttributes))
            .call({graph_span_.get(), instance_.get(), graph_name_.get(), kwargs_.get(),
                   args_.get()});

        rt::Ref ctx_with_span =
            item(kTrace).attr(name(kSetSpanInContext)).call({graph_span_.get()});
        rt::Ref children = rt::list();
        // Keywords in the order of State::holder_keywords.
        PyObject* holder_args[] = {graph_span_.get(), Py_None,           ctx_with_span.get(),
                                   children.get(),    graph_name_.get(), graph_name_.get(),
                                   graph_name_.get()};
        rt::Ref holder_cls = item(kSpanHolder);
        rt::Ref holder = rt::Ref::steal(
            PyObject_Vectorcall(holder_cls.get(), holder_args, 0, holder_keywords()));
        rt::Ref set_value = context_api.attr(name(kSetValue));
        ctx_with_span = set_value.call(
            {patch.attr(name(kGraphSpanKey)).get(), holder.get(), ctx_with_span.get()});
        rt::Ref pending = rt::list();
        rt::append(pending, Py_True);
        ctx_with_span = set_value.call(
            {patch.attr(name(kFirstChildPendingKey)).get(), pending.get(), ctx_with_span.get()});
        graph_span_ctx_ = context_api.attr(name(kAttach)).call({ctx_with_span.get()});
    }

    rt::Ref open() override {
        rt::Ref args = args_;
        if (!PyTuple_Check(args.get())) {
            PyObject* as_tuple = PySequence_Tuple(args.get());
            if (!as_tuple && PyErr_ExceptionMatches(PyExc_TypeError) &&
                !PySequence_Check(args.get()) && !Py_TYPE(args.get())->tp_iter) {
                PyErr_Clear();
                rt::raise(PyExc_TypeError, "Value after * must be an iterable, not %.200s",
                          Py_TYPE(args.get())->tp_name);
            }
            args = rt::Ref::steal(as_tuple);
        }
        rt::Ref kwargs = kwargs_;
        if (!PyDict_Check(kwargs.get())) {
            kwargs = rt::dict();
            if (PyDict_Update(kwargs.get(), kwargs_.get()) < 0) {
                if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                    PyErr_Clear();
                    rt::raise(PyExc_TypeError, "argument after ** must be a mapping, not %.200s",
                              Py_TYPE(kwargs_.get())->tp_name);
                }
                rt::throw_pending();
            }
        }
        return wrapped_.call_tuple(args.get(), kwargs.get());
    }

    void failed(PyObject* exc) override {
        if (!PyErr_GivenExceptionMatches(exc, PyExc_Exception)) return;
        rt::Ref span = graph_span_;
        rt::Ref status_cls = item(kStatus);
        rt::Ref error_code = item(kStatusCode).attr(name(kError));
        rt::Ref description = rt::Ref::steal(PyObject_Str(exc));
        rt::Ref status = status_cls.call({error_code.get(), description.get()});
        span.attr(name(kSetStatus)).call({status.get()});
        span.attr(name(kRecordException)).call({exc});
    }

    void finish() override {
        rt::Ref span = graph_span_, span_token = graph_span_ctx_, flow_token = langgraph_ctx_;
        span.attr(name(kEnd)).call();
        rt::Ref module = item(kModule);
        detach_through_global(module.get(), span_token.get());
        detach_through_global(module.get(), flow_token.get());
    }

    int traverse(visitproc visit, void* arg) override {
        for (rt::Ref* r : refs())
            if (*r) Py_VISIT(r->get());
        return 0;
    }

    void clear() override {
        for (rt::Ref* r : refs()) r->reset();
    }

private:
    rt::Ref item(FactoryItem i) const {
        if (!closure_) rt::raise(PyExc_RuntimeError, "the stream was cleared");
        return rt::Ref::borrow(PyTuple_GET_ITEM(closure_.get(), i));
    }
    PyObject* name(Name n) const {
        if (!closure_) rt::raise(PyExc_RuntimeError, "the stream was cleared");
        return name_of(PyTuple_GET_ITEM(closure_.get(), kModule), n);
    }
    PyObject* holder_keywords() const {
        PyObject* keywords = S::of(item(kModule).get()).holder_keywords.get();
        if (!keywords) torn_down();
        return keywords;
    }
    // No allocation: `clear` runs once per link when a chain of streams is released.
    std::array<rt::Ref*, 10> refs() {
        return {&closure_, &tracer_,     &wrapped_,       &instance_,   &args_,
                &kwargs_,  &graph_name_, &langgraph_ctx_, &graph_span_, &graph_span_ctx_};
    }

    rt::Ref closure_, tracer_, wrapped_, instance_, args_, kwargs_;
    rt::Ref graph_name_, langgraph_ctx_, graph_span_, graph_span_ctx_;
};

// ============================================================================
// The replacement factory and its async wrapper
// ============================================================================

// closure: (factory closure, tracer)
constexpr rt::Signature<4> kAsyncWrapperSig{
    kWrapperQualname,
    {rt::arg("wrapped"), rt::arg("instance"), rt::arg("args"), rt::arg("kwargs")}};
PyObject* async_wrapper(PyObject* closure, PyObject* const* args, Py_ssize_t nargsf,
                        PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [wrapped, instance, call_args, call_kwargs] = kAsyncWrapperSig.bind(args, nargsf,
                                                                                 kwnames);
        PyObject* factory_closure = PyTuple_GET_ITEM(closure, 0);
        PyObject* module = PyTuple_GET_ITEM(factory_closure, kModule);
        State& st = S::of(module);
        auto body = std::make_unique<GraphStream>(factory_closure, PyTuple_GET_ITEM(closure, 1),
                                                  wrapped, instance, call_args, call_kwargs);
        const rt::AsyncGenOrigin origin{st.wrapper_name.get(), st.wrapper_qualname.get(),
                                        st.wrapper_code.get(), PyModule_GetDict(module)};
        return rt::new_async_gen(st.gen_types, std::move(body), origin);
    });
}

constexpr rt::FunctionSpec async_wrapper_spec{
    kAsyncWrapperSig,
    "Wrapper for Pregel.astream - yields from the async generator while managing span lifecycle.",
    async_wrapper};

// closure: the factory items (see FactoryItem)
constexpr rt::Signature<4> kPatchedFactorySig{kFactoryQualname,
                                              {rt::arg("tracer"), rt::arg("is_async", rt::or_false),
                                               rt::star_args("_a"), rt::star_kwargs("_kw")}};
PyObject* patched_factory(PyObject* closure, PyObject* const* args, Py_ssize_t nargsf,
                          PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [tracer, is_async, rest, extra] = kPatchedFactorySig.bind(args, nargsf, kwnames);
        if (!rt::Ref::borrow(is_async).truthy()) {
            std::vector<PyObject*> positional{tracer, is_async};
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(rest); ++i)
                positional.push_back(PyTuple_GET_ITEM(rest, i));
            return call_spread(PyTuple_GET_ITEM(closure, kOriginal), positional, extra);
        }
        rt::Ref wrapper_closure = rt::tuple({closure, tracer});
        PyObject* module = PyTuple_GET_ITEM(closure, kModule);
        State& st = S::of(module);
        if (!st.wrapper_code) torn_down();
        rt::Ref wrapper = rt::make_function(async_wrapper_spec, wrapper_closure.get(),
                                            st.module_name.get(), kWrapperQualname);
        // What `inspect` reads of a function: the wrapper then counts as the
        // async generator function it stands for (`isasyncgenfunction`).
        wrapper.set_attr("__code__", st.wrapper_code.get());
        wrapper.set_attr("__defaults__", Py_None);
        wrapper.set_attr("__kwdefaults__", Py_None);
        wrapper.set_attr("__annotations__", rt::dict().get());
        return wrapper;
    });
}

constexpr rt::FunctionSpec patched_factory_spec{kPatchedFactorySig, nullptr, patched_factory};

// ============================================================================
// The replacement error handler
// ============================================================================

// closure: (context API, callback-handler module, replaced method)
constexpr rt::Signature<5> kPatchedHandleErrorSig{
    kHandlerQualname,
    {rt::arg("self"), rt::arg("error"), rt::arg("run_id"), rt::arg("parent_run_id", rt::or_none),
     rt::star_kwargs("kwargs")}};
PyObject* patched_handle_error(PyObject* closure, PyObject* const* args, Py_ssize_t nargsf,
                               PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto bound = kPatchedHandleErrorSig.bind(args, nargsf, kwnames);
        rt::Ref self = rt::Ref::borrow(bound[0]);
        PyObject* error = bound[1];
        PyObject* run_id = bound[2];
        PyObject* parent_run_id = bound[3];
        PyObject* extra = bound[4];
        rt::Ref context_api = rt::Ref::borrow(PyTuple_GET_ITEM(closure, 0));
        rt::Ref handler_module = rt::Ref::borrow(PyTuple_GET_ITEM(closure, 1));
        rt::Ref suppressed = context_api.attr("get_value")
                                 .call(
                                     {handler_module.attr("_SUPPRESS_INSTRUMENTATION_KEY").get()});
        if (rt::check(PyObject_IsInstance(error, PyExc_GeneratorExit)) && !suppressed.truthy()) {
            // Closing a stream is how its consumer ends it: the run succeeded.
            rt::Ref span = self.attr("_get_span").call({run_id});
            rt::Ref status_key = handler_module.attr("SpanAttributes").attr("GEN_AI_TASK_STATUS");
            rt::Ref success = rt::str("success");
            handler_module.attr("_set_span_attribute")
                .call({span.get(), status_key.get(), success.get()});
            self.attr("_end_span").call({span.get(), run_id});
            return rt::Ref::none();
        }
        return call_spread(PyTuple_GET_ITEM(closure, 2), {self.get(), error, run_id, parent_run_id},
                           extra);
    });
}

constexpr rt::FunctionSpec patched_handle_error_spec{kPatchedHandleErrorSig, nullptr,
                                                     patched_handle_error};

// closure: (handler class, saved method)
constexpr rt::Signature<0> kRestoreHandlerSig{kRestoreQualname, {}};
PyObject* restore_handler(PyObject* closure, PyObject* const* args, Py_ssize_t nargsf,
                          PyObject* kwnames) {
    return rt::boundary_obj([&] {
        kRestoreHandlerSig.bind(args, nargsf, kwnames);
        rt::Ref::borrow(PyTuple_GET_ITEM(closure, 0))
            .set_attr("_handle_error", PyTuple_GET_ITEM(closure, 1));
        return rt::Ref::none();
    });
}

constexpr rt::FunctionSpec restore_handler_spec{kRestoreHandlerSig, nullptr, restore_handler};

// ============================================================================
// Functions of the stream correction
// ============================================================================

// `from opentelemetry.context import _RUNTIME_CONTEXT`. Once the module is
// imported and binds the name, that statement only reads the attribute; this
// does the same without the import machinery, and takes the statement's own
// path otherwise.
rt::Ref import_runtime_context(PyObject* module) {
    PyObject* attr_name = name_of(module, kRuntimeContext);
    rt::Ref imported = rt::Ref::steal_or_null(PyImport_GetModule(name_of(module, kContextModule)));
    if (!imported && PyErr_Occurred()) rt::throw_pending();
    if (imported && !imported.is_none()) {
        if (rt::Ref value = imported.attr_opt(attr_name)) return value;
    }
    return rt::from_import("opentelemetry.context", "_RUNTIME_CONTEXT");
}

constexpr rt::Signature<1> kSafeDetachContextSig{"_safe_detach_context", {rt::arg("token")}};
PyObject* safe_detach_context(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                              PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [token] = kSafeDetachContextSig.bind(args, nargsf, kwnames);
        rt::Ref runtime_context = import_runtime_context(module);
        PyObject* result = PyObject_CallMethodOneArg(runtime_context.get(),
                                                     name_of(module, kDetach), token);
        if (!result) {
            // A token attached in another context (a stream finalised by the
            // event loop in a task of its own) cannot be detached here.
            if (!PyErr_ExceptionMatches(PyExc_RuntimeError) &&
                !PyErr_ExceptionMatches(PyExc_ValueError))
                rt::throw_pending();
            PyErr_Clear();
        }
        Py_XDECREF(result);
        return rt::Ref::none();
    });
}

constexpr rt::Signature<1> kBuildPatchedFactorySig{"_build_patched_factory",
                                                   {rt::arg("original_factory")}};
PyObject* build_patched_factory(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                                PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [original_factory] = kBuildPatchedFactorySig.bind(args, nargsf, kwnames);
        rt::Ref context_api = rt::from_import("opentelemetry", "context");
        rt::Ref trace = rt::from_import("opentelemetry", "trace");
        rt::Ref patch = rt::from_import(kPackage, "patch");
        rt::Ref span_holder = rt::from_import("opentelemetry.instrumentation.langchain.span_utils",
                                              "SpanHolder");
        rt::Ref status = rt::from_import("opentelemetry.trace", "Status");
        rt::Ref status_code = rt::from_import("opentelemetry.trace", "StatusCode");
        rt::from_import("opentelemetry.trace", "Tracer");  // the type of the factory's tracer
        rt::Ref closure = rt::tuple({module, original_factory, context_api.get(), trace.get(),
                                     patch.get(), span_holder.get(), status.get(),
                                     status_code.get()});
        return rt::make_function(patched_factory_spec, closure.get(),
                                 S::of(module).module_name.get(), kFactoryQualname);
    });
}

constexpr rt::Signature<0> kPatchCallbackHandlerSig{"_patch_callback_handler", {}};
PyObject* patch_callback_handler(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                                 PyObject* kwnames) {
    return rt::boundary_obj([&] {
        kPatchCallbackHandlerSig.bind(args, nargsf, kwnames);
        rt::Ref context_api = rt::from_import("opentelemetry", "context");
        rt::Ref handler_module = rt::from_import(kPackage, "callback_handler");
        rt::Ref handler_cls = handler_module.attr("TraceloopCallbackHandler");
        rt::Ref original = handler_cls.attr("_handle_error");
        rt::Ref marker = original.attr_opt("__vistrel_patched__");
        if (marker && marker.truthy()) return rt::Ref::none();
        rt::Ref closure = rt::tuple({context_api.get(), handler_module.get(), original.get()});
        rt::Ref name = S::of(module).module_name;
        rt::Ref replacement = rt::make_function(patched_handle_error_spec, closure.get(),
                                                name.get(), kHandlerQualname);
        replacement.set_attr("__vistrel_patched__", Py_True);
        handler_cls.set_attr("_handle_error", replacement.get());
        rt::Ref restore_closure = rt::tuple({handler_cls.get(), original.get()});
        return rt::make_function(restore_handler_spec, restore_closure.get(), name.get(),
                                 kRestoreQualname);
    });
}

// ============================================================================
// Gates, apply and revert
// ============================================================================

constexpr rt::Signature<1> kIsAlreadyFixedSig{"_is_already_fixed", {rt::arg("patch_module")}};
PyObject* is_already_fixed(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [patch_module] = kIsAlreadyFixedSig.bind(args, nargsf, kwnames);
        // The upstream fix adds this routine to the module: its presence, not
        // the version, says that the fix is there.
        return rt::boolean(
            rt::check(PyObject_HasAttrStringWithError(patch_module, "_safe_detach_context")));
    });
}

constexpr rt::Signature<1> kHasRequiredSymbolsSig{"_has_required_symbols",
                                                  {rt::arg("patch_module")}};
PyObject* has_required_symbols(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                               PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [patch_module] = kHasRequiredSymbolsSig.bind(args, nargsf, kwnames);
        rt::Ref target = rt::Ref::borrow(patch_module);
        rt::Ref missing = rt::list();
        rt::for_each(rt::global(module, "_REQUIRED_PATCH_ATTRS").get(), [&](rt::Ref& name) {
            if (!rt::check(PyObject_HasAttrWithError(target.get(), name.get())))
                rt::append(missing, name.get());
        });
        if (PyList_GET_SIZE(missing.get()) == 0) return rt::boolean(true);
        rt::Ref joined = rt::Ref::steal(PyUnicode_Join(rt::str(", ").get(), missing.get()));
        log(module, "warning", kMissingNames,
            {rt::global(module, "_DIST_NAME").get(), joined.get()});
        return rt::boolean(false);
    });
}

constexpr rt::Signature<0> kAlreadyInstrumentedSig{"_already_instrumented", {}};
PyObject* already_instrumented(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                               PyObject* kwnames) {
    return rt::boundary_obj([&] {
        kAlreadyInstrumentedSig.bind(args, nargsf, kwnames);
        rt::Ref instrumentor = rt::from_import(kPackage, "LangchainInstrumentor").call();
        rt::Ref flag = instrumentor.attr_opt("_is_instrumented_by_opentelemetry");
        return rt::boolean(flag && flag.truthy());
    });
}

constexpr rt::Signature<0> kShouldApplySig{"_should_apply", {}};
PyObject* should_apply(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                       PyObject* kwnames) {
    return rt::boundary_obj([&] {
        kShouldApplySig.bind(args, nargsf, kwnames);
        rt::Ref dist = rt::global(module, "_DIST_NAME");
        rt::Ref installed = rt::global(module, "get_installed_version").call({dist.get()});
        if (installed.is_none()) return rt::boolean(false);
        rt::Ref affected = rt::global(module, "AFFECTED_VERSION");
        if (!rt::check(PySequence_Contains(affected.get(), installed.get()))) {
            rt::Ref ceiling = rt::global(module, "AFFECTED_VERSION_CEILING");
            const bool above = rt::check(
                PyObject_RichCompareBool(installed.get(), ceiling.get(), Py_GT));
            log(module, above ? "warning" : "debug", kOutOfRange,
                {dist.get(), installed.get(), affected.get()});
            return rt::boolean(false);
        }
        rt::Ref patch = rt::from_import(kPackage, "patch");
        if (rt::global(module, "_is_already_fixed").call({patch.get()}).truthy()) {
            log(module, "debug", kAlreadyFixed, {dist.get()});
            return rt::boolean(false);
        }
        return rt::boolean(true);
    });
}

// closure: (package, patch module, its saved factory, the package's saved factory, handler restore
// or None)
constexpr rt::Signature<0> kRevertAllSig{kRevertQualname, {}};
PyObject* revert_all(PyObject* closure, PyObject* const* args, Py_ssize_t nargsf,
                     PyObject* kwnames) {
    return rt::boundary_obj([&] {
        kRevertAllSig.bind(args, nargsf, kwnames);
        rt::Ref::borrow(PyTuple_GET_ITEM(closure, 1))
            .set_attr("create_graph_invocation_wrapper", PyTuple_GET_ITEM(closure, 2));
        rt::Ref::borrow(PyTuple_GET_ITEM(closure, 0))
            .set_attr("create_graph_invocation_wrapper", PyTuple_GET_ITEM(closure, 3));
        PyObject* restore = PyTuple_GET_ITEM(closure, 4);
        if (restore != Py_None) rt::Ref::borrow(restore).call();
        return rt::Ref::none();
    });
}

constexpr rt::FunctionSpec revert_all_spec{kRevertAllSig, nullptr, revert_all};

constexpr rt::Signature<0> kApplyPatchSig{"apply_langgraph_stream_patch", {}};
PyObject* apply_patch(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                      PyObject* kwnames) {
    return rt::boundary_obj([&] {
        kApplyPatchSig.bind(args, nargsf, kwnames);
        if (rt::global(module, "_applied").truthy()) return rt::Ref::none();
        rt::Ref restore_closure;
        bool settled = false;
        rt::Ref exc = rt::attempt([&] {
            if (!rt::global(module, "_should_apply").call().truthy()) {
                settled = true;
            } else {
                rt::Ref package = rt::import(kPackage);
                rt::Ref patch = rt::from_import(kPackage, "patch");
                if (!rt::global(module, "_has_required_symbols").call({patch.get()}).truthy()) {
                    settled = true;
                } else {
                    if (rt::global(module, "_already_instrumented").call().truthy())
                        log(module, "warning", kAlreadyInstrumented,
                            {rt::global(module, "_DIST_NAME").get()});
                    rt::Ref patch_factory = patch.attr("create_graph_invocation_wrapper");
                    rt::Ref package_factory = package.attr("create_graph_invocation_wrapper");
                    rt::Ref replacement =
                        rt::global(module, "_build_patched_factory").call({patch_factory.get()});
                    rt::Ref handler_restore = rt::global(module, "_patch_callback_handler").call();
                    patch.set_attr("create_graph_invocation_wrapper", replacement.get());
                    package.set_attr("create_graph_invocation_wrapper", replacement.get());
                    restore_closure = rt::tuple({package.get(), patch.get(), patch_factory.get(),
                                                 package_factory.get(), handler_restore.get()});
                }
            }
        });
        if (exc) {
            // Interrupts leave `_applied` as it was.
            if (!rt::is_ordinary(exc)) rt::reraise(std::move(exc));
            log(module, "warning", kApplyFailed, {}, exc.get());
            set_global(module, "_applied", Py_True);
            return rt::Ref::none();
        }
        if (settled) {
            set_global(module, "_applied", Py_True);
            return rt::Ref::none();
        }
        rt::Ref revert = rt::make_function(revert_all_spec, restore_closure.get(),
                                           S::of(module).module_name.get(), kRevertQualname);
        set_global(module, "_revert", revert.get());
        set_global(module, "_applied", Py_True);
        rt::Ref dist = rt::global(module, "_DIST_NAME");
        rt::Ref version = rt::global(module, "get_installed_version").call({dist.get()});
        log(module, "debug", kApplied, {dist.get(), version.get()});
        return rt::Ref::none();
    });
}

constexpr rt::Signature<0> kRevertPatchSig{"revert_langgraph_stream_patch", {}};
PyObject* revert_patch(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                       PyObject* kwnames) {
    return rt::boundary_obj([&] {
        kRevertPatchSig.bind(args, nargsf, kwnames);
        rt::Ref revert = rt::global(module, "_revert");
        if (!revert.is_none()) {
            revert.call();
            set_global(module, "_revert", Py_None);
        }
        set_global(module, "_applied", Py_False);
        return rt::Ref::none();
    });
}

constexpr rt::FunctionSpec function_defs[] = {
    {kSafeDetachContextSig,
     "Detach a context token; a detach that the runtime context refuses is given up silently.",
     safe_detach_context},
    {kBuildPatchedFactorySig,
     "A graph wrapper factory whose async wrapper ends the graph span cleanly when a stream is "
     "closed early.",
     build_patched_factory},
    {kPatchCallbackHandlerSig,
     "Make the callback handler end a run closed by GeneratorExit as a success; returns the "
     "restore callable, or None when the handler is already corrected.",
     patch_callback_handler},
    {kShouldApplySig, "True when the installed instrumentation needs the correction.",
     should_apply},
    {kHasRequiredSymbolsSig,
     "True when the instrumentation's patch module has every name the replacement uses.",
     has_required_symbols},
    {kIsAlreadyFixedSig,
     "True when the instrumentation's patch module already carries the upstream fix.",
     is_already_fixed},
    {kAlreadyInstrumentedSig, "True when the LangChain instrumentor is instrumented.",
     already_instrumented},
    {kApplyPatchSig,
     "Correct how the LangChain instrumentation ends LangGraph streams closed early; at most once "
     "per process until reverted. Call it before the LangChain instrumentor instruments.",
     apply_patch},
    {kRevertPatchSig, "Restore what the last successful apply replaced and allow a new apply.",
     revert_patch},
};

// The code object of the async wrapper: an async generator function's flags
// and the wrapper's own parameters, made without compiling any source. Its
// body only raises AssertionError; nothing runs it (the wrapper's calls go to
// C++), and frames made of it for `ag_frame` are never executed.
rt::Ref make_wrapper_code(PyObject* module) {
    rt::Ref empty = rt::Ref::steal(
        reinterpret_cast<PyObject*>(PyCode_NewEmpty("", "async_wrapper", 1)));
    rt::Ref filename = rt::Ref::borrow(module).attr_opt("__file__");
    if (!filename || !PyUnicode_Check(filename.get())) filename = rt::str("<vistrel>");
    rt::Ref varnames = rt::tuple({rt::interned("wrapped").get(), rt::interned("instance").get(),
                                  rt::interned("args").get(), rt::interned("kwargs").get()});
    rt::Ref argcount = rt::Ref::steal(PyLong_FromSsize_t(PyTuple_GET_SIZE(varnames.get())));
    rt::Ref flags = rt::Ref::steal(
        PyLong_FromLong(CO_OPTIMIZED | CO_NEWLOCALS | CO_NESTED | CO_ASYNC_GENERATOR));
    return empty.attr("replace").call({}, {{"co_argcount", argcount.get()},
                                           {"co_nlocals", argcount.get()},
                                           {"co_varnames", varnames.get()},
                                           {"co_flags", flags.get()},
                                           {"co_filename", filename.get()},
                                           {"co_qualname", rt::str(kWrapperQualname).get()}});
}

// ============================================================================
// Module definition
// ============================================================================

int exec_langgraph_stream_patch(PyObject* module) {
    return rt::boundary(-1, [&] {
        State& st = S::init(module);
        st.module_name = rt::Ref::steal(PyModule_GetNameObject(module));
        for (std::size_t i = 0; i < kNameCount; ++i) st.names[i] = rt::interned(kNames[i]);
        st.holder_keywords = rt::tuple(
            {rt::interned("span").get(), rt::interned("token").get(), rt::interned("context").get(),
             rt::interned("children").get(), rt::interned("workflow_name").get(),
             rt::interned("entity_name").get(), rt::interned("entity_path").get()});
        st.wrapper_name = rt::interned("async_wrapper");
        st.wrapper_qualname = rt::str(kWrapperQualname);
        st.wrapper_code = make_wrapper_code(module);
        rt::bind_from(module, "__future__", "annotations");
        rt::Ref logging = rt::import("logging");
        rt::bind(module, "logging", logging.get());
        rt::bind_from(module, "typing", "Any");
        rt::bind_from(module, "typing", "Callable");
        rt::Ref specifier_set = rt::bind_from(module, "packaging.specifiers", "SpecifierSet");
        rt::Ref version = rt::bind_from(module, "packaging.version", "Version");
        rt::bind_from(module, "vistrel.traces.utils", "get_installed_version");

        rt::bind(module, "logger", logging.attr("getLogger").call({st.module_name.get()}).get());
        rt::Ref all = rt::list();
        rt::append(all, rt::str("apply_langgraph_stream_patch").get());
        rt::append(all, rt::str("revert_langgraph_stream_patch").get());
        rt::bind(module, "__all__", all.get());
        rt::bind(module, "_DIST_NAME", rt::str("opentelemetry-instrumentation-langchain").get());
        rt::bind(module, "AFFECTED_VERSION",
                 specifier_set.call({rt::str(">=0.53.0,<=0.61").get()}, {{"prereleases", Py_True}})
                     .get());
        rt::bind(module, "AFFECTED_VERSION_CEILING", version.call({rt::str("0.61").get()}).get());
        rt::Ref required = rt::tuple(
            {rt::str("_get_graph_name").get(), rt::str("_set_graph_span_attributes").get(),
             rt::str("LANGGRAPH_FLOW_KEY").get(), rt::str("LANGGRAPH_GRAPH_SPAN_KEY").get(),
             rt::str("LANGGRAPH_FIRST_CHILD_PENDING_KEY").get()});
        rt::bind(module, "_REQUIRED_PATCH_ATTRS", required.get());
        rt::bind(module, "_applied", Py_False);
        rt::bind(module, "_revert", Py_None);
        rt::Ref annotations = rt::dict();
        annotations.set_item("_revert", rt::str("Callable[[], None] | None").get());
        rt::bind(module, "__annotations__", annotations.get());

        st.gen_types = rt::make_async_gen_types(module);
        for (const rt::FunctionSpec& def : function_defs) rt::add_function(module, def);
        return 0;
    });
}

}  // namespace

PyModuleDef patch_langgraph_stream_patch = {
    PyModuleDef_HEAD_INIT,
    patch_langgraph_stream_patch_name,
    "Backport of the LangGraph stream closure fix for the LangChain OpenTelemetry "
    "instrumentation.\n\n"
    "opentelemetry-instrumentation-langchain 0.53.0 to 0.61 records the closing of a LangGraph "
    "async stream (GeneratorExit) as a failure of the graph span and of the chain span, and logs a "
    "context detach error when the event loop finalises an abandoned stream. Applying the patch "
    "replaces the graph wrapper factory and the callback handler's error handler with corrected "
    "ones; releases that carry the upstream fix are left alone.\n\n"
    "Call apply_langgraph_stream_patch() before LangchainInstrumentor().instrument(): the "
    "instrumentor binds the factory's wrappers when it instruments. "
    "revert_langgraph_stream_patch() puts the originals back.",
    sizeof(State),
    nullptr,
    rt::module_slots<exec_langgraph_stream_patch>,
    S::traverse,
    S::clear,
    S::free,
};

}  // namespace vistrel::modules
