// `vistrel.traces.masking.session`: failure containment for masking one span
// or event.
//
// A backend decides which values an item has and how each is masked; the
// session decides what a failed value costs (the policy's mode) and who hears
// about it (one grouped report per item, at close). Groups are keyed by the
// failing pattern and the exception class, never by data, so a report stays
// bounded by the policy however many values fail.
//
// `MaskingSession` is a plain class, as applications know it: its fields live
// in the instance dictionary and its methods reach each other through the
// instance, so subclasses, instance attributes and methods patched on the
// class are all honoured. A backend that runs a `SessionCore` on the stack
// instead gets the very same algorithms, reading the core's fields.
#include "vistrel/traces/masking/session.h"

#include <algorithm>
#include <array>
#include <utility>

#include "modules.h"
#include "runtime/callable.h"
#include "runtime/classes.h"
#include "runtime/errors.h"
#include "runtime/guard.h"
#include "runtime/handled.h"
#include "runtime/module.h"
#include "runtime/vector.h"

namespace vistrel::masking {

namespace {

// ============================================================================
// State
// ============================================================================

// What `MaskingSession` answers for itself: while the class still holds
// exactly these (`__del__` none at all), a core on the stack behaves as an
// instance would.
constexpr std::array<const char*, 10> kSessionAttributes{
    "__new__", "__init__", "__getattribute__", "__setattr__", "__del__",
    "mask",    "close",    "__enter__",        "__exit__",    "_record"};

struct State {
    rt::Ref session_type;    // MaskingSession
    rt::Ref pattern_error;   // MaskingPatternError
    rt::Ref pattern_source;  // MaskingPatternSource
    rt::Ref fail_open;       // MaskingMode.FAIL_OPEN
    rt::Guard session_guard;  // MaskingSession resolves kSessionAttributes as built
    rt::Ref s_mode, s_on_report, s_failures, s_closed, s_record, s_close, s_source;
    rt::Ref s_config_mode, s_config_on_report;  // the policy's "mode" and "on_report"

    template <class F>
    void each(F&& f) {
        f(session_type);
        f(pattern_error);
        f(pattern_source);
        f(fail_open);
        session_guard.each(f);
        f(s_mode);
        f(s_on_report);
        f(s_config_mode);
        f(s_config_on_report);
        f(s_failures);
        f(s_closed);
        f(s_record);
        f(s_close);
        f(s_source);
    }
};
using S = rt::ModuleState<State>;

constexpr const char kDroppedValue[] = "[Dropped]";
constexpr const char kHookFailed[] = "masking report hook %r raised; the report was dropped";

// ============================================================================
// Helpers
// ============================================================================

// The session's fields as the algorithms read them. Every read hands back an
// owned reference and is made where the Python code would make it: hashing a
// key, comparing, or a report hook can run code that rebinds a field (even
// `session.__init__(config)`), which frees whatever was only borrowed.
struct CoreFields {
    SessionCore& core;

    rt::Ref mode() const { return core.mode ? core.mode : rt::Ref::none(); }
    rt::Ref on_report() const { return core.on_report ? core.on_report : rt::Ref::none(); }
    rt::Ref failures() const {
        if (!core.failures) core.failures = rt::dict();
        return core.failures;
    }
    // Empty when nothing failed yet: most items never need the dict.
    rt::Ref failures_if_any() const { return core.failures; }
    bool closed() const { return core.closed; }
    void set_closed() const { core.closed = true; }
};

// A session object's fields, through its attributes.
struct ObjectFields {
    const State& st;
    PyObject* self;  // borrowed from the method's arguments, alive for the call

    rt::Ref get(const rt::Ref& name) const { return rt::Ref::borrow(self).attr(name.get()); }
    rt::Ref mode() const { return get(st.s_mode); }
    rt::Ref on_report() const { return get(st.s_on_report); }
    rt::Ref failures() const { return get(st.s_failures); }
    rt::Ref failures_if_any() const { return failures(); }
    bool closed() const { return get(st.s_closed).truthy(); }
    void set_closed() const { rt::Ref::borrow(self).set_attr(st.s_closed.get(), Py_True); }
};

// `failures.get(key)` for the dict we make, `key in failures` and
// `failures[key]` for any other mapping an application assigned. Returns an
// empty Ref when the key is absent.
rt::Ref lookup(const rt::Ref& failures, PyObject* key) {
    if (PyDict_CheckExact(failures.get())) {
        PyObject* found = nullptr;
        if (PyDict_GetItemRef(failures.get(), key, &found) < 0) rt::throw_pending();
        return rt::Ref::steal_or_null(found);
    }
    if (!rt::check(PySequence_Contains(failures.get(), key))) return {};
    return failures.item(key);
}

// `list(failures.items())`, each item a pair.
rt::Ref items_of(const rt::Ref& failures) {
    if (PyDict_CheckExact(failures.get())) return rt::Ref::steal(PyDict_Items(failures.get()));
    rt::Ref items = rt::list();
    rt::for_each(failures.call_method("items").get(), [&](rt::Ref& item) {
        rt::Ref pair = rt::Ref::steal(PySequence_Tuple(item.get()));
        if (PyTuple_GET_SIZE(pair.get()) != 2)
            rt::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
        rt::append(items, pair.get());
    });
    return items;
}

bool is_empty(const rt::Ref& failures) {
    if (PyDict_CheckExact(failures.get())) return PyDict_GET_SIZE(failures.get()) == 0;
    return !failures.truthy();
}

void clear(const rt::Ref& failures) {
    if (PyDict_CheckExact(failures.get()))
        PyDict_Clear(failures.get());
    else
        failures.call_method("clear");
}

// ============================================================================
// The algorithms, for a core and for a session object alike
// ============================================================================

template <class Fields>
void record_into(const State& st, const Fields& fields, PyObject* exc) {
    rt::Ref source = rt::Ref::none();
    rt::Ref underlying = rt::Ref::borrow(exc);
    // A label names the pattern; the group describes what the pattern raised.
    if (PyObject_TypeCheck(exc, reinterpret_cast<PyTypeObject*>(st.pattern_error.get()))) {
        rt::Ref cause = rt::Ref::steal_or_null(PyException_GetCause(exc));
        if (cause &&
            PyObject_TypeCheck(cause.get(), reinterpret_cast<PyTypeObject*>(PyExc_Exception))) {
            source = rt::Ref::borrow(exc).attr(st.s_source.get());
            underlying = std::move(cause);
        }
    }
    // Owned: the exception's text may reassign its `__class__`.
    rt::Ref cls = rt::Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(underlying.get())));
    rt::Ref key = rt::tuple({source.get(), cls.get()});
    if (rt::Ref entry = lookup(fields.failures(), key.get())) {
        rt::Ref count = rt::Ref::steal(PySequence_GetItem(entry.get(), 0));
        rt::Ref one = rt::Ref::steal(PyLong_FromLong(1));
        rt::Ref next = rt::Ref::steal(PyNumber_Add(count.get(), one.get()));
        rt::check(PySequence_SetItem(entry.get(), 0, next.get()));
        return;
    }
    rt::Ref message;
    rt::try_ordinary(
        [&] { message = underlying.str(); },
        [&](rt::Ref&) {
            rt::Ref qualname = rt::Ref::steal(
                PyType_GetQualName(reinterpret_cast<PyTypeObject*>(cls.get())));
            message = rt::Ref::steal(PyUnicode_FromFormat("<unprintable %U>", qualname.get()));
        });
    rt::Ref entry = rt::Ref::steal(PyList_New(3));
    PyList_SET_ITEM(entry.get(), 0, PyLong_FromLong(1));
    if (!PyList_GET_ITEM(entry.get(), 0)) rt::throw_pending();
    PyList_SET_ITEM(entry.get(), 1, Py_NewRef(underlying.get()));
    PyList_SET_ITEM(entry.get(), 2, Py_NewRef(message.get()));
    fields.failures().set_item(key.get(), entry.get());
}

template <class Fields>
void close_fields(PyObject* session_module, const Fields& fields) {
    if (fields.closed()) return;
    fields.set_closed();
    rt::Ref failures = fields.failures_if_any();
    if (!failures || is_empty(failures)) return;
    rt::Ref qualified_name = rt::global(session_module, "_qualified_name");
    // A snapshot of the entries: the calls below may reach the session again.
    rt::Ref items = items_of(failures);
    failures.reset();
    rt::Vector<std::pair<Py_ssize_t, rt::Ref>> groups;
    const Py_ssize_t n = PyList_GET_SIZE(items.get());
    groups.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Held by `items`, which is ours alone. The keys are not known to be
        // pairs: an application can write to `_failures`.
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        PyObject* key = PyTuple_GET_ITEM(item, 0);
        PyObject* entry = PyTuple_GET_ITEM(item, 1);
        rt::Ref source = rt::Ref::steal(PySequence_GetItem(key, 0));
        rt::Ref error_class = rt::Ref::steal(PySequence_GetItem(key, 1));
        rt::Ref count = rt::Ref::steal(PySequence_GetItem(entry, 0));
        rt::Ref exception = rt::Ref::steal(PySequence_GetItem(entry, 1));
        rt::Ref message = rt::Ref::steal(PySequence_GetItem(entry, 2));
        // The report classes are module names like `_deliver`, read where
        // they are used, so an application or a test can rebind them.
        rt::Ref group_class = rt::global(session_module, "MaskingFailureGroup");
        rt::Ref error_type = qualified_name.call({error_class.get()});
        rt::Ref group = group_class.call({}, {{"source", source.get()},
                                              {"error_type", error_type.get()},
                                              {"error_message", message.get()},
                                              {"count", count.get()},
                                              {"exception", exception.get()}});
        const Py_ssize_t c = PyLong_AsSsize_t(count.get());
        if (c == -1 && PyErr_Occurred()) rt::throw_pending();
        groups.emplace_back(c, std::move(group));
    }
    // Largest groups first; equal counts keep the order of their first failure.
    std::stable_sort(groups.begin(), groups.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    rt::Ref ordered = rt::Ref::steal(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        PyTuple_SET_ITEM(ordered.get(), i,
                         std::move(groups[static_cast<std::size_t>(i)].second).release());
    rt::Ref report_class = rt::global(session_module, "MaskingReport");
    rt::Ref report = report_class.call({},
                                       {{"mode", fields.mode().get()}, {"groups", ordered.get()}});
    clear(fields.failures());
    rt::Ref hook = fields.on_report();
    rt::global(session_module, "_deliver").call({hook.get(), report.get()});
}

}  // namespace

// ============================================================================
// The session core (shared with backends through session.h)
// ============================================================================

rt::Guard& session_guard(PyObject* session_module) { return S::of(session_module).session_guard; }

void open(PyObject* session_module, SessionCore& core, PyObject* config) {
    // Once per span or event: the names are made once, with the module.
    const State& st = S::of(session_module);
    rt::Ref cfg = rt::Ref::borrow(config);
    core.mode = cfg.attr(st.s_config_mode.get());
    core.on_report = cfg.attr(st.s_config_on_report.get());
    core.failures.reset();
    core.closed = false;
}

void record(PyObject* session_module, SessionCore& core, PyObject* exc) {
    record_into(S::of(session_module), CoreFields{core}, exc);
}

rt::Ref answer_failure(PyObject* session_module, SessionCore& core, PyObject* value, rt::Ref exc) {
    if (!rt::is_ordinary(exc)) rt::reraise(std::move(exc));
    rt::HandledScope handling(exc.get());
    record(session_module, core, exc.get());
    if (core.mode && core.mode.is(S::of(session_module).fail_open.get()))
        return rt::Ref::borrow(value);
    return rt::global(session_module, "DROPPED_VALUE");
}

void close(PyObject* session_module, SessionCore& core) {
    close_fields(session_module, CoreFields{core});
}

namespace {

// ============================================================================
// Types: MaskingPatternError
// ============================================================================

constexpr rt::Signature<3> kPatternErrorInitSig{
    "MaskingPatternError.__init__", {rt::arg("self"), rt::kwonly("kind"), rt::kwonly("pattern")}};
PyObject* pattern_error_init(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                             PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [self, kind, pattern] = kPatternErrorInitSig.bind(args, nargsf, kwnames);
        const State& st = S::of(module);
        rt::Ref empty = rt::str("");
        rt::Ref kind_text = rt::Ref::steal(PyObject_Format(kind, empty.get()));
        rt::Ref pattern_repr = rt::Ref::steal(PyObject_Repr(pattern));
        rt::Ref message = rt::Ref::steal(
            PyUnicode_FromFormat("masking %U %U raised", kind_text.get(), pattern_repr.get()));
        rt::super(st.pattern_error.get(), self).attr("__init__").call({message.get()});
        rt::Ref source = st.pattern_source.call({}, {{"kind", kind}, {"pattern", pattern}});
        rt::Ref::borrow(self).set_attr(st.s_source.get(), source.get());
        return rt::Ref::none();
    });
}

constexpr rt::FunctionSpec pattern_error_init_spec{kPatternErrorInitSig, nullptr,
                                                   pattern_error_init};

// ============================================================================
// Types: MaskingSession
// ============================================================================

constexpr rt::Signature<2> kSessionInitSig{"MaskingSession.__init__",
                                           {rt::arg("self"), rt::arg("config")}};
PyObject* session_init(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                       PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [self, config] = kSessionInitSig.bind(args, nargsf, kwnames);
        const State& st = S::of(module);
        rt::Ref me = rt::Ref::borrow(self), cfg = rt::Ref::borrow(config);
        me.set_attr(st.s_mode.get(), cfg.attr("mode").get());
        me.set_attr(st.s_on_report.get(), cfg.attr("on_report").get());
        me.set_attr(st.s_failures.get(), rt::dict().get());
        me.set_attr(st.s_closed.get(), Py_False);
        return rt::Ref::none();
    });
}

constexpr rt::Signature<3> kSessionMaskSig{"MaskingSession.mask",
                                           {rt::arg("self"), rt::arg("value"), rt::arg("masker")}};
PyObject* session_mask(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                       PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [self, value, masker] = kSessionMaskSig.bind(args, nargsf, kwnames);
        rt::Ref result = rt::Ref::steal_or_null(PyObject_Vectorcall(masker, &value, 1, nullptr));
        if (result) return result;
        const State& st = S::of(module);
        rt::Ref exc = rt::catch_ordinary();
        rt::HandledScope handling(exc.get());
        rt::Ref::borrow(self).attr(st.s_record.get()).call({exc.get()});
        if (ObjectFields{st, self}.mode().is(st.fail_open.get())) return rt::Ref::borrow(value);
        return rt::global(module, "DROPPED_VALUE");
    });
}

constexpr rt::Signature<1> kSessionCloseSig{"MaskingSession.close", {rt::arg("self")}};
PyObject* session_close(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                        PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [self] = kSessionCloseSig.bind(args, nargsf, kwnames);
        const State& st = S::of(module);
        close_fields(module, ObjectFields{st, self});
        return rt::Ref::none();
    });
}

constexpr rt::Signature<1> kSessionEnterSig{"MaskingSession.__enter__", {rt::arg("self")}};
PyObject* session_enter(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [self] = kSessionEnterSig.bind(args, nargsf, kwnames);
        return rt::Ref::borrow(self);
    });
}

constexpr rt::Signature<4> kSessionExitSig{
    "MaskingSession.__exit__",
    {rt::arg("self"), rt::arg("exc_type"), rt::arg("exc"), rt::arg("tb")}};
PyObject* session_exit(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                       PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [self, exc_type, exc, tb] = kSessionExitSig.bind(args, nargsf, kwnames);
        (void)exc_type;
        (void)exc;
        (void)tb;
        rt::Ref::borrow(self).attr(S::of(module).s_close.get()).call();
        return rt::Ref::none();
    });
}

constexpr rt::Signature<2> kSessionRecordSig{"MaskingSession._record",
                                             {rt::arg("self"), rt::arg("exc")}};
PyObject* session_record(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                         PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [self, exc] = kSessionRecordSig.bind(args, nargsf, kwnames);
        const State& st = S::of(module);
        record_into(st, ObjectFields{st, self}, exc);
        return rt::Ref::none();
    });
}

// In class order.
constexpr rt::FunctionSpec session_specs[] = {
    {kSessionInitSig, nullptr, session_init},
    {kSessionMaskSig,
     "Return masker(value); when the masker raises an ordinary exception, record the failure "
     "and return the mode's answer: the value itself under FAIL_OPEN, DROPPED_VALUE otherwise.",
     session_mask},
    {kSessionCloseSig,
     "Close the session and deliver its one grouped report, if any value failed. Later calls "
     "do nothing.",
     session_close},
    {kSessionEnterSig, nullptr, session_enter},
    {kSessionExitSig, "Close the session; the exception that ends the scope is never suppressed.",
     session_exit},
    {kSessionRecordSig, nullptr, session_record},
};

// ============================================================================
// Functions
// ============================================================================

constexpr rt::Signature<1> kQualifiedNameSig{"_qualified_name", {rt::arg("error_type")}};
PyObject* qualified_name(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [error_type] = kQualifiedNameSig.bind(args, nargsf, kwnames);
        rt::Ref cls = rt::Ref::borrow(error_type);
        rt::Ref module = cls.attr("__module__");
        rt::Ref qualname = cls.attr("__qualname__");
        rt::Ref builtins = rt::str("builtins");
        if (rt::check(PyObject_RichCompareBool(module.get(), builtins.get(), Py_EQ)))
            return qualname;
        rt::Ref dot = rt::str(".");
        rt::Ref head = rt::Ref::steal(PyNumber_Add(module.get(), dot.get()));
        return rt::Ref::steal(PyNumber_Add(head.get(), qualname.get()));
    });
}

constexpr rt::Signature<2> kDeliverSig{"_deliver", {rt::arg("hook"), rt::arg("report")}};
PyObject* deliver(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [hook, report] = kDeliverSig.bind(args, nargsf, kwnames);
        if (hook == Py_None) return rt::Ref::none();
        rt::Ref delivering = rt::global(module, "_delivering");
        rt::Ref active = delivering.attr_opt("active");
        // A hook whose own telemetry is masked on this thread must not report again.
        if (active && active.truthy()) return rt::Ref::none();
        delivering.set_attr("active", Py_True);
        rt::Ref pending = rt::attempt([&] {
            rt::try_ordinary([&] { rt::Ref::borrow(hook).call({report}); },
                             [&](rt::Ref& hook_exc) {
                                 rt::HandledScope handling(hook_exc.get());
                                 // The hook's exception is the one being handled, so
                                 // `exception` takes it as its exception information.
                                 rt::global(module, "logger")
                                     .attr("exception")
                                     .call({rt::str(kHookFailed).get(), hook});
                             });
        });
        {
            rt::HandledScope handling(pending.get());
            delivering.set_attr("active", Py_False);
        }
        if (pending) rt::reraise(std::move(pending));
        return rt::Ref::none();
    });
}

constexpr rt::FunctionSpec qualified_name_def{
    kQualifiedNameSig,
    "The name of an exception class as reports show it: bare for built-in classes, "
    "module-qualified otherwise.",
    qualified_name};

constexpr rt::FunctionSpec deliver_def{
    kDeliverSig,
    "Call the report hook, unless none is set or a hook already runs on this thread. A hook "
    "that raises is logged and its report dropped.",
    deliver};

// ============================================================================
// Module definition
// ============================================================================

int exec_session(PyObject* module) {
    return rt::boundary(-1, [&] {
        State& st = S::init(module);
        st.s_mode = rt::interned("_mode");
        st.s_config_mode = rt::interned("mode");
        st.s_config_on_report = rt::interned("on_report");
        st.s_on_report = rt::interned("_on_report");
        st.s_failures = rt::interned("_failures");
        st.s_closed = rt::interned("_closed");
        st.s_record = rt::interned("_record");
        st.s_close = rt::interned("close");
        st.s_source = rt::interned("source");

        rt::bind(module, "logging", rt::import("logging").get());
        rt::Ref threading = rt::import("threading");
        rt::bind(module, "threading", threading.get());
        rt::Ref config = rt::import("vistrel.traces.masking.config");
        for (const char* name : {"CompiledMaskingConfig", "MaskingFailureGroup", "MaskingMode",
                                 "MaskingPatternSource", "MaskingReport", "OnReportHook"})
            rt::bind(module, name, config.attr(name).get());
        st.pattern_source = config.attr("MaskingPatternSource");
        st.fail_open = config.attr("MaskingMode").attr("FAIL_OPEN");
        rt::bind(module, "logger", rt::get_logger(modules::masking_session_name).get());
        rt::bind(module, "DROPPED_VALUE", rt::str(kDroppedValue).get());
        rt::bind(module, "_delivering", threading.attr("local").call().get());

        st.pattern_error =
            rt::ClassBuilder(module, "MaskingPatternError", {PyExc_Exception})
                .doc(
                    "Names the rule or deny pattern whose exception a masking function reports.\n\n"
                    "Raised by a backend's masker from the pattern's exception; the session "
                    "unwraps it, so no report hook ever sees it.")
                .method(pattern_error_init_spec)
                .build();
        rt::bind(module, "MaskingPatternError", st.pattern_error.get());

        rt::ClassBuilder session_builder(module, "MaskingSession", {});
        session_builder.doc(
            "Failure containment for masking one span or event, used as a scope.\n\n"
            "Every value passes through mask(); a failed value is answered by the policy's mode "
            "and counted in a group keyed by the failing pattern and the exception class. "
            "Leaving the scope closes the session and hands at most one MaskingReport to the "
            "policy's on_report hook.");
        for (const rt::FunctionSpec& fn_def : session_specs) session_builder.method(fn_def);
        rt::Ref session_type = session_builder.build();
        auto* session_cls = reinterpret_cast<PyTypeObject*>(session_type.get());
        for (const char* name : kSessionAttributes) st.session_guard.resolves(session_cls, name);
        st.session_guard.arm();
        st.session_type = std::move(session_type);
        rt::bind(module, "MaskingSession", st.session_type.get());

        rt::add_function(module, qualified_name_def);
        rt::add_function(module, deliver_def);
        return 0;
    });
}

}  // namespace

}  // namespace vistrel::masking

namespace vistrel::modules {

PyModuleDef masking_session = {
    PyModuleDef_HEAD_INIT,
    masking_session_name,
    "Masking sessions: the failures of masking one span or event, answered by the policy's "
    "mode and reported once per item.",
    sizeof(masking::State),
    nullptr,
    rt::module_slots<masking::exec_session>,
    masking::S::traverse,
    masking::S::clear,
    masking::S::free,
};

}  // namespace vistrel::modules
