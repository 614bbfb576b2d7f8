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
// Every traced call takes this path, so it is kept short while OpenTelemetry
// is as it ships: the tracer is cached per provider whenever the tracer lookup
// is still OpenTelemetry's own and the provider is the SDK's (whose
// `get_tracer` hands back one tracer per scope anyway), and the span scope runs
// the steps of the SDK's `start_as_current_span`/`use_span` context managers
// natively (see "The SDK's span scope, natively"). Any replacement, checked on
// every call, sends the lookup through `trace.get_tracer` and the scope through
// the context manager itself. Coroutine functions get a coroutine of our own
// (`runtime/coroutine.h`) that keeps the span current across the whole await.
#include <array>
#include <memory>

#include "modules.h"
#include "runtime/callable.h"
#include "runtime/classes.h"
#include "runtime/coroutine.h"
#include "runtime/errors.h"
#include "runtime/guard.h"
#include "runtime/handled.h"
#include "runtime/module.h"
#include "runtime/recursion.h"
#include "runtime/unpack.h"
#include "runtime/with_statement.h"

namespace vistrel::modules {

namespace {

// ============================================================================
// State
// ============================================================================

constexpr const char* kScopeName = instrument_functions_name;
constexpr const char kFactoryQualname[] = "FunctionsInstrumentor._create_trace_wrapper_method";
constexpr const char kTrace[] = "trace";

// The three parts of the fast path, each answered for by its own guard.
enum Part : unsigned char { kLookup, kProvider, kScope };

// The functions the fast path stands for, each spelled once (in
// functions.names.def): its part, the module that defines it and its path
// there. Exec finds each one; its part's guard follows its code and defaults
// and the binding of the path's first name in that module, and the as-written
// path looks up the path's last name.
struct StandsFor {
    Part part;
    const char* module;
    const char* path;
};
enum Standing {
#define VISTREL_CALLS(id, module, path, part) id,
#include "vistrel/traces/instrument/functions.names.def"
    kStandingCount
};
constexpr std::array<StandsFor, kStandingCount> kStandsFor{{
#define VISTREL_CALLS(id, module, path, part) {part, module, path},
#include "vistrel/traces/instrument/functions.names.def"
}};

using Found = std::array<rt::FoundFunction, kStandingCount>;

struct State {
    rt::CoroutineTypes coroutine_types;
    // What `kStandsFor` names, as exec found it (empty: missing, or no
    // function written in Python).
    std::array<rt::Ref, kStandingCount> stands;
    // OpenTelemetry's tracer lookup as imported: while the module still
    // reaches exactly it (`tracer_lookup`) and the provider's class resolves
    // `get_tracer` as the SDK defines it (`sdk_provider`), the tracer may
    // come from the cache.
    rt::Ref trace_module, api_trace_dict;
    rt::Guard tracer_lookup, sdk_provider;
    rt::Ref cached_provider, cached_tracer;
    // The SDK's span scope as imported (see "The SDK's span scope, natively"):
    // `native_scope` is armed only when it has the shape run here.
    rt::Guard native_scope;
    rt::Ref scas_gen_defaults, start_span_kwnames;
    rt::Ref scope_name;
    rt::Ref async_name, async_qualname;
    rt::Ref s_trace, s_get_tracer, s_provider_global, s_start_as_current_span, s_start_span,
        s_enter, s_exit, s_set_attribute, s_record_exception, s_set_status, s_is_recording, s_end,
        s_qualname, s_name, s_class, s_items, s_error, s_output, s_context_api, s_attach, s_detach,
        s_set_value, s_span_key, s_span_type, s_status_type, s_status_code_type, s_kwargs_prefix;

    template <class F>
    void each(F&& f) {
        coroutine_types.each(f);
        for (rt::Ref& r : stands) f(r);
        tracer_lookup.each(f);
        sdk_provider.each(f);
        native_scope.each(f);
        for (rt::Ref* r : {&trace_module,
                           &api_trace_dict,
                           &cached_provider,
                           &cached_tracer,
                           &scas_gen_defaults,
                           &start_span_kwnames,
                           &scope_name,
                           &async_name,
                           &async_qualname,
                           &s_trace,
                           &s_get_tracer,
                           &s_provider_global,
                           &s_start_as_current_span,
                           &s_start_span,
                           &s_enter,
                           &s_exit,
                           &s_set_attribute,
                           &s_record_exception,
                           &s_set_status,
                           &s_is_recording,
                           &s_end,
                           &s_qualname,
                           &s_name,
                           &s_class,
                           &s_items,
                           &s_error,
                           &s_output,
                           &s_context_api,
                           &s_attach,
                           &s_detach,
                           &s_set_value,
                           &s_span_key,
                           &s_span_type,
                           &s_status_type,
                           &s_status_code_type,
                           &s_kwargs_prefix})
            f(*r);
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

// `trim_data(data, max_length, _is_root_call)`. Each call is one level
// against the host's recursion limit, as the frames of `trim_data` written in
// Python would be: nesting deeper than the limit (or than the interpreter's
// C-stack guard allows), self-containing values included, raises
// RecursionError, which the capture reports like any failed conversion.
rt::Ref trim_data(State& st, PyObject* data, PyObject* max_length, bool root) {
    rt::RecursionLevel level(" while trimming a captured value");
    rt::Ref held = rt::Ref::borrow(data);
    rt::Ref out;
    if (PyDict_Check(data)) {
        out = rt::dict();
        rt::Ref items = rt::Ref::steal(PyObject_CallMethodNoArgs(data, st.s_items.get()));
        rt::for_each(items.get(), [&](rt::Ref& pair) {
            auto [key, value] = rt::unpack_pair(pair.get());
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

// The capture under `"input.kwargs." + name`, made as str's own `+` makes it:
// from the text a str subclass holds, never through its `__str__` or any other
// code of the name's. A key that cannot be made (a name that is no str, which
// only a direct call of the wrapper can pass) leaves out that attribute only,
// and the failure names the key by the name's class.
void capture_keyword(const Settings& s, const rt::Ref& span, const rt::Ref& prefix, PyObject* name,
                     PyObject* value) {
    rt::Ref key;
    rt::try_ordinary(
        [&] { key = rt::Ref::steal(PyUnicode_Concat(prefix.get(), name)); },
        [&](rt::Ref& exc) {
            rt::Ref shown = rt::Ref::steal(
                PyUnicode_FromFormat("%U<%s object>", prefix.get(), Py_TYPE(name)->tp_name));
            rt::Ref message = rt::Ref::steal(PyUnicode_FromFormat(kCaptureFailed, shown.get()));
            deliver(s, message, exc);
        });
    if (key) capture(s, span, key, value);
}

void store_input_on_span(const Settings& s, const rt::Ref& span, PyObject* args, PyObject* kwargs) {
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    for (Py_ssize_t i = 0; i < n; ++i) {
        rt::Ref key = rt::Ref::steal(PyUnicode_FromFormat("input.args[%zd]", i));
        rt::Ref value = rt::Ref::borrow(PyTuple_GET_ITEM(args, i));
        capture(s, span, key, value.get());
    }
    if (!kwargs || PyDict_GET_SIZE(kwargs) == 0) return;
    rt::Ref prefix = s.state().s_kwargs_prefix;
    rt::Ref items = rt::Ref::steal(PyDict_Items(kwargs));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        rt::Ref name = rt::Ref::borrow(PyTuple_GET_ITEM(pair, 0));
        rt::Ref value = rt::Ref::borrow(PyTuple_GET_ITEM(pair, 1));
        capture_keyword(s, span, prefix, name.get(), value.get());
    }
}

// ============================================================================
// Span scope
// ============================================================================

// `name` looked up as a function of the module owning `globals` would look it
// up (module globals only: none of the names read here is a builtin).
rt::Ref load_global(PyObject* globals, PyObject* name) {
    PyObject* out = nullptr;
    if (PyDict_GetItemRef(globals, name, &out) < 0) rt::throw_pending();
    if (!out) rt::raise(PyExc_NameError, "name '%U' is not defined", name);
    return rt::Ref::steal(out);
}

// `trace.get_tracer(<this module's path>)`. While `trace.get_tracer` and
// `trace.get_tracer_provider` are OpenTelemetry's own, this does what they do
// (`get_tracer_provider().get_tracer(name, None, None, None)`), and an SDK
// provider's answer is kept: the SDK hands out one tracer per scope anyway.
rt::Ref get_tracer(const Settings& s) {
    State& st = s.state();
    if (!st.tracer_lookup.intact()) {
        rt::Ref trace = load_global(PyModule_GetDict(s.module), st.s_trace.get());
        return trace.attr(st.s_get_tracer.get()).call({st.scope_name.get()});
    }
    // `get_tracer_provider()` answers its global once set; before that it may
    // load one named by the environment, so it runs itself.
    PyObject* current = nullptr;
    if (PyDict_GetItemRef(st.api_trace_dict.get(), st.s_provider_global.get(), &current) < 0)
        rt::throw_pending();
    rt::Ref provider = rt::Ref::steal_or_null(current);
    if (!provider || provider.is_none()) provider = st.stands[kGetTracerProvider].call();
    PyObject* argv[5] = {provider.get(), st.scope_name.get(), Py_None, Py_None, Py_None};
    if (!st.sdk_provider.intact_for(provider.get()))
        return rt::Ref::steal(PyObject_VectorcallMethod(
            st.s_get_tracer.get(), argv, 5 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (st.cached_provider && provider.is(st.cached_provider.get())) return st.cached_tracer;
    rt::Ref tracer = rt::Ref::steal(
        PyObject_Vectorcall(st.stands[kSdkGetTracer].get(), argv, 5, nullptr));
    st.cached_provider = provider;
    st.cached_tracer = tracer;
    return tracer;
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

// ---------------------------------------------------------------------------
// The SDK's span scope, natively
//
// `Tracer.start_as_current_span` of the SDK and the API's `use_span` are
// generator functions turned into context managers; most of a traced call's
// own cost is that machinery. While the tracer's `start_as_current_span`, the
// API's `use_span`, the helper and class that make them context managers, and
// the generator functions behind them are all as OpenTelemetry defines them,
// the scope runs their steps here, in their order and with their exception
// handling: `self.start_span(...)` with the generator's defaults; attach of a
// context holding the span; on leaving, detach, then (for an ordinary
// exception) `record_exception` and an ERROR status "<class>: <text>", then
// `end`. Everything those steps call (`start_span`, the context functions,
// the span's methods, `Status`) is still looked up and called as the
// generators would. Any replacement (checked once per call by
// `native_scope`) sends the scope through the context manager itself.
// ---------------------------------------------------------------------------

// An exception leaving one of those generators: StopIteration becomes
// RuntimeError from it, as for any generator.
[[noreturn]] void raise_out_of_generator(rt::Ref exc) {
    if (PyErr_GivenExceptionMatches(exc.get(), PyExc_StopIteration)) {
        rt::Ref text = rt::str("generator raised StopIteration");
        rt::Ref error = rt::Ref::steal(PyObject_CallOneArg(PyExc_RuntimeError, text.get()));
        rt::raise_from(std::move(error), exc);
    }
    rt::reraise(std::move(exc));
}

// `use_span`'s `except Exception` clause and its `finally: span.end()`, for
// `exc` leaving its body. Returns what then leaves `use_span`: `exc` itself,
// or an exception raised by those steps.
rt::Ref use_span_unwind(const State& st, const rt::Ref& span, rt::Ref exc) {
    PyObject* globals = st.api_trace_dict.get();
    if (PyErr_GivenExceptionMatches(exc.get(), PyExc_Exception)) {
        rt::HandledScope handling(exc.get());
        rt::Ref replaced = rt::attempt([&] {
            rt::Ref span_type = load_global(globals, st.s_span_type.get());
            if (rt::check(PyObject_IsInstance(span.get(), span_type.get())) &&
                span.attr(st.s_is_recording.get()).call().truthy()) {
                span.attr(st.s_record_exception.get()).call({exc.get()});
                rt::Ref status_type = load_global(globals, st.s_status_type.get());
                rt::Ref error_code =
                    load_global(globals, st.s_status_code_type.get()).attr(st.s_error.get());
                rt::Ref empty = rt::str("");
                rt::Ref class_name = rt::Ref::borrow(
                                         reinterpret_cast<PyObject*>(Py_TYPE(exc.get())))
                                         .attr(st.s_name.get());
                rt::Ref left = rt::Ref::steal(PyObject_Format(class_name.get(), empty.get()));
                rt::Ref right = rt::Ref::steal(PyObject_Format(exc.get(), empty.get()));
                rt::Ref description = rt::Ref::steal(
                    PyUnicode_FromFormat("%U: %U", left.get(), right.get()));
                rt::Ref status = status_type.call(
                    {}, {{"status_code", error_code.get()}, {"description", description.get()}});
                span.attr(st.s_set_status.get()).call({status.get()});
            }
        });
        if (replaced) exc = std::move(replaced);
    }
    rt::HandledScope handling(exc.get());
    if (rt::Ref replaced = rt::attempt([&] { span.attr(st.s_end.get()).call(); }))
        exc = std::move(replaced);
    return exc;
}

// `__enter__` of `tracer.start_as_current_span(name)`: the started span and
// the token of the context it was attached with.
std::pair<rt::Ref, rt::Ref> native_enter(const State& st, PyObject* tracer, PyObject* name) {
    // `self.start_span(name=name, context=context, ..., set_status_on_exception=...)`
    rt::Ref defaults = st.scas_gen_defaults;
    PyObject* argv[9] = {tracer, name};
    for (Py_ssize_t i = 0; i < 7; ++i) argv[2 + i] = PyTuple_GET_ITEM(defaults.get(), i);
    rt::Ref span = rt::Ref::steal_or_null(
        PyObject_VectorcallMethod(st.s_start_span.get(), argv, 1, st.start_span_kwnames.get()));
    if (!span) raise_out_of_generator(rt::fetch());
    // `token = context_api.attach(context_api.set_value(_SPAN_KEY, span))`
    PyObject* globals = st.api_trace_dict.get();
    rt::Ref token;
    rt::Ref exc = rt::attempt([&] {
        rt::Ref context_api = load_global(globals, st.s_context_api.get());
        rt::Ref attach = context_api.attr(st.s_attach.get());
        rt::Ref context_api_again = load_global(globals, st.s_context_api.get());
        rt::Ref set_value = context_api_again.attr(st.s_set_value.get());
        rt::Ref key = load_global(globals, st.s_span_key.get());
        rt::Ref context = set_value.call({key.get(), span.get()});
        token = attach.call({context.get()});
    });
    if (exc) raise_out_of_generator(use_span_unwind(st, span, std::move(exc)));
    return {std::move(span), std::move(token)};
}

// `__exit__` of that context manager with no exception (`exc` empty) or with
// `exc`: returns when the exception (if any) goes on as it was, raises what
// replaces it otherwise.
void native_exit(const State& st, const rt::Ref& span, const rt::Ref& token, const rt::Ref& exc) {
    rt::Ref leaving = exc;
    {
        // `finally: context_api.detach(token)`
        rt::HandledScope handling(leaving.get());
        rt::Ref replaced = rt::attempt([&] {
            load_global(st.api_trace_dict.get(), st.s_context_api.get())
                .attr(st.s_detach.get())
                .call({token.get()});
        });
        if (replaced) leaving = std::move(replaced);
    }
    if (leaving)
        leaving = use_span_unwind(st, span, std::move(leaving));
    else
        leaving = rt::attempt([&] { span.attr(st.s_end.get()).call(); });
    if (!leaving || leaving.is(exc.get())) return;
    raise_out_of_generator(std::move(leaving));
}

// One call's span: entered by `enter`, left exactly once by `leave`.
class SpanScope {
public:
    // Returns the span, or an empty Ref after a set-up failure.
    const rt::Ref& enter(const Settings& s, PyObject* wrapped, PyObject* instance) {
        rt::try_ordinary(
            [&] {
                State& st = s.state();
                rt::Ref tracer = get_tracer(s);
                rt::Ref name = trace_name(st, instance, wrapped);
                if (st.native_scope.intact_for(tracer.get())) {
                    auto [span, token] = native_enter(st, tracer.get(), name.get());
                    token_ = std::move(token);
                    span_ = std::move(span);
                    return;
                }
                rt::Ref start = tracer.attr(st.s_start_as_current_span.get());
                rt::Ref context = start.call({name.get()});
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

    // Leaves the scope once the wrapper's steps are over, `exc` being what
    // left them (empty after a return); `exc` goes on after this returns. The
    // exit runs however the recording of `exc` ends, so that an interrupt from
    // the exception's text or from `on_error` leaves neither the span open nor
    // it current: the interrupt goes on in `exc`'s place once the exit has run.
    void leave(const Settings& s, const rt::Ref& exc) {
        if (!exc) {
            if (entered()) exit_reporting(s, {});
            return;
        }
        rt::HandledScope handling(exc.get());
        bool recorded = false;
        rt::finally(
            [&] {
                if (has_span() && rt::is_ordinary(exc)) recorded = store_exception(s, exc);
            },
            [&](const rt::Ref&) {
                if (entered()) exit_reporting(s, recorded ? exc : rt::Ref());
            });
    }

    void traverse(visitproc visit, void* arg, int& rc) const {
        for (const rt::Ref* r : {&span_, &exit_, &token_})
            if (rc == 0 && *r) rc = visit(r->get(), arg);
    }
    void clear() {
        span_.reset();
        exit_.reset();
        token_.reset();
    }

private:
    bool entered() const { return exit_ || token_; }

    // `exit`, its ordinary failure delivered as the one that goes with what
    // the exit was handed.
    void exit_reporting(const Settings& s, const rt::Ref& exc) {
        rt::try_ordinary([&] { exit(s, exc); },
                         [&](rt::Ref& failure) {
                             if (exc)
                                 exception_failure(s, failure);
                             else
                                 span_failure(s, failure);
                         });
    }

    // The span context's exit with no exception information (`exc` empty) or
    // with `exc`'s; runs once.
    void exit(const Settings& s, const rt::Ref& exc) {
        if (token_) {
            rt::Ref token = std::move(token_);
            rt::Ref span = span_;
            native_exit(s.state(), span, token, exc);
            return;
        }
        rt::Ref exit = std::move(exit_);
        rt::call_exit(exit, exc.get());
    }

    // `store_exception_on_span(span, exception)`.
    bool store_exception(const Settings& s, const rt::Ref& exc) {
        bool ok = false;
        rt::try_ordinary(
            [&] {
                State& st = s.state();
                rt::Ref text = exc.str();
                span_.attr(st.s_record_exception.get()).call({exc.get()});
                rt::Ref status_code = rt::global(s.module, "StatusCode").attr(st.s_error.get());
                rt::Ref status =
                    rt::global(s.module, "Status").call({status_code.get(), text.get()});
                span_.attr(st.s_set_status.get()).call({status.get()});
                ok = true;
            },
            [&](rt::Ref& failure) { exception_failure(s, failure); });
        return ok;
    }

    rt::Ref span_;
    rt::Ref exit_;   // as written: the span context's bound __exit__, until it is called
    rt::Ref token_;  // natively: the attached context's token, until the scope is left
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
        rt::finally(
            [&] {
                CallArgs call = unpack_call(args, kwargs);
                if (scope.has_span() && rt::Ref::borrow(s.collect_input).truthy())
                    store_input_on_span(s, scope.span(), call.args.get(), call.kwargs.get());
                result = call_wrapped(wrapped, call);
                if (scope.has_span() && rt::Ref::borrow(s.collect_output).truthy())
                    capture(s, scope.span(), s.state().s_output, result.get());
            },
            [&](const rt::Ref& exc) { scope.leave(s, exc); });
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
        rt::finally(
            [&] {
                if (scope_.has_span() && rt::Ref::borrow(s.collect_output).truthy())
                    capture(s, scope_.span(), s.state().s_output, result.get());
            },
            [&](const rt::Ref& exc) { scope_.leave(s, exc); });
        return result;
    }

    void fail(const rt::Ref& exc) override {
        if (!closure_) return;
        rt::Ref closure = closure_;
        scope_.leave(Settings(closure.get()), exc);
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
    kWrapperSignature,
    "Run one call of `wrapped` inside a current span and return what it returns.",
    trace_sync_method};
constexpr rt::FunctionSpec kAsyncWrapperSpec{
    kAsyncWrapperSignature,
    "A coroutine that awaits one call of `wrapped` inside a current span and returns its "
    "result.",
    trace_async_method};

// ============================================================================
// Types: FunctionsInstrumentor
// ============================================================================

constexpr rt::Signature<1> kInstrumentationDependenciesSig{
    "FunctionsInstrumentor.instrumentation_dependencies", {rt::arg("self")}};
PyObject* instrumentation_dependencies(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                                       PyObject* kwnames) {
    return rt::boundary_obj([&] {
        kInstrumentationDependenciesSig.bind(args, nargsf, kwnames);
        return rt::list();
    });
}

// `raise InstrumentationError(message)`, the name read at call time.
[[noreturn]] void raise_instrumentation_error(PyObject* module, const rt::Ref& message) {
    rt::raise_exception(rt::global(module, "InstrumentationError").call({message.get()}));
}

constexpr rt::Signature<2> kValidateKwargsSig{"FunctionsInstrumentor._validate_kwargs",
                                              {rt::arg("self"), rt::arg("kwargs")}};
PyObject* validate_kwargs(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                          PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [self, kwargs] = kValidateKwargsSig.bind(args, nargsf, kwnames);
        rt::Ref me = rt::Ref::borrow(self);
        rt::Ref options = rt::Ref::borrow(kwargs);
        rt::Ref names = rt::Ref::steal(PySet_New(options.get()));
        rt::Ref unknown = rt::Ref::steal(
            PyNumber_Subtract(names.get(), me.attr("SUPPORTED_KWARGS").get()));
        if (unknown.truthy()) {
            rt::Ref sorted = rt::Ref::steal(PySequence_List(unknown.get()));
            rt::check(PyList_Sort(sorted.get()));
            rt::global(module, "logger")
                .attr("warning")
                .call({rt::str(kUnknownKwargs).get(), sorted.get()});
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

constexpr rt::Signature<2> kGetMethodsSig{"FunctionsInstrumentor._get_methods",
                                          {rt::arg("self"), rt::arg("kwargs")}};
PyObject* get_methods(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                      PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [self, kwargs] = kGetMethodsSig.bind(args, nargsf, kwnames);
        (void)self;
        rt::Ref methods = option(rt::Ref::borrow(kwargs), "methods", rt::list());
        rt::for_each(methods.get(), [&](rt::Ref& item) {
            if (!PyCallable_Check(item.get()))
                raise_instrumentation_error(module, rt::str(kNotCallable));
        });
        return methods;
    });
}

constexpr rt::Signature<2> kGetMaxLengthSig{"FunctionsInstrumentor._get_max_length",
                                            {rt::arg("self"), rt::arg("kwargs")}};
PyObject* get_max_length(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [self, kwargs] = kGetMaxLengthSig.bind(args, nargsf, kwnames);
        rt::Ref fallback = rt::Ref::borrow(self).attr("DEFAULT_MAX_LENGTH");
        return option(rt::Ref::borrow(kwargs), "max_length", fallback);
    });
}

template <const char* Name>
constexpr rt::Signature<2> kGetFlagSig{Name, {rt::arg("self"), rt::arg("kwargs")}};
template <const char* Name, const char* Option>
PyObject* get_flag(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [self, kwargs] = kGetFlagSig<Name>.bind(args, nargsf, kwnames);
        (void)self;
        return option(rt::Ref::borrow(kwargs), Option, rt::boolean(false));
    });
}
constexpr const char kGetCollectInput[] = "FunctionsInstrumentor._get_collect_input";
constexpr const char kGetCollectOutput[] = "FunctionsInstrumentor._get_collect_output";
constexpr const char kCollectInputName[] = "collect_input";
constexpr const char kCollectOutputName[] = "collect_output";

constexpr rt::Signature<2> kGetParentObjectSig{"FunctionsInstrumentor._get_parent_object",
                                               {rt::arg("self"), rt::arg("method")}};
PyObject* get_parent_object(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                            PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [self, method] = kGetParentObjectSig.bind(args, nargsf, kwnames);
        (void)self;
        rt::Ref fn = rt::Ref::borrow(method);
        rt::Ref parts = fn.attr("__qualname__").call_method("split", {rt::str(".").get()});
        rt::Ref path = rt::Ref::steal(
            PySequence_GetSlice(parts.get(), 0, PySequence_Size(parts.get()) - 1));
        rt::Ref owner = rt::global(module, "importlib")
                            .attr("import_module")
                            .call({fn.attr("__module__").get()});
        rt::for_each(path.get(), [&](rt::Ref& part) { owner = owner.attr(part.get()); });
        return owner;
    });
}

constexpr rt::Signature<5> kCreateTraceWrapperMethodSig{
    "FunctionsInstrumentor._create_trace_wrapper_method",
    {rt::arg("self"), rt::arg("max_length"), rt::arg("collect_input"), rt::arg("collect_output"),
     rt::arg("on_error")}};
PyObject* create_trace_wrapper_method(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                                      PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [self, max_length, collect_input, collect_output,
              on_error] = kCreateTraceWrapperMethodSig.bind(args, nargsf, kwnames);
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

constexpr rt::Signature<2> kInstrumentSig{"FunctionsInstrumentor.instrument",
                                          {rt::arg("self"), rt::star_kwargs("kwargs")}};
PyObject* instrument(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                     PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [self, kwargs] = kInstrumentSig.bind(args, nargsf, kwnames);
        rt::Ref options = rt::Ref::borrow(kwargs);
        rt::Ref me = rt::Ref::borrow(self);
        me.call_method("_validate_kwargs", {options.get()});
        rt::Ref methods = me.call_method("_get_methods", {options.get()});
        if (!methods.truthy()) return rt::Ref::none();
        // In the order of `sync, async_ = self._create_trace_wrapper_method(
        // max_length, self._get_collect_input(kwargs), ...)`.
        rt::Ref max_length = me.call_method("_get_max_length", {options.get()});
        rt::Ref factory = me.attr("_create_trace_wrapper_method");
        rt::Ref collect_input = me.call_method("_get_collect_input", {options.get()});
        rt::Ref collect_output = me.call_method("_get_collect_output", {options.get()});
        rt::Ref on_error = option(options, "on_error", rt::global(module, "default_on_error"));
        rt::Ref pair = factory.call(
            {max_length.get(), collect_input.get(), collect_output.get(), on_error.get()});
        auto [sync_wrapper, async_wrapper] = rt::unpack_pair(pair.get());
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
    if (!closure || !PyTuple_Check(closure) || PyTuple_GET_ITEM(closure, kModule) != module)
        return {};
    return current.attr("__wrapped__");
}

constexpr rt::Signature<2> kUninstrumentImplSig{"FunctionsInstrumentor._uninstrument",
                                                {rt::arg("self"), rt::star_kwargs("kwargs")}};
PyObject* uninstrument_impl(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                            PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [self, options] = kUninstrumentImplSig.bind(args, nargsf, kwnames);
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

constexpr rt::Signature<2> kUninstrumentSig{"FunctionsInstrumentor.uninstrument",
                                            {rt::arg("self"), rt::star_kwargs("kwargs")}};
PyObject* uninstrument(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [self, options] = kUninstrumentSig.bind(args, nargsf, kwnames);
        rt::Ref method = rt::Ref::borrow(self).attr("_uninstrument");
        rt::Ref empty = rt::Ref::steal(PyTuple_New(0));
        return method.call_tuple(empty.get(), options);
    });
}

constexpr rt::FunctionSpec kInstrumentorSpecs[] = {
    {kInstrumentationDependenciesSig, "Libraries this instrumentor needs installed: none.",
     instrumentation_dependencies},
    {kInstrumentSig,
     "Trace every call of the callables listed in `methods`.\n\nOptions: methods, max_length, "
     "collect_input, collect_output, on_error. Callables already instrumented keep the options "
     "of the call that instrumented them.",
     instrument},
    {kUninstrumentSig, "Put every instrumented callable back on its module or class.",
     uninstrument},
    {kUninstrumentImplSig,
     "Put every instrumented callable back on its module or class and empty the registry.",
     uninstrument_impl},
    {kGetParentObjectSig, "The module or class whose attribute holds `method`.", get_parent_object},
    {kValidateKwargsSig, "Warn about unknown options and check the bool flags.", validate_kwargs},
    {kGetMethodsSig, "The `methods` option, checked to hold only callables.", get_methods},
    {kGetMaxLengthSig, "The `max_length` option or DEFAULT_MAX_LENGTH.", get_max_length},
    {kGetFlagSig<kGetCollectInput>, "The `collect_input` option, False when absent.",
     get_flag<kGetCollectInput, kCollectInputName>},
    {kGetFlagSig<kGetCollectOutput>, "The `collect_output` option, False when absent.",
     get_flag<kGetCollectOutput, kCollectOutputName>},
    {kCreateTraceWrapperMethodSig,
     "Build the pair (trace_sync_method, trace_async_method) of wrappers for these settings.",
     create_trace_wrapper_method},
};

// ============================================================================
// What the fast path stands for
// ============================================================================

// The name the as-written path looks up for an entry: its path's last.
const char* last_name(Standing which) { return rt::last_name(kStandsFor[which].path); }

// Declares in `guard` what `part` of the fast path stands for: each of its
// functions keeps its code and defaults, and each path's first name stays
// bound in its module. False when one of them was not found: the guard is
// then never armed.
bool stand_for(const Found& found, Part part, rt::Guard& guard) {
    for (std::size_t i = 0; i < kStandingCount; ++i) {
        if (kStandsFor[i].part != part) continue;
        if (!found[i].fn) return false;
        guard.stands_for(found[i], kStandsFor[i].path);
    }
    return true;
}

// Arms the native scope when the SDK's `start_as_current_span` and the API's
// `use_span` have the shape it runs: both made by `_agnosticcontextmanager`
// around generator functions with the parameters, the names and the `except
// Exception` clause that the native steps follow. Anything else leaves the
// native scope off, and every call goes through the context manager. The
// guard then holds everything the steps stand for: the bindings the helpers
// and generators read, the context manager's class exactly as it is (any
// change to it or its bases turns the native scope off for good), the
// helpers' and generators' code, defaults and cells, and the tracer's
// `start_as_current_span`.
void capture_sdk_scope(State& st, const Found& found) {
    auto names_of = [](const rt::Ref& code, const char* field) {
        return rt::Ref::steal(PySequence_Tuple(code.attr(field).get()));
    };
    auto parameters_are = [&](const rt::Ref& code, std::initializer_list<const char*> expected) {
        rt::Ref count = code.attr("co_argcount");
        rt::Ref kwonly = code.attr("co_kwonlyargcount");
        if (PyLong_AsSsize_t(count.get()) != static_cast<Py_ssize_t>(expected.size()) ||
            PyLong_AsSsize_t(kwonly.get()) != 0)
            return false;
        rt::Ref varnames = names_of(code, "co_varnames");
        Py_ssize_t i = 0;
        for (const char* name : expected)
            if (!PyUnicode_EqualToUTF8(PyTuple_GET_ITEM(varnames.get(), i++), name)) return false;
        return true;
    };
    auto reads = [&](const rt::Ref& code, std::initializer_list<const char*> wanted,
                     const char* unwanted) {
        rt::Ref used = rt::Ref::steal(PyFrozenSet_New(names_of(code, "co_names").get()));
        for (const char* name : wanted)
            if (!rt::check(PySet_Contains(used.get(), rt::str(name).get()))) return false;
        return !unwanted || !rt::check(PySet_Contains(used.get(), rt::str(unwanted).get()));
    };
    // The generator function a helper made by `_agnosticcontextmanager` drives.
    auto generator_of = [](const rt::Ref& helper) -> rt::Ref {
        if (!PyFunction_Check(helper.get())) return {};
        PyObject* cells = PyFunction_GET_CLOSURE(helper.get());
        if (!cells || PyTuple_GET_SIZE(cells) != 1) return {};
        PyObject* fn = PyCell_GET(PyTuple_GET_ITEM(cells, 0));
        if (!fn || !PyFunction_Check(fn) || PyFunction_GET_KW_DEFAULTS(fn)) return {};
        return rt::Ref::borrow(fn);
    };
    rt::try_ordinary(
        [&] {
            const rt::FoundFunction& scas = found[kStartAsCurrentSpan];
            rt::Ref sdk_trace = scas.module;
            rt::Ref tracer_cls = scas.owner;
            rt::Ref helper = scas.fn;
            rt::Ref use_span = found[kUseSpan].fn;
            rt::Ref cm = found[kContextEnter].owner;
            if (!helper || !use_span || !cm) return;
            rt::Ref scas_gen = generator_of(helper);
            rt::Ref use_span_gen = generator_of(use_span);
            if (!scas_gen || !use_span_gen ||
                PyFunction_GET_CODE(helper.get()) != PyFunction_GET_CODE(use_span.get()))
                return;
            rt::Ref scas_code = rt::Ref::borrow(PyFunction_GET_CODE(scas_gen.get()));
            rt::Ref use_span_code = rt::Ref::borrow(PyFunction_GET_CODE(use_span_gen.get()));
            rt::Ref scas_defaults = rt::Ref::borrow(PyFunction_GET_DEFAULTS(scas_gen.get()));
            if (!parameters_are(scas_code, {"self", "name", "context", "kind", "attributes",
                                            "links", "start_time", "record_exception",
                                            "set_status_on_exception", "end_on_exit"}) ||
                !scas_defaults || PyTuple_GET_SIZE(scas_defaults.get()) != 8 ||
                !reads(scas_code, {"start_span", "trace_api", "use_span"}, nullptr) ||
                !parameters_are(use_span_code, {"span", "end_on_exit", "record_exception",
                                                "set_status_on_exception"}) ||
                !reads(use_span_code,
                       {"context_api", "attach", "set_value", "_SPAN_KEY", "detach", "Exception",
                        "Span", "is_recording", "record_exception", "set_status", "Status",
                        "StatusCode", "ERROR", "end"},
                       "BaseException") ||
                !PyType_Check(cm.get()) || !PyType_Check(tracer_cls.get()))
                return;
            st.scas_gen_defaults = scas_defaults;
            st.start_span_kwnames = rt::tuple(
                {rt::interned("name").get(), rt::interned("context").get(),
                 rt::interned("kind").get(), rt::interned("attributes").get(),
                 rt::interned("links").get(), rt::interned("start_time").get(),
                 rt::interned("record_exception").get(),
                 rt::interned("set_status_on_exception").get()});
            st.native_scope
                .binds(PyModule_GetDict(sdk_trace.get()), "trace_api", st.trace_module.get())
                .unchanged(reinterpret_cast<PyTypeObject*>(cm.get()))
                .closes_over(helper.get(), scas_gen.get())
                .closes_over(use_span.get(), use_span_gen.get())
                .runs_as_now(scas_gen.get())
                .runs_as_now(use_span_gen.get())
                .resolves(reinterpret_cast<PyTypeObject*>(tracer_cls.get()),
                          last_name(kStartAsCurrentSpan));
            if (stand_for(found, kScope, st.native_scope)) st.native_scope.arm();
        },
        [&](rt::Ref&) {});
}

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
        // `from opentelemetry import trace` loads the submodule when nothing has yet.
        st.trace_module = rt::import("opentelemetry.trace");
        rt::bind(module, kTrace, st.trace_module.get());
        rt::Ref base = rt::import_attr("opentelemetry.instrumentation.instrumentor",
                                       "BaseInstrumentor");
        rt::bind(module, "BaseInstrumentor", base.get());
        rt::bind(module, "Status", rt::import_attr("opentelemetry.trace", "Status").get());
        rt::bind(module, "StatusCode", rt::import_attr("opentelemetry.trace", "StatusCode").get());
        for (const char* name :
             {"InstrumentationError", "OnErrorHook", "_deliver_error", "default_on_error"})
            rt::bind(module, name, rt::import_attr("vistrel.errors", name).get());
        rt::bind(module, "logger", rt::get_logger(kScopeName).get());

        st.api_trace_dict = rt::Ref::borrow(PyModule_GetDict(st.trace_module.get()));
        st.s_get_tracer = rt::interned(last_name(kGetTracer));
        st.s_start_as_current_span = rt::interned(last_name(kStartAsCurrentSpan));
        st.s_enter = rt::interned(last_name(kContextEnter));
        st.s_exit = rt::interned(last_name(kContextExit));
        Found found;
        for (std::size_t i = 0; i < kStandingCount; ++i) {
            found[i] = rt::find_function(kStandsFor[i].module, kStandsFor[i].path);
            st.stands[i] = found[i].fn;
        }
        st.tracer_lookup.binds(PyModule_GetDict(module), kTrace, st.trace_module.get())
            .keeps_class(st.trace_module.get());
        if (stand_for(found, kLookup, st.tracer_lookup)) st.tracer_lookup.arm();
        if (const rt::Ref& provider = found[kSdkGetTracer].owner;
            provider && PyType_Check(provider.get())) {
            st.sdk_provider.resolves(reinterpret_cast<PyTypeObject*>(provider.get()),
                                     last_name(kSdkGetTracer));
            if (stand_for(found, kProvider, st.sdk_provider)) st.sdk_provider.arm();
        }
        st.scope_name = rt::interned(kScopeName);
        st.async_name = rt::interned("trace_async_method");
        st.async_qualname = rt::str(std::string(kFactoryQualname) + ".<locals>.trace_async_method");
        const std::pair<rt::Ref*, const char*> names[] = {
            {&st.s_trace, kTrace},
            {&st.s_provider_global, "_TRACER_PROVIDER"},
            {&st.s_start_span, "start_span"},
            {&st.s_set_attribute, "set_attribute"},
            {&st.s_record_exception, "record_exception"},
            {&st.s_set_status, "set_status"},
            {&st.s_is_recording, "is_recording"},
            {&st.s_end, "end"},
            {&st.s_qualname, "__qualname__"},
            {&st.s_name, "__name__"},
            {&st.s_class, "__class__"},
            {&st.s_items, "items"},
            {&st.s_error, "ERROR"},
            {&st.s_output, "output"},
            {&st.s_context_api, "context_api"},
            {&st.s_attach, "attach"},
            {&st.s_detach, "detach"},
            {&st.s_set_value, "set_value"},
            {&st.s_span_key, "_SPAN_KEY"},
            {&st.s_span_type, "Span"},
            {&st.s_status_type, "Status"},
            {&st.s_status_code_type, "StatusCode"},
            {&st.s_kwargs_prefix, "input.kwargs."},
        };
        for (const auto& [slot, text] : names) *slot = rt::interned(text);
        st.coroutine_types = rt::make_coroutine_types(module);
        capture_sdk_scope(st, found);

        rt::Ref supported = rt::Ref::steal(
            PyFrozenSet_New(rt::tuple({rt::str("methods").get(), rt::str("max_length").get(),
                                       rt::str("collect_input").get(),
                                       rt::str("collect_output").get(), rt::str("on_error").get()})
                                .get()));
        rt::Ref boolean_kwargs = rt::tuple(
            {rt::str("collect_input").get(), rt::str("collect_output").get()});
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
    instrument_functions_name,
    "Tracing of the application's own functions and methods.",
    sizeof(State),
    nullptr,
    rt::module_slots<exec_functions>,
    S::traverse,
    S::clear,
    S::free,
};

}  // namespace vistrel::modules
