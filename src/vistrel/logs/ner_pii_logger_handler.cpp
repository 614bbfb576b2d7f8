// `vistrel.logs.ner_pii_logger_handler`: a logging handler that has an
// outside named-entity-recognition (NER) service mask personal data in each
// record's message, in place, so that the handlers after it write the text the
// service returned.
//
// Each enabled record costs one blocking POST through `requests` while the
// handler's lock is held. The service's API key travels only in the
// "X-Api-Key" header, and only to the configured URL's origin: `requests`
// would carry custom headers (and, on 307/308, the message itself) across a
// redirect to any host, so a response hook refuses a redirect that leaves the
// origin, which ends the exchange as a request error. It refuses 301, 302 and
// 303 the same way, wherever they point: `requests` follows them as a GET
// without the message, and the answer to that GET would replace the record's
// text as if the service had masked it.
//
// When the handler sits on a logger that the HTTP client's own records
// propagate to, each exchange would start more exchanges from inside itself.
// Those records, and only those, pass untouched: a record passes with no
// exchange when its logger is one the client stack writes to during an
// exchange (`urllib3`, `requests`, `charset_normalizer`, or a child of one)
// and it is logged from inside an exchange of this handler that is still in
// flight in the same flow, its thread, greenlet or asyncio task. Every other
// record gets an exchange of its own, whenever it is logged: one that a signal
// handler or a finaliser logs in the middle of the exchange, one that another
// greenlet logs while this exchange waits on the network (the greenlets of a
// thread share the handler's reentrant lock), one logged later in a context
// copied during the exchange. The mark that tells "inside" is a value of ours
// in a context variable, dead once its exchange ends and valid only in the
// context and on the thread it was set in; Python code can find it but
// neither make nor change one, and any other value counts as no mark.
#include <cstddef>
#include <string_view>

#include "modules.h"
#include "runtime/callable.h"
#include "runtime/classes.h"
#include "runtime/errors.h"
#include "runtime/guard.h"
#include "runtime/handled.h"
#include "runtime/module.h"
#include "vistrel/logs/attach.h"
#include "vistrel/logs/in_place.h"

namespace vistrel::modules {

namespace {

// ============================================================================
// State
// ============================================================================

constexpr const char* kEntities[] = {"EMAIL_ADDRESS", "ID_KTP", "ID_NPWP", "PHONE_NUMBER"};
constexpr long kTimeoutSeconds = 3;
constexpr const char kRedirectRefused[] =
    "The NER service redirected to another origin, or to a request without the message; the "
    "redirect was not followed, so the API key and the message stay with the configured "
    "service.";

struct State {
    rt::Ref handler_cls;
    rt::Guard own_process;  // a handler still resolves process_message_using_ner as built
    rt::Ref urljoin, urlsplit;
    logs::RecordNames record;
    rt::Ref s_enabled, s_api_url, s_api_key, s_api_field, s_headers, s_process;
    rt::Ref s_text, s_entities, s_x_api_key, s_response, s_post, s_raise_for_status, s_json, s_get;
    rt::Ref timeout;
    rt::Ref s_name;
    // The mark of the exchange running in the current flow, if any (see
    // `MarkObject`). A context variable because each thread, greenlet and
    // asyncio task has a context of its own, where a thread-local would be
    // shared by every greenlet of the thread.
    rt::Ref exchanging;
    rt::Ref mark_type;

    template <class F>
    void each(F&& f) {
        f(handler_cls);
        own_process.each(f);
        f(urljoin);
        f(urlsplit);
        record.each(f);
        f(s_enabled);
        f(s_api_url);
        f(s_api_key);
        f(s_api_field);
        f(s_headers);
        f(s_process);
        f(s_text);
        f(s_entities);
        f(s_x_api_key);
        f(s_response);
        f(s_post);
        f(s_raise_for_status);
        f(s_json);
        f(s_get);
        f(timeout);
        f(s_name);
        f(exchanging);
        f(mark_type);
    }
};
using S = rt::ModuleState<State>;

rt::Ref request_exception(PyObject* module) {
    return rt::global(module, "requests").attr("exceptions").attr("RequestException");
}

// ============================================================================
// The redirect guard
// ============================================================================

// (scheme, host, port) with the scheme's default port filled in; an empty Ref
// when the URL has no readable port.
rt::Ref origin_of(State& st, PyObject* url) {
    rt::Ref parts = st.urlsplit.call({url});
    rt::Ref scheme = parts.attr("scheme");
    rt::Ref host = parts.attr("hostname");
    rt::Ref port;
    bool readable = true;
    rt::try_ordinary([&] { port = parts.attr("port"); }, [&](rt::Ref&) { readable = false; });
    if (!readable) return {};
    if (port.is_none() && PyUnicode_Check(scheme.get())) {
        if (PyUnicode_EqualToUTF8(scheme.get(), "http"))
            port = rt::Ref::steal(PyLong_FromLong(80));
        else if (PyUnicode_EqualToUTF8(scheme.get(), "https"))
            port = rt::Ref::steal(PyLong_FromLong(443));
    }
    return rt::tuple({scheme.get(), host.get(), port.get()});
}

// 307 and 308 send the POST again with its body; requests turns 301, 302 and
// 303 into a GET that no longer carries the message.
bool resends_the_post(PyObject* status) {
    if (!PyLong_Check(status)) return false;
    int overflow = 0;
    const long code = PyLong_AsLongAndOverflow(status, &overflow);
    if (code == -1 && PyErr_Occurred()) rt::throw_pending();
    return !overflow && (code == 307 || code == 308);
}

// `response` hook. The closure is (module, configured URL).
constexpr rt::Signature<2> kRedirectGuardSig{"_same_origin_redirects",
                                             {rt::arg("response"), rt::star_kwargs("kwargs")}};
PyObject* redirect_guard(PyObject* closure, PyObject* const* args, Py_ssize_t nargsf,
                         PyObject* kwnames) {
    return rt::boundary_obj([&] {
        // requests passes its send options as keywords; none matter here.
        auto [given, options] = kRedirectGuardSig.bind(args, nargsf, kwnames);
        (void)options;
        PyObject* module = PyTuple_GET_ITEM(closure, 0);
        PyObject* configured = PyTuple_GET_ITEM(closure, 1);
        State& st = S::of(module);
        rt::Ref response = rt::Ref::borrow(given);
        if (!response.attr("is_redirect").truthy()) return rt::Ref::none();
        rt::Ref location = response.attr("headers").item(rt::str("location").get());
        // requests re-reads a non-ASCII Location under another encoding; such
        // a target is not compared, only refused.
        bool follow = resends_the_post(response.attr("status_code").get()) &&
                      PyUnicode_Check(location.get()) && PyUnicode_IS_ASCII(location.get());
        if (follow) {
            rt::Ref target = st.urljoin.call({response.attr("url").get(), location.get()});
            rt::Ref want = origin_of(st, configured);
            rt::Ref got = origin_of(st, target.get());
            follow = want && got &&
                     rt::check(PyObject_RichCompareBool(want.get(), got.get(), Py_EQ));
        }
        if (follow) return rt::Ref::none();
        rt::raise_exception(request_exception(module).call({rt::str(kRedirectRefused).get()},
                                                           {{"response", response.get()}}));
    });
}

constexpr rt::FunctionSpec redirect_guard_spec{
    kRedirectGuardSig,
    "Refuse a redirect that leaves the configured NER service's origin or would resend the "
    "request without the message.",
    redirect_guard};

// ============================================================================
// The NER exchange
// ============================================================================

// `process_message_using_ner(message)`: the service's text, or `message`
// itself when the request fails.
rt::Ref exchange(PyObject* module, State& st, PyObject* self, PyObject* message) {
    rt::Ref payload = rt::dict();
    payload.set_item(st.s_text.get(), message);
    rt::Ref entities = rt::list();
    for (const char* name : kEntities) rt::append(entities, rt::str(name).get());
    payload.set_item(st.s_entities.get(), entities.get());
    rt::Ref me = rt::Ref::borrow(self);
    return rt::recover(
        [&] {
            rt::Ref post = rt::global(module, "requests").attr(st.s_post.get());
            rt::Ref url = me.attr(st.s_api_url.get());
            rt::Ref headers = me.attr(st.s_headers.get());
            rt::Ref closure = rt::tuple({module, url.get()});
            rt::Ref modname = rt::Ref::steal(PyModule_GetNameObject(module));
            rt::Ref guard = rt::make_function(redirect_guard_spec, closure.get(), modname.get());
            rt::Ref hooks = rt::dict();
            hooks.set_item(st.s_response.get(), guard.get());
            rt::Ref response = post.call({url.get()}, {{"json", payload.get()},
                                                       {"headers", headers.get()},
                                                       {"timeout", st.timeout.get()},
                                                       {"hooks", hooks.get()}});
            rt::Ref::steal(PyObject_CallMethodNoArgs(response.get(), st.s_raise_for_status.get()));
            rt::Ref result = rt::Ref::steal(
                PyObject_CallMethodNoArgs(response.get(), st.s_json.get()));
            rt::Ref field = me.attr(st.s_api_field.get());
            return result.attr(st.s_get.get()).call({field.get(), message});
        },
        [&](rt::Ref& exc) {
            bool request_error;
            {
                rt::HandledScope handling(exc.get());
                request_error = PyErr_GivenExceptionMatches(exc.get(),
                                                            request_exception(module).get());
            }
            if (!request_error) rt::reraise(std::move(exc));
            return rt::Ref::borrow(message);
        });
}

// ============================================================================
// The re-entry guard
// ============================================================================

// The loggers the client stack writes to during an exchange, each with its
// children: urllib3 for the connection and its requests, requests itself, and
// charset_normalizer, which requests asks for a reply's encoding when the
// reply names none.
constexpr std::string_view kClientLoggers[] = {"urllib3", "requests", "charset_normalizer"};

bool is_client_logger(PyObject* name) {
    // Read as stored: a `str` subclass gets no say in the comparison.
    if (!PyUnicode_Check(name) || !PyUnicode_IS_ASCII(name)) return false;
    const std::string_view text(static_cast<const char*>(PyUnicode_DATA(name)),
                                static_cast<std::size_t>(PyUnicode_GET_LENGTH(name)));
    for (std::string_view client : kClientLoggers)
        if (text.starts_with(client) &&
            (text.size() == client.size() || text[client.size()] == '.'))
            return true;
    return false;
}

// A record's class may compute `name`: one whose name cannot be read is not
// the client's.
bool is_client_record(const State& st, PyObject* record) {
    bool client = false;
    rt::try_ordinary(
        [&] { client = is_client_logger(rt::Ref::borrow(record).attr(st.s_name.get()).get()); },
        [](rt::Ref&) {});
    return client;
}

// What the context variable holds while an exchange runs. Python code can
// find the variable and move its value anywhere, but cannot make, read or
// change a mark: a mark lets a record through only while its exchange is in
// flight, and only in the very context on the very thread that exchange runs
// in, so a copy of the context, taken during the exchange and used on any
// thread or task, carries nothing. `handler` and `context` are compared,
// never followed.
struct MarkObject {
    PyObject_HEAD
    PyObject* handler;
    PyObject* context;
    PyThreadState* thread;
    // The mark of an exchange of the same flow that this one runs inside
    // (another handler's, or this handler's for a record the client did not
    // log), so that each enclosing exchange still recognises its client's
    // records. Owned; dropped when the exchange ends.
    PyObject* outer;
    bool live;
};

MarkObject* as_mark(PyObject* o) { return reinterpret_cast<MarkObject*>(o); }

void mark_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    Py_XDECREF(as_mark(self)->outer);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyType_Slot mark_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(mark_dealloc)},
    {0, nullptr},
};

PyType_Spec mark_spec = {
    "vistrel.logs.ner_pii_logger_handler._ExchangeMark",
    sizeof(MarkObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    mark_slots,
};

// The variable's value in the current flow (a new reference); empty when unset.
rt::Ref exchanging_now(const rt::Ref& var) {
    PyObject* value = nullptr;
    rt::check(PyContextVar_Get(var.get(), nullptr, &value));
    return rt::Ref::steal_or_null(value);
}

// Whether `value` (the variable's value, or NULL when unset) marks an
// exchange of `handler` in flight in the current flow.
// The variable's value as a mark of an exchange in flight in the current flow
// (`thread`'s, in the context it runs now), or NULL: any other value, a dead
// mark and one set in another flow all count as no mark.
MarkObject* mark_in_flight(PyObject* value, PyObject* mark_type, PyThreadState* thread) {
    if (!value || !Py_IS_TYPE(value, reinterpret_cast<PyTypeObject*>(mark_type))) return nullptr;
    MarkObject* m = as_mark(value);
    return m->live && m->thread == thread && m->context == thread->context ? m : nullptr;
}

bool inside_exchange_of(PyObject* value, PyObject* mark_type, PyObject* handler) {
    PyThreadState* thread = PyThreadState_Get();
    for (MarkObject* m = mark_in_flight(value, mark_type, thread); m;
         m = mark_in_flight(m->outer, mark_type, thread))
        if (m->handler == handler) return true;
    return false;
}

// A mark of `handler`'s exchange in the current flow; `now` is the value it
// replaces.
rt::Ref new_mark(PyObject* mark_type, PyObject* handler, PyObject* now) {
    PyThreadState* thread = PyThreadState_Get();
    auto* m = PyObject_New(MarkObject, reinterpret_cast<PyTypeObject*>(mark_type));
    if (!m) rt::throw_pending();
    m->handler = handler;
    m->context = nullptr;  // set once the variable is: the flow may have no context yet
    m->thread = thread;
    m->live = false;
    m->outer = mark_in_flight(now, mark_type, thread) ? Py_NewRef(now) : nullptr;
    return rt::Ref::steal(reinterpret_cast<PyObject*>(m));
}

// Keeps a mark live for a scope. Ending it is a flag and runs no Python code,
// so it holds on every way out, a forced unwind included.
class Live {
public:
    explicit Live(MarkObject* mark) noexcept : mark_(mark) { mark_->live = true; }
    ~Live() {
        if (rt::attached()) mark_->live = false;  // see `attached`
    }
    Live(const Live&) = delete;
    Live& operator=(const Live&) = delete;

private:
    MarkObject* mark_;
};

// Runs `body` with the current flow marked as inside `handler`'s exchange;
// `now` is the variable's value before. However `body` leaves, the mark ends
// and the variable gets its value back.
template <class F>
void exchanging_in_context(const rt::Ref& var, const rt::Ref& mark_type, PyObject* now,
                           PyObject* handler, F&& body) {
    rt::Ref mark = new_mark(mark_type.get(), handler, now);
    rt::Ref token = rt::Ref::steal(PyContextVar_Set(var.get(), mark.get()));
    PyThreadState* thread = PyThreadState_Get();
    // Held, so that no other context can take its address while the mark names it.
    rt::Ref context = rt::Ref::borrow(thread->context);
    as_mark(mark.get())->context = context.get();
    Live live(as_mark(mark.get()));
    rt::finally(body, [&](const rt::Ref&) {
        Py_CLEAR(as_mark(mark.get())->outer);
        // A flow whose context was replaced under the exchange (a greenlet's
        // `gr_context` assigned) has no value of ours to restore; the mark
        // left in the old one is dead.
        if (thread->context == context.get()) rt::check(PyContextVar_Reset(var.get(), token.get()));
    });
}

// ============================================================================
// Types: NerLoggerHandler
// ============================================================================

constexpr rt::Signature<5> kHandlerInitSig{
    "NerLoggerHandler.__init__",
    {rt::arg("self"), rt::arg("api_url"), rt::arg("api_key"), rt::arg("api_field"),
     rt::arg("pii_ner_process_enabled", rt::or_false)}};
PyObject* handler_init(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                       PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [self, api_url, api_key, api_field, enabled] = kHandlerInitSig.bind(args, nargsf,
                                                                                 kwnames);
        State& st = S::of(module);
        rt::super(st.handler_cls.get(), self).attr("__init__").call();
        rt::Ref me = rt::Ref::borrow(self);
        me.set_attr(st.s_api_url.get(), api_url);
        me.set_attr(st.s_api_key.get(), api_key);
        me.set_attr(st.s_api_field.get(), api_field);
        me.set_attr(st.s_enabled.get(), enabled);
        rt::Ref headers = rt::dict();
        headers.set_item(st.s_x_api_key.get(), api_key);
        me.set_attr(st.s_headers.get(), headers.get());
        return rt::Ref::none();
    });
}

constexpr rt::Signature<2> kHandlerProcessSig{"NerLoggerHandler.process_message_using_ner",
                                              {rt::arg("self"), rt::arg("message")}};
PyObject* handler_process(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                          PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [self, message] = kHandlerProcessSig.bind(args, nargsf, kwnames);
        return exchange(module, S::of(module), self, message);
    });
}

constexpr rt::Signature<2> kHandlerEmitSig{"NerLoggerHandler.emit",
                                           {rt::arg("self"), rt::arg("record")}};
PyObject* handler_emit(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                       PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [self, record] = kHandlerEmitSig.bind(args, nargsf, kwnames);
        State& st = S::of(module);
        // Owned: a reload during the exchange replaces the state, and the
        // restore needs the very variable that was set.
        rt::Ref var = st.exchanging;
        rt::Ref mark_type = st.mark_type;
        rt::Ref now = exchanging_now(var);
        if (inside_exchange_of(now.get(), mark_type.get(), self) && is_client_record(st, record))
            return rt::Ref::none();
        rt::Ref me = rt::Ref::borrow(self);
        if (!me.attr(st.s_enabled.get()).truthy() || !me.attr(st.s_api_url.get()).truthy())
            return rt::Ref::none();
        exchanging_in_context(var, mark_type, now.get(), self, [&] {
            logs::rewrite_in_place(st.record, self, record, [&](const rt::Ref& message) {
                if (st.own_process.intact_for(self))
                    return exchange(module, st, self, message.get());
                return me.attr(st.s_process.get()).call({message.get()});
            });
        });
        return rt::Ref::none();
    });
}

constexpr rt::FunctionSpec handler_specs[] = {
    {kHandlerInitSig, nullptr, handler_init},
    {kHandlerProcessSig,
     "Send the message to the NER service and return the reply's api_field member; the "
     "message itself when the member is missing or the request fails.",
     handler_process},
    {kHandlerEmitSig,
     "Replace the record's message with the NER service's text and empty its arguments, when "
     "switched on and api_url is set; a failure leaves the record as it was (or fully rewritten, "
     "when its class took the new arguments before raising) and goes to handleError.",
     handler_emit},
};

// ============================================================================
// Functions
// ============================================================================

constexpr rt::Signature<5> kInitNerPiiLoggingHandlerSig{
    "init_ner_pii_logging_handler",
    {rt::arg("logger_name"), rt::arg("api_url"), rt::arg("api_key"), rt::arg("api_field"),
     rt::arg("pii_ner_process_enabled", rt::or_false)}};
PyObject* init_ner_pii_logging_handler(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                                       PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [logger_name, api_url, api_key, api_field,
              enabled] = kInitNerPiiLoggingHandlerSig.bind(args, nargsf, kwnames);
        rt::Ref handler =
            rt::global(module, "NerLoggerHandler").call({api_url, api_key, api_field, enabled});
        logs::add_to_logger(module, logger_name, handler.get());
        return rt::Ref::none();
    });
}

constexpr rt::FunctionSpec init_def{
    kInitNerPiiLoggingHandlerSig,
    "Attach a new NerLoggerHandler to the named logger, after its existing handlers.\n\n"
    "No level, formatter, filter or propagation setting changes; each call attaches one more "
    "handler.",
    init_ner_pii_logging_handler};

// ============================================================================
// Module definition
// ============================================================================

int exec_ner_pii_logger_handler(PyObject* module) {
    return rt::boundary(-1, [&] {
        S::clear(module);  // a reload must not leak the state it replaces
        State& st = S::init(module);
        rt::Ref logging = rt::import("logging");
        rt::bind(module, "logging", logging.get());
        rt::Ref requests = rt::import("requests");
        rt::bind(module, "requests", requests.get());
        st.urljoin = rt::import_attr("urllib.parse", "urljoin");
        st.urlsplit = rt::import_attr("urllib.parse", "urlsplit");

        st.record.init();
        st.s_enabled = rt::interned("pii_ner_process_enabled");
        st.s_api_url = rt::interned("api_url");
        st.s_api_key = rt::interned("api_key");
        st.s_api_field = rt::interned("api_field");
        st.s_headers = rt::interned("headers");
        st.s_process = rt::interned("process_message_using_ner");
        st.s_text = rt::interned("text");
        st.s_entities = rt::interned("entities");
        st.s_x_api_key = rt::interned("X-Api-Key");
        st.s_response = rt::interned("response");
        st.s_post = rt::interned("post");
        st.s_raise_for_status = rt::interned("raise_for_status");
        st.s_json = rt::interned("json");
        st.s_get = rt::interned("get");
        st.timeout = rt::Ref::steal(PyLong_FromLong(kTimeoutSeconds));
        st.s_name = rt::interned("name");
        st.exchanging = rt::Ref::steal(
            PyContextVar_New("vistrel.logs.ner_pii_logger_handler.exchanging", nullptr));
        st.mark_type = rt::Ref::steal(PyType_FromModuleAndSpec(module, &mark_spec, nullptr));

        rt::ClassBuilder builder(module, "NerLoggerHandler", {logging.attr("Handler").get()});
        builder.doc("Handler for preprocessing log messages using NER.");
        for (const rt::FunctionSpec& fn_def : handler_specs) builder.method(fn_def);
        st.handler_cls = builder.build();
        st.own_process.resolves(reinterpret_cast<PyTypeObject*>(st.handler_cls.get()),
                                "process_message_using_ner");
        st.own_process.arm();
        rt::bind(module, "NerLoggerHandler", st.handler_cls.get());
        rt::add_function(module, init_def);
        return 0;
    });
}

}  // namespace

PyModuleDef logs_ner_pii_logger_handler = {
    PyModuleDef_HEAD_INIT,
    logs_ner_pii_logger_handler_name,
    "Logger handler for NER preprocessing.",
    sizeof(State),
    nullptr,
    rt::module_slots<exec_ner_pii_logger_handler>,
    S::traverse,
    S::clear,
    S::free,
};

}  // namespace vistrel::modules
