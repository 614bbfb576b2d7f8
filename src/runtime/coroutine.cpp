// The coroutine type and its `__await__` iterator.
//
// One stepping core, `step`, serves `am_send`, `send`, `throw`, `close`,
// `__next__` and the finaliser, as CPython's generators and asyncio's future
// iterator do, so every entry point agrees on states and messages.
#include "runtime/coroutine.h"

#include <cstdint>

#include "runtime/errors.h"
#include "runtime/generator_exceptions.h"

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
    Phase phase;
    bool running;
};

struct AwaitIterObject {
    PyObject_HEAD
    PyObject* coro;
};

CoroObject* as_coro(PyObject* o) { return reinterpret_cast<CoroObject*>(o); }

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

// The iterator that `await o` drives, with the interpreter's own checks and
// messages.
Ref awaitable_iter(PyObject* o) {
    if (PyCoro_CheckExact(o) || is_iterable_coroutine(o)) return Ref::borrow(o);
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

// Takes a pending StopIteration and returns its value (a new reference).
PyObject* take_stop_iteration_value() {
    Ref exc = fetch();
    return PyObject_GetAttrString(exc.get(), "value");
}

// Closes the awaited iterator as `await` does when GeneratorExit is thrown
// in: its own `close`, when it has one. -1 leaves the close's error pending.
int close_inner(PyObject* inner) {
    PyObject* close = nullptr;
    if (PyObject_GetOptionalAttrString(inner, "close", &close) < 0) return -1;
    if (!close) return 0;
    PyObject* out = PyObject_CallNoArgs(close);
    Py_DECREF(close);
    if (!out) return -1;
    Py_DECREF(out);
    return 0;
}

// `throw`'s arguments as one exception instance, checked and normalised as
// the interpreter's generators do; NULL with TypeError pending when invalid.
PyObject* normalize_thrown(PyObject* const* args, Py_ssize_t nargs) {
    return thrown_exception(args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr)
        .release();
}

// Raises the normalised `throw` arguments (or their TypeError) as pending.
void set_thrown(PyObject* const* args, Py_ssize_t nargs) {
    PyObject* exc = normalize_thrown(args, nargs);
    if (exc) PyErr_SetRaisedException(exc);
}

// Delivers `throw(*args)` to the awaited iterator as `await` does. ERROR
// with an exception pending means "raise it in the wrapper": the iterator
// raised it, could not take it, or the arguments were invalid.
PySendResult throw_inner(PyObject* inner, PyObject* const* args, Py_ssize_t nargs,
                         PyObject** out) {
    if (PyErr_GivenExceptionMatches(args[0], PyExc_GeneratorExit)) {
        if (close_inner(inner) == 0) set_thrown(args, nargs);
        return PYGEN_ERROR;
    }
    if (PyGen_CheckExact(inner) || PyCoro_CheckExact(inner)) {
        // Generators check the arguments themselves; hand them one instance
        // so that the deprecated form warns only once.
        Ref exc = Ref::steal_or_null(normalize_thrown(args, nargs));
        if (!exc) return PYGEN_ERROR;
        PyObject* method = PyObject_GetAttrString(inner, "throw");
        if (!method) return PYGEN_ERROR;
        *out = PyObject_CallOneArg(method, exc.get());
        Py_DECREF(method);
    } else {
        PyObject* method = nullptr;
        if (PyObject_GetOptionalAttrString(inner, "throw", &method) < 0) return PYGEN_ERROR;
        if (!method) {
            set_thrown(args, nargs);
            return PYGEN_ERROR;
        }
        *out = PyObject_Vectorcall(method, args, static_cast<size_t>(nargs), nullptr);
        Py_DECREF(method);
    }
    if (*out) return PYGEN_NEXT;
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        *out = take_stop_iteration_value();
        return *out ? PYGEN_RETURN : PYGEN_ERROR;
    }
    return PYGEN_ERROR;
}

// ============================================================================
// The stepping core
// ============================================================================

// Raises `exc` out of the coroutine; a StopIteration becomes RuntimeError
// from it, as PEP 479 has it for every coroutine.
PySendResult raise_leaving(Ref exc) {
    if (PyErr_GivenExceptionMatches(exc.get(), PyExc_StopIteration)) {
        Ref error = runtime_error_from(exc.get(), "coroutine raised StopIteration");
        if (!error) return PYGEN_ERROR;
        exc = std::move(error);
    }
    PyErr_SetRaisedException(std::move(exc).release());
    return PYGEN_ERROR;
}

// Runs the body's failure steps for the pending exception, then raises what
// leaves the coroutine.
PySendResult leave_with_error(CoroObject* c) {
    Ref exc = fetch();
    c->phase = Phase::Finished;
    if (c->body) {
        try {
            c->body->fail(exc);
        } catch (const PyErrPending&) {
            exc = fetch();
        }
    }
    return raise_leaving(std::move(exc));
}

// Who asked for a step: a value to send, or the arguments of `throw`.
struct Resume {
    PyObject* value = Py_None;
    PyObject* const* thrown = nullptr;  // `throw`'s arguments, when throwing
    Py_ssize_t nthrown = 0;
};

// One step of the coroutine. On NEXT and RETURN `*result` is a new reference.
PySendResult step(CoroObject* c, const Resume& resume, PyObject** result) {
    *result = nullptr;
    if (c->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return PYGEN_ERROR;
    }
    if (c->phase == Phase::Finished || !c->body) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    if (c->phase == Phase::Created) {
        if (resume.thrown) {
            // Thrown into a coroutine that never ran: nothing of it runs. Invalid
            // arguments leave it as it was.
            PyObject* exc = normalize_thrown(resume.thrown, resume.nthrown);
            if (!exc) return PYGEN_ERROR;
            c->phase = Phase::Finished;
            PyErr_SetRaisedException(exc);
            return PYGEN_ERROR;
        }
        if (resume.value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
    }
    // The body may drop every other reference to us (callee may run any code).
    Ref pin = Ref::borrow(reinterpret_cast<PyObject*>(c));
    struct Running {
        CoroObject* c;
        ~Running() { c->running = false; }
    } running{c};
    c->running = true;

    PyObject* value = resume.value;
    if (c->phase == Phase::Created) {
        c->phase = Phase::Suspended;
        try {
            Ref awaitable = c->body->start();
            c->inner = awaitable_iter(awaitable.get()).release();
        } catch (const PyErrPending&) {
            return leave_with_error(c);
        }
    }

    PyObject* out = nullptr;
    PySendResult status;
    {
        Ref inner = Ref::borrow(c->inner);
        if (!resume.thrown) {
            status = PyIter_Send(inner.get(), value, &out);
        } else if (!(PyGen_CheckExact(inner.get()) || PyCoro_CheckExact(inner.get())) &&
                   !PyErr_GivenExceptionMatches(resume.thrown[0], PyExc_GeneratorExit)) {
            // An iterator without `throw` cannot take the exception: it is raised
            // here, but invalid arguments leave the coroutine as it was.
            PyObject* method = nullptr;
            if (PyObject_GetOptionalAttrString(inner.get(), "throw", &method) < 0) {
                status = PYGEN_ERROR;
            } else if (!method) {
                PyObject* exc = normalize_thrown(resume.thrown, resume.nthrown);
                if (!exc) return PYGEN_ERROR;
                PyErr_SetRaisedException(exc);
                status = PYGEN_ERROR;
            } else {
                Py_DECREF(method);
                status = throw_inner(inner.get(), resume.thrown, resume.nthrown, &out);
            }
        } else {
            status = throw_inner(inner.get(), resume.thrown, resume.nthrown, &out);
        }
    }
    if (status == PYGEN_NEXT) {
        *result = out;
        return PYGEN_NEXT;
    }
    Py_CLEAR(c->inner);
    if (status == PYGEN_ERROR) return leave_with_error(c);
    Ref awaited = Ref::steal_or_null(out);
    c->phase = Phase::Finished;
    try {
        *result = c->body->finish(std::move(awaited)).release();
    } catch (const PyErrPending&) {
        return raise_leaving(fetch());
    }
    return PYGEN_RETURN;
}

// ============================================================================
// Entry points shared by the coroutine and its await iterator
// ============================================================================

PySendResult coro_am_send(PyObject* self, PyObject* arg, PyObject** result) {
    Resume resume;
    resume.value = arg ? arg : Py_None;
    return step(as_coro(self), resume, result);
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
    Resume resume;
    resume.value = arg;
    const PySendResult status = step(as_coro(self), resume, &out);
    return to_call_result(status, out);
}

// `__next__`: a plain return of None ends the iteration without an object.
PyObject* coro_next(PyObject* self) {
    PyObject* out = nullptr;
    PySendResult status = step(as_coro(self), Resume{}, &out);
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
    if (!parse_throw_args("throw", args, nargs, &typ, &val, &tb)) return nullptr;
    PyObject* out = nullptr;
    Resume resume;
    resume.thrown = args;
    resume.nthrown = nargs;
    const PySendResult status = step(as_coro(self), resume, &out);
    return to_call_result(status, out);
}

PyObject* coro_close(PyObject* self, PyObject*) {
    CoroObject* c = as_coro(self);
    if (c->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    if (c->phase == Phase::Created) {
        // Closed before it ever ran: nothing of the body runs, and nothing warns.
        c->phase = Phase::Finished;
        Py_RETURN_NONE;
    }
    if (c->phase == Phase::Finished) Py_RETURN_NONE;
    PyObject* exit = PyExc_GeneratorExit;
    Resume resume;
    resume.thrown = &exit;
    resume.nthrown = 1;
    PyObject* out = nullptr;
    PySendResult status = step(c, resume, &out);
    if (status == PYGEN_NEXT) {
        Py_DECREF(out);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (status == PYGEN_RETURN) return out;
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) return take_stop_iteration_value();
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

// ============================================================================
// Coroutine type
// ============================================================================

PyObject* coro_await(PyObject* self) {
    auto* tp = reinterpret_cast<PyTypeObject*>(as_coro(self)->await_type);
    auto* it = PyObject_GC_New(AwaitIterObject, tp);
    if (!it) return nullptr;
    it->coro = Py_NewRef(self);
    PyObject_GC_Track(it);
    return reinterpret_cast<PyObject*>(it);
}

PyObject* coro_await_method(PyObject* self, PyObject*) { return coro_await(self); }

void coro_finalize(PyObject* self) {
    CoroObject* c = as_coro(self);
    if (c->phase == Phase::Finished) return;
    PyObject* saved = PyErr_GetRaisedException();
    if (c->phase == Phase::Created) {
        c->phase = Phase::Finished;
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited",
                             c->qualname ? c->qualname : Py_None) < 0)
            PyErr_WriteUnraisable(self);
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
    if (c->body) c->body->clear();
    return 0;
}

void coro_dealloc(PyObject* self) {
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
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
    PyObject* inner = as_coro(self)->inner;
    return Py_NewRef(inner ? inner : Py_None);
}

PyGetSetDef coro_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"cr_await", get_await, nullptr, "object being awaited on, or None", nullptr},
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
    {"close", coro_close, METH_NOARGS, "close($self, /)\n--\n\nRaise GeneratorExit inside the coroutine."},
    {"__await__", coro_await_method, METH_NOARGS,
     "__await__($self, /)\n--\n\nReturn an iterator to be used in await expression."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot coro_slots[] = {
    {Py_am_await, reinterpret_cast<void*>(coro_await)},
    {Py_am_send, reinterpret_cast<void*>(coro_am_send)},
    {Py_tp_finalize, reinterpret_cast<void*>(coro_finalize)},
    {Py_tp_traverse, reinterpret_cast<void*>(coro_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(coro_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(coro_dealloc)},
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
void iter_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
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
    {Py_tp_dealloc, reinterpret_cast<void*>(iter_dealloc)},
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

Ref make_coroutine(const CoroutineTypes& types, std::unique_ptr<CoroutineBody> body,
                   PyObject* name, PyObject* qualname) {
    auto* tp = reinterpret_cast<PyTypeObject*>(types.coroutine.get());
    auto* c = PyObject_GC_New(CoroObject, tp);
    if (!c) throw_pending();
    c->body = body.release();
    c->inner = nullptr;
    c->name = Py_NewRef(name);
    c->qualname = Py_NewRef(qualname);
    c->await_type = Py_NewRef(types.await_iter.get());
    c->phase = Phase::Created;
    c->running = false;
    PyObject_GC_Track(c);
    return Ref::steal(reinterpret_cast<PyObject*>(c));
}

}  // namespace vistrel::rt
