// `vistrel.traces.masking.session`: failure containment for masking one span
// or event.
//
// A backend decides which values an item has and how each is masked; the
// session decides what a failed value costs (the policy's mode) and who hears
// about it (one grouped report per item, at close). Groups are keyed by the
// failing pattern and the exception class, never by data, so a report stays
// bounded by the policy however many values fail.
#include "vistrel/traces/masking/session.h"

#include <algorithm>
#include <array>
#include <new>
#include <utility>
#include <vector>

#include "modules.h"
#include "runtime/callable.h"
#include "runtime/classes.h"
#include "runtime/errors.h"
#include "runtime/handled.h"
#include "runtime/module.h"

namespace vistrel::masking {

namespace {

// ============================================================================
// State
// ============================================================================

struct State {
    rt::Ref session_type;    // MaskingSession
    rt::Ref pattern_error;   // MaskingPatternError
    rt::Ref pattern_source;  // MaskingPatternSource
    rt::Ref failure_group;   // MaskingFailureGroup
    rt::Ref report;          // MaskingReport
    rt::Ref fail_open;       // MaskingMode.FAIL_OPEN

    template <class F>
    void each(F&& f) {
        f(session_type);
        f(pattern_error);
        f(pattern_source);
        f(failure_group);
        f(report);
        f(fail_open);
    }
};
using S = rt::ModuleState<State>;

constexpr const char kDroppedValue[] = "[Dropped]";
constexpr const char kHookFailed[] = "masking report hook %r raised; the report was dropped";

// ============================================================================
// Helpers
// ============================================================================

// The session module of an instance of `MaskingSession` or of a subclass (borrowed).
PyObject* module_of(PyObject* self) {
    PyObject* module = PyType_GetModuleByDef(Py_TYPE(self), &modules::masking_session);
    if (!module) rt::throw_pending();
    return module;
}

// Binds `tp_init`'s tuple and dict with Python's rules and wording, `self`
// first as a Python `__init__` counts it.
template <std::size_t N>
std::array<PyObject*, N> bind_tuple(const rt::Signature<N>& sig, PyObject* self, PyObject* args,
                                    PyObject* kwargs) {
    std::vector<PyObject*> stack{self};
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    for (Py_ssize_t i = 0; i < nargs; ++i) stack.push_back(PyTuple_GET_ITEM(args, i));
    rt::Ref kwnames;
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
        kwnames = rt::Ref::steal(PyTuple_New(PyDict_GET_SIZE(kwargs)));
        Py_ssize_t pos = 0, i = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            PyTuple_SET_ITEM(kwnames.get(), i++, Py_NewRef(key));
            stack.push_back(value);
        }
    }
    return sig.bind(stack.data(), nargs + 1, kwnames.get());
}

// Binds a method's vectorcall arguments with `self` in front, so that argument
// errors count it as they do for a method written in Python.
template <std::size_t N>
std::array<PyObject*, N> bind_method(const rt::Signature<N>& sig, PyObject* self,
                                     PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t total = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
    PyObject* small[8];
    std::vector<PyObject*> large;
    PyObject** stack = small;
    if (total + 1 > static_cast<Py_ssize_t>(std::size(small))) {
        large.resize(static_cast<std::size_t>(total + 1));
        stack = large.data();
    }
    stack[0] = self;
    std::copy(args, args + total, stack + 1);
    return sig.bind(stack, nargs + 1, kwnames);
}

}  // namespace

// ============================================================================
// The session core (shared with backends through session.h)
// ============================================================================

bool is_session_class(PyObject* session_module, PyObject* cls) {
    return S::of(session_module).session_type.is(cls);
}

void open(PyObject*, SessionCore& core, PyObject* config) {
    rt::Ref cfg = rt::Ref::borrow(config);
    core.mode = cfg.attr("mode");
    core.on_report = cfg.attr("on_report");
    core.failures.reset();
    core.closed = false;
}

void record(PyObject* session_module, SessionCore& core, PyObject* exc) {
    State& st = S::of(session_module);
    rt::Ref source = rt::Ref::none();
    rt::Ref underlying = rt::Ref::borrow(exc);
    // A label names the pattern; the group describes what the pattern raised.
    if (PyObject_TypeCheck(exc, reinterpret_cast<PyTypeObject*>(st.pattern_error.get()))) {
        rt::Ref cause = rt::Ref::steal_or_null(PyException_GetCause(exc));
        if (cause && PyObject_TypeCheck(cause.get(), reinterpret_cast<PyTypeObject*>(PyExc_Exception))) {
            source = rt::Ref::borrow(exc).attr("source");
            underlying = std::move(cause);
        }
    }
    PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(underlying.get()));
    rt::Ref key = rt::tuple({source.get(), cls});
    if (!core.failures) core.failures = rt::dict();
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(core.failures.get(), key.get(), &found) < 0) rt::throw_pending();
    if (found) {
        rt::Ref entry = rt::Ref::steal(found);
        rt::Ref count = rt::Ref::steal(PySequence_GetItem(entry.get(), 0));
        rt::Ref one = rt::Ref::steal(PyLong_FromLong(1));
        rt::Ref next = rt::Ref::steal(PyNumber_Add(count.get(), one.get()));
        rt::check(PySequence_SetItem(entry.get(), 0, next.get()));
        return;
    }
    rt::Ref message;
    rt::try_ordinary([&] { message = underlying.str(); },
                     [&](rt::Ref&) {
                         rt::Ref qualname = rt::Ref::steal(
                             PyType_GetQualName(reinterpret_cast<PyTypeObject*>(cls)));
                         message = rt::Ref::steal(
                             PyUnicode_FromFormat("<unprintable %U>", qualname.get()));
                     });
    rt::Ref entry = rt::Ref::steal(PyList_New(3));
    PyList_SET_ITEM(entry.get(), 0, PyLong_FromLong(1));
    if (!PyList_GET_ITEM(entry.get(), 0)) rt::throw_pending();
    PyList_SET_ITEM(entry.get(), 1, Py_NewRef(underlying.get()));
    PyList_SET_ITEM(entry.get(), 2, Py_NewRef(message.get()));
    core.failures.set_item(key.get(), entry.get());
}

rt::Ref answer_failure(PyObject* session_module, SessionCore& core, PyObject* value) {
    rt::Ref exc = rt::catch_ordinary();
    {
        rt::HandledScope handling(exc.get());
        record(session_module, core, exc.get());
    }
    if (core.mode && core.mode.is(S::of(session_module).fail_open.get())) return rt::Ref::borrow(value);
    return rt::global(session_module, "DROPPED_VALUE");
}

void close(PyObject* session_module, SessionCore& core) {
    if (core.closed) return;
    core.closed = true;
    if (!core.failures || PyDict_GET_SIZE(core.failures.get()) == 0) return;
    State& st = S::of(session_module);
    // Pinned: the calls below run code that may rebind the session's fields
    // (`_on_report` is writable), which would free what we only borrowed.
    rt::Ref failures = core.failures, mode = core.mode, on_report = core.on_report;
    rt::Ref qualified_name = rt::global(session_module, "_qualified_name");
    // The hook may reach this session again; work on a snapshot of the entries.
    rt::Ref items = rt::Ref::steal(PyDict_Items(failures.get()));
    std::vector<std::pair<Py_ssize_t, rt::Ref>> groups;
    const Py_ssize_t n = PyList_GET_SIZE(items.get());
    groups.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        // `_failures` is reachable from Python, so its keys are not known to be pairs.
        PyObject* key = PyTuple_GET_ITEM(item, 0);
        PyObject* entry = PyTuple_GET_ITEM(item, 1);
        rt::Ref source = rt::Ref::steal(PySequence_GetItem(key, 0));
        rt::Ref error_class = rt::Ref::steal(PySequence_GetItem(key, 1));
        rt::Ref count = rt::Ref::steal(PySequence_GetItem(entry, 0));
        rt::Ref exception = rt::Ref::steal(PySequence_GetItem(entry, 1));
        rt::Ref message = rt::Ref::steal(PySequence_GetItem(entry, 2));
        rt::Ref error_type = qualified_name.call({error_class.get()});
        rt::Ref group = st.failure_group.call({}, {{"source", source.get()},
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
        PyTuple_SET_ITEM(ordered.get(), i, std::move(groups[static_cast<std::size_t>(i)].second).release());
    rt::Ref report =
        st.report.call({}, {{"mode", mode ? mode.get() : Py_None}, {"groups", ordered.get()}});
    PyDict_Clear(failures.get());
    rt::global(session_module, "_deliver").call({on_report ? on_report.get() : Py_None, report.get()});
}

void close_after_error(PyObject* session_module, SessionCore& core, const rt::Ref& exc) {
    rt::HandledScope handling(exc.get());
    close(session_module, core);
}

namespace {

// ============================================================================
// Types: MaskingPatternError
// ============================================================================

PyObject* pattern_error_init(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                             PyObject* kwnames) {
    return rt::boundary_obj([&] {
        static constexpr rt::Signature<3> sig{
            "MaskingPatternError.__init__",
            {rt::arg("self"), rt::kwonly("kind"), rt::kwonly("pattern")}};
        auto [self, kind, pattern] = sig.bind(args, nargsf, kwnames);
        State& st = S::of(module);
        rt::Ref empty = rt::str("");
        rt::Ref kind_text = rt::Ref::steal(PyObject_Format(kind, empty.get()));
        rt::Ref pattern_repr = rt::Ref::steal(PyObject_Repr(pattern));
        rt::Ref message = rt::Ref::steal(
            PyUnicode_FromFormat("masking %U %U raised", kind_text.get(), pattern_repr.get()));
        rt::super(st.pattern_error.get(), self).attr("__init__").call({message.get()});
        rt::Ref source = st.pattern_source.call({}, {{"kind", kind}, {"pattern", pattern}});
        rt::Ref::borrow(self).set_attr("source", source.get());
        return rt::Ref::none();
    });
}

constexpr rt::FunctionSpec pattern_error_init_spec{"__init__", "($self, /, *, kind, pattern)",
                                                   nullptr, pattern_error_init};

// ============================================================================
// Types: MaskingSession
// ============================================================================

struct SessionObject {
    PyObject_HEAD
    SessionCore core;
};

SessionCore& core_of(PyObject* self) { return reinterpret_cast<SessionObject*>(self)->core; }

// Subclasses may override `_record` and `close`; our own methods then reach
// them through the instance, as the Python methods would.
bool exact(PyObject* self, PyObject* module) {
    return S::of(module).session_type.is(reinterpret_cast<PyObject*>(Py_TYPE(self)));
}

PyObject* session_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    new (&core_of(self)) SessionCore();
    return self;
}

int session_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    return rt::boundary(-1, [&] {
        static constexpr rt::Signature<2> sig{"MaskingSession.__init__",
                                              {rt::arg("self"), rt::arg("config")}};
        auto [me, config] = bind_tuple(sig, self, args, kwargs);
        (void)me;
        open(module_of(self), core_of(self), config);
        return 0;
    });
}

int session_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    SessionCore& core = core_of(self);
    Py_VISIT(core.mode.get());
    Py_VISIT(core.on_report.get());
    Py_VISIT(core.failures.get());
    return 0;
}

int session_clear(PyObject* self) {
    SessionCore& core = core_of(self);
    core.mode.reset();
    core.on_report.reset();
    core.failures.reset();
    return 0;
}

void session_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    core_of(self).~SessionCore();
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* session_mask(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return rt::boundary_obj([&] {
        static constexpr rt::Signature<3> sig{
            "MaskingSession.mask", {rt::arg("self"), rt::arg("value"), rt::arg("masker")}};
        auto [me, value, masker] = bind_method(sig, self, args, nargsf, kwnames);
        (void)me;
        rt::Ref result = rt::Ref::steal_or_null(PyObject_Vectorcall(masker, &value, 1, nullptr));
        if (result) return result;
        PyObject* module = module_of(self);
        if (exact(self, module)) return answer_failure(module, core_of(self), value);
        rt::Ref exc = rt::catch_ordinary();
        {
            rt::HandledScope handling(exc.get());
            rt::Ref::borrow(self).attr("_record").call({exc.get()});
        }
        rt::Ref mode = rt::Ref::borrow(self).attr("_mode");
        if (mode.is(S::of(module).fail_open.get())) return rt::Ref::borrow(value);
        return rt::global(module, "DROPPED_VALUE");
    });
}

PyObject* session_close(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return rt::boundary_obj([&] {
        static constexpr rt::Signature<1> sig{"MaskingSession.close", {rt::arg("self")}};
        bind_method(sig, self, args, nargsf, kwnames);
        close(module_of(self), core_of(self));
        return rt::Ref::none();
    });
}

PyObject* session_enter(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return rt::boundary_obj([&] {
        static constexpr rt::Signature<1> sig{"MaskingSession.__enter__", {rt::arg("self")}};
        bind_method(sig, self, args, nargsf, kwnames);
        return rt::Ref::borrow(self);
    });
}

PyObject* session_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return rt::boundary_obj([&] {
        static constexpr rt::Signature<4> sig{
            "MaskingSession.__exit__",
            {rt::arg("self"), rt::arg("exc_type"), rt::arg("exc"), rt::arg("tb")}};
        bind_method(sig, self, args, nargsf, kwnames);
        PyObject* module = module_of(self);
        if (exact(self, module))
            close(module, core_of(self));
        else
            rt::Ref::borrow(self).attr("close").call();
        return rt::Ref::none();
    });
}

PyObject* session_record(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return rt::boundary_obj([&] {
        static constexpr rt::Signature<2> sig{"MaskingSession._record",
                                              {rt::arg("self"), rt::arg("exc")}};
        auto [me, exc] = bind_method(sig, self, args, nargsf, kwnames);
        (void)me;
        record(module_of(self), core_of(self), exc);
        return rt::Ref::none();
    });
}

PyMethodDef session_methods[] = {
    {"mask", rt::fastcall(session_mask), METH_FASTCALL | METH_KEYWORDS,
     "mask($self, /, value, masker)\n--\n\n"
     "Return masker(value); when the masker raises an ordinary exception, record the failure "
     "and return the mode's answer: the value itself under FAIL_OPEN, DROPPED_VALUE otherwise."},
    {"close", rt::fastcall(session_close), METH_FASTCALL | METH_KEYWORDS,
     "close($self, /)\n--\n\n"
     "Close the session and deliver its one grouped report, if any value failed. Later calls "
     "do nothing."},
    {"__enter__", rt::fastcall(session_enter), METH_FASTCALL | METH_KEYWORDS,
     "__enter__($self, /)\n--\n\n"},
    {"__exit__", rt::fastcall(session_exit), METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, /, exc_type, exc, tb)\n--\n\n"
     "Close the session; the exception that ends the scope is never suppressed."},
    {"_record", rt::fastcall(session_record), METH_FASTCALL | METH_KEYWORDS,
     "_record($self, /, exc)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// --- fields ----------------------------------------------------------------

PyObject* get_ref(const rt::Ref& r) { return Py_NewRef(r ? r.get() : Py_None); }

int set_ref(rt::Ref& r, PyObject* value, const char* name) {
    if (!value) {
        PyErr_Format(PyExc_AttributeError, "cannot delete attribute '%s'", name);
        return -1;
    }
    r = rt::Ref::borrow(value);
    return 0;
}

PyObject* get_mode(PyObject* self, void*) { return get_ref(core_of(self).mode); }
int set_mode(PyObject* self, PyObject* v, void*) { return set_ref(core_of(self).mode, v, "_mode"); }
PyObject* get_on_report(PyObject* self, void*) { return get_ref(core_of(self).on_report); }
int set_on_report(PyObject* self, PyObject* v, void*) {
    return set_ref(core_of(self).on_report, v, "_on_report");
}
PyObject* get_failures(PyObject* self, void*) {
    return rt::boundary_obj([&] {
        SessionCore& core = core_of(self);
        if (!core.failures) core.failures = rt::dict();
        return core.failures;
    });
}
PyObject* get_closed(PyObject* self, void*) { return Py_NewRef(core_of(self).closed ? Py_True : Py_False); }
int set_closed(PyObject* self, PyObject* v, void*) {
    if (!v) {
        PyErr_SetString(PyExc_AttributeError, "cannot delete attribute '_closed'");
        return -1;
    }
    const int truth = PyObject_IsTrue(v);
    if (truth < 0) return -1;
    core_of(self).closed = truth != 0;
    return 0;
}

PyGetSetDef session_getset[] = {
    {"_mode", get_mode, set_mode, "The policy's mode: it decides the answer for a failed value.", nullptr},
    {"_on_report", get_on_report, set_on_report, "The report hook, or None.", nullptr},
    {"_failures", get_failures, nullptr,
     "Grouping key (source, exception class) to [count, first exception, message].", nullptr},
    {"_closed", get_closed, set_closed, "True once the session was closed.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot session_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "MaskingSession(config)\n--\n\n"
                    "Failure containment for masking one span or event, used as a scope.\n\n"
                    "Every value passes through mask(); a failed value is answered by the "
                    "policy's mode and counted in a group keyed by the failing pattern and the "
                    "exception class. Leaving the scope closes the session and hands at most one "
                    "MaskingReport to the policy's on_report hook.")},
    {Py_tp_new, reinterpret_cast<void*>(session_new)},
    {Py_tp_init, reinterpret_cast<void*>(session_init)},
    {Py_tp_traverse, reinterpret_cast<void*>(session_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(session_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(session_dealloc)},
    {Py_tp_methods, session_methods},
    {Py_tp_getset, session_getset},
    {0, nullptr},
};

PyType_Spec session_spec = {
    "vistrel.traces.masking.session.MaskingSession",
    sizeof(SessionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    session_slots,
};

// ============================================================================
// Functions
// ============================================================================

PyObject* qualified_name(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return rt::boundary_obj([&] {
        static constexpr rt::Signature<1> sig{"_qualified_name", {rt::arg("error_type")}};
        auto [error_type] = sig.bind(args, nargsf, kwnames);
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

PyObject* deliver(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return rt::boundary_obj([&] {
        static constexpr rt::Signature<2> sig{"_deliver", {rt::arg("hook"), rt::arg("report")}};
        auto [hook, report] = sig.bind(args, nargsf, kwnames);
        if (hook == Py_None) return rt::Ref::none();
        rt::Ref delivering = rt::global(module, "_delivering");
        rt::Ref active = delivering.attr_opt("active");
        // A hook whose own telemetry is masked on this thread must not report again.
        if (active && active.truthy()) return rt::Ref::none();
        delivering.set_attr("active", Py_True);
        rt::Ref pending;
        try {
            rt::try_ordinary([&] { rt::Ref::borrow(hook).call({report}); },
                             [&](rt::Ref& hook_exc) {
                                 rt::HandledScope handling(hook_exc.get());
                                 // The hook's exception is the one being handled, so
                                 // `exception` takes it as its exception information.
                                 rt::global(module, "logger")
                                     .attr("exception")
                                     .call({rt::str(kHookFailed).get(), hook});
                             });
        } catch (const rt::PyErrPending&) {
            pending = rt::fetch();
        }
        {
            rt::HandledScope handling(pending.get());
            delivering.set_attr("active", Py_False);
        }
        if (pending) rt::reraise(std::move(pending));
        return rt::Ref::none();
    });
}

PyMethodDef qualified_name_def = {
    "_qualified_name", rt::fastcall(qualified_name), METH_FASTCALL | METH_KEYWORDS,
    "_qualified_name($module, /, error_type)\n--\n\n"
    "The name of an exception class as reports show it: bare for built-in classes, "
    "module-qualified otherwise."};

PyMethodDef deliver_def = {
    "_deliver", rt::fastcall(deliver), METH_FASTCALL | METH_KEYWORDS,
    "_deliver($module, /, hook, report)\n--\n\n"
    "Call the report hook, unless none is set or a hook already runs on this thread. A hook "
    "that raises is logged and its report dropped."};

// ============================================================================
// Module definition
// ============================================================================

int exec_session(PyObject* module) {
    return rt::boundary(-1, [&] {
        State& st = S::init(module);
        rt::bind(module, "logging", rt::import("logging").get());
        rt::Ref threading = rt::import("threading");
        rt::bind(module, "threading", threading.get());
        rt::Ref config = rt::import("vistrel.traces.masking.config");
        for (const char* name : {"CompiledMaskingConfig", "MaskingFailureGroup", "MaskingMode",
                                 "MaskingPatternSource", "MaskingReport", "OnReportHook"})
            rt::bind(module, name, config.attr(name).get());
        st.pattern_source = config.attr("MaskingPatternSource");
        st.failure_group = config.attr("MaskingFailureGroup");
        st.report = config.attr("MaskingReport");
        st.fail_open = config.attr("MaskingMode").attr("FAIL_OPEN");
        rt::bind(module, "logger", rt::get_logger("vistrel.traces.masking.session").get());
        rt::bind(module, "DROPPED_VALUE", rt::str(kDroppedValue).get());
        rt::bind(module, "_delivering", threading.attr("local").call().get());

        st.pattern_error =
            rt::ClassBuilder(module, "MaskingPatternError", {PyExc_Exception})
                .doc("Names the rule or deny pattern whose exception a masking function reports.\n\n"
                     "Raised by a backend's masker from the pattern's exception; the session "
                     "unwraps it, so no report hook ever sees it.")
                .method(pattern_error_init_spec)
                .build();
        rt::bind(module, "MaskingPatternError", st.pattern_error.get());

        st.session_type = rt::Ref::steal(PyType_FromModuleAndSpec(module, &session_spec, nullptr));
        rt::bind(module, "MaskingSession", st.session_type.get());

        rt::add_function(module, &qualified_name_def);
        rt::add_function(module, &deliver_def);
        return 0;
    });
}

}  // namespace

}  // namespace vistrel::masking

namespace vistrel::modules {

PyModuleDef masking_session = {
    PyModuleDef_HEAD_INIT,
    "vistrel.traces.masking.session",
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
