// `vistrel.traces.instrument.http`: client spans for the host's standard HTTP
// connections (`http.client`).
//
// The request wrapper starts one client span per `request`, leaves it on the
// connection as `_otel_span`, adds the propagation headers to a copy of the
// caller's headers and runs the request hook; the response wrapper takes the
// span back in `getresponse`, records the status and body size, runs the
// response hook and ends the span. Every step of ours is contained: a failure
// becomes one `InstrumentationError` for the `on_error` hook, and the
// application's request and response are what they would be without us, but
// for the added headers.
//
// Both wrappers run on every request, so each call first asks the module's
// guard whether the module still binds the very functions, records and
// imports it was built with (free while nothing changes). When it does, the
// call runs in C++ from end to end; when something was rebound, every step
// goes through the module's names as written, so a replaced step behaves
// exactly as it would in a Python module. Each step is written once, as the
// C++ function behind its Python name.
#include <array>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "modules.h"
#include "runtime/callable.h"
#include "runtime/classes.h"
#include "runtime/errors.h"
#include "runtime/guard.h"
#include "runtime/handled.h"
#include "runtime/imports.h"
#include "runtime/module.h"
#include "runtime/unpack.h"

namespace vistrel::modules {

namespace {

// ============================================================================
// State
// ============================================================================

constexpr const char* kModuleName = instrument_http_name;

// The failure texts. They never carry request or response data: the failing
// step's exception travels only as the error's cause.
constexpr const char kHeadersUnreadable[] =
    "HTTP instrumentation could not read the request headers, so the request was sent "
    "untraced. Pass headers as a mapping or an iterable of pairs.";
constexpr const char kUrlUnreadable[] =
    "HTTP instrumentation could not read the request URL, so the request was sent untraced. "
    "Pass the URL as a string.";
constexpr const char kSpanNotStarted[] =
    "HTTP instrumentation could not start the request's span, so the request was sent "
    "untraced. Check the tracer provider and span processors.";
constexpr const char kSpanNotKept[] =
    "HTTP instrumentation could not keep the request's span for its response, so the span will "
    "not be ended; the request was not affected. Use a connection object that accepts new "
    "attributes.";
constexpr const char kRequestAttributesFailed[] =
    "HTTP instrumentation could not set the request attributes on the span; the request was "
    "not affected. Check the span processors.";
constexpr const char kPropagationFailed[] =
    "HTTP instrumentation could not add the propagation headers, so the request was sent "
    "without them. Check the configured propagator.";
constexpr const char kRequestHookArgumentFailed[] =
    "HTTP instrumentation could not prepare the request_hook argument, so request_hook was "
    "skipped. Report it to the Vistrel team.";
constexpr const char kRequestHookRaised[] =
    "request_hook raised; the request was sent with the headers as the hook left them. Fix "
    "request_hook.";
constexpr const char kExceptionNotRecorded[] =
    "HTTP instrumentation could not record the request's exception on the span; the exception "
    "was raised unchanged. Make the exception convertible to a string.";
constexpr const char kResponseAttributesFailed[] =
    "HTTP instrumentation could not set the response attributes on the span; the response was "
    "returned. Check the span processors.";
constexpr const char kResponseHookArgumentFailed[] =
    "HTTP instrumentation could not prepare the response_hook argument, so response_hook was "
    "skipped. Report it to the Vistrel team.";
constexpr const char kResponseHookRaised[] =
    "response_hook raised; the response was returned. Fix response_hook.";
constexpr const char kSpanNotFound[] =
    "HTTP instrumentation could not find the request's span, so the span was not ended; the "
    "response was returned. Use a connection object that allows reading its attributes.";
constexpr const char kInternalFailure[] =
    "HTTP instrumentation failed; the request and its response were not affected. Check the "
    "tracer provider and span processors; if they are correct, report it to the Vistrel team.";

// Indexes into `kMessages` and `State::messages`. Each enumerator must sit at the same position as
// its text in the array below, because `Env::message` picks the text only by this number;
// `kMessageCount` sizes both arrays.
enum Message {
    kMsgHeaders,
    kMsgUrl,
    kMsgStart,
    kMsgKeep,
    kMsgRequestAttributes,
    kMsgPropagation,
    kMsgRequestHookArgument,
    kMsgRequestHook,
    kMsgRecord,
    kMsgResponseAttributes,
    kMsgResponseHookArgument,
    kMsgResponseHook,
    kMsgNotFound,
    kMsgInternal,
    kMessageCount
};
// The texts in enum order. A message is added by giving it an enumerator and a text at the same
// position; a text put anywhere else shifts every later index, and each report then carries the
// wrong text.
constexpr std::array<const char*, kMessageCount> kMessages{kHeadersUnreadable,
                                                           kUrlUnreadable,
                                                           kSpanNotStarted,
                                                           kSpanNotKept,
                                                           kRequestAttributesFailed,
                                                           kPropagationFailed,
                                                           kRequestHookArgumentFailed,
                                                           kRequestHookRaised,
                                                           kExceptionNotRecorded,
                                                           kResponseAttributesFailed,
                                                           kResponseHookArgumentFailed,
                                                           kResponseHookRaised,
                                                           kSpanNotFound,
                                                           kInternalFailure};

// The module names the wrappers use; these and the two tables below are
// spelled once, in http.names.def. While each still binds the object it was
// built with, the wrappers may skip looking them up and call C++ directly.
enum Name {
// Each `VISTREL_STANDS_FOR` entry becomes one enumerator here and, at the same index, its module
// name in `kNames`. So `kNames[id]` is the name the guard watches for `id`, and `originals[id]` is
// what exec found bound there.
#define VISTREL_STANDS_FOR(kind, id, name) id,
#include "vistrel/traces/instrument/http.names.def"
    // Sizes `kNames` and `State::originals`, and bounds the snapshot loop in `exec_http`.
    kNameCount
};
// The module name of each `Name`, looked up with `rt::global` on the path as written and
// registered with the guard at exec.
constexpr std::array<const char*, kNameCount> kNames{
#define VISTREL_STANDS_FOR(kind, id, name) name,
#include "vistrel/traces/instrument/http.names.def"
};

// What the wrappers read from the objects the module binds, each spelled
// once: the module's name for the holder and the attribute read there. The
// path as written reads `holder.attribute` at each call, as the Python module
// does; the fast path uses what exec read, while the guard sees the holder's
// namespace (a module) or the holder itself (a class) unchanged.
enum Read {
// Each `VISTREL_READS` entry becomes one `Read` id; `kRead` and `State::read` hold its
// holder/attribute pair and its cached value at the same index.
#define VISTREL_READS(id, holder, attribute) id,
#include "vistrel/traces/instrument/http.names.def"
    kReadCount
};
// `{holder, attribute}` for each `Read`. The holder is a `Name`, so on the slow path the holder
// itself is looked up in the module first and its attribute is then read from whatever object that
// name binds now.
constexpr std::array<std::pair<Name, const char*>, kReadCount> kRead{{
#define VISTREL_READS(id, holder, attribute) {holder, attribute},
#include "vistrel/traces/instrument/http.names.def"
}};

// The outside functions the fast path stands for, each spelled once: the
// module that defines it and its path there. The SDK span's attribute
// methods let a recording span take all request attributes in one call;
// `Status.__init__` lets one `Status(OK)` serve every response.
enum Outside {
// Each `VISTREL_CALLS` entry becomes one `Outside` id; `kOutside` and `State::outside` hold its
// location and the function found there at the same index.
#define VISTREL_CALLS(id, module, path) id,
#include "vistrel/traces/instrument/http.names.def"
    kOutsideCount
};
// `{module, dotted path}` for each `Outside`. `stand_for` finds each one with `rt::find_function`,
// and the last component of the path gives the method name (for example `s_set_attribute`).
constexpr std::array<std::pair<const char*, const char*>, kOutsideCount> kOutside{{
#define VISTREL_CALLS(id, module, path) {module, path},
#include "vistrel/traces/instrument/http.names.def"
}};

// Per-module state, filled in order by `exec_http`: `intern_all`, the snapshot of `originals`,
// then `stand_for`. Every `rt::Ref` it owns is reached through `each`.
struct State {
    // Filled only after every binding in `exec_http` is made, so it includes the module's own step
    // functions, record classes and `_HeaderPairs` as well as its imports.
    std::array<rt::Ref, kNameCount> originals;  // what exec bound under each name
    // Registers, for each name in `kNames`, the module namespace entry and the object it held.
    // `stand_for` adds the read holders, the `Status` class and its `__init__`, and arms the guard
    // only when every holder is a module or a class.
    rt::Guard binds_originals;                  // the module still binds them all
    // Python strings of `kMessages`, built once in `intern_all`, so a report never has to create a
    // string.
    std::array<rt::Ref, kMessageCount> messages;
    // The values `stand_for` read. These are used directly only on the fast path; the slow path
    // rereads `holder.attribute` at each call.
    std::array<rt::Ref, kReadCount> read;  // what exec read for each of `kRead`
    // The attribute key for the response body size. It is set only when Content-Length parses as
    // an integer.
    rt::Ref key_body_size;
    // The class exec built. `instrument` passes it to `super()`, so rebinding the module name
    // `HTTPClientInstrumentor` does not change which base method runs.
    rt::Ref instrumentor;  // HTTPClientInstrumentor, for its super() calls
    // Bound from `vistrel.errors` at exec. It is the default for `instrument(on_error=...)` and
    // for `InstrumentationContext.on_error`.
    rt::Ref default_on_error;
    // Built once in `stand_for` from the OK code read at exec. Only the fast path reuses it; the
    // slow path builds a new `Status` for each response.
    rt::Ref status_ok;  // Status(StatusCode.OK)
    // Interned attribute and method names. They are created once so that attribute reads and
    // `PyObject_VectorcallMethod` calls can use them without building strings per request.
    rt::Ref s_otel_span, s_tracer, s_request_hook, s_response_hook, s_on_error, s_start_span,
        s_set_attribute, s_set_status, s_record_exception, s_end, s_host, s_port, s_default_port,
        s_client, s_https_connection, s_inject, s_status, s_getheader, s_getheaders, s_span,
        s_method, s_url, s_scheme, s_body, s_headers, s_path, s_query, s_fragment, s_get, s_items,
        s_pairs;
    // Constant texts: the "GET" and "/" request defaults, the two scheme values, "" for an omitted
    // port and for comparing against an empty Content-Length, and the header name that is read.
    rt::Ref str_get, str_slash, str_http, str_https, str_empty, str_content_length;
    // Keyword-name tuples for vectorcalls. Each has the same order as the argv array it goes with:
    // start_span's `kind`, the `RequestInfo` and `ResponseInfo` fields, and the `_RequestSpan`
    // fields.
    rt::Ref kw_kind, kw_request_info, kw_response_info, kw_request_span;
    // The SDK span's own methods (`kOutside`): spans that still resolve them as
    // the SDK defines them (`sdk_span`) take all request attributes in one call.
    std::array<rt::Ref, kOutsideCount> outside;
    // Armed only when `set_attribute`, `set_attributes` and `is_recording` are all found on one
    // SDK class. `intact_for(span)` then checks that this span still resolves all three to those
    // functions.
    rt::Guard sdk_span;

    // Visits every reference the state owns, including those held inside both guards. A new
    // `rt::Ref` field that is left out of this list is not visited.
    template <class F>
    void each(F&& f) {
        for (auto& r : originals) f(r);
        binds_originals.each(f);
        sdk_span.each(f);
        for (auto& r : messages) f(r);
        for (auto& r : read) f(r);
        for (auto& r : outside) f(r);
        // The single references; this list has to track the field list above one for one.
        for (rt::Ref* r : {&key_body_size,
                           &instrumentor,
                           &default_on_error,
                           &status_ok,
                           &s_otel_span,
                           &s_tracer,
                           &s_request_hook,
                           &s_response_hook,
                           &s_on_error,
                           &s_start_span,
                           &s_set_attribute,
                           &s_set_status,
                           &s_record_exception,
                           &s_end,
                           &s_host,
                           &s_port,
                           &s_default_port,
                           &s_client,
                           &s_https_connection,
                           &s_inject,
                           &s_status,
                           &s_getheader,
                           &s_getheaders,
                           &s_span,
                           &s_method,
                           &s_url,
                           &s_scheme,
                           &s_body,
                           &s_headers,
                           &s_path,
                           &s_query,
                           &s_fragment,
                           &s_get,
                           &s_items,
                           &s_pairs,
                           &str_get,
                           &str_slash,
                           &str_http,
                           &str_https,
                           &str_empty,
                           &str_content_length,
                           &kw_kind,
                           &kw_request_info,
                           &kw_response_info,
                           &kw_request_span})
            f(*r);
    }
};
using S = rt::ModuleState<State>;

// ============================================================================
// Helpers
// ============================================================================

rt::Ref vcall(PyObject* fn, std::initializer_list<PyObject*> args, PyObject* kwnames = nullptr) {
    // In vectorcall form, `args` holds the positional values followed by one value per keyword
    // name, so the positional count is the total minus the keyword count. For example, `{a, b, c}`
    // with kwnames `("x",)` gives npos 2 and calls `fn(a, b, x=c)`.
    const std::size_t npos = args.size() -
                             (kwnames ? static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames)) : 0);
    return rt::Ref::steal(PyObject_Vectorcall(fn, args.begin(), npos, kwnames));
}

// `argv[0]` is the receiver, so at most three arguments fit after it; the call sites here pass two
// at most.
rt::Ref call_method(PyObject* self, PyObject* name, std::initializer_list<PyObject*> args = {}) {
    std::array<PyObject*, 4> argv{};
    argv[0] = self;
    std::size_t n = 1;
    for (PyObject* a : args) argv[n++] = a;
    // `PY_VECTORCALL_ARGUMENTS_OFFSET` lets the call reuse `argv[0]` while it binds the method;
    // `n` counts the receiver.
    return rt::Ref::steal(
        PyObject_VectorcallMethod(name, argv.data(), n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// `f"{value}"`.
rt::Ref formatted(PyObject* value) {
    // An exact `str` formats to itself, so it is returned without a call. A `str` subclass or any
    // other value goes through `format(value, "")`, as an f-string does.
    if (PyUnicode_CheckExact(value)) return rt::Ref::borrow(value);
    return rt::Ref::steal(PyObject_Format(value, nullptr));
}

// `a == b` as Python evaluates it (no identity shortcut).
bool equal(PyObject* a, PyObject* b) {
    // `PyObject_RichCompareBool` would count identical objects as equal without calling `__eq__`.
    // `PyObject_RichCompare` always calls it, so a port object with its own `__eq__` decides for
    // itself.
    return rt::Ref::steal(PyObject_RichCompare(a, b, Py_EQ)).truthy();
}

// How one wrapper call reaches the module's steps: straight to C++ while the
// module binds what it was built with, else through its names.
struct Env {
    // The module whose names the slow path looks up.
    PyObject* module;
    // Shared by every call on this module; the fast path reads the cached refs here.
    State& st;
    // Taken once per wrapper call in `env_of`. A rebinding that happens during the call therefore
    // does not switch the call between paths halfway through.
    bool fast;

    // The object the module binds under `which` now.
    rt::Ref get(Name which) const {
        // On the slow path this is a fresh lookup each time, so a name rebound between two steps
        // of the same call is seen.
        return fast ? st.originals[which] : rt::global(module, kNames[which]);
    }
    // A borrowed pointer; the state keeps the string alive for as long as the module lives.
    PyObject* message(Message which) const { return st.messages[which].get(); }
    // `holder.attribute` of `kRead[which]` now.
    rt::Ref read(Read which) const {
        // This is the value exec read; the guard being intact is what makes it still the value
        // `holder.attribute` would give.
        if (fast) return st.read[which];
        // The holder is looked up by name first, then its attribute is read. A rebound holder
        // (another `trace` module, say) or a changed attribute on the same holder is therefore
        // both seen.
        return get(kRead[which].first).attr(kRead[which].second);
    }

    // The step the module binds under `which`, called with `args`: `impl`
    // itself on the fast path.
    template <class... A>
    rt::Ref step(Name which, rt::Ref (*impl)(const Env&, A...),
                 std::type_identity_t<A>... args) const {
        // `std::type_identity_t` lets only `impl`'s signature fix `A...`. Each argument converts
        // to the type `impl` takes, and `impl` then runs with the same `Env`, keeping the call on
        // the fast path.
        if (fast) return impl(*this, args...);
        // The slow path calls whatever the name binds now, passing the arguments positionally in
        // `impl`'s order. A Signature's parameter order must therefore match its C++ function's
        // parameter order.
        return vcall(get(which).get(), {args...});
    }
};

// A wrapper call: the fast path while the module binds everything as built.
Env env_of(PyObject* module) {
    State& st = S::of(module);
    // One guard check per wrapper call decides the path for the whole call.
    return Env{module, st, st.binds_originals.intact()};
}

// A step called from Python: each step it takes goes through the module's names.
Env slow_env(PyObject* module) { return Env{module, S::of(module), false}; }

// Runs `body`; an ordinary exception is handed to `on_exc` while it is the
// exception being handled, as inside an `except` block.
template <class F, class H>
void contained(F&& body, H&& on_exc) {
    // The exception is made the one being handled only while `on_exc` runs. A report built inside
    // it, or a hook that raises there, then sees this exception as the one in flight.
    rt::try_ordinary(body, [&](rt::Ref& exc) {
        rt::HandledScope handling(exc.get());
        on_exc(exc);
    });
}

// The C++ form of `_RequestSpan`; empty (false) when no span was started. Not
// a `std::optional`: its release, which may free the span, must not run in
// the optional's `noexcept` destructor.
struct RequestSpan {
    // The same six fields, in the same order, as the `_RequestSpan` record and `kw_request_span`.
    // `request_span_record` and `request_span_fields` convert between the two forms.
    rt::Ref span, method, url, scheme, body, headers;

    // Only `span` decides; the other fields are meaningful only when it is set.
    explicit operator bool() const { return bool(span); }
};

// ============================================================================
// Failure steps
// ============================================================================

rt::Ref report(const Env& e, PyObject* ctx, PyObject* exc, PyObject* message) {
    // Builds `InstrumentationError(message)`, reads `ctx.on_error` at this moment so that a hook
    // changed after installation is used, and hands `(on_error, error, exc)` to `_deliver_error`.
    // Returns None because it is also the Python step `_report`.
    rt::Ref error = vcall(e.get(kInstrumentationError).get(), {message});
    rt::Ref on_error = rt::Ref::borrow(ctx).attr(e.st.s_on_error.get());
    vcall(e.get(kDeliverError).get(), {on_error.get(), error.get(), exc});
    return rt::Ref::none();
}

// `_report(ctx, exc, <message>)`.
void report_failure(const Env& e, PyObject* ctx, PyObject* exc, Message message) {
    // Goes through the `_report` step, so a replaced `_report` receives every failure message from
    // this file.
    e.step(kReport, report, ctx, exc, e.message(message));
}

rt::Ref report_internal(const Env& e, PyObject* ctx, PyObject* exc) {
    // The generic text for failures that no single step's message covers: reading the request,
    // ending or clearing a span.
    report_failure(e, ctx, exc, kMsgInternal);
    return rt::Ref::none();
}

// `Status(StatusCode.ERROR, description)`.
rt::Ref error_status(const Env& e, PyObject* description) {
    // On the slow path the ERROR code is read from `StatusCode` at this moment.
    rt::Ref code = e.read(kErrorCode);
    return vcall(e.get(kStatus).get(), {code.get(), description});
}

rt::Ref record_exception(const Env& e, PyObject* ctx, PyObject* span, PyObject* exception) {
    // Every failure in here becomes a `kMsgRecord` report and never propagates. The wrappers then
    // re-raise the application's exception exactly as it was.
    contained(
        [&] {
            // The text first: an exception that cannot be shown leaves the span as it was.
            rt::Ref description = rt::Ref::steal(PyObject_Str(exception));
            // The exception is recorded before the status is set. If building the status fails,
            // the exception event is already on the span.
            call_method(span, e.st.s_record_exception.get(), {exception});
            rt::Ref status = error_status(e, description.get());
            call_method(span, e.st.s_set_status.get(), {status.get()});
        },
        [&](rt::Ref& exc) { report_failure(e, ctx, exc.get(), kMsgRecord); });
    return rt::Ref::none();
}

rt::Ref end_span(const Env& e, PyObject* ctx, PyObject* span) {
    // A failed `span.end()` is reported through `_report_internal` and does not reach the
    // application's call.
    contained([&] { call_method(span, e.st.s_end.get()); },
              [&](rt::Ref& exc) { e.step(kReportInternal, report_internal, ctx, exc.get()); });
    return rt::Ref::none();
}

rt::Ref clear_span(const Env& e, PyObject* ctx, PyObject* instance) {
    contained(
        [&] {
            // A missing attribute gives an empty ref and nothing is deleted. Deleting the
            // attribute keeps a later `getresponse` on this connection from picking up a span that
            // has already been handled.
            rt::Ref pending = rt::Ref::borrow(instance).attr_opt(e.st.s_otel_span.get());
            if (pending) rt::check(PyObject_DelAttr(instance, e.st.s_otel_span.get()));
        },
        [&](rt::Ref& exc) { e.step(kReportInternal, report_internal, ctx, exc.get()); });
    return rt::Ref::none();
}

// ============================================================================
// Request side
// ============================================================================

// Delivers `message` to `on_error` as `_normalize_headers` and
// `_build_full_url` do, without a context.
void deliver(const Env& e, PyObject* on_error, PyObject* exc, Message message) {
    // `_normalize_headers` and `_build_full_url` take `on_error` rather than `ctx`, so this builds
    // and delivers the error from that hook directly, without going through `_report`.
    rt::Ref error = vcall(e.get(kInstrumentationError).get(), {e.message(message)});
    vcall(e.get(kDeliverError).get(), {on_error, error.get(), exc});
}

// The pairs that `headers.items()` yields, when the dict copy does not hold
// the same pairs in the same order: a name given twice (an email `Message`
// with two `Via` lines), values a mapping joins for its own lookups
// (urllib3's `HTTPHeaderDict`). http.client sends what `items()` yields, so
// these must reach it unchanged. Empty when the copy holds them all, or when
// `items()` cannot be read: the copy is then sent, as it always was.
rt::Ref pairs_the_copy_loses(const Env& e, PyObject* headers, PyObject* copied) {
    // Stays empty unless every step below succeeds and the two lists differ.
    rt::Ref pairs;
    rt::try_ordinary(
        [&] {
            // Without an `items` attribute, nothing can be compared and the dict copy is used.
            rt::Ref items = rt::Ref::borrow(headers).attr_opt(e.st.s_items.get());
            if (!items) return;
            rt::Ref yielded = rt::list();
            // Each yielded item must unpack into exactly two values. Each one is stored as a new
            // 2-tuple, so the list compares element by element with `PyDict_Items`, which is also
            // a list of 2-tuples.
            rt::for_each(items.call().get(), [&](rt::Ref& item) {
                auto [name, value] = rt::unpack_pair(item.get());
                rt::append(yielded, rt::tuple({name.get(), value.get()}).get());
            });
            rt::Ref kept = rt::Ref::steal(PyDict_Items(copied));
            // The two lists are equal only with the same pairs in the same order. For example, a
            // `Message` with two `Via` lines yields a two-element list, while the dict copy keeps
            // one `Via` key, so the lists differ and the yielded pairs are returned.
            if (!rt::check(PyObject_RichCompareBool(yielded.get(), kept.get(), Py_EQ)))
                pairs = std::move(yielded);
        },
        [&](rt::Ref&) { pairs.reset(); });
    return pairs;
}

// A new dict of the caller's headers, or a `_HeaderPairs` of them when a dict
// would lose some; None after a delivered failure.
rt::Ref normalize_headers(const Env& e, PyObject* headers, PyObject* on_error) {
    // No headers at all is not a failure: the request is traced with a new empty dict.
    if (headers == Py_None) return rt::dict();
    rt::Ref out;
    contained(
        [&] {
            // `PyDict_Check` also accepts dict subclasses; their `dict()` copy keeps the same
            // pairs in the same order, so they skip the pair check.
            bool readable = PyDict_Check(headers);
            if (!readable) {
                // Any object with `__iter__` is passed to `dict()`. An object that is neither a
                // dict nor iterable gives a new empty dict here, with no report.
                rt::Ref iter = rt::Ref::borrow(headers).attr_opt("__iter__");
                readable = static_cast<bool>(iter);
            }
            // `dict(headers)` copies a mapping or an iterable of pairs. Its errors (for example an
            // element that is not a pair) go to the delivery below, and the request goes untraced.
            out = readable ? rt::Ref::steal(PyObject_CallOneArg(
                                 reinterpret_cast<PyObject*>(&PyDict_Type), headers))
                           : rt::dict();
            if (!readable || PyDict_Check(headers)) return;
            rt::Ref pairs = pairs_the_copy_loses(e, headers, out.get());
            // The class is looked up by the `_HeaderPairs` name, so on the slow path a rebound
            // class receives the pairs.
            if (pairs) out = vcall(e.get(kHeaderPairs).get(), {pairs.get()});
        },
        [&](rt::Ref& exc) {
            // None tells `start_request_span` that the failure has already been delivered and the
            // request must go untraced.
            out = rt::Ref::none();
            deliver(e, on_error, exc.get(), kMsgHeaders);
        });
    return out;
}

// An IPv6 literal is bracketed so that the URL names its host and port apart.
rt::Ref url_host(PyObject* host) {
    // Any colon marks an IPv6 literal unless the text already starts with `[`. For example, `::1`
    // becomes `[::1]`, while `[::1]` and `example.org` are unchanged.
    rt::Ref text = formatted(host);
    Py_ssize_t colon = PyUnicode_FindChar(text.get(), ':', 0, PY_SSIZE_T_MAX, 1);
    // `PyUnicode_FindChar` returns -2 on error and -1 when the character is not found.
    if (colon == -2) rt::throw_pending();
    if (colon < 0 || PyUnicode_ReadChar(text.get(), 0) == '[') return text;
    return rt::Ref::steal(PyUnicode_FromFormat("[%U]", text.get()));
}

bool starts_with(PyObject* text, const char* prefix) {
    rt::Ref p = rt::str(prefix);
    Py_ssize_t hit = PyUnicode_Tailmatch(text, p.get(), 0, PY_SSIZE_T_MAX, -1);
    // `PyUnicode_Tailmatch` returns -1 on error, 0 for no match and 1 for a match.
    if (hit < 0) rt::throw_pending();
    return hit == 1;
}

// The pair (scheme, full URL), or None after a delivered failure.
rt::Ref build_full_url(const Env& e, PyObject* instance, PyObject* url, PyObject* on_error) {
    const State& st = e.st;
    // These two lines run outside `contained`, so a failure here propagates to the caller rather
    // than being delivered as `kMsgUrl`.
    rt::Ref https_class = e.get(kHttp).attr(st.s_client.get()).attr(st.s_https_connection.get());
    // The scheme comes from the connection's class alone; `HTTPSConnection` and its subclasses are
    // https.
    const bool https = rt::check(PyObject_IsInstance(instance, https_class.get())) != 0;
    rt::Ref scheme = https ? st.str_https : st.str_http;
    rt::Ref out;
    contained(
        [&] {
            rt::Ref text = formatted(url);
            if (starts_with(text.get(), "http://") || starts_with(text.get(), "https://")) {
                out = rt::tuple({scheme.get(), text.get()});
                return;
            }
            rt::Ref conn = rt::Ref::borrow(instance);
            rt::Ref port = conn.attr(st.s_port.get());
            rt::Ref default_port = conn.attr(st.s_default_port.get());
            rt::Ref port_part = equal(port.get(), default_port.get())
                                    ? st.str_empty
                                    : rt::Ref::steal(
                                          PyUnicode_FromFormat(":%U", formatted(port.get()).get()));
            rt::Ref host = url_host(conn.attr(st.s_host.get()).get());
            // Plain concatenation: the request target is appended exactly as written after host
            // and port, with no separator added.
            rt::Ref full = rt::Ref::steal(PyUnicode_FromFormat(
                "%U://%U%U%U", scheme.get(), host.get(), port_part.get(), text.get()));
            out = rt::tuple({scheme.get(), full.get()});
        },
        [&](rt::Ref& exc) {
            out = rt::Ref::none();
            deliver(e, on_error, exc.get(), kMsgUrl);
        });
    return out;
}

// The unpacked result of `_build_full_url`; both refs are owned, so they outlive the tuple they
// came from.
struct UrlParts {
    rt::Ref scheme, url;
};

// `scheme, url = pair`, for what the module's `_build_full_url` returned.
UrlParts url_parts(PyObject* pair) {
    // Accepts any sequence of exactly two items, as Python unpacking would. It runs outside
    // `contained`, so a replaced `_build_full_url` returning something else ends in an internal
    // report.
    rt::Ref seq = rt::Ref::steal(PySequence_Fast(pair, "cannot unpack non-iterable object"));
    if (PySequence_Fast_GET_SIZE(seq.get()) != 2)
        rt::raise(PyExc_ValueError, "expected 2 values to unpack");
    return UrlParts{rt::Ref::borrow(PySequence_Fast_GET_ITEM(seq.get(), 0)),
                    rt::Ref::borrow(PySequence_Fast_GET_ITEM(seq.get(), 1))};
}

void set_attribute(const State& st, PyObject* span, PyObject* key, PyObject* value) {
    call_method(span, st.s_set_attribute.get(), {key, value});
}

// Whether one `set_attributes` call does what one `set_attribute` per key
// does: a recording SDK span whose attribute methods are the SDK's own, as
// the span itself resolves them (neither a subclass nor an attribute set on
// the span replaced them).
bool takes_attributes_at_once(State& st, PyObject* span) {
    // Both conditions must hold. The guard checks this span's type still resolves all three SDK
    // methods, and `is_recording()` must return the object `True` itself, not just a truthy value.
    return st.sdk_span.intact_for(span) &&
           vcall(st.outside[kIsRecording].get(), {span}).is(Py_True);
}

// Only exact `str` and `int` pass, which excludes subclasses and `bool`. Any other value sends the
// whole set through the one-by-one path, where `set_attribute` sees it as given.
bool plain_value(PyObject* value) {
    return PyUnicode_CheckExact(value) || PyLong_CheckExact(value);
}

// The request attributes in one call, when the span and every value allow it;
// false leaves the span untouched.
bool set_request_attributes_at_once(const Env& e, PyObject* span, PyObject* method, PyObject* url,
                                    PyObject* scheme, PyObject* instance) {
    State& st = e.st;
    // This is checked before any attribute lookup, so a non-plain argument costs nothing more.
    if (!plain_value(method) || !plain_value(url) || !plain_value(scheme)) return false;
    bool at_once = false;
    rt::Ref attributes = rt::dict();
    // Any failure here is left to the one-by-one path, which meets it where it would.
    rt::try_ordinary(
        [&] {
            // From here the fast path is assumed: keys come from `st.read` and `urlparse` from
            // `originals`, because `set_request_span_attributes` calls this only when `e.fast` is
            // true.
            if (!takes_attributes_at_once(st, span)) return;
            rt::Ref conn = rt::Ref::borrow(instance);
            rt::Ref host = conn.attr(st.s_host.get());
            rt::Ref port = conn.attr(st.s_port.get());
            rt::Ref parsed = vcall(st.originals[kUrlparse].get(), {url});
            rt::Ref path = parsed.attr(st.s_path.get());
            rt::Ref query = parsed.attr(st.s_query.get());
            rt::Ref fragment = parsed.attr(st.s_fragment.get());
            // An empty path is recorded as `/`, matching the one-by-one path.
            if (!path.truthy()) path = st.str_slash;
            // Host, port, path, query and fragment must all be plain as well; one that is not
            // leaves `at_once` false and the span untouched.
            const bool plain = plain_value(host.get()) && plain_value(port.get()) &&
                               PyUnicode_CheckExact(path.get()) &&
                               PyUnicode_CheckExact(query.get()) &&
                               PyUnicode_CheckExact(fragment.get());
            if (!plain) return;
            attributes.set_item(st.read[kKeyMethod].get(), method);
            attributes.set_item(st.read[kKeyUrlFull].get(), url);
            attributes.set_item(st.read[kKeyScheme].get(), scheme);
            attributes.set_item(st.read[kKeyAddress].get(), host.get());
            attributes.set_item(st.read[kKeyPort].get(), port.get());
            attributes.set_item(st.read[kKeyPath].get(), path.get());
            // The query and fragment are added only when non-empty. For an exact `str` this is the
            // same test as the truthiness check in the one-by-one path.
            if (PyUnicode_GET_LENGTH(query.get()))
                attributes.set_item(st.read[kKeyQuery].get(), query.get());
            if (PyUnicode_GET_LENGTH(fragment.get()))
                attributes.set_item(st.read[kKeyFragment].get(), fragment.get());
            at_once = true;
        },
        [&](rt::Ref&) { at_once = false; });
    // The dict was only filled in memory, so returning false here leaves the span with no
    // attributes set.
    if (!at_once) return false;
    // Called outside `try_ordinary`, so a failure of `set_attributes` reaches the caller's
    // `contained` and is reported as `kMsgRequestAttributes`.
    vcall(st.outside[kSetAttributes].get(), {span, attributes.get()});
    return true;
}

rt::Ref set_request_span_attributes(const Env& e, PyObject* span, PyObject* method, PyObject* url,
                                    PyObject* scheme, PyObject* instance) {
    const State& st = e.st;
    // Only on the fast path; with any name rebound, every key and `urlparse` are taken through the
    // module.
    if (e.fast && set_request_attributes_at_once(e, span, method, url, scheme, instance))
        return rt::Ref::none();
    rt::Ref conn = rt::Ref::borrow(instance);
    // Attributes are set one by one in a fixed order: method, full URL, scheme, host, port, path,
    // then query and fragment when non-empty. A failure stops at that key, and the earlier keys
    // remain set.
    set_attribute(st, span, e.read(kKeyMethod).get(), method);
    set_attribute(st, span, e.read(kKeyUrlFull).get(), url);
    set_attribute(st, span, e.read(kKeyScheme).get(), scheme);
    set_attribute(st, span, e.read(kKeyAddress).get(), conn.attr(st.s_host.get()).get());
    set_attribute(st, span, e.read(kKeyPort).get(), conn.attr(st.s_port.get()).get());
    // Parses the full URL built by `_build_full_url`, so the path excludes scheme and host.
    rt::Ref parsed = vcall(e.get(kUrlparse).get(), {url});
    rt::Ref path = parsed.attr(st.s_path.get());
    set_attribute(st, span, e.read(kKeyPath).get(),
                  path.truthy() ? path.get() : st.str_slash.get());
    rt::Ref query = parsed.attr(st.s_query.get());
    if (query.truthy()) set_attribute(st, span, e.read(kKeyQuery).get(), query.get());
    rt::Ref fragment = parsed.attr(st.s_fragment.get());
    if (fragment.truthy()) set_attribute(st, span, e.read(kKeyFragment).get(), fragment.get());
    return rt::Ref::none();
}

// `len(args) > index` then `args[index]`, else `kwargs.get(name, default)`.
rt::Ref request_argument(const Env& e, PyObject* args, PyObject* kwargs, Name index, PyObject* name,
                         PyObject* fallback) {
    // The position is the module's `*_INDEX` value, compared with `>` as Python would. For
    // example, `request("POST", "/x")` has two positional arguments: index 1 reads `/x`, and body
    // index 2 fails `2 > 2`, so it comes from `kwargs.get("body", None)`.
    rt::Ref position = e.get(index);
    const Py_ssize_t count = PyObject_Length(args);
    if (count < 0) rt::throw_pending();
    rt::Ref count_obj = rt::Ref::steal(PyLong_FromSsize_t(count));
    if (rt::Ref::steal(PyObject_RichCompare(count_obj.get(), position.get(), Py_GT)).truthy())
        return rt::Ref::steal(PyObject_GetItem(args, position.get()));
    // An exact dict is read directly; any other mapping goes through its own `get`.
    if (PyDict_CheckExact(kwargs)) {
        PyObject* found = nullptr;
        if (PyDict_GetItemRef(kwargs, name, &found) < 0) rt::throw_pending();
        // An absent keyword yields the fallback itself.
        return found ? rt::Ref::steal(found) : rt::Ref::borrow(fallback);
    }
    return call_method(kwargs, e.st.s_get.get(), {name, fallback});
}

// Reads the request and starts its span; nothing when a contained step failed.
RequestSpan start_request_span(const Env& e, PyObject* ctx, PyObject* instance, PyObject* args,
                               PyObject* kwargs) {
    // The four arguments are read outside any `contained`, so a failure here reaches
    // `traced_request`, which reports it as internal and sends the request untraced. The defaults
    // are "GET", "/", None and a new empty dict.
    const State& st = e.st;
    rt::Ref method = request_argument(e, args, kwargs, kMethodIndex, st.s_method.get(),
                                      st.str_get.get());
    rt::Ref url = request_argument(e, args, kwargs, kUrlIndex, st.s_url.get(), st.str_slash.get());
    rt::Ref body = request_argument(e, args, kwargs, kBodyIndex, st.s_body.get(), Py_None);
    rt::Ref no_headers = rt::dict();
    rt::Ref raw_headers = request_argument(e, args, kwargs, kHeadersIndex, st.s_headers.get(),
                                           no_headers.get());
    // `on_error` is read once and given to both reading steps.
    rt::Ref on_error = rt::Ref::borrow(ctx).attr(st.s_on_error.get());
    rt::Ref headers = e.step(kNormalizeHeaders, normalize_headers, raw_headers.get(),
                             on_error.get());
    // A None result means the failure was already delivered, so no span is started.
    if (headers.is_none()) return {};
    rt::Ref pair = e.step(kBuildFullUrl, build_full_url, instance, url.get(), on_error.get());
    if (pair.is_none()) return {};
    // The unpacking is not contained; a malformed pair propagates like the argument reads above.
    const UrlParts parts = url_parts(pair.get());
    rt::Ref span;
    contained(
        [&] {
            rt::Ref tracer = rt::Ref::borrow(ctx).attr(st.s_tracer.get());
            rt::Ref name = rt::Ref::steal(PyUnicode_FromFormat(
                "%U %U", formatted(method.get()).get(), formatted(parts.url.get()).get()));
            rt::Ref kind = e.read(kClientKind);
            // The tracer is the receiver and the name the one positional argument, so nargs is 2;
            // `kind` is passed as a keyword through `kw_kind`.
            PyObject* argv[3] = {tracer.get(), name.get(), kind.get()};
            span = rt::Ref::steal(PyObject_VectorcallMethod(
                st.s_start_span.get(), argv, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, st.kw_kind.get()));
        },
        [&](rt::Ref& exc) {
            span.reset();
            // A span that could not start leaves the request untraced, with `kMsgStart` delivered.
            report_failure(e, ctx, exc.get(), kMsgStart);
        });
    if (!span) return {};
    // The record carries the normalized headers copy, not the caller's headers. Propagation and
    // the request hook change this copy.
    return RequestSpan{span, method, parts.url, parts.scheme, body, headers};
}

rt::Ref request_span_record(const Env& e, const RequestSpan& rs) {
    // All six fields go in as keywords (nargs 0), in `kw_request_span` order, so a rebound
    // `_RequestSpan` only needs fields with these names.
    PyObject* argv[6] = {rs.span.get(),   rs.method.get(), rs.url.get(),
                         rs.scheme.get(), rs.body.get(),   rs.headers.get()};
    return rt::Ref::steal(
        PyObject_Vectorcall(e.get(kRequestSpanRecord).get(), argv, 0, e.st.kw_request_span.get()));
}

// Reads the six fields by attribute name, so a replaced `_start_request_span` may return any
// object that has them.
RequestSpan request_span_fields(const State& st, PyObject* record) {
    rt::Ref r = rt::Ref::borrow(record);
    return RequestSpan{r.attr(st.s_span.get()), r.attr(st.s_method.get()),
                       r.attr(st.s_url.get()),  r.attr(st.s_scheme.get()),
                       r.attr(st.s_body.get()), r.attr(st.s_headers.get())};
}

rt::Ref prepare_traced_request(const Env& e, PyObject* ctx, PyObject* instance,
                               const RequestSpan& rs) {
    // Each of the steps below is contained separately, so one failing never skips the next. The
    // headers are returned in every case.
    const State& st = e.st;
    PyObject* span = rs.span.get();
    // The connection keeps the span so that `getresponse` can end it. If this fails, the request
    // still goes out, but nothing will end the span.
    contained([&] { rt::check(PyObject_SetAttr(instance, st.s_otel_span.get(), span)); },
              [&](rt::Ref& exc) { report_failure(e, ctx, exc.get(), kMsgKeep); });
    contained(
        [&] {
            e.step(kSetRequestSpanAttributes, set_request_span_attributes, span, rs.method.get(),
                   rs.url.get(), rs.scheme.get(), instance);
        },
        [&](rt::Ref& exc) { report_failure(e, ctx, exc.get(), kMsgRequestAttributes); });
    // The headers are injected into a fresh carrier and merged afterwards. An `inject` that raises
    // partway therefore leaves the headers to be sent unchanged.
    rt::Ref carrier = rt::dict();
    contained(
        [&] {
            // The caller's context, not the request span: the span is never current.
            rt::Ref inject = e.get(kPropagate).attr(st.s_inject.get());
            vcall(inject.get(), {carrier.get()});
            // A replaced step may have handed over headers of another mapping type.
            if (PyDict_CheckExact(rs.headers.get()))
                rt::check(PyDict_Update(rs.headers.get(), carrier.get()));
            else
                call_method(rs.headers.get(), rt::interned("update").get(), {carrier.get()});
        },
        [&](rt::Ref& exc) { report_failure(e, ctx, exc.get(), kMsgPropagation); });
    // The hook is read from the context for each request; when it is None, no `RequestInfo` is
    // built.
    rt::Ref hook = rt::Ref::borrow(ctx).attr(st.s_request_hook.get());
    if (hook.is_none()) return rs.headers;
    rt::Ref info;
    contained(
        [&] {
            // `headers` is the very object that will be sent, so the hook's edits to it reach the
            // request; the other fields are values only.
            PyObject* argv[5] = {rs.method.get(), rs.url.get(), rs.headers.get(), rs.body.get(),
                                 instance};
            info = rt::Ref::steal(
                PyObject_Vectorcall(e.get(kRequestInfo).get(), argv, 0, st.kw_request_info.get()));
        },
        [&](rt::Ref& exc) {
            info.reset();
            report_failure(e, ctx, exc.get(), kMsgRequestHookArgument);
        });
    // Without an argument for it, the hook is skipped.
    if (!info) return rs.headers;
    // The hook's exception is reported, and the headers go out as the hook left them.
    contained([&] { vcall(hook.get(), {span, info.get()}); },
              [&](rt::Ref& exc) { report_failure(e, ctx, exc.get(), kMsgRequestHook); });
    return rs.headers;
}

// The caller's arguments with `headers` in the place the caller used.
std::pair<rt::Ref, rt::Ref> with_headers(const Env& e, PyObject* args, PyObject* kwargs,
                                         PyObject* headers) {
    // This uses the same `>` test as `request_argument`, so the headers go back to the place they
    // were read from.
    rt::Ref position = e.get(kHeadersIndex);
    const Py_ssize_t count = PyObject_Length(args);
    if (count < 0) rt::throw_pending();
    rt::Ref count_obj = rt::Ref::steal(PyLong_FromSsize_t(count));
    if (rt::Ref::steal(PyObject_RichCompare(count_obj.get(), position.get(), Py_GT)).truthy()) {
        const Py_ssize_t at = PyNumber_AsSsize_t(position.get(), PyExc_IndexError);
        if (at == -1 && PyErr_Occurred()) rt::throw_pending();
        // The caller's `args` is copied to a list and changed there, so the caller's tuple is
        // never modified. For example, `("GET", "/", None, h)` becomes `("GET", "/", None, copy)`.
        rt::Ref items = rt::Ref::steal(PySequence_List(args));
        // `PyList_SetItem` steals a reference, hence the `Py_NewRef`.
        rt::check(PyList_SetItem(items.get(), at, Py_NewRef(headers)));
        return {rt::Ref::steal(PyList_AsTuple(items.get())), rt::Ref::borrow(kwargs)};
    }
    // Headers not given positionally go in as a keyword on a new dict, and the caller's kwargs is
    // left unchanged. `request("GET", "/")` is thus sent with `headers=` holding only the
    // propagation headers.
    rt::Ref new_kwargs = rt::dict();
    rt::check(PyDict_Update(new_kwargs.get(), kwargs));
    new_kwargs.set_item(e.st.s_headers.get(), headers);
    return {rt::Ref::borrow(args), new_kwargs};
}

// `wrapped(*args, **kwargs)`.
rt::Ref call_wrapped(PyObject* wrapped, PyObject* args, PyObject* kwargs) {
    // A replaced step may pass a non-tuple sequence, so positional arguments are turned into a
    // tuple when needed.
    rt::Ref positional = PyTuple_CheckExact(args) ? rt::Ref::borrow(args)
                                                  : rt::Ref::steal(PySequence_Tuple(args));
    rt::Ref keywords;
    // Any other mapping is merged into a new dict, with later keys overriding earlier ones.
    if (PyDict_CheckExact(kwargs)) {
        keywords = rt::Ref::borrow(kwargs);
    } else {
        keywords = rt::dict();
        rt::check(PyDict_Merge(keywords.get(), kwargs, 1));
    }
    // An empty keyword dict is passed as NULL.
    return rt::Ref::steal(PyObject_Call(
        wrapped, positional.get(), PyDict_GET_SIZE(keywords.get()) ? keywords.get() : nullptr));
}

rt::Ref traced_request(PyObject* module, PyObject* ctx, PyObject* wrapped, PyObject* instance,
                       PyObject* args, PyObject* kwargs) {
    // The path is decided once, so the whole request follows one path.
    const Env e = env_of(module);
    // The span as started, and for the slow path the record it came in.
    RequestSpan started;
    rt::Ref record;
    contained(
        [&] {
            if (e.fast) {
                started = start_request_span(e, ctx, instance, args, kwargs);
            } else {
                // The slow path calls `_start_request_span` by name and gets a record or None.
                record = vcall(e.get(kStartRequestSpan).get(), {ctx, instance, args, kwargs});
                // None is reset to empty so that `!record` alone means untraced.
                if (record.is_none()) record.reset();
            }
        },
        [&](rt::Ref& exc) {
            // Any failure while reading the request or starting its span is reported as internal,
            // and the request is sent untraced.
            started = {};
            record.reset();
            e.step(kReportInternal, report_internal, ctx, exc.get());
        });
    // An untraced request is sent with the caller's own arguments, with no copy and no added
    // headers.
    if (!started && !record) return call_wrapped(wrapped, args, kwargs);

    rt::Ref headers = e.fast ? prepare_traced_request(e, ctx, instance, started)
                             : vcall(e.get(kPrepareTracedRequest).get(),
                                     {ctx, instance, record.get()});
    // The request is sent with the traced headers in the position the caller used.
    auto [call_args, call_kwargs] = with_headers(e, args, kwargs, headers.get());
    rt::Ref response;
    // `rt::attempt` captures whatever the request raised, so it can be handled here and raised
    // again.
    rt::Ref exc = rt::attempt(
        [&] { response = call_wrapped(wrapped, call_args.get(), call_kwargs.get()); });
    if (!exc) return response;
    // Only an ordinary exception is recorded and ends the span; any other kind is re-raised at
    // once with the span left as it is.
    if (rt::is_ordinary(exc)) {
        rt::HandledScope handling(exc.get());
        // On the slow path the span is read from the record at this moment.
        rt::Ref span = e.fast ? started.span : record.attr(e.st.s_span.get());
        // First the exception is recorded, then the span is ended, then it is removed from the
        // connection, so a later `getresponse` cannot end it a second time.
        e.step(kRecordException, record_exception, ctx, span.get(), exc.get());
        e.step(kEndSpan, end_span, ctx, span.get());
        e.step(kClearSpan, clear_span, ctx, instance);
    }
    // The caller gets the same exception it would have received without instrumentation.
    rt::reraise(std::move(exc));
}

// ============================================================================
// Response side
// ============================================================================

rt::Ref set_response_span_attributes(const Env& e, PyObject* span, PyObject* response) {
    const State& st = e.st;
    // The status code attribute is set first, so it is on the span even if the Content-Length
    // handling below fails.
    rt::Ref status = rt::Ref::borrow(response).attr(st.s_status.get());
    rt::Ref status_key = e.read(kKeyStatusCode);
    set_attribute(st, span, status_key.get(), status.get());
    rt::Ref length = call_method(response, st.s_getheader.get(), {st.str_content_length.get()});
    // A missing or empty Content-Length means the size is unknown and is not recorded.
    if (!length.is_none() && !equal(length.get(), st.str_empty.get())) {
        // `int()` semantics, so "1024" gives 1024. A `ValueError` for text like "abc" is dropped;
        // any other error propagates to `finish_response_span`, which reports it as
        // `kMsgResponseAttributes`.
        PyObject* size = PyNumber_Long(length.get());
        if (size) {
            rt::Ref owned = rt::Ref::steal(size);
            set_attribute(st, span, st.key_body_size.get(), owned.get());
        } else if (PyErr_ExceptionMatches(PyExc_ValueError)) {
            // Not a number: the size is simply unknown.
            PyErr_Clear();
        } else {
            rt::throw_pending();
        }
    }
    rt::Ref threshold = e.read(kServerError);
    rt::Ref span_status;
    // The span is an error when the status is at or above the module's server-error threshold. For
    // example, status 503 gives the description "HTTP 503"; anything below it gets OK.
    if (rt::Ref::steal(PyObject_RichCompare(status.get(), threshold.get(), Py_GE)).truthy()) {
        rt::Ref description = rt::Ref::steal(PyUnicode_FromFormat("HTTP %S", status.get()));
        span_status = error_status(e, description.get());
    } else if (e.fast) {
        // The OK status is immutable for this use, so one object built at exec serves every
        // fast-path response.
        span_status = st.status_ok;
    } else {
        rt::Ref ok = e.read(kOkCode);
        span_status = vcall(e.get(kStatus).get(), {ok.get()});
    }
    call_method(span, st.s_set_status.get(), {span_status.get()});
    return rt::Ref::none();
}

rt::Ref finish_response_span(const Env& e, PyObject* ctx, PyObject* instance, PyObject* span,
                             PyObject* response) {
    // Attributes, then the hook, then the end of the span. Each of the first two is contained, so
    // the span is ended even when either fails.
    const State& st = e.st;
    contained(
        [&] { e.step(kSetResponseSpanAttributes, set_response_span_attributes, span, response); },
        [&](rt::Ref& exc) { report_failure(e, ctx, exc.get(), kMsgResponseAttributes); });
    rt::Ref hook = rt::Ref::borrow(ctx).attr(st.s_response_hook.get());
    if (!hook.is_none()) {
        rt::Ref info;
        contained(
            [&] {
                // The hook's `headers` is `dict(getheaders())`. A name the response sends twice
                // keeps only its last value here, while `response` gives access to the full set.
                rt::Ref status = rt::Ref::borrow(response).attr(st.s_status.get());
                rt::Ref pairs = call_method(response, st.s_getheaders.get());
                rt::Ref headers = rt::Ref::steal(
                    PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), pairs.get()));
                // The order matches `kw_response_info`: status_code, headers, response,
                // connection.
                PyObject* argv[4] = {status.get(), headers.get(), response, instance};
                info = rt::Ref::steal(PyObject_Vectorcall(e.get(kResponseInfo).get(), argv, 0,
                                                          st.kw_response_info.get()));
            },
            [&](rt::Ref& exc) {
                info.reset();
                report_failure(e, ctx, exc.get(), kMsgResponseHookArgument);
            });
        if (info)
            contained([&] { vcall(hook.get(), {span, info.get()}); },
                      [&](rt::Ref& exc) { report_failure(e, ctx, exc.get(), kMsgResponseHook); });
    }
    // The span is ended even when the attributes, the hook argument or the hook failed.
    e.step(kEndSpan, end_span, ctx, span);
    return rt::Ref::none();
}

rt::Ref traced_getresponse(PyObject* module, PyObject* ctx, PyObject* wrapped, PyObject* instance,
                           PyObject* args, PyObject* kwargs) {
    const Env e = env_of(module);
    rt::Ref span;
    bool read = false;
    contained(
        [&] {
            // A missing attribute leaves `span` empty. `read` becomes true only if the lookup did
            // not raise, whether or not a span was found.
            span = rt::Ref::borrow(instance).attr_opt(e.st.s_otel_span.get());
            read = true;
        },
        [&](rt::Ref& exc) { report_failure(e, ctx, exc.get(), kMsgNotFound); });
    // An attribute holding None is treated as no span.
    if (span && span.is_none()) span.reset();
    // The span is detached before the call, so it is never ended twice, whether `getresponse`
    // succeeds or raises. This is skipped when the attribute could not be read.
    if (read) e.step(kClearSpan, clear_span, ctx, instance);

    rt::Ref response;
    if (rt::Ref exc = rt::attempt([&] { response = call_wrapped(wrapped, args, kwargs); })) {
        // With a span and an ordinary exception, the exception is recorded and the span ended; in
        // every case the exception is then re-raised unchanged.
        if (span && rt::is_ordinary(exc)) {
            rt::HandledScope handling(exc.get());
            e.step(kRecordException, record_exception, ctx, span.get(), exc.get());
            e.step(kEndSpan, end_span, ctx, span.get());
        }
        rt::reraise(std::move(exc));
    }
    // The span is finished only after a successful response; without a span, the response is
    // returned untouched.
    if (span)
        e.step(kFinishResponseSpan, finish_response_span, ctx, instance, span.get(),
               response.get());
    return response;
}

// ============================================================================
// Functions: the module's steps, as the application can call or replace them
// ============================================================================

#define HTTP_FN(fn_name) \
    PyObject* fn_name(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames)

// A step called by name: its arguments bound as `Sig` says, then the step
// itself, whose own steps go through the module's names.
template <const auto& Sig, auto Step>
HTTP_FN(py_step) {
    // The arguments are bound by `Sig`, then unpacked by index into `Step`. For example,
    // `_report(ctx, exc, message)` runs `report(slow_env(module), ctx, exc, message)`. A step
    // called from Python always takes the slow path, so its own steps resolve by name.
    return rt::boundary_obj([&] {
        auto bound = Sig.bind(args, nargsf, kwnames);
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            return Step(slow_env(module), bound[I]...);
        }(std::make_index_sequence<decltype(bound)::size()>{});
    });
}

// These give each step its Python name and parameter order. `Env::step` calls a replaced step
// positionally in this order, so it must match the C++ function's parameter order.
constexpr rt::Signature<2> kNormalizeHeadersSig{"_normalize_headers",
                                                {rt::arg("headers"), rt::arg("on_error")}};
constexpr rt::Signature<3> kBuildFullUrlSig{
    "_build_full_url", {rt::arg("instance"), rt::arg("url"), rt::arg("on_error")}};
constexpr rt::Signature<5> kSetRequestSpanAttributesSig{
    "_set_request_span_attributes",
    {rt::arg("span"), rt::arg("method"), rt::arg("url"), rt::arg("scheme"), rt::arg("instance")}};
constexpr rt::Signature<2> kSetResponseSpanAttributesSig{"_set_response_span_attributes",
                                                         {rt::arg("span"), rt::arg("response")}};
constexpr rt::Signature<3> kReportSig{"_report",
                                      {rt::arg("ctx"), rt::arg("exc"), rt::arg("message")}};
constexpr rt::Signature<2> kReportInternalSig{"_report_internal", {rt::arg("ctx"), rt::arg("exc")}};
constexpr rt::Signature<2> kEndSpanSig{"_end_span", {rt::arg("ctx"), rt::arg("span")}};
constexpr rt::Signature<3> kRecordExceptionSig{
    "_record_exception", {rt::arg("ctx"), rt::arg("span"), rt::arg("exception")}};
constexpr rt::Signature<2> kClearSpanSig{"_clear_span", {rt::arg("ctx"), rt::arg("instance")}};
constexpr rt::Signature<4> kFinishResponseSpanSig{
    "_finish_response_span",
    {rt::arg("ctx"), rt::arg("instance"), rt::arg("span"), rt::arg("response")}};

// Same parameters as the wrapper's view of the call: the context, the connection and the request's
// `args` and `kwargs` as given.
constexpr rt::Signature<4> kStartRequestSpanSig{
    "_start_request_span",
    {rt::arg("ctx"), rt::arg("instance"), rt::arg("args"), rt::arg("kwargs")}};

// The two steps whose C++ form keeps the request in a struct rather than a
// `_RequestSpan` record.
HTTP_FN(py_start_request_span) {
    // These steps have their own entry points because their C++ forms exchange a `RequestSpan`
    // struct, while Python sees a `_RequestSpan` record.
    return rt::boundary_obj([&] {
        auto [ctx, instance, call_args, call_kwargs] = kStartRequestSpanSig.bind(args, nargsf,
                                                                                 kwnames);
        const Env e = slow_env(module);
        RequestSpan rs = start_request_span(e, ctx, instance, call_args, call_kwargs);
        // None means untraced, as the wrapper's slow path expects.
        if (!rs) return rt::Ref::none();
        // The record is built through the module's `_RequestSpan` name.
        return request_span_record(e, rs);
    });
}

constexpr rt::Signature<3> kPrepareTracedRequestSig{
    "_prepare_traced_request", {rt::arg("ctx"), rt::arg("instance"), rt::arg("request_span")}};
HTTP_FN(py_prepare_traced_request) {
    // Accepts any object with the six record fields and returns the headers to send.
    return rt::boundary_obj([&] {
        auto [ctx, instance, request_span] = kPrepareTracedRequestSig.bind(args, nargsf, kwnames);
        const Env e = slow_env(module);
        return prepare_traced_request(e, ctx, instance, request_span_fields(e.st, request_span));
    });
}

// The wrappers close over (module, context).
constexpr rt::Signature<4> kTracedRequestFnSig{
    "traced_request",
    {rt::arg("wrapped"), rt::arg("instance"), rt::arg("args"), rt::arg("kwargs")}};
// wrapt calls the wrapper as `(wrapped, instance, args, kwargs)`. The closure is the `(module,
// ctx)` tuple built by `make_wrapper`.
PyObject* traced_request_fn(PyObject* closure, PyObject* const* args, Py_ssize_t nargsf,
                            PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [wrapped, instance, call_args, call_kwargs] = kTracedRequestFnSig.bind(args, nargsf,
                                                                                    kwnames);
        // The two refs are owned for the call, so the closure's items stay alive even if something
        // drops the wrapper during the request.
        rt::Ref module = rt::Ref::borrow(PyTuple_GET_ITEM(closure, 0));
        rt::Ref ctx = rt::Ref::borrow(PyTuple_GET_ITEM(closure, 1));
        return traced_request(module.get(), ctx.get(), wrapped, instance, call_args, call_kwargs);
    });
}

constexpr rt::Signature<4> kTracedGetresponseFnSig{
    "traced_getresponse",
    {rt::arg("wrapped"), rt::arg("instance"), rt::arg("args"), rt::arg("kwargs")}};
// The same closure layout as the request wrapper, with the call going to `traced_getresponse`.
PyObject* traced_getresponse_fn(PyObject* closure, PyObject* const* args, Py_ssize_t nargsf,
                                PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [wrapped, instance, call_args, call_kwargs] = kTracedGetresponseFnSig.bind(
            args, nargsf, kwnames);
        rt::Ref module = rt::Ref::borrow(PyTuple_GET_ITEM(closure, 0));
        rt::Ref ctx = rt::Ref::borrow(PyTuple_GET_ITEM(closure, 1));
        return traced_getresponse(module.get(), ctx.get(), wrapped, instance, call_args,
                                  call_kwargs);
    });
}

// The wrapper's signature, docstring and entry point, turned into a function object for each
// installation by `make_wrapper`.
constexpr rt::FunctionSpec traced_request_spec{
    kTracedRequestFnSig,
    "Trace one HTTPConnection.request call and send it with the propagation headers added.",
    traced_request_fn};
constexpr rt::FunctionSpec traced_getresponse_spec{
    kTracedGetresponseFnSig, "Fetch the response of a traced request and end the request's span.",
    traced_getresponse_fn};

// Each call creates a new function with its own `(module, ctx)` closure. Its `__module__` is the
// module's name, and its qualname reads as if it were defined inside the factory.
rt::Ref make_wrapper(PyObject* module, PyObject* ctx, const rt::FunctionSpec& fn_def,
                     const char* qualname) {
    // Putting the module in the closure lets the wrapper reach the state and the guard at each
    // call.
    rt::Ref closure = rt::tuple({module, ctx});
    rt::Ref module_name = rt::Ref::steal(PyModule_GetNameObject(module));
    return rt::make_function(fn_def, closure.get(), module_name.get(), qualname);
}

constexpr rt::Signature<1> kCreateRequestWrapperSig{"_create_request_wrapper", {rt::arg("ctx")}};
// Called by `_instrument` through the module's name, once per installation.
HTTP_FN(py_create_request_wrapper) {
    return rt::boundary_obj([&] {
        auto [ctx] = kCreateRequestWrapperSig.bind(args, nargsf, kwnames);
        return make_wrapper(module, ctx, traced_request_spec,
                            "_create_request_wrapper.<locals>.traced_request");
    });
}

constexpr rt::Signature<1> kCreateGetresponseWrapperSig{"_create_getresponse_wrapper",
                                                        {rt::arg("ctx")}};
// The counterpart for `getresponse`, sharing the same `ctx`.
HTTP_FN(py_create_getresponse_wrapper) {
    return rt::boundary_obj([&] {
        auto [ctx] = kCreateGetresponseWrapperSig.bind(args, nargsf, kwnames);
        return make_wrapper(module, ctx, traced_getresponse_spec,
                            "_create_getresponse_wrapper.<locals>.traced_getresponse");
    });
}

// In the order the module defines them.
constexpr rt::FunctionSpec normalize_headers_def{
    kNormalizeHeadersSig,
    "A new dict of the caller's headers, or None after delivering why they cannot be read.",
    py_step<kNormalizeHeadersSig, normalize_headers>};
// Each spec pairs a signature, a docstring and an entry point; `py_step` instantiates the entry
// point for each plain step.
constexpr rt::FunctionSpec build_full_url_def{
    kBuildFullUrlSig,
    "The pair (scheme, full URL) of a request on `instance`, or None after delivering why the "
    "URL cannot be read.",
    py_step<kBuildFullUrlSig, build_full_url>};
constexpr rt::FunctionSpec set_request_span_attributes_def{
    kSetRequestSpanAttributesSig,
    "Set the request's method, URL and server attributes on its span.",
    py_step<kSetRequestSpanAttributesSig, set_request_span_attributes>};
constexpr rt::FunctionSpec set_response_span_attributes_def{
    kSetResponseSpanAttributesSig,
    "Set the status code, the body size when known, and the span status from the response.",
    py_step<kSetResponseSpanAttributesSig, set_response_span_attributes>};
constexpr rt::FunctionSpec report_def{
    kReportSig,
    "Deliver InstrumentationError(message), caused by `exc`, to the context's on_error hook.",
    py_step<kReportSig, report>};
constexpr rt::FunctionSpec report_internal_def{
    kReportInternalSig,
    "Deliver a failure of the instrumentation's own span handling with the generic text.",
    py_step<kReportInternalSig, report_internal>};
constexpr rt::FunctionSpec end_span_def{kEndSpanSig,
                                        "End the span; a failure is delivered, never raised.",
                                        py_step<kEndSpanSig, end_span>};
constexpr rt::FunctionSpec record_exception_def{
    kRecordExceptionSig,
    "Record the application's exception on the span with an error status; a failure is "
    "delivered, never raised.",
    py_step<kRecordExceptionSig, record_exception>};
constexpr rt::FunctionSpec clear_span_def{
    kClearSpanSig, "Remove the pending span from the connection, if it has one.",
    py_step<kClearSpanSig, clear_span>};
// This step and `_prepare_traced_request` use the dedicated entry points above rather than
// `py_step`.
constexpr rt::FunctionSpec start_request_span_def{
    kStartRequestSpanSig,
    "Read the request from the call's arguments and start its client span; None when the "
    "request goes untraced.",
    py_start_request_span};
constexpr rt::FunctionSpec prepare_traced_request_def{
    kPrepareTracedRequestSig,
    "Keep the span for the response, set its attributes, add the propagation headers and run "
    "request_hook; returns the headers to send.",
    py_prepare_traced_request};
constexpr rt::FunctionSpec create_request_wrapper_def{
    kCreateRequestWrapperSig, "A new request wrapper bound to the installation's context.",
    py_create_request_wrapper};
constexpr rt::FunctionSpec finish_response_span_def{
    kFinishResponseSpanSig, "Set the response attributes, run response_hook and end the span.",
    py_step<kFinishResponseSpanSig, finish_response_span>};
constexpr rt::FunctionSpec create_getresponse_wrapper_def{
    kCreateGetresponseWrapperSig, "A new getresponse wrapper bound to the installation's context.",
    py_create_getresponse_wrapper};

// ============================================================================
// Types: _HeaderPairs
// ============================================================================

// The copy of headers that a dict cannot hold: every (name, value) pair, in
// the caller's order, repeated names included. `items()` yields every pair,
// which is what http.client sends. Reading and writing by name behave as on a
// dict, so what a request hook does to dict headers it can do here: a name
// reads as its first value, setting a name leaves one pair with it (in the
// place of the first), deleting a name removes all its pairs. As in an email
// `Message`, iteration, `len()` and `keys()` count every pair.

#define PAIRS_FN(fn_name) \
    PyObject* fn_name(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames)

// `_pairs` is read as an attribute; anything other than a list (or list subclass) is rejected
// before it is indexed.
rt::Ref pairs_of(PyObject* module, PyObject* self) {
    rt::Ref pairs = rt::Ref::borrow(self).attr(S::of(module).s_pairs.get());
    if (!PyList_Check(pairs.get()))
        rt::raise(PyExc_TypeError, "_HeaderPairs._pairs must be a list");
    return pairs;
}

// The pair at `i`, owned. Comparing a name, or a collection, can run code that
// changes the list under a walk, so the index is checked every time.
rt::Ref pair_at(PyObject* pairs, Py_ssize_t i) {
    // A list shrunk by a callback raises `RuntimeError` rather than being read past its end.
    if (i >= PyList_GET_SIZE(pairs))
        rt::raise(PyExc_RuntimeError, "_HeaderPairs changed size during the operation");
    // A new reference, so a callback that removes the item does not free it while it is in use.
    rt::Ref pair = rt::Ref::borrow(PyList_GET_ITEM(pairs, i));
    // Only exact 2-tuples are accepted, so items 0 and 1 can be read without further checks.
    if (!PyTuple_CheckExact(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2)
        rt::raise(PyExc_TypeError, "_HeaderPairs._pairs must hold (name, value) tuples");
    return pair;
}

// Index of the first pair named `name` from `from` on, or -1.
Py_ssize_t find_name(PyObject* pairs, PyObject* name, Py_ssize_t from) {
    // The size is reread on every pass. Names compare with `==`, so for `str` names `Via` and
    // `via` are different names.
    for (Py_ssize_t i = from; i < PyList_GET_SIZE(pairs); ++i) {
        rt::Ref pair = pair_at(pairs, i);
        if (rt::check(PyObject_RichCompareBool(PyTuple_GET_ITEM(pair.get(), 0), name, Py_EQ)))
            return i;
    }
    return -1;
}

// The key goes in as a one-element tuple, so `KeyError` shows even a tuple name as a single key.
[[noreturn]] void raise_key_error(PyObject* name) {
    PyErr_SetObject(PyExc_KeyError, rt::tuple({name}).get());
    rt::throw_pending();
}

// The pairs, or the item `which` of every pair, as a new list.
rt::Ref pair_list(PyObject* pairs, int which) {
    // `which` is -1 for whole pairs, 0 for names and 1 for values.
    rt::Ref out = rt::list();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs); ++i) {
        rt::Ref pair = pair_at(pairs, i);
        rt::append(out, which < 0 ? pair.get() : PyTuple_GET_ITEM(pair.get(), which));
    }
    return out;
}

// With no argument the pairs start empty.
constexpr rt::Signature<2> kPairsInitSig{"_HeaderPairs.__init__",
                                         {rt::arg("self"), rt::arg("pairs", rt::or_empty_tuple)}};
// The new list is built in full before it is assigned, so an item that fails to unpack leaves
// `_pairs` as it was.
PAIRS_FN(pairs_init) {
    return rt::boundary_obj([&] {
        auto [self, given] = kPairsInitSig.bind(args, nargsf, kwnames);
        rt::Ref pairs = rt::list();
        rt::for_each(given, [&](rt::Ref& item) {
            auto [name, value] = rt::unpack_pair(item.get());
            rt::append(pairs, rt::tuple({name.get(), value.get()}).get());
        });
        rt::Ref::borrow(self).set_attr(S::of(module).s_pairs.get(), pairs.get());
        return rt::Ref::none();
    });
}

constexpr rt::Signature<2> kPairsGetitemSig{"_HeaderPairs.__getitem__",
                                            {rt::arg("self"), rt::arg("name")}};
PAIRS_FN(pairs_getitem) {
    return rt::boundary_obj([&] {
        auto [self, name] = kPairsGetitemSig.bind(args, nargsf, kwnames);
        rt::Ref pairs = pairs_of(module, self);
        const Py_ssize_t at = find_name(pairs.get(), name, 0);
        if (at < 0) raise_key_error(name);
        // Only the value of the first matching pair is returned; later values stay in `items()`.
        return rt::Ref::borrow(PyTuple_GET_ITEM(pair_at(pairs.get(), at).get(), 1));
    });
}

constexpr rt::Signature<3> kPairsSetitemSig{"_HeaderPairs.__setitem__",
                                            {rt::arg("self"), rt::arg("name"), rt::arg("value")}};
// For example, `[("Via","a"), ("X","1"), ("Via","b")]` after `["Via"] = "c"` becomes
// `[("Via","c"), ("X","1")]`; a name not present is added at the end.
PAIRS_FN(pairs_setitem) {
    return rt::boundary_obj([&] {
        auto [self, name, value] = kPairsSetitemSig.bind(args, nargsf, kwnames);
        rt::Ref pairs = pairs_of(module, self);
        const Py_ssize_t at = find_name(pairs.get(), name, 0);
        if (at < 0) {
            rt::append(pairs, rt::tuple({name, value}).get());
            return rt::Ref::none();
        }
        // The name keeps the spelling it had, as a dict key does.
        rt::Ref first = pair_at(pairs.get(), at);
        // The first pair's name object is kept, not the one passed in.
        rt::Ref replaced = rt::tuple({PyTuple_GET_ITEM(first.get(), 0), value});
        // `PyList_SetItem` steals the released reference.
        rt::check(PyList_SetItem(pairs.get(), at, std::move(replaced).release()));
        // After a deletion the list shifts left, so the next search starts at the same index.
        for (Py_ssize_t later = find_name(pairs.get(), name, at + 1); later >= 0;
             later = find_name(pairs.get(), name, later))
            rt::check(PyList_SetSlice(pairs.get(), later, later + 1, nullptr));
        return rt::Ref::none();
    });
}

constexpr rt::Signature<2> kPairsDelitemSig{"_HeaderPairs.__delitem__",
                                            {rt::arg("self"), rt::arg("name")}};
// `KeyError` is raised only when no pair has the name. Otherwise every pair with it is removed;
// for example, `[("Via","a"), ("X","1"), ("Via","b")]` becomes `[("X","1")]`.
PAIRS_FN(pairs_delitem) {
    return rt::boundary_obj([&] {
        auto [self, name] = kPairsDelitemSig.bind(args, nargsf, kwnames);
        rt::Ref pairs = pairs_of(module, self);
        Py_ssize_t at = find_name(pairs.get(), name, 0);
        if (at < 0) raise_key_error(name);
        // After a deletion, the search restarts at the same index because the list has shifted.
        for (; at >= 0; at = find_name(pairs.get(), name, at))
            rt::check(PyList_SetSlice(pairs.get(), at, at + 1, nullptr));
        return rt::Ref::none();
    });
}

constexpr rt::Signature<1> kPairsIterSig{"_HeaderPairs.__iter__", {rt::arg("self")}};
// The iterator walks a snapshot of the names, so edits during iteration do not affect it. A
// repeated name appears once per pair, and so does any `keys()` built on `__iter__`.
PAIRS_FN(pairs_iter) {
    return rt::boundary_obj([&] {
        auto [self] = kPairsIterSig.bind(args, nargsf, kwnames);
        rt::Ref names = pair_list(pairs_of(module, self).get(), 0);
        return rt::Ref::steal(PyObject_GetIter(names.get()));
    });
}

constexpr rt::Signature<1> kPairsLenSig{"_HeaderPairs.__len__", {rt::arg("self")}};
PAIRS_FN(pairs_len) {
    return rt::boundary_obj([&] {
        auto [self] = kPairsLenSig.bind(args, nargsf, kwnames);
        // Counts pairs, not distinct names: two `Via` pairs give a length of 2.
        return rt::Ref::steal(PyLong_FromSsize_t(PyList_GET_SIZE(pairs_of(module, self).get())));
    });
}

constexpr rt::Signature<1> kPairsItemsSig{"_HeaderPairs.items", {rt::arg("self")}};
PAIRS_FN(pairs_items) {
    return rt::boundary_obj([&] {
        auto [self] = kPairsItemsSig.bind(args, nargsf, kwnames);
        // Replaces `MutableMapping`'s `items` view with a new list of every pair, so http.client
        // sends each pair, including repeats.
        return pair_list(pairs_of(module, self).get(), -1);
    });
}

constexpr rt::Signature<1> kPairsValuesSig{"_HeaderPairs.values", {rt::arg("self")}};
PAIRS_FN(pairs_values) {
    return rt::boundary_obj([&] {
        auto [self] = kPairsValuesSig.bind(args, nargsf, kwnames);
        // One value per pair, repeats included, in order.
        return pair_list(pairs_of(module, self).get(), 1);
    });
}

constexpr rt::Signature<2> kPairsEqSig{"_HeaderPairs.__eq__", {rt::arg("self"), rt::arg("other")}};
// Only instances of the `_HeaderPairs` class built at exec compare, and the order counts. For
// example, `[("A","1"), ("B","2")]` against `[("B","2"), ("A","1")]` is False; a plain dict gets
// `NotImplemented`.
PAIRS_FN(pairs_eq) {
    return rt::boundary_obj([&] {
        auto [self, other] = kPairsEqSig.bind(args, nargsf, kwnames);
        rt::Ref cls = S::of(module).originals[kHeaderPairs];
        if (!rt::check(PyObject_IsInstance(other, cls.get())))
            return rt::Ref::borrow(Py_NotImplemented);
        rt::Ref mine = pair_list(pairs_of(module, self).get(), -1);
        rt::Ref theirs = pair_list(pairs_of(module, other).get(), -1);
        return rt::Ref::steal(PyObject_RichCompare(mine.get(), theirs.get(), Py_EQ));
    });
}

constexpr rt::Signature<1> kPairsReprSig{"_HeaderPairs.__repr__", {rt::arg("self")}};
PAIRS_FN(pairs_repr) {
    return rt::boundary_obj([&] {
        auto [self] = kPairsReprSig.bind(args, nargsf, kwnames);
        // `Py_ReprEnter` returns 1 when this object's repr is already in progress. A
        // `_HeaderPairs` that holds itself among its values therefore shows as
        // `_HeaderPairs([...])` instead of recursing.
        const int entered = rt::check(Py_ReprEnter(self));
        if (entered) return rt::str("_HeaderPairs([...])");
        // Leaves the repr guard on every exit, including an exception raised by a value's repr.
        // This happens only while the thread is attached to the interpreter.
        struct Leave {
            PyObject* self;
            ~Leave() {
                if (rt::attached()) Py_ReprLeave(self);
            }
        } leave{self};
        rt::Ref pairs = pair_list(pairs_of(module, self).get(), -1);
        return rt::Ref::steal(PyUnicode_FromFormat("_HeaderPairs(%R)", pairs.get()));
    });
}

// `__init__` and `__repr__` have no docstring; the other methods carry their own.
constexpr rt::FunctionSpec header_pairs_specs[] = {
    {kPairsInitSig, nullptr, pairs_init},
    {kPairsGetitemSig, "The value of the first pair with this name.", pairs_getitem},
    {kPairsSetitemSig,
     "Give the name this one value, in the place of its first pair, or add it at the end.",
     pairs_setitem},
    {kPairsDelitemSig, "Remove every pair with this name.", pairs_delitem},
    {kPairsIterSig, "The name of every pair, in order.", pairs_iter},
    {kPairsLenSig, "The number of pairs.", pairs_len},
    {kPairsItemsSig, "Every (name, value) pair, in order, as a new list.", pairs_items},
    {kPairsValuesSig, "The value of every pair, in order, as a new list.", pairs_values},
    {kPairsEqSig, "The same pairs in the same order.", pairs_eq},
    {kPairsReprSig, nullptr, pairs_repr},
};

// ============================================================================
// Types: HTTPClientInstrumentor
// ============================================================================

constexpr rt::Signature<1> kInstrumentationDependenciesSig{
    "HTTPClientInstrumentor.instrumentation_dependencies", {rt::arg("self")}};
PyObject* instrumentation_dependencies(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                                       PyObject* kwnames) {
    return rt::boundary_obj([&] {
        // Binding only checks that the call passed `self` alone; the result is a new empty list
        // every time.
        kInstrumentationDependenciesSig.bind(args, nargsf, kwnames);
        return rt::list();
    });
}

// `on_error` defaults to the hook the module imported, as a `def` keeps its
// default.
constexpr rt::Signature<6> kInstrumentSig{
    "HTTPClientInstrumentor.instrument",
    {rt::arg("self"), rt::kwonly("tracer_provider", rt::or_none),
     rt::kwonly("request_hook", rt::or_none), rt::kwonly("response_hook", rt::or_none),
     rt::kwonly("on_error", rt::or_named("default_on_error")), rt::star_kwargs("kwargs")}};
// `bound[0]` is self, `bound[1]` to `bound[4]` are the four keyword-only options, and `bound[5]`
// holds the remaining keywords. All are forwarded as keywords to the base `instrument`.
PyObject* instrument(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                     PyObject* kwnames) {
    return rt::boundary_obj([&] {
        State& st = S::of(module);
        // The extra argument supplies the value for the `or_named("default_on_error")` default, so
        // an omitted `on_error` becomes the hook imported at exec.
        auto bound = kInstrumentSig.bind(args, nargsf, kwnames, {st.default_on_error.get()});
        rt::Ref keywords = rt::dict();
        // The option names come from the Signature itself, so the keywords forwarded always match
        // the parameters bound.
        for (std::size_t i = 1; i < 5; ++i)
            keywords.set_item(kInstrumentSig.params[i].name, bound[i]);
        // Other keywords are merged last. They cannot share a name with the four options, which
        // the binding has already taken.
        rt::check(PyDict_Update(keywords.get(), bound[5]));
        // `super()` starts from the class exec built, held in the state.
        rt::Ref base_instrument = rt::super(st.instrumentor.get(), bound[0]).attr("instrument");
        rt::Ref empty = rt::Ref::steal(PyTuple_New(0));
        base_instrument.call_tuple(empty.get(), keywords.get());
        // Returns None whatever the base `instrument` returned.
        return rt::Ref::none();
    });
}

// `vars(cls)`.
rt::Ref own_namespace(PyObject* cls) {
    // For a type, `PyType_GetDict` gives the type's own dict; any other object is asked for its
    // `__dict__`.
    if (!PyType_Check(cls)) return rt::Ref::borrow(cls).attr("__dict__");
    return rt::Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(cls)));
}

// `vars(cls).get(name)`.
rt::Ref own_entry(PyObject* cls, PyObject* name) {
    rt::Ref ns = own_namespace(cls);
    // A namespace that is not a dict is read through its own `get`.
    if (!PyDict_Check(ns.get())) return call_method(ns.get(), rt::interned("get").get(), {name});
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(ns.get(), name, &found) < 0) rt::throw_pending();
    // An absent name gives None. `_original_methods` thus stores None for an inherited method, and
    // `has_own_entry` is used later to tell the cases apart.
    return found ? rt::Ref::steal(found) : rt::Ref::none();
}

// `name in vars(cls)`: an own entry that holds None is still an own entry.
bool has_own_entry(PyObject* cls, PyObject* name) {
    rt::Ref ns = own_namespace(cls);
    return rt::check(PySequence_Contains(ns.get(), name)) == 1;
}

constexpr rt::Signature<2> kInstrumentImplSig{"HTTPClientInstrumentor._instrument",
                                              {rt::arg("self"), rt::star_kwargs("kwargs")}};
// Everything here is looked up by module name at call time: `trace`, `InstrumentationContext`,
// both wrapper factories, `http` and `wrapt`. One context is shared by the two wrappers of this
// installation.
PyObject* instrument_impl(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                          PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [self, kwargs] = kInstrumentImplSig.bind(args, nargsf, kwnames);
        // A key that is present keeps its value, even None, so `on_error=None` silences reports.
        // An absent key takes the fallback.
        auto option = [&](const char* name, PyObject* fallback) {
            PyObject* found = nullptr;
            if (PyDict_GetItemStringRef(kwargs, name, &found) < 0) rt::throw_pending();
            return found ? rt::Ref::steal(found) : rt::Ref::borrow(fallback);
        };
        rt::Ref provider = option("tracer_provider", Py_None);
        rt::Ref get_tracer = rt::global(module, "trace").attr("get_tracer");
        // The tracer is named after this module, using the provider given (None when absent).
        rt::Ref tracer = get_tracer.call({rt::str(kModuleName).get()},
                                         {{"tracer_provider", provider.get()}});
        // When `_instrument` is called without `on_error`, the context still gets the default
        // hook.
        rt::Ref default_hook = rt::global(module, "default_on_error");
        rt::Ref ctx = rt::global(module, "InstrumentationContext")
                          .call({}, {{"tracer", tracer.get()},
                                     {"request_hook", option("request_hook", Py_None).get()},
                                     {"response_hook", option("response_hook", Py_None).get()},
                                     {"on_error", option("on_error", default_hook.get()).get()}});
        rt::Ref request_wrapper = rt::global(module, "_create_request_wrapper").call({ctx.get()});
        rt::Ref response_wrapper =
            rt::global(module, "_create_getresponse_wrapper").call({ctx.get()});

        rt::Ref client = rt::global(module, "http").attr("client");
        rt::Ref originals = rt::dict();
        rt::Ref names[2] = {rt::str("request"), rt::str("getresponse")};
        // This records, for `request` and `getresponse` on both connection classes, what each
        // class holds in its own namespace; None stands for a method the class inherits.
        for (const char* cls_name : {"HTTPConnection", "HTTPSConnection"}) {
            rt::Ref cls = client.attr(cls_name);
            for (const rt::Ref& name : names) {
                rt::Ref key = rt::tuple({cls.get(), name.get()});
                originals.set_item(key.get(), own_entry(cls.get(), name.get()).get());
            }
        }
        // This is saved on the instance before any wrapping, so `_uninstrument` can restore
        // exactly what was there.
        rt::Ref::borrow(self).set_attr("_original_methods", originals.get());

        rt::Ref wrap = rt::global(module, "wrapt").attr("wrap_function_wrapper");
        rt::Ref target = rt::str("http.client");
        rt::Ref items = rt::Ref::steal(PyDict_Items(originals.get()));
        rt::for_each(items.get(), [&](rt::Ref& item) {
            PyObject* key = PyTuple_GET_ITEM(item.get(), 0);
            // An inherited method is not wrapped on the subclass. A call through the subclass then
            // reaches the base class's wrapper once, rather than a wrapper wrapping another
            // wrapper.
            if (PyTuple_GET_ITEM(item.get(), 1) == Py_None) return;
            PyObject* cls = PyTuple_GET_ITEM(key, 0);
            PyObject* name = PyTuple_GET_ITEM(key, 1);
            rt::Ref cls_name = rt::Ref::borrow(cls).attr("__name__");
            // The path is relative to `http.client`, for example `HTTPConnection.request`.
            rt::Ref path = rt::Ref::steal(PyUnicode_FromFormat("%U.%U", cls_name.get(), name));
            // `request` gets the request wrapper; the other method, `getresponse`, gets the
            // response wrapper.
            const bool is_request = PyUnicode_EqualToUTF8(name, "request");
            wrap.call({target.get(), path.get(),
                       is_request ? request_wrapper.get() : response_wrapper.get()});
        });
        return rt::Ref::none();
    });
}

constexpr rt::Signature<2> kUninstrumentImplSig{"HTTPClientInstrumentor._uninstrument",
                                                {rt::arg("self"), rt::star_kwargs("kwargs")}};
PyObject* uninstrument_impl(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                            PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [self, kwargs] = kUninstrumentImplSig.bind(args, nargsf, kwnames);
        rt::Ref me = rt::Ref::borrow(self);
        // Without `_original_methods` (never instrumented), an empty dict is used and nothing is
        // restored.
        rt::Ref originals = me.attr_opt("_original_methods");
        if (!originals) originals = rt::dict();
        // Items are read through the mapping's own `items` and unpacked by index, so any mapping
        // of `(class, name)` to method works.
        rt::Ref items = rt::Ref::steal(PyObject_CallMethod(originals.get(), "items", nullptr));
        rt::for_each(items.get(), [&](rt::Ref& item) {
            rt::Ref key = rt::Ref::steal(PySequence_GetItem(item.get(), 0));
            rt::Ref saved = rt::Ref::steal(PySequence_GetItem(item.get(), 1));
            rt::Ref cls = rt::Ref::steal(PySequence_GetItem(key.get(), 0));
            rt::Ref name = rt::Ref::steal(PySequence_GetItem(key.get(), 1));
            // None means the class had no own entry before. Deleting the wrapper (only when one is
            // there) lets lookup reach the base class again.
            if (saved.is_none()) {
                // The method came from a base class: inherit it again.
                if (has_own_entry(cls.get(), name.get()))
                    rt::check(PyObject_DelAttr(cls.get(), name.get()));
            } else {
                // An own method is put back as the very object saved.
                cls.set_attr(name.get(), saved.get());
            }
        });
        // The record is emptied, so a second `_uninstrument` restores nothing.
        me.set_attr("_original_methods", rt::dict().get());
        return rt::Ref::none();
    });
}

// Methods of `HTTPClientInstrumentor`. Each is built with the default hook available for
// `or_named` defaults.
constexpr rt::FunctionSpec instrumentor_specs[] = {
    {kInstrumentationDependenciesSig,
     "No package to check: http.client is part of the host runtime.", instrumentation_dependencies},
    {kInstrumentSig,
     "Trace every request made through http.client's connection classes.\n\n"
     "request_hook(span, RequestInfo) runs before each request is sent, response_hook(span, "
     "ResponseInfo) before its span ends; failures of the instrumentation and of the hooks go "
     "to on_error (None silences them).",
     instrument},
    {kInstrumentImplSig,
     "Wrap request and getresponse of the connection classes, saving what they held.",
     instrument_impl},
    {kUninstrumentImplSig,
     "Put back exactly what the connection classes held before instrumentation.",
     uninstrument_impl},
};

// ============================================================================
// Module definition
// ============================================================================

rt::Ref interned_tuple(std::initializer_list<const char*> names) {
    // `PyTuple_SET_ITEM` steals each released reference. These tuples serve as vectorcall keyword
    // names, so their order must match the argv arrays they go with.
    rt::Ref t = rt::Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    Py_ssize_t i = 0;
    for (const char* n : names) PyTuple_SET_ITEM(t.get(), i++, rt::interned(n).release());
    return t;
}

// A mutable record: positional or keyword construction, equality, unhashable.
rt::Ref record(PyObject* module, const char* name, const char* doc,
               std::initializer_list<std::pair<const char*, PyObject*>> fields) {
    // Fields become dataclass fields in the order given, which is also their positional order.
    rt::ClassBuilder builder(module, name, {});
    builder.doc(doc);
    for (const auto& [field, annotation] : fields) builder.annotate(field, annotation);
    // The record classes are the ones built here; the `dataclass` options are left empty.
    return rt::dataclass(builder.build(), {});
}

// Must run before anything that uses the state's strings, which is why `exec_http` calls it first.
void intern_all(State& st) {
    for (std::size_t i = 0; i < kMessageCount; ++i) st.messages[i] = rt::str(kMessages[i]);
    std::pair<rt::Ref*, const char*> names[] = {
        {&st.s_otel_span, "_otel_span"},
        {&st.s_tracer, "tracer"},
        {&st.s_request_hook, "request_hook"},
        {&st.s_response_hook, "response_hook"},
        {&st.s_on_error, "on_error"},
        {&st.s_start_span, "start_span"},
        {&st.s_set_status, "set_status"},
        {&st.s_record_exception, "record_exception"},
        {&st.s_end, "end"},
        {&st.s_host, "host"},
        {&st.s_port, "port"},
        {&st.s_default_port, "default_port"},
        {&st.s_client, "client"},
        {&st.s_https_connection, "HTTPSConnection"},
        {&st.s_inject, "inject"},
        {&st.s_status, "status"},
        {&st.s_getheader, "getheader"},
        {&st.s_getheaders, "getheaders"},
        {&st.s_span, "span"},
        {&st.s_method, "method"},
        {&st.s_url, "url"},
        {&st.s_scheme, "scheme"},
        {&st.s_body, "body"},
        {&st.s_headers, "headers"},
        {&st.s_path, "path"},
        {&st.s_query, "query"},
        {&st.s_fragment, "fragment"},
        {&st.s_get, "get"},
        {&st.s_items, "items"},
        {&st.s_pairs, "_pairs"},
    };
    // Each slot gets an interned string, so attribute lookups compare by identity first.
    for (auto& [slot, text] : names) *slot = rt::interned(text);
    // The method name is derived from the outside path, so the name called and the SDK function
    // the guard stands for cannot drift apart.
    st.s_set_attribute = rt::interned(rt::last_name(kOutside[kSetAttribute].second));
    st.str_get = rt::str("GET");
    st.str_slash = rt::str("/");
    st.str_http = rt::str("http");
    st.str_https = rt::str("https");
    st.str_empty = rt::str("");
    st.str_content_length = rt::str("Content-Length");
    st.key_body_size = rt::str("http.response.body.size");
    // These orders must match the argv arrays at the `start_span` call, the `RequestInfo` and
    // `ResponseInfo` builds and `request_span_record`.
    st.kw_kind = interned_tuple({"kind"});
    st.kw_request_info = interned_tuple({"method", "url", "headers", "body", "connection"});
    st.kw_response_info = interned_tuple({"status_code", "headers", "response", "connection"});
    st.kw_request_span = interned_tuple({"span", "method", "url", "scheme", "body", "headers"});
}

// Declares what the fast path stands for beyond the module's own names, and
// arms the guards. `binds_originals`: what the wrappers read (`kRead`), each
// attribute of a module still bound in the module's namespace and the module
// keeping its class (another class can answer attribute lookups its own way),
// each class exactly as it is; and `Status` with its `__init__`, so that one
// `Status(OK)` serves every response. `sdk_span`: the SDK span's methods,
// armed only when all of them are the SDK's own functions (without the SDK
// there is nothing to take attributes at once).
void stand_for(State& st) {
    // Only the read holders and `Status` are added here; every name in `kNames` was registered by
    // `exec_http` before this call.
    rt::Guard& guard = st.binds_originals;
    bool armable = true;
    // Marks holders already guarded, so a module's class, or a class as a whole, is registered
    // once even when several reads share it.
    std::array<bool, kNameCount> seen{};
    for (std::size_t i = 0; i < kReadCount; ++i) {
        const auto& [holder_name, attribute] = kRead[i];
        const rt::Ref& holder = st.originals[holder_name];
        // Read once now; the fast path reuses this value for as long as the guard holds.
        st.read[i] = holder.attr(attribute);
        if (PyModule_Check(holder.get())) {
            // For a module, the guard watches the one namespace entry that the read depends on.
            guard.binds(PyModule_GetDict(holder.get()), attribute, st.read[i].get());
            if (!seen[holder_name]) guard.keeps_class(holder.get());
        } else if (PyType_Check(holder.get())) {
            // For a class, the whole type is watched, since any change to it could alter what the
            // attribute lookup returns.
            if (!seen[holder_name]) guard.unchanged(reinterpret_cast<PyTypeObject*>(holder.get()));
        } else {
            // Any other kind of holder leaves `binds_originals` unarmed.
            armable = false;
        }
        seen[holder_name] = true;
    }
    std::array<rt::FoundFunction, kOutsideCount> found;
    for (std::size_t i = 0; i < kOutsideCount; ++i) {
        // A function may not be found, for example without the SDK installed; its `fn` and `owner`
        // are then empty, and the checks below depend on that.
        found[i] = rt::find_function(kOutside[i].first, kOutside[i].second);
        st.outside[i] = found[i].fn;
    }
    const rt::Ref& status = st.originals[kStatus];
    // `Status.__init__` must be found and defined on the very `Status` class the module bound;
    // otherwise the guard is not armed.
    if (found[kStatusInit].fn && found[kStatusInit].owner.is(status.get()) &&
        PyType_Check(status.get()))
        guard.unchanged(reinterpret_cast<PyTypeObject*>(status.get()))
            .stands_for(found[kStatusInit], kOutside[kStatusInit].second);
    else
        armable = false;
    // Built whether or not the guard is armed; it is used only on the fast path.
    st.status_ok = vcall(status.get(), {st.read[kOkCode].get()});
    if (armable) guard.arm();

    // The span class is taken from the owner of `set_attribute`.
    const rt::Ref& span_cls = found[kSetAttribute].owner;
    bool sdk = span_cls && PyType_Check(span_cls.get());
    // All three methods must be found and owned by that same class.
    for (std::size_t i : {kSetAttribute, kSetAttributes, kIsRecording})
        sdk = sdk && found[i].fn && found[i].owner.is(span_cls.get());
    // Otherwise `sdk_span` stays unarmed, and every request sets its attributes one by one.
    if (!sdk) return;
    for (std::size_t i : {kSetAttribute, kSetAttributes, kIsRecording})
        st.sdk_span
            .resolves(reinterpret_cast<PyTypeObject*>(span_cls.get()),
                      rt::last_name(kOutside[i].second))
            .stands_for(found[i], kOutside[i].second);
    st.sdk_span.arm();
}

// The order matters. The state and strings come first, then the imports, classes and functions.
// The snapshot of `originals` and the guards come last, so they see every binding. A failure
// returns -1 through `rt::boundary`.
int exec_http(PyObject* module) {
    return rt::boundary(-1, [&] {
        State& st = S::init(module);
        intern_all(st);
        // An empty `__annotations__`, as a module defining annotated classes would have.
        rt::bind(module, "__annotations__", rt::dict().get());

        // `import http.client` binds the package `http`.
        rt::Ref client = rt::import("http.client");
        // `http` itself is bound, as `import http.client` binds the package; the client is then
        // reached as `http.client`.
        rt::Ref http = rt::import("http");
        rt::bind(module, "http", http.get());
        rt::bind_from(module, "http", "HTTPStatus");
        rt::bind_from(module, "dataclasses", "dataclass");
        rt::Ref any = rt::bind_from(module, "typing", "Any");
        rt::Ref callable = rt::bind_from(module, "typing", "Callable");
        rt::Ref optional = rt::bind_from(module, "typing", "Optional");
        rt::bind_from(module, "urllib.parse", "urlparse");
        rt::bind(module, "wrapt", rt::import("wrapt").get());
        rt::bind_from(module, "opentelemetry", "propagate");
        rt::bind_from(module, "opentelemetry", "trace");
        rt::Ref span_type = rt::bind_from(module, "opentelemetry.trace", "Span");
        rt::bind_from(module, "opentelemetry.trace", "SpanKind");
        rt::bind_from(module, "opentelemetry.trace", "Status");
        rt::bind_from(module, "opentelemetry.trace", "StatusCode");
        rt::Ref tracer_type = rt::bind_from(module, "opentelemetry.trace", "Tracer");
        rt::bind_from(module, "opentelemetry.trace", "TracerProvider");
        rt::Ref base_instrumentor = rt::bind_from(
            module, "opentelemetry.instrumentation.instrumentor", "BaseInstrumentor");
        for (const char* name : {"http_attributes", "server_attributes", "url_attributes"})
            rt::bind_from(module, "opentelemetry.semconv.attributes", name);
        rt::bind_from(module, "vistrel.errors", "InstrumentationError");
        rt::Ref on_error_hook = rt::bind_from(module, "vistrel.errors", "OnErrorHook");
        rt::bind_from(module, "vistrel.errors", "_deliver_error");
        st.default_on_error = rt::bind_from(module, "vistrel.errors", "default_on_error");

        const char* index_names[] = {"METHOD_INDEX", "URL_INDEX", "BODY_INDEX", "HEADERS_INDEX"};
        // 0 to 3 are the positions of method, url, body and headers in `HTTPConnection.request`,
        // used by `request_argument` and `with_headers`.
        for (long i = 0; i < 4; ++i)
            rt::bind(module, index_names[i], rt::Ref::steal(PyLong_FromLong(i)).get());

        PyObject* str_type = reinterpret_cast<PyObject*>(&PyUnicode_Type);
        PyObject* int_type = reinterpret_cast<PyObject*>(&PyLong_Type);
        // `dict[str, str]`, the annotation for every `headers` field.
        rt::Ref headers_type = rt::Ref::borrow(reinterpret_cast<PyObject*>(&PyDict_Type))
                                   .item(rt::tuple({str_type, str_type}).get());
        rt::Ref connection = client.attr("HTTPConnection");
        rt::Ref response = client.attr("HTTPResponse");

        // The field order matches `kw_request_info`, so the record can be built from keywords
        // alone.
        rt::Ref request_info = record(
            module, "RequestInfo",
            "The request as request_hook sees it. Changes to `headers` are sent; assigning new "
            "field values changes nothing that is sent.",
            {{"method", str_type},
             {"url", str_type},
             {"headers", headers_type.get()},
             {"body", any.get()},
             {"connection", connection.get()}});
        rt::bind(module, "RequestInfo", request_info.get());
        rt::Ref response_info = record(module, "ResponseInfo",
                                       "The response as response_hook sees it.",
                                       {{"status_code", int_type},
                                        {"headers", headers_type.get()},
                                        {"response", response.get()},
                                        {"connection", connection.get()}});
        rt::bind(module, "ResponseInfo", response_info.get());

        // Builds `Callable[[Span, info], None]` for each hook's annotation.
        auto hook_type = [&](PyObject* info) {
            rt::Ref params = rt::list();
            rt::append(params, span_type.get());
            rt::append(params, info);
            return callable.item(rt::tuple({params.get(), Py_None}).get());
        };
        rt::Ref request_hook_type = hook_type(request_info.get());
        rt::Ref response_hook_type = hook_type(response_info.get());
        rt::bind(module, "RequestHookT", request_hook_type.get());
        rt::bind(module, "ResponseHookT", response_hook_type.get());

        // Only `on_error` has a default; `_instrument` passes all four fields.
        rt::ClassBuilder context_builder(module, "InstrumentationContext", {});
        context_builder
            .doc("What one installation gives both wrappers: the tracer, the hooks and on_error.")
            .annotate("tracer", tracer_type.get())
            .annotate("request_hook", optional.item(request_hook_type.get()).get())
            .annotate("response_hook", optional.item(response_hook_type.get()).get())
            .annotate("on_error", optional.item(on_error_hook.get()).get())
            .set("on_error", st.default_on_error.get());
        rt::Ref context = rt::dataclass(context_builder.build(), {});
        rt::bind(module, "InstrumentationContext", context.get());

        rt::Ref mutable_mapping = rt::import_attr("collections.abc", "MutableMapping");
        // `MutableMapping` supplies `get`, `keys`, `update`, `pop` and the rest from the methods
        // defined here; `__slots__` holds only `_pairs`.
        rt::ClassBuilder pairs_builder(module, "_HeaderPairs", {mutable_mapping.get()});
        pairs_builder
            .doc("Request headers that a dict cannot hold: every (name, value) pair the caller's "
                 "headers yielded, repeated names included, in order.")
            .set("__slots__", rt::tuple({st.s_pairs.get()}).get());
        // `items` and `values` here replace the views the base would provide.
        for (const rt::FunctionSpec& fn_def : header_pairs_specs) pairs_builder.method(fn_def);
        rt::bind(module, "_HeaderPairs", pairs_builder.build().get());

        // Added in the order the module defines them; each becomes a global the wrappers may call
        // by name.
        rt::add_function(module, normalize_headers_def);
        rt::add_function(module, build_full_url_def);
        rt::add_function(module, set_request_span_attributes_def);
        rt::add_function(module, set_response_span_attributes_def);
        rt::add_function(module, report_def);
        rt::add_function(module, report_internal_def);
        rt::add_function(module, end_span_def);
        rt::add_function(module, record_exception_def);
        rt::add_function(module, clear_span_def);

        rt::Ref request_span = record(
            module, "_RequestSpan",
            "A started request span and the request data read before starting it.",
            {{"span", span_type.get()},
             {"method", str_type},
             {"url", str_type},
             {"scheme", str_type},
             {"body", any.get()},
             {"headers", headers_type.get()}});
        rt::bind(module, "_RequestSpan", request_span.get());

        rt::add_function(module, start_request_span_def);
        rt::add_function(module, prepare_traced_request_def);
        rt::add_function(module, create_request_wrapper_def);
        rt::add_function(module, finish_response_span_def);
        rt::add_function(module, create_getresponse_wrapper_def);

        rt::ClassBuilder instrumentor_builder(module, "HTTPClientInstrumentor",
                                              {base_instrumentor.get()});
        instrumentor_builder.doc(
            "Traces the host's standard HTTP client connections (http.client): one client span "
            "per request, with propagation headers added to a copy of the caller's headers.");
        // Each method receives the default hook, which `instrument` needs for its `on_error`
        // default.
        for (const rt::FunctionSpec& fn_def : instrumentor_specs)
            instrumentor_builder.method(fn_def, {st.default_on_error.get()});
        // Kept in the state for the `super()` call in `instrument`.
        st.instrumentor = instrumentor_builder.build();
        rt::bind(module, "HTTPClientInstrumentor", st.instrumentor.get());

        // What the fast path may assume, for as long as the module binds it.
        PyObject* ns = PyModule_GetDict(module);
        // Taken after every binding above, so the snapshot holds the module's own functions,
        // record classes and `_HeaderPairs` as exec left them.
        for (std::size_t i = 0; i < kNameCount; ++i) {
            st.originals[i] = rt::global(module, kNames[i]);
            st.binds_originals.binds(ns, kNames[i], st.originals[i].get());
        }
        // Must follow the snapshot, because it reads the holders and `Status` from `originals`.
        stand_for(st);
        return 0;
    });
}

}  // namespace

// Multi-phase init: `m_size` reserves the State for each module object, the exec slot runs
// `exec_http`, and the traverse, clear and free hooks are handed to the interpreter for that
// state.
PyModuleDef instrument_http = {
    PyModuleDef_HEAD_INIT,
    kModuleName,
    "Client spans and trace propagation for the standard library's http.client connections.",
    sizeof(State),
    nullptr,
    rt::module_slots<exec_http>,
    S::traverse,
    S::clear,
    S::free,
};

}  // namespace vistrel::modules
