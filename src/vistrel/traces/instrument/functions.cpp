// `vistrel.traces.instrument.functions`: traces the application's own
// functions and methods.
//
// `FunctionsInstrumentor.instrument` replaces each listed callable on its
// module or class (through wrapt) with a wrapper that runs every call inside a
// current span, optionally with its arguments and result as trimmed text
// attributes and its exception recorded. The application's call always runs
// exactly once and returns or raises exactly what it would untraced: every
// failure of our own is contained and handed to `on_error`.
//
// Every traced call takes this path, so the tracer is cached per provider
// whenever the tracer lookup is still OpenTelemetry's own and the provider is
// the SDK's (whose `get_tracer` hands back one tracer per scope anyway); any
// replacement sends the lookup through `trace.get_tracer` on every call.
// Coroutine functions get a coroutine of our own (`runtime/coroutine.h`) that
// keeps the span current across the whole await.
#include <memory>

#include "modules.h"
#include "runtime/callable.h"
#include "runtime/classes.h"
#include "runtime/coroutine.h"
#include "runtime/errors.h"
#include "runtime/handled.h"
#include "runtime/module.h"

namespace vistrel::modules {

namespace {

// ============================================================================
// State
// ============================================================================

constexpr const char kScopeName[] = "vistrel.traces.instrument.functions";
constexpr const char kFactoryQualname[] = "FunctionsInstrumentor._create_trace_wrapper_method";

struct State {
    rt::CoroutineTypes coroutine_types;
    // OpenTelemetry's tracer lookup as imported: while the module still
    // reaches exactly these, the tracer may come from the cache.
    rt::Ref trace_module, api_get_tracer, api_get_tracer_provider, sdk_get_tracer;
    rt::Ref cached_provider, cached_tracer;
    rt::Ref scope_name;
    rt::Ref async_name, async_qualname;
    rt::Ref s_get_tracer, s_get_tracer_provider, s_start_as_current_span, s_enter, s_exit,
        s_set_attribute, s_record_exception, s_set_status, s_qualname, s_name, s_class, s_items,
        s_error, s_output;

    template <class F>
    void each(F&& f) {
        coroutine_types.each(f);
        f(trace_module);
        f(api_get_tracer);
        f(api_get_tracer_provider);
        f(sdk_get_tracer);
        f(cached_provider);
        f(cached_tracer);
        f(scope_name);
        f(async_name);
        f(async_qualname);
        f(s_get_tracer);
        f(s_get_tracer_provider);
        f(s_start_as_current_span);
        f(s_enter);
        f(s_exit);
        f(s_set_attribute);
        f(s_record_exception);
        f(s_set_status);
        f(s_qualname);
        f(s_name);
        f(s_class);
        f(s_items);
        f(s_error);
        f(s_output);
    }
};
using S = rt::ModuleState<State>;

constexpr const char kSpanFailed[] =
    "Function instrumentation could not start or end a span; the function call was not "
    "affected. Check the tracer provider and span processors.";
constexpr const char kCaptureFailed[] =
    "Function instrumentation could not capture %U, so it was left out of the span. Make the "
    "value convertible to a string, or stop collecting it.";
constexpr const char kRecordFailed[] =
    "Function instrumentation could not record the function's exception on the span; the "
    "exception was raised unchanged. Make the exception convertible to a string.";
constexpr const char kUnknownKwargs[] = "FunctionsInstrumentor: ignoring unknown argument(s): %s";
constexpr const char kAlreadyInstrumented[] =
    "FunctionsInstrumentor: %s is already instrumented; collect_input/collect_output and "
    "on_error from this call are ignored. Call uninstrument() first to change them.";
constexpr const char kNotABool[] = " must be a bool. Supply True or False.";
constexpr const char kNotCallable[] =
    "methods must contain only callable objects. Replace the non-callable item.";

// ============================================================================
// Wrapper settings
// ============================================================================

// The four settings of one wrapper pair live in a tuple, the closure of both
// wrappers: (module, max_length, collect_input, collect_output, on_error).
enum Slot : Py_ssize_t { kModule, kMaxLength, kCollectInput, kCollectOutput, kOnError, kSlots };

// Borrowed views into a settings tuple that the caller keeps alive.
struct Settings {
    PyObject* module;
    PyObject* max_length;
    PyObject* collect_input;
    PyObject* collect_output;
    PyObject* on_error;

    explicit Settings(PyObject* closure)
        : module(PyTuple_GET_ITEM(closure, kModule)),
          max_length(PyTuple_GET_ITEM(closure, kMaxLength)),
          collect_input(PyTuple_GET_ITEM(closure, kCollectInput)),
          collect_output(PyTuple_GET_ITEM(closure, kCollectOutput)),
          on_error(PyTuple_GET_ITEM(closure, kOnError)) {}
    State& state() const { return S::of(module); }
};

// ============================================================================
// Failure delivery
// ============================================================================

// `_deliver_error(on_error, InstrumentationError(message), cause)`, inside
// the `except` clause for `cause`.
void deliver(const Settings& s, const rt::Ref& message, const rt::Ref& cause) {
    if (s.on_error == Py_None) return;
    rt::HandledScope handling(cause.get());
    rt::Ref error = rt::global(s.module, "InstrumentationError").call({message.get()});
    rt::global(s.module, "_deliver_error").call({s.on_error, error.get(), cause.get()});
}

void span_failure(const Settings& s, const rt::Ref& cause) {
    deliver(s, rt::str(kSpanFailed), cause);
}

void exception_failure(const Settings& s, const rt::Ref& cause) {
    deliver(s, rt::str(kRecordFailed), cause);
}

// ============================================================================
// Trimming and capture
// ============================================================================

// The text of a leaf, cut to `max_length` characters followed by "...".
rt::Ref trim_leaf(PyObject* data, PyObject* max_length) {
    rt::Ref text = rt::Ref::steal(PyObject_Str(data));
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text.get());
    if (PyLong_CheckExact(max_length)) {
        int overflow = 0;
        const long long limit = PyLong_AsLongLongAndOverflow(max_length, &overflow);
        if (overflow == 0 && !(limit == -1 && PyErr_Occurred())) {
            if (static_cast<long long>(length) <= limit) return text;
            // text[:limit], with the slice's own rules for negative limits.
            Py_ssize_t end = static_cast<Py_ssize_t>(limit);
            if (end < 0) end = length + end < 0 ? 0 : length + end;
            rt::Ref cut = rt::Ref::steal(PyUnicode_Substring(text.get(), 0, end));
            return rt::Ref::steal(PyUnicode_FromFormat("%U...", cut.get()));
        }
        PyErr_Clear();
    }
    // Any other limit behaves as `len(text) > max_length` and `text[:max_length]` do.
    rt::Ref size = rt::Ref::steal(PyLong_FromSsize_t(length));
    if (!rt::check(PyObject_RichCompareBool(size.get(), max_length, Py_GT))) return text;
    rt::Ref bounds = rt::Ref::steal(PySlice_New(nullptr, max_length, nullptr));
    rt::Ref cut = text.item(bounds.get());
    rt::Ref dots = rt::str("...");
    return rt::Ref::steal(PyNumber_Add(cut.get(), dots.get()));
}

struct RecursionGuard {
    explicit RecursionGuard(const char* where) {
        if (Py_EnterRecursiveCall(where)) rt::throw_pending();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
};

// `trim_data(data, max_length, _is_root_call)`. Nesting deeper than the
// interpreter's recursion limit, self-containing values included, raises
// RecursionError, which the capture reports like any failed conversion.
rt::Ref trim_data(State& st, PyObject* data, PyObject* max_length, bool root) {
    RecursionGuard guard(" while trimming a captured value");
    rt::Ref held = rt::Ref::borrow(data);
    rt::Ref out;
    if (PyDict_Check(data)) {
        out = rt::dict();
        rt::Ref items = rt::Ref::steal(PyObject_CallMethodNoArgs(data, st.s_items.get()));
        rt::for_each(items.get(), [&](rt::Ref& pair) {
            if (!PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2)
                rt::raise(PyExc_ValueError, "dictionary items must be key-value pairs");
            rt::Ref key = rt::Ref::borrow(PyTuple_GET_ITEM(pair.get(), 0));
            rt::Ref value = rt::Ref::borrow(PyTuple_GET_ITEM(pair.get(), 1));
            rt::Ref trimmed = trim_data(st, value.get(), max_length, false);
            out.set_item(key.get(), trimmed.get());
        });
    } else if (PyList_Check(data)) {
        out = rt::list();
        rt::for_each(data, [&](rt::Ref& item) {
            rt::append(out, trim_data(st, item.get(), max_length, false).get());
        });
    } else {
        return trim_leaf(data, max_length);
    }
    return root ? out.str() : out;
}

// `capture(span, key, value)`: one attribute, or one delivered failure.
void capture(const Settings& s, const rt::Ref& span, const rt::Ref& key, PyObject* value) {
    rt::try_ordinary(
        [&] {
            State& st = s.state();
            rt::Ref setter = span.attr(st.s_set_attribute.get());
            rt::Ref text = trim_data(st, value, s.max_length, true);
            setter.call({key.get(), text.get()});
        },
        [&](rt::Ref& exc) {
            rt::Ref message = rt::Ref::steal(PyUnicode_FromFormat(kCaptureFailed, key.get()));
            deliver(s, message, exc);
        });
}

void store_input_on_span(const Settings& s, const rt::Ref& span, PyObject* args, PyObject* kwargs) {
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    for (Py_ssize_t i = 0; i < n; ++i) {
        rt::Ref key = rt::Ref::steal(PyUnicode_FromFormat("input.args[%zd]", i));
        rt::Ref value = rt::Ref::borrow(PyTuple_GET_ITEM(args, i));
        capture(s, span, key, value.get());
    }
    if (!kwargs || PyDict_GET_SIZE(kwargs) == 0) return;
    rt::Ref items = rt::Ref::steal(PyDict_Items(kwargs));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        rt::Ref value = rt::Ref::borrow(PyTuple_GET_ITEM(pair, 1));
        rt::Ref key =
            rt::Ref::steal(PyUnicode_FromFormat("input.kwargs.%S", PyTuple_GET_ITEM(pair, 0)));
        capture(s, span, key, value.get());
    }
}

// ============================================================================
// Span scope
// ============================================================================

// `trace.get_tracer(<this module's path>)`.
rt::Ref get_tracer(const Settings& s) {
    State& st = s.state();
    rt::Ref trace = rt::global(s.module, "trace");
    rt::Ref lookup = trace.attr(st.s_get_tracer.get());
    if (trace.is(st.trace_module.get()) && lookup.is(st.api_get_tracer.get())) {
        rt::Ref get_provider = trace.attr(st.s_get_tracer_provider.get());
        if (get_provider.is(st.api_get_tracer_provider.get())) {
            rt::Ref provider = get_provider.call();
            if (st.cached_provider && provider.is(st.cached_provider.get()))
                return st.cached_tracer;
            rt::Ref tracer = lookup.call({st.scope_name.get()});
            rt::Ref bound = provider.attr_opt(st.s_get_tracer.get());
            if (bound && PyMethod_Check(bound.get()) &&
                PyMethod_GET_FUNCTION(bound.get()) == st.sdk_get_tracer.get() &&
                PyMethod_GET_SELF(bound.get()) == provider.get()) {
                st.cached_provider = provider;
                st.cached_tracer = tracer;
            }
            return tracer;
        }
    }
    return lookup.call({st.scope_name.get()});
}

// `get_trace_name(instance, wrapped)`.
rt::Ref trace_name(State& st, PyObject* instance, PyObject* wrapped) {
    rt::Ref fn = rt::Ref::borrow(wrapped);
    if (instance == Py_None) return fn.attr(st.s_qualname.get());
    rt::Ref cls = PyType_Check(instance) ? rt::Ref::borrow(instance)
                                         : rt::Ref::borrow(instance).attr(st.s_class.get());
    rt::Ref cls_name = cls.attr(st.s_name.get());
    rt::Ref fn_name = fn.attr(st.s_name.get());
    return rt::Ref::steal(PyUnicode_FromFormat("%S.%S", cls_name.get(), fn_name.get()));
}

// One call's span: entered by `enter`, left exactly once by `leave` (after a
// return) or `leave_raising` (when an exception leaves the call).
class SpanScope {
public:
    // Returns the span, or an empty Ref after a set-up failure.
    const rt::Ref& enter(const Settings& s, PyObject* wrapped, PyObject* instance) {
        rt::try_ordinary(
            [&] {
                State& st = s.state();
                rt::Ref tracer = get_tracer(s);
                rt::Ref name = trace_name(st, instance, wrapped);
                rt::Ref context = tracer.attr(st.s_start_as_current_span.get()).call({name.get()});
                rt::Ref enter = context.attr(st.s_enter.get());
                rt::Ref exit = context.attr(st.s_exit.get());
                span_ = enter.call();
                exit_ = std::move(exit);
            },
            [&](rt::Ref& exc) {
                span_.reset();
                span_failure(s, exc);
            });
        return span_;
    }

    // Has a span to write to (the span context may also hand out None).
    bool has_span() const { return span_ && !span_.is_none(); }
    const rt::Ref& span() const { return span_; }

    void leave(const Settings& s) {
        if (!exit_) return;
        rt::Ref exit = std::move(exit_);
        rt::try_ordinary([&] { exit.call({Py_None, Py_None, Py_None}); },
                         [&](rt::Ref& exc) { span_failure(s, exc); });
    }

    // `exc` keeps propagating after this returns.
    void leave_raising(const Settings& s, const rt::Ref& exc) {
        rt::HandledScope handling(exc.get());
        const bool ordinary = PyErr_GivenExceptionMatches(exc.get(), PyExc_Exception);
        bool recorded = false;
        if (ordinary && has_span()) recorded = store_exception(s, exc);
        if (!exit_) return;
        rt::Ref exit = std::move(exit_);
        rt::try_ordinary(
            [&] {
                if (recorded) {
                    rt::Ref tb = rt::Ref::steal_or_null(PyException_GetTraceback(exc.get()));
                    exit.call({reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get(),
                               tb ? tb.get() : Py_None});
                } else {
                    exit.call({Py_None, Py_None, Py_None});
                }
            },
            [&](rt::Ref& failure) {
                if (recorded)
                    exception_failure(s, failure);
                else
                    span_failure(s, failure);
            });
    }

    void traverse(visitproc visit, void* arg, int& rc) const {
        if (rc == 0 && span_) rc = visit(span_.get(), arg);
        if (rc == 0 && exit_) rc = visit(exit_.get(), arg);
    }
    void clear() {
        span_.reset();
        exit_.reset();
    }

private:
    // `store_exception_on_span(span, exception)`.
    bool store_exception(const Settings& s, const rt::Ref& exc) {
        bool ok = false;
        rt::try_ordinary(
            [&] {
                State& st = s.state();
                rt::Ref text = exc.str();
                span_.attr(st.s_record_exception.get()).call({exc.get()});
                rt::Ref status_code = rt::global(s.module, "StatusCode").attr(st.s_error.get());
                rt::Ref status = rt::global(s.module, "Status").call({status_code.get(), text.get()});
                span_.attr(st.s_set_status.get()).call({status.get()});
                ok = true;
            },
            [&](rt::Ref& failure) { exception_failure(s, failure); });
        return ok;
    }

    rt::Ref span_;
    rt::Ref exit_;  // the span context's bound __exit__, until it is called
};

// ============================================================================
// The wrappers
// ============================================================================

struct CallArgs {
    rt::Ref args;    // a tuple
    rt::Ref kwargs;  // a dict, or empty
};

// `*args, **kwargs` as a call would unpack them.
CallArgs unpack_call(PyObject* args, PyObject* kwargs) {
    CallArgs out;
    out.args = PyTuple_Check(args) ? rt::Ref::borrow(args) : rt::Ref::steal(PySequence_Tuple(args));
    if (kwargs == Py_None || (PyDict_Check(kwargs) && PyDict_GET_SIZE(kwargs) == 0)) return out;
    if (PyDict_Check(kwargs)) {
        out.kwargs = rt::Ref::borrow(kwargs);
    } else {
        out.kwargs = rt::dict();
        rt::check(PyDict_Merge(out.kwargs.get(), kwargs, 1));
    }
    return out;
}

rt::Ref call_wrapped(PyObject* wrapped, const CallArgs& call) {
    return rt::Ref::steal(PyObject_Call(wrapped, call.args.get(), call.kwargs.get()));
}

constexpr rt::Signature<4> kWrapperSignature{
    "trace_sync_method",
    {rt::arg("wrapped"), rt::arg("instance"), rt::arg("args"), rt::arg("kwargs")}};
constexpr rt::Signature<4> kAsyncWrapperSignature{
    "trace_async_method",
    {rt::arg("wrapped"), rt::arg("instance"), rt::arg("args"), rt::arg("kwargs")}};

PyObject* trace_sync_method(PyObject* closure, PyObject* const* argv, Py_ssize_t nargsf,
                            PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [wrapped, instance, args, kwargs] = kWrapperSignature.bind(argv, nargsf, kwnames);
        rt::Ref pinned = rt::Ref::borrow(closure);
        Settings s(closure);
        SpanScope scope;
        scope.enter(s, wrapped, instance);
        rt::Ref result;
        try {
            CallArgs call = unpack_call(args, kwargs);
            if (scope.has_span() && rt::Ref::borrow(s.collect_input).truthy())
                store_input_on_span(s, scope.span(), call.args.get(), call.kwargs.get());
            result = call_wrapped(wrapped, call);
            if (scope.has_span() && rt::Ref::borrow(s.collect_output).truthy())
                capture(s, scope.span(), s.state().s_output, result.get());
        } catch (const rt::PyErrPending&) {
            rt::Ref exc = rt::fetch();
            scope.leave_raising(s, exc);
            rt::reraise(std::move(exc));
        }
        scope.leave(s);
        return result;
    });
}

// The coroutine body of `trace_async_method`: the same steps as the
// synchronous wrapper, spread over the coroutine's first and last steps.
class TraceBody final : public rt::CoroutineBody {
public:
    TraceBody(PyObject* closure, PyObject* wrapped, PyObject* instance, PyObject* args,
              PyObject* kwargs)
        : closure_(rt::Ref::borrow(closure)),
          wrapped_(rt::Ref::borrow(wrapped)),
          instance_(rt::Ref::borrow(instance)),
          args_(rt::Ref::borrow(args)),
          kwargs_(rt::Ref::borrow(kwargs)) {}

    rt::Ref start() override {
        Settings s(closure_.get());
        rt::Ref wrapped = wrapped_;
        scope_.enter(s, wrapped.get(), instance_.get());
        CallArgs call = unpack_call(args_.get(), kwargs_.get());
        // The coroutine keeps no arguments once the call has them.
        args_.reset();
        kwargs_.reset();
        if (scope_.has_span() && rt::Ref::borrow(s.collect_input).truthy())
            store_input_on_span(s, scope_.span(), call.args.get(), call.kwargs.get());
        return call_wrapped(wrapped.get(), call);
    }

    rt::Ref finish(rt::Ref result) override {
        rt::Ref closure = closure_;
        Settings s(closure.get());
        try {
            if (scope_.has_span() && rt::Ref::borrow(s.collect_output).truthy())
                capture(s, scope_.span(), s.state().s_output, result.get());
        } catch (const rt::PyErrPending&) {
            rt::Ref exc = rt::fetch();
            scope_.leave_raising(s, exc);
            rt::reraise(std::move(exc));
        }
        scope_.leave(s);
        return result;
    }

    void fail(const rt::Ref& exc) override {
        if (!closure_) return;
        rt::Ref closure = closure_;
        scope_.leave_raising(Settings(closure.get()), exc);
    }

    int traverse(visitproc visit, void* arg) override {
        int rc = 0;
        for (const rt::Ref* r : {&closure_, &wrapped_, &instance_, &args_, &kwargs_})
            if (rc == 0 && *r) rc = visit(r->get(), arg);
        scope_.traverse(visit, arg, rc);
        return rc;
    }

    void clear() override {
        scope_.clear();
        kwargs_.reset();
        args_.reset();
        instance_.reset();
        wrapped_.reset();
        closure_.reset();
    }

private:
    rt::Ref closure_, wrapped_, instance_, args_, kwargs_;
    SpanScope scope_;
};

PyObject* trace_async_method(PyObject* closure, PyObject* const* argv, Py_ssize_t nargsf,
                             PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [wrapped, instance, args, kwargs] = kAsyncWrapperSignature.bind(argv, nargsf, kwnames);
        State& st = Settings(closure).state();
        auto body = std::make_unique<TraceBody>(closure, wrapped, instance, args, kwargs);
        return rt::make_coroutine(st.coroutine_types, std::move(body), st.async_name.get(),
                                  st.async_qualname.get());
    });
}

constexpr rt::FunctionSpec kSyncWrapperSpec{
    "trace_sync_method", "(wrapped, instance, args, kwargs)",
    "Run one call of `wrapped` inside a current span and return what it returns.",
    trace_sync_method};
constexpr rt::FunctionSpec kAsyncWrapperSpec{
    "trace_async_method", "(wrapped, instance, args, kwargs)",
    "A coroutine that awaits one call of `wrapped` inside a current span and returns its "
    "result.",
    trace_async_method};

// ============================================================================
// Types: FunctionsInstrumentor
// ============================================================================

// `(self, **kwargs)`: the instance and a new dict of the keyword arguments.
std::pair<PyObject*, rt::Ref> bind_self_kwargs(const char* fname, PyObject* const* args,
                                               Py_ssize_t nargsf, PyObject* kwnames) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    rt::Ref kwargs = rt::dict();
    PyObject* self = nargs > 0 ? args[0] : nullptr;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (PyUnicode_EqualToUTF8(key, "self")) {
            if (self) rt::raise(PyExc_TypeError, "%s() got multiple values for argument 'self'", fname);
            self = args[nargs + k];
            continue;
        }
        kwargs.set_item(key, args[nargs + k]);
    }
    if (nargs > 1)
        rt::raise(PyExc_TypeError, "%s() takes 1 positional argument but %zd were given", fname, nargs);
    if (!self) rt::raise(PyExc_TypeError, "%s() missing 1 required positional argument: 'self'", fname);
    return {self, std::move(kwargs)};
}

PyObject* instrumentation_dependencies(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                                       PyObject* kwnames) {
    return rt::boundary_obj([&] {
        static constexpr rt::Signature<1> sig{"FunctionsInstrumentor.instrumentation_dependencies",
                                              {rt::arg("self")}};
        sig.bind(args, nargsf, kwnames);
        return rt::list();
    });
}

void raise_instrumentation_error(PyObject* module, const rt::Ref& message) {
    rt::Ref error = rt::global(module, "InstrumentationError").call({message.get()});
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
    rt::throw_pending();
}

PyObject* validate_kwargs(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                          PyObject* kwnames) {
    return rt::boundary_obj([&] {
        static constexpr rt::Signature<2> sig{"FunctionsInstrumentor._validate_kwargs",
                                              {rt::arg("self"), rt::arg("kwargs")}};
        auto [self, kwargs] = sig.bind(args, nargsf, kwnames);
        rt::Ref me = rt::Ref::borrow(self);
        rt::Ref options = rt::Ref::borrow(kwargs);
        rt::Ref names = rt::Ref::steal(PySet_New(options.get()));
        rt::Ref unknown =
            rt::Ref::steal(PyNumber_Subtract(names.get(), me.attr("SUPPORTED_KWARGS").get()));
        if (unknown.truthy()) {
            rt::Ref sorted = rt::Ref::steal(PySequence_List(unknown.get()));
            rt::check(PyList_Sort(sorted.get()));
            rt::global(module, "logger").attr("warning").call({rt::str(kUnknownKwargs).get(), sorted.get()});
        }
        rt::for_each(me.attr("BOOLEAN_KWARGS").get(), [&](rt::Ref& name) {
            if (!rt::check(PySequence_Contains(options.get(), name.get()))) return;
            rt::Ref value = options.item(name.get());
            if (PyBool_Check(value.get())) return;
            rt::Ref message = rt::Ref::steal(PyUnicode_FromFormat("%S%s", name.get(), kNotABool));
            raise_instrumentation_error(module, message);
        });
        return rt::Ref::none();
    });
}

// `kwargs.get(name)` with `fallback` when the key is absent.
rt::Ref option(const rt::Ref& options, const char* name, const rt::Ref& fallback) {
    rt::Ref key = rt::str(name);
    if (!rt::check(PySequence_Contains(options.get(), key.get()))) return fallback;
    return options.item(key.get());
}

PyObject* get_methods(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                      PyObject* kwnames) {
    return rt::boundary_obj([&] {
        static constexpr rt::Signature<2> sig{"FunctionsInstrumentor._get_methods",
                                              {rt::arg("self"), rt::arg("kwargs")}};
        auto [self, kwargs] = sig.bind(args, nargsf, kwnames);
        (void)self;
        rt::Ref methods = option(rt::Ref::borrow(kwargs), "methods", rt::list());
        rt::for_each(methods.get(), [&](rt::Ref& item) {
            if (!PyCallable_Check(item.get())) raise_instrumentation_error(module, rt::str(kNotCallable));
        });
        return methods;
    });
}

PyObject* get_max_length(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return rt::boundary_obj([&] {
        static constexpr rt::Signature<2> sig{"FunctionsInstrumentor._get_max_length",
                                              {rt::arg("self"), rt::arg("kwargs")}};
        auto [self, kwargs] = sig.bind(args, nargsf, kwnames);
        rt::Ref fallback = rt::Ref::borrow(self).attr("DEFAULT_MAX_LENGTH");
        return option(rt::Ref::borrow(kwargs), "max_length", fallback);
    });
}

template <const char* Name, const char* Option>
PyObject* get_flag(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return rt::boundary_obj([&] {
        static constexpr rt::Signature<2> sig{Name, {rt::arg("self"), rt::arg("kwargs")}};
        auto [self, kwargs] = sig.bind(args, nargsf, kwnames);
        (void)self;
        return option(rt::Ref::borrow(kwargs), Option, rt::boolean(false));
    });
}
constexpr const char kGetCollectInput[] = "FunctionsInstrumentor._get_collect_input";
constexpr const char kGetCollectOutput[] = "FunctionsInstrumentor._get_collect_output";
constexpr const char kCollectInputName[] = "collect_input";
constexpr const char kCollectOutputName[] = "collect_output";

PyObject* get_parent_object(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                            PyObject* kwnames) {
    return rt::boundary_obj([&] {
        static constexpr rt::Signature<2> sig{"FunctionsInstrumentor._get_parent_object",
                                              {rt::arg("self"), rt::arg("method")}};
        auto [self, method] = sig.bind(args, nargsf, kwnames);
        (void)self;
        rt::Ref fn = rt::Ref::borrow(method);
        rt::Ref parts = fn.attr("__qualname__").call_method("split", {rt::str(".").get()});
        rt::Ref path = rt::Ref::steal(PySequence_GetSlice(parts.get(), 0, PySequence_Size(parts.get()) - 1));
        rt::Ref owner = rt::global(module, "importlib")
                            .attr("import_module")
                            .call({fn.attr("__module__").get()});
        rt::for_each(path.get(), [&](rt::Ref& part) { owner = owner.attr(part.get()); });
        return owner;
    });
}

PyObject* create_trace_wrapper_method(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                                      PyObject* kwnames) {
    return rt::boundary_obj([&] {
        static constexpr rt::Signature<5> sig{
            "FunctionsInstrumentor._create_trace_wrapper_method",
            {rt::arg("self"), rt::arg("max_length"), rt::arg("collect_input"),
             rt::arg("collect_output"), rt::arg("on_error")}};
        auto [self, max_length, collect_input, collect_output, on_error] =
            sig.bind(args, nargsf, kwnames);
        (void)self;
        rt::Ref closure = rt::tuple({module, max_length, collect_input, collect_output, on_error});
        rt::Ref module_name = rt::Ref::steal(PyModule_GetNameObject(module));
        std::string sync_qualname = std::string(kFactoryQualname) + ".<locals>.trace_sync_method";
        std::string async_qualname = std::string(kFactoryQualname) + ".<locals>.trace_async_method";
        rt::Ref sync_fn = rt::make_function(kSyncWrapperSpec, closure.get(), module_name.get(),
                                            sync_qualname.c_str());
        rt::Ref async_fn = rt::make_function(kAsyncWrapperSpec, closure.get(), module_name.get(),
                                             async_qualname.c_str());
        // Like an `async def`, the asynchronous wrapper is a coroutine function.
        rt::global(module, "inspect").attr("markcoroutinefunction").call({async_fn.get()});
        return rt::tuple({sync_fn.get(), async_fn.get()});
    });
}

PyObject* instrument(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                     PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [self, options] = bind_self_kwargs("FunctionsInstrumentor.instrument", args, nargsf, kwnames);
        rt::Ref me = rt::Ref::borrow(self);
        me.call_method("_validate_kwargs", {options.get()});
        rt::Ref methods = me.call_method("_get_methods", {options.get()});
        if (!methods.truthy()) return rt::Ref::none();
        rt::Ref max_length = me.call_method("_get_max_length", {options.get()});
        rt::Ref collect_input = me.call_method("_get_collect_input", {options.get()});
        rt::Ref collect_output = me.call_method("_get_collect_output", {options.get()});
        rt::Ref on_error = option(options, "on_error", rt::global(module, "default_on_error"));
        rt::Ref pair = me.attr("_create_trace_wrapper_method")
                           .call({max_length.get(), collect_input.get(), collect_output.get(),
                                  on_error.get()});
        rt::Ref sync_wrapper = rt::Ref::steal(PySequence_GetItem(pair.get(), 0));
        rt::Ref async_wrapper = rt::Ref::steal(PySequence_GetItem(pair.get(), 1));
        rt::for_each(methods.get(), [&](rt::Ref& item) {
            rt::Ref registry = me.attr("_instrumented_methods");
            if (rt::check(PySequence_Contains(registry.get(), item.get()))) {
                rt::global(module, "logger")
                    .attr("debug")
                    .call({rt::str(kAlreadyInstrumented).get(), item.attr("__qualname__").get()});
                return;
            }
            const bool is_async = rt::global(module, "inspect")
                                      .attr("iscoroutinefunction")
                                      .call({item.get()})
                                      .truthy();
            rt::Ref wrapper = is_async ? async_wrapper : sync_wrapper;
            rt::Ref owner_module = item.attr("__module__");
            rt::Ref qualname = item.attr("__qualname__");
            rt::global(module, "wrapt")
                .attr("wrap_function_wrapper")
                .call({owner_module.get(), qualname.get(), wrapper.get()});
            registry.call_method("add", {item.get()});
        });
        return rt::Ref::none();
    });
}

// The object that `owner.name` held before `instrument`, when it still holds
// the replacement this module installed; else an empty Ref. Static and class
// methods and decorated functions then get back exactly their descriptor or
// decorator rather than the plain function that unwrapping would give.
rt::Ref installed_original(PyObject* module, const rt::Ref& owner, const rt::Ref& name) {
    rt::Ref namespace_ = owner.attr_opt("__dict__");
    if (!namespace_) return {};
    rt::Ref current = rt::Ref::steal_or_null(PyObject_GetItem(namespace_.get(), name.get()));
    if (!current) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) rt::throw_pending();
        PyErr_Clear();
        return {};
    }
    rt::Ref proxy_type = rt::global(module, "wrapt").attr("FunctionWrapper");
    if (!rt::check(PyObject_IsInstance(current.get(), proxy_type.get()))) return {};
    rt::Ref wrapper = current.attr_opt("_self_wrapper");
    PyObject* closure = wrapper ? rt::function_closure(wrapper.get()) : nullptr;
    if (!closure || !PyTuple_Check(closure) || PyTuple_GET_ITEM(closure, kModule) != module) return {};
    return current.attr("__wrapped__");
}

PyObject* uninstrument_impl(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                            PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [self, options] = bind_self_kwargs("FunctionsInstrumentor._uninstrument", args, nargsf, kwnames);
        (void)options;
        rt::Ref me = rt::Ref::borrow(self);
        rt::Ref registry = me.attr("_instrumented_methods");
        rt::for_each(registry.get(), [&](rt::Ref& fn) {
            rt::Ref owner = me.call_method("_get_parent_object", {fn.get()});
            rt::Ref name = fn.attr("__name__");
            rt::Ref original = installed_original(module, owner, name);
            if (!original) original = rt::global(module, "inspect").attr("unwrap").call({fn.get()});
            owner.set_attr(name.get(), original.get());
        });
        registry.call_method("clear");
        return rt::Ref::none();
    });
}

PyObject* uninstrument(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [self, options] = bind_self_kwargs("FunctionsInstrumentor.uninstrument", args, nargsf, kwnames);
        rt::Ref method = rt::Ref::borrow(self).attr("_uninstrument");
        rt::Ref empty = rt::Ref::steal(PyTuple_New(0));
        return method.call_tuple(empty.get(), options.get());
    });
}

constexpr rt::FunctionSpec kInstrumentorSpecs[] = {
    {"instrumentation_dependencies", "(self)",
     "Libraries this instrumentor needs installed: none.", instrumentation_dependencies},
    {"instrument", "(self, **kwargs)",
     "Trace every call of the callables listed in `methods`.\n\nOptions: methods, max_length, "
     "collect_input, collect_output, on_error. Callables already instrumented keep the options "
     "of the call that instrumented them.",
     instrument},
    {"uninstrument", "(self, **kwargs)",
     "Put every instrumented callable back on its module or class.", uninstrument},
    {"_uninstrument", "(self, **kwargs)",
     "Put every instrumented callable back on its module or class and empty the registry.",
     uninstrument_impl},
    {"_get_parent_object", "(self, method)",
     "The module or class whose attribute holds `method`.", get_parent_object},
    {"_validate_kwargs", "(self, kwargs)",
     "Warn about unknown options and check the bool flags.", validate_kwargs},
    {"_get_methods", "(self, kwargs)", "The `methods` option, checked to hold only callables.",
     get_methods},
    {"_get_max_length", "(self, kwargs)", "The `max_length` option or DEFAULT_MAX_LENGTH.",
     get_max_length},
    {"_get_collect_input", "(self, kwargs)", "The `collect_input` option, False when absent.",
     get_flag<kGetCollectInput, kCollectInputName>},
    {"_get_collect_output", "(self, kwargs)", "The `collect_output` option, False when absent.",
     get_flag<kGetCollectOutput, kCollectOutputName>},
    {"_create_trace_wrapper_method", "(self, max_length, collect_input, collect_output, on_error)",
     "Build the pair (trace_sync_method, trace_async_method) of wrappers for these settings.",
     create_trace_wrapper_method},
};

// ============================================================================
// Module definition
// ============================================================================

int exec_functions(PyObject* module) {
    return rt::boundary(-1, [&] {
        State& st = S::init(module);
        rt::bind(module, "importlib", rt::import("importlib").get());
        rt::bind(module, "inspect", rt::import("inspect").get());
        rt::bind(module, "logging", rt::import("logging").get());
        rt::bind(module, "wrapt", rt::import("wrapt").get());
        st.trace_module = rt::import_from("opentelemetry", "trace");
        rt::bind(module, "trace", st.trace_module.get());
        rt::Ref base = rt::import_from("opentelemetry.instrumentation.instrumentor", "BaseInstrumentor");
        rt::bind(module, "BaseInstrumentor", base.get());
        rt::bind(module, "Status", rt::import_from("opentelemetry.trace", "Status").get());
        rt::bind(module, "StatusCode", rt::import_from("opentelemetry.trace", "StatusCode").get());
        for (const char* name : {"InstrumentationError", "OnErrorHook", "_deliver_error", "default_on_error"})
            rt::bind(module, name, rt::import_from("vistrel.errors", name).get());
        rt::bind(module, "logger", rt::get_logger(kScopeName).get());

        st.api_get_tracer = st.trace_module.attr("get_tracer");
        st.api_get_tracer_provider = st.trace_module.attr("get_tracer_provider");
        st.sdk_get_tracer = rt::import_from("opentelemetry.sdk.trace", "TracerProvider").attr("get_tracer");
        st.scope_name = rt::interned(kScopeName);
        st.async_name = rt::interned("trace_async_method");
        st.async_qualname = rt::str(std::string(kFactoryQualname) + ".<locals>.trace_async_method");
        st.s_get_tracer = rt::interned("get_tracer");
        st.s_get_tracer_provider = rt::interned("get_tracer_provider");
        st.s_start_as_current_span = rt::interned("start_as_current_span");
        st.s_enter = rt::interned("__enter__");
        st.s_exit = rt::interned("__exit__");
        st.s_set_attribute = rt::interned("set_attribute");
        st.s_record_exception = rt::interned("record_exception");
        st.s_set_status = rt::interned("set_status");
        st.s_qualname = rt::interned("__qualname__");
        st.s_name = rt::interned("__name__");
        st.s_class = rt::interned("__class__");
        st.s_items = rt::interned("items");
        st.s_error = rt::interned("ERROR");
        st.s_output = rt::interned("output");
        st.coroutine_types = rt::make_coroutine_types(module);

        rt::Ref supported = rt::Ref::steal(PyFrozenSet_New(
            rt::tuple({rt::str("methods").get(), rt::str("max_length").get(),
                       rt::str("collect_input").get(), rt::str("collect_output").get(),
                       rt::str("on_error").get()})
                .get()));
        rt::Ref boolean_kwargs =
            rt::tuple({rt::str("collect_input").get(), rt::str("collect_output").get()});
        rt::Ref registry = rt::Ref::steal(PySet_New(nullptr));
        rt::ClassBuilder builder(module, "FunctionsInstrumentor", {base.get()});
        builder
            .doc("Traces the application's own functions and methods: each call runs in a span, "
                 "optionally with its arguments and result captured as text.")
            .set("DEFAULT_MAX_LENGTH", rt::Ref::steal(PyLong_FromLong(200)).get())
            .set("SUPPORTED_KWARGS", supported.get())
            .set("BOOLEAN_KWARGS", boolean_kwargs.get())
            .set("_instrumented_methods", registry.get());
        for (const rt::FunctionSpec& fn_def : kInstrumentorSpecs) builder.method(fn_def);
        rt::bind(module, "FunctionsInstrumentor", builder.build().get());
        return 0;
    });
}

}  // namespace

PyModuleDef instrument_functions = {
    PyModuleDef_HEAD_INIT,
    "vistrel.traces.instrument.functions",
    "Tracing of the application's own functions and methods.",
    sizeof(State),
    nullptr,
    rt::module_slots<exec_functions>,
    S::traverse,
    S::clear,
    S::free,
};

}  // namespace vistrel::modules
