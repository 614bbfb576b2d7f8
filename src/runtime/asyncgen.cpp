// The streaming async generator and its `asend`/`athrow` awaitables.
//
// The generator is a small state machine standing in for a Python frame:
// where it is paused (not started, inside the pending `__anext__()` of its
// source, at the `yield` of an item, completed), whether C++ is running its
// body right now (`executing`, the frame's "already executing"), and the
// async-generator flags that the host keeps beside the frame
// (`running_async`, `closed`, `hooks_inited`). The awaitables follow the
// host's own state rules, messages included, so that event loops and
// consumers cannot tell the difference.
//
// Whatever the consumer, the source or an awaited object does, the state
// machine must stay consistent: the generator counts as executing before any
// call that can run Python code (an attribute lookup included), so that code
// cannot resume it underneath us, and the slots of the source and of the
// awaited object are read again at every step, as the interpreter reads them.
#include "runtime/asyncgen.h"

#include <optional>

#include <frameobject.h>
#include <structmember.h>

#include "runtime/dealloc.h"
#include "runtime/errors.h"
#include "runtime/generator_exceptions.h"
#include "runtime/handled.h"
#include "runtime/recursion.h"

namespace vistrel::rt {

namespace {

// ============================================================================
// Objects
// ============================================================================

enum class Frame : unsigned char { Created, Awaiting, Yielded, Completed };
enum class AwaitState : unsigned char { Init, Iter, Closed };

struct GenObject {
    PyObject_HEAD
    AsyncStreamBody* body;  // owned; deleted with the object
    PyObject* source;       // the async iterator being streamed
    PyObject* awaiting;     // the awaitable iterator of the source's pending __anext__()
    PyObject* finalizer;    // the finalizer hook in force when the generator was first iterated
    PyObject* name;
    PyObject* qualname;
    // What `ag_code` shows, and the globals of the frame object that
    // `ag_frame` shows (`frame_obj`, made when first asked for).
    PyObject* code;
    PyObject* globals;
    PyObject* frame_obj;
    PyObject* running_frame;  // while executing: the frame that resumed the generator
    PyObject* asend_type;
    PyObject* athrow_type;
    Frame frame;
    bool executing;
    bool running_async;
    bool closed;
    bool hooks_inited;
    bool finalizing;  // closed by its finaliser: the body's references wait for the release
};

struct ASendObject {
    PyObject_HEAD
    PyObject* gen;
    PyObject* sendval;
    AwaitState state;
};

struct AThrowObject {
    PyObject_HEAD
    PyObject* gen;
    PyObject* args;  // NULL: aclose()
    AwaitState state;
};

GenObject* as_gen(PyObject* o) { return reinterpret_cast<GenObject*>(o); }

// What one resumption of the generator produced.
enum class Out { Await, Yield, Return, Error };
struct Step {
    Out out;
    Ref value;
};
Step step_error() { return {Out::Error, {}}; }

// What one resumption of an awaitable produced (PYGEN_ERROR: error pending).
struct AwResult {
    PySendResult kind;
    Ref value;
};
AwResult aw_error() { return {PYGEN_ERROR, {}}; }

// ============================================================================
// The frame
// ============================================================================

// The generator cannot run again: what it held goes now, as a finished frame
// drops its locals.
void complete(GenObject* g) {
    g->frame = Frame::Completed;
    Py_CLEAR(g->awaiting);
    Py_CLEAR(g->source);
    Py_CLEAR(g->frame_obj);
    // Closed by its finaliser, the generator is released (or cleared by the
    // collector) next, and that drops what the body holds. Dropped here, a
    // stream handed a stream would free it from inside the finaliser, many
    // frames deeper per link of a chain than the release alone takes.
    if (g->body && !g->finalizing) g->body->clear();
}

// A stream whose source is a stream resumes it from C, with no Python frame
// in between, so nesting would otherwise recurse until the C stack runs out.
// Each step that can nest is one level, as the frame of an `async def` is
// one; a step refused for depth (RecursionError pending, `false`) changes
// nothing, so that the stream can still be closed from a shallower depth.
bool enter_step(std::optional<RecursionLevel>& level) {
    return !raised([&] { level.emplace(""); });
}

// The frame ends with the pending exception. As the host does, a
// StopIteration or StopAsyncIteration leaving an async generator becomes a
// RuntimeError raised from it.
Step frame_error(GenObject* g) {
    Ref exc = fetch();
    const char* replaced = nullptr;
    if (PyErr_GivenExceptionMatches(exc.get(), PyExc_StopIteration))
        replaced = "async generator raised StopIteration";
    else if (PyErr_GivenExceptionMatches(exc.get(), PyExc_StopAsyncIteration))
        replaced = "async generator raised StopAsyncIteration";
    if (replaced) {
        if (raised([&] { exc = runtime_error_from(exc.get(), replaced); })) {
            complete(g);
            return step_error();  // the failure to build it is pending instead
        }
    }
    complete(g);
    PyErr_SetRaisedException(std::move(exc).release());
    return step_error();
}

// The `finally` clause: `finish` runs with `in_flight` (may be empty) as the
// exception being handled; its own failure takes that exception's place.
Step run_finish(GenObject* g, Ref in_flight) {
    Ref current = in_flight;
    {
        HandledScope handling(in_flight.get());
        if (raised([&] { g->body->finish(); })) current = fetch();
    }
    if (current) {
        PyErr_SetRaisedException(std::move(current).release());
        return frame_error(g);
    }
    complete(g);
    return {Out::Return, {}};
}

// `exc` was raised inside the guarded region.
Step region_raised(GenObject* g, Ref exc) {
    // The loop's iterator is released as the exception leaves the loop.
    Py_CLEAR(g->awaiting);
    Py_CLEAR(g->source);
    Ref current = exc;
    {
        HandledScope handling(exc.get());
        if (raised([&] { g->body->failed(exc.get()); })) current = fetch();
    }
    return run_finish(g, std::move(current));
}

// The source is exhausted: the loop ends normally.
Step loop_ended(GenObject* g) {
    Py_CLEAR(g->awaiting);
    Py_CLEAR(g->source);
    return run_finish(g, {});
}

// `aiter(source)` as `async for` asks for it, with the host's messages.
Ref async_iter(PyObject* source) {
    PyTypeObject* tp = Py_TYPE(source);
    if (!tp->tp_as_async || !tp->tp_as_async->am_aiter)
        raise(PyExc_TypeError, "'async for' requires an object with __aiter__ method, got %.100s",
              tp->tp_name);
    Ref it = Ref::steal(tp->tp_as_async->am_aiter(source));
    PyTypeObject* it_tp = Py_TYPE(it.get());
    if (!it_tp->tp_as_async || !it_tp->tp_as_async->am_anext)
        raise(PyExc_TypeError,
              "'async for' received an object from __aiter__ that does not implement __anext__: "
              "%.100s",
              it_tp->tp_name);
    return it;
}

// A generator made by a `types.coroutine` function: awaitable as it is.
bool is_iterable_coroutine(PyObject* o) {
    if (!PyGen_CheckExact(o)) return false;
    PyCodeObject* code = PyGen_GetCode(reinterpret_cast<PyGenObject*>(o));  // new reference
    const bool flagged = (code->co_flags & CO_ITERABLE_COROUTINE) != 0;
    Py_DECREF(code);
    return flagged;
}

// The iterator that `await` drives for `awaitable`, with the interpreter's
// checks and messages.
Ref awaitable_iter(PyObject* awaitable) {
    if (PyCoro_CheckExact(awaitable) || is_iterable_coroutine(awaitable))
        return Ref::borrow(awaitable);
    PyTypeObject* tp = Py_TYPE(awaitable);
    if (!tp->tp_as_async || !tp->tp_as_async->am_await)
        raise(PyExc_TypeError, "object %.100s can't be used in 'await' expression", tp->tp_name);
    Ref it = Ref::steal(tp->tp_as_async->am_await(awaitable));
    if (PyCoro_CheckExact(it.get()) || is_iterable_coroutine(it.get()))
        raise(PyExc_TypeError, "__await__() returned a coroutine");
    if (!PyIter_Check(it.get()))
        raise(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
              Py_TYPE(it.get())->tp_name);
    return it;
}

// The pending `__anext__()` of the source answered.
Step after_await(GenObject* g, PySendResult kind, PyObject* result) {
    if (kind == PYGEN_NEXT) return {Out::Await, Ref::steal(result)};
    if (kind == PYGEN_RETURN) {
        Ref item = Ref::steal(result);
        Py_CLEAR(g->awaiting);
        g->frame = Frame::Yielded;
        return {Out::Yield, std::move(item)};
    }
    Ref exc = fetch();
    if (PyErr_GivenExceptionMatches(exc.get(), PyExc_StopAsyncIteration)) {
        exc.reset();
        return loop_ended(g);
    }
    return region_raised(g, std::move(exc));
}

Step resume(GenObject* g, PyObject* arg) {
    Ref awaiting = Ref::borrow(g->awaiting);  // the callee may drop ours
    PyObject* result = nullptr;
    PySendResult kind = PyIter_Send(awaiting.get(), arg, &result);
    return after_await(g, kind, result);
}

// Asks the source for its next item as `async for` does at each step: its
// `__anext__` is read again (the class may have lost it since, or the object
// changed class), a StopAsyncIteration from the call itself ends the loop,
// and an object that cannot be awaited is refused with the reason as cause.
Step advance(GenObject* g) {
    Ref source = Ref::borrow(g->source);  // the call may drop ours
    PyTypeObject* tp = Py_TYPE(source.get());
    unaryfunc anext = tp->tp_as_async ? tp->tp_as_async->am_anext : nullptr;
    if (!anext) {
        PyErr_Format(PyExc_TypeError,
                     "'async for' requires an iterator with __anext__ method, got %.100s",
                     tp->tp_name);
        return region_raised(g, fetch());
    }
    const bool host_async_gen = PyAsyncGen_CheckExact(source.get());
    Ref next = Ref::steal_or_null(anext(source.get()));
    if (!next) {
        if (PyErr_ExceptionMatches(PyExc_StopAsyncIteration)) {
            PyErr_Clear();
            return loop_ended(g);
        }
        return region_raised(g, fetch());
    }
    Ref awaitable;
    if (host_async_gen) {
        awaitable = std::move(next);  // its awaitables are their own iterators
    } else if (raised([&] { awaitable = awaitable_iter(next.get()); })) {
        Ref cause = fetch();
        PyErr_Format(PyExc_TypeError,
                     "'async for' received an invalid object from __anext__: %.100s",
                     Py_TYPE(next.get())->tp_name);
        Ref error = fetch();
        PyException_SetCause(error.get(), Py_NewRef(cause.get()));
        PyException_SetContext(error.get(), std::move(cause).release());
        return region_raised(g, std::move(error));
    }
    Py_XSETREF(g->awaiting, std::move(awaitable).release());
    g->frame = Frame::Awaiting;
    return resume(g, Py_None);
}

Step start(GenObject* g) {
    if (raised([&] { g->body->prepare(); })) return frame_error(g);
    Ref it;
    if (raised([&] {
            Ref source = g->body->open();
            it = async_iter(source.get());
        }))
        return region_raised(g, fetch());
    Py_XSETREF(g->source, std::move(it).release());
    return advance(g);
}

// Marks the frame as executing around `body`, as the host's frame state does,
// and keeps the frame that resumed the generator for `ag_frame` meanwhile.
template <class F>
Step executing(GenObject* g, F&& body) {
    Ref pin = Ref::borrow(reinterpret_cast<PyObject*>(g));  // the body may drop the last reference
    g->executing = true;
    // Making that frame's object can fail, and the failure is cleared along
    // with any pending exception: callers enter with none pending.
    g->running_frame = reinterpret_cast<PyObject*>(PyThreadState_GetFrame(PyThreadState_Get()));
    Step s = body();
    PyObject* resumer = g->running_frame;
    g->running_frame = nullptr;
    g->executing = false;
    Py_XDECREF(resumer);  // never the last reference: that frame is still running
    return s;
}

Step gen_send(GenObject* g, PyObject* arg) {
    if (g->frame == Frame::Created && arg && arg != Py_None) {
        PyErr_SetString(PyExc_TypeError,
                        "can't send non-None value to a just-started async generator");
        return step_error();
    }
    if (g->executing) {
        PyErr_SetString(PyExc_ValueError, "async generator already executing");
        return step_error();
    }
    if (g->frame == Frame::Completed) return {Out::Return, {}};
    std::optional<RecursionLevel> level;
    if (!enter_step(level)) return step_error();
    switch (g->frame) {
        case Frame::Created:
            return executing(g, [&] { return start(g); });
        case Frame::Awaiting:
            return executing(g, [&] { return resume(g, arg ? arg : Py_None); });
        case Frame::Yielded:  // the value sent in is discarded
            return executing(g, [&] { return advance(g); });
        case Frame::Completed:
            break;
    }
    return {Out::Return, {}};
}

// Closes the awaitable being delegated to, as `await` does on close; true
// when that raised (error pending).
bool close_delegate(PyObject* delegate) {
    Ref d = Ref::borrow(delegate);
    PyObject* meth = nullptr;
    if (PyObject_GetOptionalAttrString(d.get(), "close", &meth) < 0) PyErr_WriteUnraisable(d.get());
    if (!meth) return false;
    Ref close = Ref::steal(meth);
    Ref result = Ref::steal_or_null(PyObject_CallNoArgs(close.get()));
    return !result;
}

// `gen.throw(typ, val, tb)`; `nargs` is how many of them were given, so that
// the delegate's `throw` gets the same call.
Step gen_throw(GenObject* g, PyObject* typ, PyObject* val, PyObject* tb, Py_ssize_t nargs,
               bool close_on_genexit) {
    std::optional<RecursionLevel> level;
    if (!enter_step(level)) return step_error();
    if (g->frame == Frame::Awaiting && !g->executing) {
        Ref delegate = Ref::borrow(g->awaiting);
        if (close_on_genexit && PyErr_GivenExceptionMatches(typ, PyExc_GeneratorExit)) {
            bool failed = false;
            executing(g, [&] {
                failed = close_delegate(delegate.get());
                return step_error();
            });
            if (failed) {
                Ref exc = fetch();
                return executing(g, [&] { return region_raised(g, std::move(exc)); });
            }
        } else {
            // Executing from the lookup on: a `throw` property is Python code,
            // and it must not resume (or finish) the generator under us.
            bool no_throw = false;
            Step s = executing(g, [&]() -> Step {
                PyObject* meth = nullptr;
                if (PyObject_GetOptionalAttrString(delegate.get(), "throw", &meth) < 0)
                    return step_error();
                if (!meth) {
                    no_throw = true;
                    return step_error();
                }
                Ref method = Ref::steal(meth);
                PyObject* call_args[3] = {typ, val, tb};
                PyObject* result = PyObject_Vectorcall(method.get(), call_args,
                                                       static_cast<size_t>(nargs), nullptr);
                if (result) return {Out::Await, Ref::steal(result)};
                if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
                    // The await finished with this value: it is the next item.
                    Ref stop = fetch();
                    Ref value = Ref::borrow(
                        reinterpret_cast<PyStopIterationObject*>(stop.get())->value);
                    return after_await(g, PYGEN_RETURN, std::move(value).release());
                }
                return after_await(g, PYGEN_ERROR, nullptr);
            });
            if (!no_throw) return s;
        }
    }
    Ref exc;
    if (raised([&] { exc = thrown_exception(typ, val, tb); })) return step_error();
    if (g->executing) {
        PyErr_SetString(PyExc_ValueError, "async generator already executing");
        return step_error();
    }
    switch (g->frame) {
        case Frame::Completed:
            PyErr_SetRaisedException(std::move(exc).release());
            return step_error();
        case Frame::Created:
            // Raised before the body's first line, where nothing replaces a
            // StopIteration or StopAsyncIteration yet: it leaves as it is,
            // as it does from a coroutine that never ran.
            complete(g);
            PyErr_SetRaisedException(std::move(exc).release());
            return step_error();
        default:
            return executing(g, [&] { return region_raised(g, std::move(exc)); });
    }
}

// `gen.close()` as the host's finalisation runs it without a finalizer hook.
// Returns -1 with an error pending on failure.
int gen_close(GenObject* g) {
    if (g->frame == Frame::Created) {
        complete(g);
        return 0;
    }
    if (g->frame == Frame::Completed) return 0;
    bool failed = false;
    if (g->frame == Frame::Awaiting) {
        Ref delegate = Ref::borrow(g->awaiting);
        executing(g, [&] {
            failed = close_delegate(delegate.get());
            return step_error();
        });
    }
    if (!failed) PyErr_SetNone(PyExc_GeneratorExit);
    Ref exc = fetch();
    Step s = executing(g, [&] { return region_raised(g, std::move(exc)); });
    if (s.out == Out::Await || s.out == Out::Yield) {
        PyErr_SetString(PyExc_RuntimeError, "async generator ignored GeneratorExit");
        return -1;
    }
    if (s.out == Out::Return) return 0;
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        return 0;
    }
    return -1;
}

// The first `__anext__`/`asend`/`athrow`/`aclose` takes the hooks in force
// on this thread, where `sys.set_asyncgen_hooks` keeps them and the host's
// own generators read them (not through `sys.get_asyncgen_hooks`, which the
// application may rebind): the finalizer is kept for finalisation, firstiter
// is called now.
bool init_hooks(GenObject* g) {
    if (g->hooks_inited) return true;
    g->hooks_inited = true;
    PyThreadState* tstate = PyThreadState_Get();
    if (PyObject* finalizer = tstate->async_gen_finalizer)
        Py_XSETREF(g->finalizer, Py_NewRef(finalizer));
    if (!tstate->async_gen_firstiter) return true;
    Ref firstiter = Ref::borrow(tstate->async_gen_firstiter);  // the hook may replace itself
    PyObject* self = reinterpret_cast<PyObject*>(g);
    return static_cast<bool>(Ref::steal_or_null(PyObject_CallOneArg(firstiter.get(), self)));
}

// ============================================================================
// Awaitable plumbing
// ============================================================================

// An item leaves the generator.
AwResult yielded(GenObject* g, Step s) {
    g->running_async = false;
    return {PYGEN_RETURN, std::move(s.value)};
}

// The host's `async_gen_unwrap_value`.
AwResult unwrap(GenObject* g, Step s) {
    switch (s.out) {
        case Out::Await:
            return {PYGEN_NEXT, std::move(s.value)};
        case Out::Yield:
            return yielded(g, std::move(s));
        case Out::Return:
            PyErr_SetNone(PyExc_StopAsyncIteration);
            break;
        case Out::Error:
            break;
    }
    if (PyErr_ExceptionMatches(PyExc_StopAsyncIteration) ||
        PyErr_ExceptionMatches(PyExc_GeneratorExit))
        g->closed = true;
    g->running_async = false;
    return aw_error();
}

// An awaitable's result as `send()`/`__next__()` return it.
PyObject* to_iter_result(AwResult r) {
    if (r.kind == PYGEN_NEXT) return std::move(r.value).release();
    if (r.kind == PYGEN_RETURN) set_stop_iteration(r.value.get());
    return nullptr;
}

// `am_send` must report a finished await as PYGEN_RETURN: callers such as
// asyncio's C task take an error for an error, and a StopIteration raised
// into a future becomes a RuntimeError. The host's own awaitables get the
// same conversion from `PyIter_Send`'s fallback.
PySendResult to_send_result(AwResult r, PyObject** result) {
    if (r.kind == PYGEN_ERROR && PyErr_ExceptionMatches(PyExc_StopIteration)) {
        Ref stop = fetch();
        PyObject* value = reinterpret_cast<PyStopIterationObject*>(stop.get())->value;
        *result = Py_NewRef(value ? value : Py_None);
        return PYGEN_RETURN;
    }
    *result = r.kind == PYGEN_ERROR ? nullptr : std::move(r.value).release();
    return r.kind;
}

// An awaitable dropped without ever being awaited: the host warns about it.
void warn_never_awaited(PyObject* gen, const char* method) {
    PyObject* saved = PyErr_GetRaisedException();
    GenObject* g = as_gen(gen);
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine method '%s' of %R was never awaited",
                         method, g->qualname ? g->qualname : Py_None) < 0)
        PyErr_WriteUnraisable(gen);
    PyErr_SetRaisedException(saved);
}

// `throw()` and `close()` of the asend and athrow awaitables, over the
// awaitable's own throw step.
template <class O>
using ThrowStep = AwResult (*)(O*, PyObject*, PyObject*, PyObject*, Py_ssize_t);

template <class O, ThrowStep<O> Throw>
PyObject* awaitable_throw_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    PyObject *typ, *val, *tb;
    if (raised([&] { parse_throw_args("throw", args, nargs, &typ, &val, &tb); })) return nullptr;
    return to_iter_result(Throw(reinterpret_cast<O*>(self), typ, val, tb, nargs));
}

template <class O, ThrowStep<O> Throw>
PyObject* awaitable_close_method(PyObject* self, PyObject*) {
    auto* o = reinterpret_cast<O*>(self);
    if (o->state == AwaitState::Closed) Py_RETURN_NONE;
    AwResult r = Throw(o, PyExc_GeneratorExit, nullptr, nullptr, 1);
    if (r.kind == PYGEN_NEXT) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (r.kind == PYGEN_RETURN) Py_RETURN_NONE;
    if (PyErr_ExceptionMatches(PyExc_StopIteration) ||
        PyErr_ExceptionMatches(PyExc_StopAsyncIteration) ||
        PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

// ============================================================================
// asend awaitable
// ============================================================================

GenObject* gen_of(ASendObject* o) { return as_gen(o->gen); }

// The awaitable may resume its generator: it is not used up, and a first
// resumption finds the generator idle. false with the error pending otherwise.
bool asend_may_resume(ASendObject* o, GenObject* g) {
    if (o->state == AwaitState::Closed) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited __anext__()/asend()");
        return false;
    }
    if (o->state == AwaitState::Init && g->running_async) {
        o->state = AwaitState::Closed;
        PyErr_SetString(PyExc_RuntimeError, "anext(): asynchronous generator is already running");
        return false;
    }
    return true;
}

AwResult asend_send(ASendObject* o, PyObject* arg) {
    Ref pin = Ref::borrow(o->gen);
    GenObject* g = gen_of(o);
    if (!asend_may_resume(o, g)) return aw_error();
    if (o->state == AwaitState::Init) {
        if (!arg || arg == Py_None) arg = o->sendval;
        o->state = AwaitState::Iter;
    }
    g->running_async = true;
    AwResult r = unwrap(g, gen_send(g, arg));
    if (r.kind != PYGEN_NEXT) o->state = AwaitState::Closed;
    return r;
}

AwResult asend_throw(ASendObject* o, PyObject* typ, PyObject* val, PyObject* tb, Py_ssize_t nargs) {
    Ref pin = Ref::borrow(o->gen);
    GenObject* g = gen_of(o);
    if (!asend_may_resume(o, g)) return aw_error();
    if (o->state == AwaitState::Init) {
        o->state = AwaitState::Iter;
        g->running_async = true;
    }
    AwResult r = unwrap(g, gen_throw(g, typ, val, tb, nargs, true));
    if (r.kind != PYGEN_NEXT) {
        g->running_async = false;
        o->state = AwaitState::Closed;
    }
    return r;
}

PyObject* asend_iternext(PyObject* self) {
    return to_iter_result(asend_send(reinterpret_cast<ASendObject*>(self), nullptr));
}

PySendResult asend_am_send(PyObject* self, PyObject* arg, PyObject** result) {
    return to_send_result(asend_send(reinterpret_cast<ASendObject*>(self), arg), result);
}

PyObject* asend_send_method(PyObject* self, PyObject* arg) {
    return to_iter_result(asend_send(reinterpret_cast<ASendObject*>(self), arg));
}

constexpr auto asend_throw_method = awaitable_throw_method<ASendObject, asend_throw>;

constexpr auto asend_close_method = awaitable_close_method<ASendObject, asend_throw>;

int asend_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* o = reinterpret_cast<ASendObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(o->gen);
    Py_VISIT(o->sendval);
    return 0;
}

int asend_clear(PyObject* self) {
    auto* o = reinterpret_cast<ASendObject*>(self);
    // The generator stays: the awaitable must keep answering until it is freed.
    Py_CLEAR(o->sendval);
    return 0;
}

void asend_finalize(PyObject* self) {
    auto* o = reinterpret_cast<ASendObject*>(self);
    if (o->state == AwaitState::Init && o->gen) warn_never_awaited(o->gen, "asend");
}

void asend_release(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    auto* o = reinterpret_cast<ASendObject*>(self);
    Py_CLEAR(o->gen);
    Py_CLEAR(o->sendval);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyMethodDef asend_methods[] = {
    {"send", asend_send_method, METH_O,
     "send($self, value, /)\n--\n\nSend a value into the asynchronous generator.\n"
     "Return next yielded value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(asend_throw_method)),
     METH_FASTCALL,
     "throw($self, typ, val=None, tb=None, /)\n--\n\nRaise exception in the asynchronous "
     "generator.\nReturn next yielded value or raise StopIteration."},
    {"close", asend_close_method, METH_NOARGS, "close($self, /)\n--\n\nClose the awaitable."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot asend_slots[] = {
    {Py_am_await, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_am_send, reinterpret_cast<void*>(asend_am_send)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(asend_iternext)},
    {Py_tp_methods, asend_methods},
    {Py_tp_traverse, reinterpret_cast<void*>(asend_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(asend_clear)},
    {Py_tp_finalize, reinterpret_cast<void*>(asend_finalize)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<asend_release>)},
    {0, nullptr},
};

PyType_Spec asend_spec = {
    "vistrel.async_generator_asend",
    sizeof(ASendObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
        Py_TPFLAGS_IMMUTABLETYPE,
    asend_slots,
};

// ============================================================================
// athrow / aclose awaitable
// ============================================================================

bool aclose_mode(AThrowObject* o) { return o->args == nullptr; }

void set_already_running(AThrowObject* o) {
    PyErr_SetString(PyExc_RuntimeError,
                    aclose_mode(o) ? "aclose(): asynchronous generator is already running"
                                   : "athrow(): asynchronous generator is already running");
}

AwResult athrow_done(AThrowObject* o, GenObject* g, AwResult r) {
    g->running_async = false;
    o->state = AwaitState::Closed;
    if (r.kind == PYGEN_ERROR &&
        (PyErr_ExceptionMatches(PyExc_StopAsyncIteration) ||
         PyErr_ExceptionMatches(PyExc_GeneratorExit)) &&
        aclose_mode(o)) {
        // The close is done: the awaitable finishes with None.
        PyErr_Clear();
        return {PYGEN_RETURN, Ref::none()};
    }
    return r;
}

AwResult ignored_exit(AThrowObject* o, GenObject* g) {
    g->running_async = false;
    o->state = AwaitState::Closed;
    PyErr_SetString(PyExc_RuntimeError, "async generator ignored GeneratorExit");
    return aw_error();
}

// A step of the generator in aclose() mode: an item means GeneratorExit was ignored.
AwResult aclose_step(AThrowObject* o, GenObject* g, Step s) {
    if (s.out == Out::Yield) return ignored_exit(o, g);
    if (s.out == Out::Await) return {PYGEN_NEXT, std::move(s.value)};
    if (s.out == Out::Return) PyErr_SetNone(PyExc_StopAsyncIteration);
    return athrow_done(o, g, aw_error());
}

AwResult athrow_send(AThrowObject* o, PyObject* arg) {
    Ref pin = Ref::borrow(o->gen);
    GenObject* g = as_gen(o->gen);
    if (o->state == AwaitState::Closed) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited aclose()/athrow()");
        return aw_error();
    }
    if (g->frame == Frame::Completed) {
        o->state = AwaitState::Closed;
        PyErr_SetNone(PyExc_StopIteration);
        return aw_error();
    }
    if (o->state == AwaitState::Init) {
        if (g->running_async) {
            o->state = AwaitState::Closed;
            set_already_running(o);
            return aw_error();
        }
        if (g->closed) {
            o->state = AwaitState::Closed;
            PyErr_SetNone(PyExc_StopAsyncIteration);
            return aw_error();
        }
        if (arg != Py_None) {
            PyErr_SetString(PyExc_RuntimeError,
                            "can't send non-None value to a just-started coroutine");
            return aw_error();
        }
        o->state = AwaitState::Iter;
        g->running_async = true;
        if (aclose_mode(o)) {
            g->closed = true;
            return aclose_step(o, g, gen_throw(g, PyExc_GeneratorExit, nullptr, nullptr, 1, false));
        }
        PyObject *typ = nullptr, *val = nullptr, *tb = nullptr;
        if (!PyArg_UnpackTuple(o->args, "athrow", 1, 3, &typ, &val, &tb)) return aw_error();
        AwResult r = unwrap(g, gen_throw(g, typ, val, tb, PyTuple_GET_SIZE(o->args), false));
        if (r.kind == PYGEN_NEXT) return r;
        return athrow_done(o, g, std::move(r));
    }
    Step s = gen_send(g, arg);
    if (!aclose_mode(o)) return unwrap(g, std::move(s));
    return aclose_step(o, g, std::move(s));
}

AwResult athrow_throw(AThrowObject* o, PyObject* typ, PyObject* val, PyObject* tb,
                      Py_ssize_t nargs) {
    Ref pin = Ref::borrow(o->gen);
    GenObject* g = as_gen(o->gen);
    if (o->state == AwaitState::Closed) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited aclose()/athrow()");
        return aw_error();
    }
    if (o->state == AwaitState::Init) {
        if (g->running_async) {
            o->state = AwaitState::Closed;
            set_already_running(o);
            return aw_error();
        }
        o->state = AwaitState::Iter;
        g->running_async = true;
    }
    Step s = gen_throw(g, typ, val, tb, nargs, true);
    if (!aclose_mode(o)) {
        AwResult r = unwrap(g, std::move(s));
        if (r.kind != PYGEN_NEXT) o->state = AwaitState::Closed;
        return r;
    }
    return aclose_step(o, g, std::move(s));
}

PyObject* athrow_iternext(PyObject* self) {
    return to_iter_result(athrow_send(reinterpret_cast<AThrowObject*>(self), Py_None));
}

PySendResult athrow_am_send(PyObject* self, PyObject* arg, PyObject** result) {
    return to_send_result(athrow_send(reinterpret_cast<AThrowObject*>(self), arg ? arg : Py_None),
                          result);
}

PyObject* athrow_send_method(PyObject* self, PyObject* arg) {
    return to_iter_result(athrow_send(reinterpret_cast<AThrowObject*>(self), arg));
}

constexpr auto athrow_throw_method = awaitable_throw_method<AThrowObject, athrow_throw>;

constexpr auto athrow_close_method = awaitable_close_method<AThrowObject, athrow_throw>;

int athrow_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* o = reinterpret_cast<AThrowObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(o->gen);
    Py_VISIT(o->args);
    return 0;
}

void athrow_finalize(PyObject* self) {
    auto* o = reinterpret_cast<AThrowObject*>(self);
    if (o->state == AwaitState::Init && o->gen)
        warn_never_awaited(o->gen, aclose_mode(o) ? "aclose" : "athrow");
}

void athrow_release(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    auto* o = reinterpret_cast<AThrowObject*>(self);
    Py_CLEAR(o->gen);
    Py_CLEAR(o->args);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyMethodDef athrow_methods[] = {
    {"send", athrow_send_method, METH_O,
     "send($self, value, /)\n--\n\nSend a value into the asynchronous generator.\n"
     "Return next yielded value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(athrow_throw_method)),
     METH_FASTCALL,
     "throw($self, typ, val=None, tb=None, /)\n--\n\nRaise exception in the asynchronous "
     "generator.\nReturn next yielded value or raise StopIteration."},
    {"close", athrow_close_method, METH_NOARGS, "close($self, /)\n--\n\nClose the awaitable."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot athrow_slots[] = {
    {Py_am_await, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_am_send, reinterpret_cast<void*>(athrow_am_send)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(athrow_iternext)},
    {Py_tp_methods, athrow_methods},
    {Py_tp_traverse, reinterpret_cast<void*>(athrow_traverse)},
    {Py_tp_finalize, reinterpret_cast<void*>(athrow_finalize)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<athrow_release>)},
    {0, nullptr},
};

PyType_Spec athrow_spec = {
    "vistrel.async_generator_athrow",
    sizeof(AThrowObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
        Py_TPFLAGS_IMMUTABLETYPE,
    athrow_slots,
};

// ============================================================================
// The generator type
// ============================================================================

// A new awaitable of `type` over the generator; NULL with the error pending.
template <class O>
O* new_awaitable(GenObject* g, PyObject* type) {
    if (!type) {
        PyErr_SetString(PyExc_RuntimeError, "async generator was cleared");
        return nullptr;
    }
    auto* o = reinterpret_cast<O*>(PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(type), 0));
    if (!o) return nullptr;
    o->gen = Py_NewRef(reinterpret_cast<PyObject*>(g));
    o->state = AwaitState::Init;
    return o;
}

PyObject* new_asend(GenObject* g, PyObject* sendval) {
    auto* o = new_awaitable<ASendObject>(g, g->asend_type);
    if (!o) return nullptr;
    o->sendval = Py_XNewRef(sendval ? sendval : Py_None);
    return reinterpret_cast<PyObject*>(o);
}

PyObject* new_athrow(GenObject* g, PyObject* args) {
    auto* o = new_awaitable<AThrowObject>(g, g->athrow_type);
    if (!o) return nullptr;
    o->args = Py_XNewRef(args);
    return reinterpret_cast<PyObject*>(o);
}

PyObject* gen_anext(PyObject* self) {
    GenObject* g = as_gen(self);
    if (!init_hooks(g)) return nullptr;
    return new_asend(g, nullptr);
}

PyObject* gen_asend(PyObject* self, PyObject* value) {
    GenObject* g = as_gen(self);
    if (!init_hooks(g)) return nullptr;
    return new_asend(g, value);
}

PyObject* gen_athrow(PyObject* self, PyObject* args) {
    GenObject* g = as_gen(self);
    if (PyTuple_GET_SIZE(args) > 1 &&
        PyErr_WarnEx(PyExc_DeprecationWarning,
                     "the (type, exc, tb) signature of athrow() is deprecated, use the single-arg "
                     "signature instead.",
                     1) < 0)
        return nullptr;
    if (!init_hooks(g)) return nullptr;
    return new_athrow(g, args);
}

PyObject* gen_aclose(PyObject* self, PyObject*) {
    GenObject* g = as_gen(self);
    if (!init_hooks(g)) return nullptr;
    return new_athrow(g, nullptr);
}

PyObject* gen_repr(PyObject* self) {
    GenObject* g = as_gen(self);
    return PyUnicode_FromFormat("<async_generator object %S at %p>",
                                g->qualname ? g->qualname : Py_None, self);
}

PyObject* gen_get_running(PyObject* self, void*) {
    return PyBool_FromLong(as_gen(self)->running_async);
}

// Paused at the yield of an item or inside the source's pending `__anext__()`.
PyObject* gen_get_suspended(PyObject* self, void*) {
    GenObject* g = as_gen(self);
    return PyBool_FromLong(!g->executing &&
                           (g->frame == Frame::Awaiting || g->frame == Frame::Yielded));
}

// The awaitable being delegated to while paused inside the source's
// `__anext__()`, as `await` shows it; None otherwise.
PyObject* gen_get_await(PyObject* self, void*) {
    GenObject* g = as_gen(self);
    if (g->frame == Frame::Awaiting && !g->executing && g->awaiting) return Py_NewRef(g->awaiting);
    Py_RETURN_NONE;
}

PyObject* gen_get_code(PyObject* self, void*) {
    if (PySys_Audit("object.__getattr__", "Os", self, "ag_code") < 0) return nullptr;
    GenObject* g = as_gen(self);
    return Py_NewRef(g->code ? g->code : Py_None);
}

// A frame object of the generator's code, as the host shows until the
// generator is finished. It is never executed: it gives `inspect` and
// debuggers what they read (code, globals, line), and the generator's state
// lives here, not in it.
//
// While the generator executes, the host's frame is running (`clear()`
// refuses it) just above the frame that resumed it. That frame, kept when the
// step began, waits on the step until it ends and refuses `clear()` in the
// same way, so it is shown then: one object for every read during the step,
// from any thread, where the thread's innermost frame would be the reader's
// own. Its code and locals are its own, not the generator's: the lesser
// difference.
PyObject* gen_get_frame(PyObject* self, void*) {
    if (PySys_Audit("object.__getattr__", "Os", self, "ag_frame") < 0) return nullptr;
    GenObject* g = as_gen(self);  // the audit hooks may have run it since
    if (g->frame == Frame::Completed || !g->code || !PyCode_Check(g->code) || !g->globals)
        Py_RETURN_NONE;
    if (g->executing && g->running_frame) return Py_NewRef(g->running_frame);
    if (g->frame_obj) return Py_NewRef(g->frame_obj);
    Ref globals = Ref::borrow(g->globals);
    PyObject* made = reinterpret_cast<PyObject*>(PyFrame_New(
        PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(g->code), globals.get(), nullptr));
    if (!made) return nullptr;
    if (g->frame == Frame::Completed) {
        Py_DECREF(made);
        Py_RETURN_NONE;
    }
    if (!g->frame_obj) g->frame_obj = Py_NewRef(made);
    Py_DECREF(made);
    return Py_NewRef(g->frame_obj);
}

PyObject* gen_get_name(PyObject* self, void*) {
    GenObject* g = as_gen(self);
    return Py_NewRef(g->name ? g->name : Py_None);
}

PyObject* gen_get_qualname(PyObject* self, void*) {
    GenObject* g = as_gen(self);
    return Py_NewRef(g->qualname ? g->qualname : Py_None);
}

void gen_finalize(PyObject* self) {
    GenObject* g = as_gen(self);
    if (g->frame == Frame::Completed) return;
    PyObject* saved = PyErr_GetRaisedException();
    if (g->finalizer && !g->closed) {
        // The event loop closes the generator itself, in a task of its own.
        PyObject* finalizer = Py_NewRef(g->finalizer);
        PyObject* result = PyObject_CallOneArg(finalizer, self);
        Py_DECREF(finalizer);
        if (!result)
            PyErr_WriteUnraisable(self);
        else
            Py_DECREF(result);
    } else {
        g->finalizing = true;
        if (gen_close(g) < 0) PyErr_WriteUnraisable(self);
        g->finalizing = false;
    }
    PyErr_SetRaisedException(saved);
}

int gen_traverse(PyObject* self, visitproc visit, void* arg) {
    GenObject* g = as_gen(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(g->source);
    Py_VISIT(g->awaiting);
    Py_VISIT(g->finalizer);
    Py_VISIT(g->name);
    Py_VISIT(g->qualname);
    Py_VISIT(g->code);
    Py_VISIT(g->globals);
    Py_VISIT(g->frame_obj);
    Py_VISIT(g->running_frame);
    Py_VISIT(g->asend_type);
    Py_VISIT(g->athrow_type);
    if (g->body) return g->body->traverse(visit, arg);
    return 0;
}

int gen_clear(PyObject* self) {
    GenObject* g = as_gen(self);
    // Finalisation has run by now (the collector finalises before it
    // clears); a cleared generator can only report that it is finished.
    g->frame = Frame::Completed;
    Py_CLEAR(g->awaiting);
    Py_CLEAR(g->source);
    Py_CLEAR(g->finalizer);
    Py_CLEAR(g->frame_obj);
    Py_CLEAR(g->running_frame);
    Py_CLEAR(g->globals);
    if (g->body) g->body->clear();
    return 0;
}

void gen_release(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_ClearWeakRefs(self);
    GenObject* g = as_gen(self);
    gen_clear(self);
    delete g->body;
    g->body = nullptr;
    Py_CLEAR(g->name);
    Py_CLEAR(g->qualname);
    Py_CLEAR(g->code);
    Py_CLEAR(g->asend_type);
    Py_CLEAR(g->athrow_type);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyMethodDef gen_methods[] = {
    {"asend", gen_asend, METH_O,
     "asend($self, value, /)\n--\n\nasend(v) -> send 'v' in generator."},
    {"athrow", gen_athrow, METH_VARARGS,
     "athrow($self, typ, val=None, tb=None, /)\n--\n\nathrow(value) -> raise exception in "
     "generator."},
    {"aclose", gen_aclose, METH_NOARGS,
     "aclose($self, /)\n--\n\naclose() -> raise GeneratorExit inside generator."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef gen_getset[] = {
    {"ag_running", gen_get_running, nullptr, "True while the generator is being awaited.", nullptr},
    {"ag_suspended", gen_get_suspended, nullptr, "True while the generator is paused.", nullptr},
    {"ag_await", gen_get_await, nullptr, "Object being awaited on, or None.", nullptr},
    {"ag_frame", gen_get_frame, nullptr,
     "Frame object of the generator, or None once it is finished.", nullptr},
    {"ag_code", gen_get_code, nullptr, "Code object of the generator.", nullptr},
    {"__name__", gen_get_name, nullptr, "Name of the async generator.", nullptr},
    {"__qualname__", gen_get_qualname, nullptr, "Qualified name of the async generator.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot gen_slots[] = {
    {Py_am_aiter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_am_anext, reinterpret_cast<void*>(gen_anext)},
    {Py_tp_repr, reinterpret_cast<void*>(gen_repr)},
    {Py_tp_methods, gen_methods},
    {Py_tp_getset, gen_getset},
    {Py_tp_traverse, reinterpret_cast<void*>(gen_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(gen_clear)},
    {Py_tp_finalize, reinterpret_cast<void*>(gen_finalize)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<gen_release>)},
    {0, nullptr},
};

PyType_Spec gen_spec = {
    "vistrel.async_generator",
    sizeof(GenObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_MANAGED_WEAKREF |
        Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    gen_slots,
};

}  // namespace

AsyncGenTypes make_async_gen_types(PyObject* module) {
    AsyncGenTypes types;
    types.gen = Ref::steal(PyType_FromModuleAndSpec(module, &gen_spec, nullptr));
    types.asend = Ref::steal(PyType_FromModuleAndSpec(module, &asend_spec, nullptr));
    types.athrow = Ref::steal(PyType_FromModuleAndSpec(module, &athrow_spec, nullptr));
    return types;
}

Ref new_async_gen(const AsyncGenTypes& types, std::unique_ptr<AsyncStreamBody> body,
                  const AsyncGenOrigin& origin) {
    auto* tp = reinterpret_cast<PyTypeObject*>(types.gen.get());
    Ref obj = Ref::steal(PyType_GenericAlloc(tp, 0));
    GenObject* g = as_gen(obj.get());
    g->body = body.release();
    g->name = Py_XNewRef(origin.name);
    g->qualname = Py_XNewRef(origin.qualname);
    g->code = Py_XNewRef(origin.code);
    g->globals = Py_XNewRef(origin.globals);
    g->asend_type = Py_NewRef(types.asend.get());
    g->athrow_type = Py_NewRef(types.athrow.get());
    g->frame = Frame::Created;
    return obj;
}

}  // namespace vistrel::rt
