// The coroutine type and its `__await__` iterator.
//
// The stepping core follows the interpreter's own coroutines, so that every
// entry point (`am_send`, `send`, `throw`, `close`, `__next__`, the
// finaliser) agrees on states and messages: `send_step` resumes with a value,
// `throw_step` offers a thrown exception to the awaited iterator first, and
// `raise_at_await` raises an exception where the coroutine stands. The object
// is marked running before anything that can run Python code (attribute
// lookups included), so that a re-entrant step is refused as the interpreter
// refuses it, and every step counts one level against the recursion limit, so that a chain
// of our coroutines awaiting each other ends in RecursionError, never in a
// stack overflow.
#include "runtime/coroutine.h"

#include <cstdint>
#include <optional>

#include <frameobject.h>

#include "runtime/dealloc.h"
#include "runtime/errors.h"
#include "runtime/generator_exceptions.h"
#include "runtime/recursion.h"

namespace vistrel::rt {

namespace {

// ============================================================================
// Objects
// ============================================================================

enum class Phase : std::uint8_t { Created, Suspended, Finished };

struct CoroObject {
    PyObject_HEAD
    CoroutineBody* body;   // owned; NULL once the object is cleared
    PyObject* inner;       // the iterator being awaited, while suspended
    PyObject* name;
    PyObject* qualname;
    PyObject* await_type;  // the type `__await__` instantiates
    PyObject* origin;      // `cr_origin`; NULL when origin tracking was off
    PyObject* code;        // a code object standing for the coroutine, made on demand
    PyObject* frame;       // a frame of `code`, made on demand
    Phase phase;
    bool running;
};

struct AwaitIterObject {
    PyObject_HEAD
    PyObject* coro;
};

CoroObject* as_coro(PyObject* o) { return reinterpret_cast<CoroObject*>(o); }
PyObject* as_object(CoroObject* c) { return reinterpret_cast<PyObject*>(c); }

// Suspended in its await, where the interpreter's coroutines would report the
// awaited object (`cr_await`) and refuse a second awaiter.
bool awaiting(const CoroObject* c) {
    return c->phase == Phase::Suspended && !c->running && c->inner;
}

// Marks the coroutine running for the lifetime of the mark.
class RunningMark {
public:
    explicit RunningMark(CoroObject* c) : c_(c) { c_->running = true; }
    ~RunningMark() { c_->running = false; }
    RunningMark(const RunningMark&) = delete;
    RunningMark& operator=(const RunningMark&) = delete;

private:
    CoroObject* c_;
};

// One level of nesting, held while a step runs: a coroutine awaiting one of
// ours steps it from C with no frame in between, so each step counts as the
// frame of an `async def` would. A step refused for depth leaves the
// RecursionError pending.
class Depth {
public:
    Depth() {
        raised([&] { level_.emplace(""); });
    }
    bool exceeded() const { return !level_; }

private:
    std::optional<RecursionLevel> level_;
};

// ============================================================================
// Helpers
// ============================================================================

bool is_iterable_coroutine(PyObject* o) {
    if (!PyGen_CheckExact(o)) return false;
    PyCodeObject* code = PyGen_GetCode(reinterpret_cast<PyGenObject*>(o));
    const bool flagged = (code->co_flags & CO_ITERABLE_COROUTINE) != 0;
    Py_DECREF(code);
    return flagged;
}

constexpr const char kAwaitedAlready[] = "coroutine is being awaited already";

// The iterator that `await o` drives, with the interpreter's own checks and
// messages.
Ref awaitable_iter(PyObject* o) {
    if (PyCoro_CheckExact(o)) {
        // Reading `cr_await` of the host's own coroutine runs no Python code.
        Ref awaited = Ref::steal(PyObject_GetAttrString(o, "cr_await"));
        if (!awaited.is_none()) raise(PyExc_RuntimeError, kAwaitedAlready);
        return Ref::borrow(o);
    }
    if (is_iterable_coroutine(o)) return Ref::borrow(o);
    PyTypeObject* tp = Py_TYPE(o);
    if (!tp->tp_as_async || !tp->tp_as_async->am_await)
        raise(PyExc_TypeError, "object %.100s can't be used in 'await' expression", tp->tp_name);
    Ref it = Ref::steal(tp->tp_as_async->am_await(o));
    if (PyCoro_CheckExact(it.get()) || is_iterable_coroutine(it.get()))
        raise(PyExc_TypeError, "__await__() returned a coroutine");
    if (!PyIter_Check(it.get()))
        raise(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
              Py_TYPE(it.get())->tp_name);
    return it;
}

PyObject* coro_close(PyObject* self, PyObject*);
PyObject* iter_next(PyObject* self);
PySendResult throw_step(CoroObject* c, PyObject* const* args, Py_ssize_t nargs, PyObject** result);

// The coroutine behind `o` when `o` is the `__await__` iterator of one of
// ours. Delegating to it directly (the type is immutable, so its methods are
// known) keeps closing or throwing into a chain of our coroutines as cheap in
// recursion depth as stepping it: every chain that could be built can be
// closed.
PyObject* our_awaited(PyObject* o) {
    return Py_TYPE(o)->tp_iternext == iter_next ? reinterpret_cast<AwaitIterObject*>(o)->coro
                                                : nullptr;
}

// Closes the awaited iterator as the interpreter does when GeneratorExit
// reaches an await: through its own `close`, when it has one. A failing
// lookup of `close` is reported as unraisable and counts as none, as there.
// -1 leaves the close's error pending.
int close_inner(PyObject* inner) {
    PyObject* out;
    if (PyObject* coro = our_awaited(inner)) {
        out = coro_close(Ref::borrow(coro).get(), nullptr);
    } else {
        PyObject* close = nullptr;
        if (PyObject_GetOptionalAttrString(inner, "close", &close) < 0)
            PyErr_WriteUnraisable(inner);
        if (!close) return 0;
        out = PyObject_CallNoArgs(close);
        Py_DECREF(close);
    }
    if (!out) return -1;
    Py_DECREF(out);
    return 0;
}

// What the awaited iterator made of a thrown exception.
enum class Delegation {
    Yielded,   // it yielded `*out`
    Raised,    // an exception is pending, to be raised at the await
    NotTaken,  // it has no `throw`: the exception is raised at the await
    Refused,   // looking up its `throw` failed: the error goes to the thrower
};

// Delivers `throw(*args)` to the awaited iterator as `await` does. The caller
// has marked the coroutine running.
Delegation delegate_throw(PyObject* inner, PyObject* const* args, Py_ssize_t nargs,
                          PyObject** out) {
    if (PyErr_GivenExceptionMatches(args[0], PyExc_GeneratorExit))
        return close_inner(inner) < 0 ? Delegation::Raised : Delegation::NotTaken;
    if (PyObject* coro = our_awaited(inner)) {
        Ref pin = Ref::borrow(coro);
        switch (throw_step(as_coro(coro), args, nargs, out)) {
            case PYGEN_NEXT:
                return Delegation::Yielded;
            case PYGEN_RETURN:
                set_stop_iteration(*out);
                Py_CLEAR(*out);
                return Delegation::Raised;
            default:
                return Delegation::Raised;
        }
    }
    if (PyGen_CheckExact(inner) || PyCoro_CheckExact(inner)) {
        // Generators check the arguments themselves; hand them one instance
        // so that the deprecated form warns only once.
        Ref exc;
        if (raised([&] {
                exc = thrown_exception(args[0], nargs > 1 ? args[1] : nullptr,
                                       nargs > 2 ? args[2] : nullptr);
            }))
            return Delegation::Raised;
        PyObject* method = PyObject_GetAttrString(inner, "throw");
        if (!method) return Delegation::Raised;
        *out = PyObject_CallOneArg(method, exc.get());
        Py_DECREF(method);
    } else {
        PyObject* method = nullptr;
        if (PyObject_GetOptionalAttrString(inner, "throw", &method) < 0) return Delegation::Refused;
        if (!method) return Delegation::NotTaken;
        *out = PyObject_Vectorcall(method, args, static_cast<size_t>(nargs), nullptr);
        Py_DECREF(method);
    }
    return *out ? Delegation::Yielded : Delegation::Raised;
}

// ============================================================================
// The stepping core
// ============================================================================

// Raises `exc` out of the coroutine; a StopIteration becomes RuntimeError
// from it, as PEP 479 has it for every coroutine.
PySendResult raise_leaving(Ref exc) {
    if (PyErr_GivenExceptionMatches(exc.get(), PyExc_StopIteration)) {
        if (raised([&] { exc = runtime_error_from(exc.get(), "coroutine raised StopIteration"); }))
            return PYGEN_ERROR;
    }
    PyErr_SetRaisedException(std::move(exc).release());
    return PYGEN_ERROR;
}

// `exc` leaves the body: runs the body's failure steps, then raises what
// leaves the coroutine.
PySendResult leave_with(CoroObject* c, Ref exc) {
    c->phase = Phase::Finished;
    if (c->body) {
        if (Ref replaced = attempt([&] { c->body->fail(exc); })) exc = std::move(replaced);
    }
    return raise_leaving(std::move(exc));
}

// The awaited iterator returned `value`: the coroutine's result is what the
// body makes of it. `*result` receives a new reference.
PySendResult finish_with(CoroObject* c, Ref value, PyObject** result) {
    c->phase = Phase::Finished;
    if (Ref exc = attempt([&] { *result = c->body->finish(std::move(value)).release(); }))
        return raise_leaving(std::move(exc));
    return PYGEN_RETURN;
}

// Drops the awaited iterator. The caller has marked the coroutine running:
// dropping it can run any code.
void drop_inner(CoroObject* c) { Py_CLEAR(c->inner); }

// A step found no room for one more level of recursion (RecursionError
// pending). Like a frame the interpreter cannot enter, the coroutine ends
// here: one that never ran ends without running anything, one suspended in
// its await ends with the error.
// A coroutine that never ran ends with `exc` and runs nothing: no PEP 479
// guard stands before the body's first line, so even a StopIteration leaves
// as it is.
PySendResult end_unstarted(CoroObject* c, Ref exc) {
    c->phase = Phase::Finished;
    PyErr_SetRaisedException(std::move(exc).release());
    return PYGEN_ERROR;
}

PySendResult die_of_depth(CoroObject* c) {
    Ref exc = fetch();
    if (c->phase == Phase::Created) return end_unstarted(c, std::move(exc));
    Ref pin = Ref::borrow(as_object(c));
    RunningMark mark(c);
    drop_inner(c);
    return leave_with(c, std::move(exc));
}

// Raises `exc` where the coroutine stands, as the interpreter resumes a frame
// with an exception: refused while it runs or once it has finished (silently
// when closing); a coroutine that never ran ends with it, nothing run; at the
// await it ends the await, where a StopIteration gives the await its value.
// Never yields.
PySendResult raise_at_await(CoroObject* c, Ref exc, bool closing, PyObject** result) {
    *result = nullptr;
    if (c->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return PYGEN_ERROR;
    }
    if (c->phase == Phase::Finished || !c->body) {
        if (closing)
            PyErr_SetRaisedException(std::move(exc).release());
        else
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    Depth depth;
    if (depth.exceeded()) return die_of_depth(c);
    if (c->phase == Phase::Created) return end_unstarted(c, std::move(exc));
    // The body may drop every other reference to us (callee may run any code).
    Ref pin = Ref::borrow(as_object(c));
    RunningMark mark(c);
    drop_inner(c);
    if (PyErr_GivenExceptionMatches(exc.get(), PyExc_StopIteration)) {
        PyObject* value = PyObject_GetAttrString(exc.get(), "value");
        if (!value) return leave_with(c, fetch());
        return finish_with(c, Ref::steal(value), result);
    }
    return leave_with(c, std::move(exc));
}

// Resumes the coroutine with `value` (borrowed). On NEXT and RETURN
// `*result` is a new reference.
PySendResult send_step(CoroObject* c, PyObject* value, PyObject** result) {
    *result = nullptr;
    if (c->phase == Phase::Created && value != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return PYGEN_ERROR;
    }
    if (c->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return PYGEN_ERROR;
    }
    if (c->phase == Phase::Finished || !c->body) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    Depth depth;
    if (depth.exceeded()) return die_of_depth(c);
    // The body may drop every other reference to us (callee may run any code).
    Ref pin = Ref::borrow(as_object(c));
    RunningMark mark(c);
    if (c->phase == Phase::Created) {
        c->phase = Phase::Suspended;
        Ref exc = attempt([&] {
            Ref awaitable = c->body->start();
            c->inner = awaitable_iter(awaitable.get()).release();
        });
        if (exc) return leave_with(c, std::move(exc));
    }
    PyObject* out = nullptr;
    PySendResult status;
    {
        // The iterator's slots are read again at every step, as `await` does.
        Ref inner = Ref::borrow(c->inner);
        status = PyIter_Send(inner.get(), value, &out);
    }
    if (status == PYGEN_NEXT) {
        *result = out;
        return PYGEN_NEXT;
    }
    if (status == PYGEN_ERROR) {
        Ref exc = fetch();
        drop_inner(c);
        return leave_with(c, std::move(exc));
    }
    Ref awaited = Ref::steal_or_null(out);
    drop_inner(c);
    return finish_with(c, std::move(awaited), result);
}

// `throw(*args)` (arguments already counted): offered to the awaited iterator
// when the coroutine is suspended in its await, otherwise raised where it
// stands. Invalid arguments that nothing took leave the coroutine as it was.
PySendResult throw_step(CoroObject* c, PyObject* const* args, Py_ssize_t nargs, PyObject** result) {
    *result = nullptr;
    if (awaiting(c)) {
        Ref pin = Ref::borrow(as_object(c));
        Ref inner = Ref::borrow(c->inner);
        Depth depth;
        if (depth.exceeded()) return die_of_depth(c);
        PyObject* out = nullptr;
        Delegation taken;
        {
            RunningMark mark(c);
            taken = delegate_throw(inner.get(), args, nargs, &out);
        }
        switch (taken) {
            case Delegation::Yielded:
                *result = out;
                return PYGEN_NEXT;
            case Delegation::Raised:
                return raise_at_await(c, fetch(), false, result);
            case Delegation::Refused:
                return PYGEN_ERROR;
            case Delegation::NotTaken:
                break;
        }
    }
    Ref exc;
    if (raised([&] {
            exc = thrown_exception(args[0], nargs > 1 ? args[1] : nullptr,
                                   nargs > 2 ? args[2] : nullptr);
        }))
        return PYGEN_ERROR;
    return raise_at_await(c, std::move(exc), false, result);
}

// ============================================================================
// Entry points shared by the coroutine and its await iterator
// ============================================================================

PySendResult coro_am_send(PyObject* self, PyObject* arg, PyObject** result) {
    return send_step(as_coro(self), arg ? arg : Py_None, result);
}

// A step's outcome as `send()` and `throw()` return it.
PyObject* to_call_result(PySendResult status, PyObject* out) {
    if (status == PYGEN_RETURN) {
        set_stop_iteration(out);
        Py_DECREF(out);
        return nullptr;
    }
    return out;
}

PyObject* coro_send(PyObject* self, PyObject* arg) {
    PyObject* out = nullptr;
    const PySendResult status = send_step(as_coro(self), arg, &out);
    return to_call_result(status, out);
}

// `__next__`: a plain return of None ends the iteration without an object.
PyObject* coro_next(PyObject* self) {
    PyObject* out = nullptr;
    const PySendResult status = send_step(as_coro(self), Py_None, &out);
    if (status == PYGEN_RETURN) {
        if (out != Py_None) set_stop_iteration(out);
        Py_DECREF(out);
        return nullptr;
    }
    return out;
}

// `throw(value)`, and the deprecated `throw(type[, value[, traceback]])`,
// normalised as the interpreter's generators normalise them.
PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    PyObject *typ, *val, *tb;
    if (raised([&] { parse_throw_args("throw", args, nargs, &typ, &val, &tb); })) return nullptr;
    PyObject* out = nullptr;
    const PySendResult status = throw_step(as_coro(self), args, nargs, &out);
    return to_call_result(status, out);
}

PyObject* coro_close(PyObject* self, PyObject*) {
    CoroObject* c = as_coro(self);
    if (c->phase == Phase::Created) {
        // Closed before it ever ran: nothing of the body runs, and nothing warns.
        c->phase = Phase::Finished;
        Py_RETURN_NONE;
    }
    // Running its finishing steps, it is finished yet still executing:
    // refused below, as at any other point of its run.
    if ((c->phase == Phase::Finished && !c->running) || !c->body) Py_RETURN_NONE;
    Ref pin = Ref::borrow(self);
    Ref exc;
    if (awaiting(c)) {
        Ref inner = Ref::borrow(c->inner);
        Depth depth;
        if (depth.exceeded()) {
            exc = fetch();
        } else {
            RunningMark mark(c);
            if (close_inner(inner.get()) < 0) exc = fetch();
        }
    }
    if (!exc) {
        PyErr_SetNone(PyExc_GeneratorExit);
        exc = fetch();
    }
    PyObject* out = nullptr;
    if (raise_at_await(c, std::move(exc), true, &out) == PYGEN_RETURN) return out;
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

// ============================================================================
// Introspection
// ============================================================================

// The frames that created the coroutine, innermost first, as (filename, line,
// function name) triples, when origin tracking is on: `cr_origin`, and what
// the "never awaited" warning shows.
Ref creation_origin() {
    const int depth = PyThreadState_Get()->coroutine_origin_tracking_depth;
    if (depth <= 0) return {};
    Ref frames = list();
    Ref frame = Ref::borrow(reinterpret_cast<PyObject*>(PyEval_GetFrame()));
    for (int i = 0; frame && i < depth; ++i) {
        auto* f = reinterpret_cast<PyFrameObject*>(frame.get());
        Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(f)));
        auto* co = reinterpret_cast<PyCodeObject*>(code.get());
        append(frames, Ref::steal(Py_BuildValue("OiO", co->co_filename, PyFrame_GetLineNumber(f),
                                                co->co_name))
                           .get());
        frame = Ref::steal_or_null(reinterpret_cast<PyObject*>(PyFrame_GetBack(f)));
    }
    return Ref::steal(PyList_AsTuple(frames.get()));
}

// The code object standing for the coroutine itself, where no awaited
// coroutine lends its own: named after it, flagged as a coroutine's code,
// placed in the shared object that defines it. It never runs.
Ref own_code(CoroObject* c) {
    if (c->code) return Ref::borrow(c->code);
    PyObject* module = PyType_GetModule(Py_TYPE(as_object(c)));  // borrowed
    if (!module) throw_pending();
    Ref filename;
    PyObject* found = nullptr;
    if (PyDict_GetItemStringRef(PyModule_GetDict(module), "__file__", &found) < 0) throw_pending();
    filename = Ref::steal_or_null(found);
    if (!filename || !PyUnicode_Check(filename.get())) {
        Ref module_name = Ref::steal(PyModule_GetNameObject(module));
        filename = Ref::steal(PyUnicode_FromFormat("<%U>", module_name.get()));
    }
    Ref name = Ref::borrow(c->name ? c->name : Py_None);
    Ref qualname = Ref::borrow(c->qualname ? c->qualname : name.get());
    const char* utf8 = PyUnicode_Check(name.get()) ? PyUnicode_AsUTF8(name.get()) : "coroutine";
    if (!utf8) throw_pending();
    Ref empty = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty("", utf8, 0)));
    Ref flags = Ref::steal(PyLong_FromLong(CO_OPTIMIZED | CO_NEWLOCALS | CO_COROUTINE));
    Ref code = empty.attr("replace").call({}, {{"co_filename", filename.get()},
                                               {"co_qualname", qualname.get()},
                                               {"co_flags", flags.get()}});
    if (!c->code) c->code = Ref(code).release();
    return Ref::borrow(c->code);
}

// A frame of `own_code`, with the defining module's globals, made once.
Ref own_frame(CoroObject* c) {
    if (c->frame) return Ref::borrow(c->frame);
    Ref code = own_code(c);
    PyObject* module = PyType_GetModule(Py_TYPE(as_object(c)));  // borrowed
    if (!module) throw_pending();
    Ref frame = Ref::steal(reinterpret_cast<PyObject*>(
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()),
                    PyModule_GetDict(module), nullptr)));
    if (!c->frame) c->frame = Ref(frame).release();
    return Ref::borrow(c->frame);
}

// The awaited coroutine or generator, which lends its frame and code while
// the coroutine waits on it; and the names it gives them.
struct Lender {
    Ref inner;
    const char* frame_attr = nullptr;
    const char* code_attr = nullptr;
};

Lender lender(CoroObject* c) {
    Lender l;
    if (c->phase == Phase::Finished || !c->inner) return l;
    if (PyCoro_CheckExact(c->inner)) {
        l.frame_attr = "cr_frame";
        l.code_attr = "cr_code";
    } else if (PyGen_CheckExact(c->inner)) {
        l.frame_attr = "gi_frame";
        l.code_attr = "gi_code";
    } else {
        return l;
    }
    l.inner = Ref::borrow(c->inner);
    return l;
}

PyObject* get_frame(PyObject* self, void*) {
    return boundary_obj([&] {
        check(PySys_Audit("object.__getattr__", "Os", self, "cr_frame"));
        CoroObject* c = as_coro(self);
        Ref pin = Ref::borrow(self);
        if (c->phase == Phase::Finished) return Ref::none();
        Lender l = lender(c);
        if (l.inner) {
            Ref frame = l.inner.attr(l.frame_attr);
            if (!frame.is_none()) return frame;
        }
        // Reading the lender's frame can run audit hooks, and they can run us.
        if (c->phase == Phase::Finished) return Ref::none();
        return own_frame(c);
    });
}

PyObject* get_code(PyObject* self, void*) {
    return boundary_obj([&] {
        check(PySys_Audit("object.__getattr__", "Os", self, "cr_code"));
        CoroObject* c = as_coro(self);
        Ref pin = Ref::borrow(self);
        Lender l = lender(c);
        if (l.inner) return l.inner.attr(l.code_attr);
        return own_code(c);
    });
}

PyObject* get_origin(PyObject* self, void*) {
    PyObject* origin = as_coro(self)->origin;
    return Py_NewRef(origin ? origin : Py_None);
}

// ============================================================================
// Coroutine type
// ============================================================================

PyObject* new_await_iter(PyObject* self) {
    auto* tp = reinterpret_cast<PyTypeObject*>(as_coro(self)->await_type);
    if (!tp) {
        // Only a coroutine already cleared by the cycle collector lacks it.
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return nullptr;
    }
    auto* it = PyObject_GC_New(AwaitIterObject, tp);
    if (!it) return nullptr;
    it->coro = Py_NewRef(self);
    PyObject_GC_Track(it);
    return reinterpret_cast<PyObject*>(it);
}

// `await coro`: like the interpreter's own coroutines, one suspended under
// another awaiter refuses a second. Calling `__await__()` itself does not.
PyObject* coro_await(PyObject* self) {
    if (awaiting(as_coro(self))) {
        PyErr_SetString(PyExc_RuntimeError, kAwaitedAlready);
        return nullptr;
    }
    return new_await_iter(self);
}

PyObject* coro_await_method(PyObject* self, PyObject*) { return new_await_iter(self); }

// The interpreter's own warning, through `warnings` so that it shows where the
// coroutine was created; its plain text when that is not available.
void warn_never_awaited(CoroObject* c) {
    PyObject* self = as_object(c);
    bool warned = false;
    PyObject* warnings = PyImport_ImportModule("warnings");
    if (warnings) {
        PyObject* warn = PyObject_GetAttrString(warnings, "_warn_unawaited_coroutine");
        Py_DECREF(warnings);
        if (warn) {
            PyObject* res = PyObject_CallOneArg(warn, self);
            Py_DECREF(warn);
            if (res || PyErr_ExceptionMatches(PyExc_RuntimeWarning)) warned = true;
            Py_XDECREF(res);
        }
    }
    if (PyErr_Occurred()) PyErr_WriteUnraisable(self);
    if (!warned && PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited",
                                    c->qualname ? c->qualname : Py_None) < 0)
        PyErr_WriteUnraisable(self);
}

void coro_finalize(PyObject* self) {
    CoroObject* c = as_coro(self);
    if (c->phase == Phase::Finished) return;
    PyObject* saved = PyErr_GetRaisedException();
    if (c->phase == Phase::Created) {
        c->phase = Phase::Finished;
        warn_never_awaited(c);
    } else {
        PyObject* out = coro_close(self, nullptr);
        if (out)
            Py_DECREF(out);
        else
            PyErr_WriteUnraisable(self);
    }
    PyErr_SetRaisedException(saved);
}

int coro_traverse(PyObject* self, visitproc visit, void* arg) {
    CoroObject* c = as_coro(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(c->inner);
    Py_VISIT(c->name);
    Py_VISIT(c->qualname);
    Py_VISIT(c->await_type);
    Py_VISIT(c->origin);
    Py_VISIT(c->code);
    Py_VISIT(c->frame);
    return c->body ? c->body->traverse(visit, arg) : 0;
}

int coro_clear(PyObject* self) {
    CoroObject* c = as_coro(self);
    // A cleared body has nothing left to run: later steps see a finished coroutine.
    c->phase = Phase::Finished;
    Py_CLEAR(c->inner);
    Py_CLEAR(c->name);
    Py_CLEAR(c->qualname);
    Py_CLEAR(c->await_type);
    Py_CLEAR(c->origin);
    Py_CLEAR(c->code);
    Py_CLEAR(c->frame);
    if (c->body) c->body->clear();
    return 0;
}

void coro_release(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_ClearWeakRefs(self);
    coro_clear(self);
    CoroObject* c = as_coro(self);
    delete c->body;
    c->body = nullptr;
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* coro_repr(PyObject* self) {
    CoroObject* c = as_coro(self);
    return PyUnicode_FromFormat("<coroutine object %S at %p>", c->qualname ? c->qualname : Py_None,
                                self);
}

PyObject* get_name(PyObject* self, void*) {
    PyObject* n = as_coro(self)->name;
    return Py_NewRef(n ? n : Py_None);
}
PyObject* get_qualname(PyObject* self, void*) {
    PyObject* n = as_coro(self)->qualname;
    return Py_NewRef(n ? n : Py_None);
}
PyObject* get_running(PyObject* self, void*) { return PyBool_FromLong(as_coro(self)->running); }
PyObject* get_suspended(PyObject* self, void*) {
    CoroObject* c = as_coro(self);
    return PyBool_FromLong(c->phase == Phase::Suspended && !c->running);
}
PyObject* get_await(PyObject* self, void*) {
    CoroObject* c = as_coro(self);
    return Py_NewRef(awaiting(c) ? c->inner : Py_None);
}

PyGetSetDef coro_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"cr_await", get_await, nullptr, "object being awaited on, or None", nullptr},
    {"cr_frame", get_frame, nullptr, nullptr, nullptr},
    {"cr_code", get_code, nullptr, nullptr, nullptr},
    {"cr_origin", get_origin, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O,
     "send($self, value, /)\n--\n\nSend a value into the coroutine.\nReturn next yielded value "
     "or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)),
     METH_FASTCALL,
     "throw($self, value, /)\n--\n\nRaise an exception in the coroutine.\nReturn next yielded "
     "value or raise StopIteration."},
    {"close", coro_close, METH_NOARGS,
     "close($self, /)\n--\n\nRaise GeneratorExit inside the coroutine."},
    // Stands beside the `am_await` slot (which `await` uses) in place of its
    // wrapper: only `await` refuses a second awaiter.
    {"__await__", coro_await_method, METH_NOARGS | METH_COEXIST,
     "__await__($self, /)\n--\n\nReturn an iterator to be used in await expression."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot coro_slots[] = {
    {Py_am_await, reinterpret_cast<void*>(coro_await)},
    {Py_am_send, reinterpret_cast<void*>(coro_am_send)},
    {Py_tp_finalize, reinterpret_cast<void*>(coro_finalize)},
    {Py_tp_traverse, reinterpret_cast<void*>(coro_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(coro_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<coro_release>)},
    {Py_tp_repr, reinterpret_cast<void*>(coro_repr)},
    {Py_tp_getset, coro_getset},
    {Py_tp_methods, coro_methods},
    {0, nullptr},
};

PyType_Spec coro_spec = {
    "vistrel.coroutine",
    sizeof(CoroObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_MANAGED_WEAKREF |
        Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    coro_slots,
};

// ============================================================================
// Await iterator type
// ============================================================================

AwaitIterObject* as_iter(PyObject* o) { return reinterpret_cast<AwaitIterObject*>(o); }

PySendResult iter_am_send(PyObject* self, PyObject* arg, PyObject** result) {
    return coro_am_send(as_iter(self)->coro, arg, result);
}
PyObject* iter_next(PyObject* self) { return coro_next(as_iter(self)->coro); }
PyObject* iter_send(PyObject* self, PyObject* arg) { return coro_send(as_iter(self)->coro, arg); }
PyObject* iter_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return coro_throw(as_iter(self)->coro, args, nargs);
}
PyObject* iter_close(PyObject* self, PyObject*) { return coro_close(as_iter(self)->coro, nullptr); }

int iter_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_iter(self)->coro);
    return 0;
}
int iter_clear(PyObject* self) {
    Py_CLEAR(as_iter(self)->coro);
    return 0;
}
void iter_release(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    iter_clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyMethodDef iter_methods[] = {
    {"send", iter_send, METH_O, "send($self, value, /)\n--\n\nSend a value into the coroutine."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(iter_throw)),
     METH_FASTCALL, "throw($self, value, /)\n--\n\nRaise an exception in the coroutine."},
    {"close", iter_close, METH_NOARGS, "close($self, /)\n--\n\nClose the coroutine."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot iter_slots[] = {
    {Py_am_send, reinterpret_cast<void*>(iter_am_send)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(iter_next)},
    {Py_tp_traverse, reinterpret_cast<void*>(iter_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(iter_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<iter_release>)},
    {Py_tp_methods, iter_methods},
    {0, nullptr},
};

PyType_Spec iter_spec = {
    "vistrel.coroutine_wrapper",
    sizeof(AwaitIterObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
        Py_TPFLAGS_IMMUTABLETYPE,
    iter_slots,
};

}  // namespace

// ============================================================================
// Public API
// ============================================================================

CoroutineTypes make_coroutine_types(PyObject* module) {
    CoroutineTypes types;
    types.coroutine = Ref::steal(PyType_FromModuleAndSpec(module, &coro_spec, nullptr));
    types.await_iter = Ref::steal(PyType_FromModuleAndSpec(module, &iter_spec, nullptr));
    return types;
}

Ref make_coroutine(const CoroutineTypes& types, std::unique_ptr<CoroutineBody> body, PyObject* name,
                   PyObject* qualname) {
    Ref origin = creation_origin();
    auto* tp = reinterpret_cast<PyTypeObject*>(types.coroutine.get());
    auto* c = PyObject_GC_New(CoroObject, tp);
    if (!c) throw_pending();
    c->body = body.release();
    c->inner = nullptr;
    c->name = Py_NewRef(name);
    c->qualname = Py_NewRef(qualname);
    c->await_type = Py_NewRef(types.await_iter.get());
    c->origin = std::move(origin).release();
    c->code = nullptr;
    c->frame = nullptr;
    c->phase = Phase::Created;
    c->running = false;
    PyObject_GC_Track(c);
    return Ref::steal(reinterpret_cast<PyObject*>(c));
}

}  // namespace vistrel::rt
