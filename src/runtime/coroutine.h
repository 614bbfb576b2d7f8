// Coroutine objects of our own: a wrapper that must run C++ code around an
// awaited call (before its first step, after its result, on its exception)
// returns one of these in place of an `async def` coroutine.
//
// The object speaks the whole coroutine protocol exactly as an `async def`
// wrapper of the form
//
//     async def wrapper(...):
//         <start>                  # body.start(): returns the awaitable
//         try:
//             result = await <awaitable>
//         except BaseException as exc:
//             <fail>               # body.fail(exc)
//             raise
//         return <finish(result)>  # body.finish(result)
//
// would: `send`, `throw`, `close`, `__await__` (an iterator with `__next__`,
// `send`, `throw`, `close`), `am_send` (one stepping core that asyncio's
// tasks, `await` and the methods all use), delegation of `throw` and `close`
// to the awaited iterator as `await` delegates them, PEP 479 (a StopIteration
// leaving the body becomes RuntimeError), "coroutine is being awaited
// already" for a second `await`, RecursionError for chains nested too deep,
// the "never awaited" warning, and a finaliser that closes a coroutine
// dropped while suspended. `cr_running`, `cr_suspended`, `cr_await`,
// `cr_frame`, `cr_code`, `cr_origin`, `__name__` and `__qualname__` are there
// for asyncio's task reprs and `inspect`: while the coroutine waits on a
// coroutine or generator, the frame and code are that one's, otherwise a
// frame and code object of its own that never run.
//
// Usage: a module builds the two heap types once in its exec step with
// `make_coroutine_types(module)` and keeps them in its state; each call then
// creates a coroutine with `make_coroutine(types, body, name, qualname)`.
#pragma once

#include <memory>

#include "runtime/ref.h"

namespace vistrel::rt {

// What one coroutine runs around the awaitable it drives. Every hook runs on
// the thread and in the context of whoever steps the coroutine (for asyncio,
// the task's context), while the coroutine reports itself as running.
//
// Contract: `start` runs at most once, at the first step. Once it has been
// called, exactly one of `finish` and `fail` follows, unless the coroutine is
// dropped by the garbage collector before it ends (then `clear` runs).
class CoroutineBody {
public:
    virtual ~CoroutineBody() noexcept(false) = default;

    // Returns the awaitable to drive. When it throws, `fail` is called with
    // that exception.
    virtual Ref start() = 0;

    // The awaitable returned `result`; what this returns is the coroutine's
    // result. When it throws, that exception leaves the coroutine and `fail`
    // is not called: the body must have run its own exit steps.
    virtual Ref finish(Ref result) = 0;

    // `exc` is leaving the coroutine (raised by `start`, by the awaitable, or
    // thrown in and not handled by it). Returning lets `exc` propagate
    // unchanged; throwing replaces it with the pending exception.
    virtual void fail(const Ref& exc) = 0;

    // The Python objects the body holds, for the cycle collector.
    virtual int traverse(visitproc visit, void* arg) = 0;
    virtual void clear() = 0;
};

struct CoroutineTypes {
    Ref coroutine;   // the coroutine type
    Ref await_iter;  // the iterator type that `__await__` returns

    template <class F>
    void each(F&& f) {
        f(coroutine);
        f(await_iter);
    }
};

// Builds both heap types; `module` becomes their defining module.
CoroutineTypes make_coroutine_types(PyObject* module);

// A new, not yet started coroutine that drives `body`. `name` and `qualname`
// (borrowed, str) name it in reprs and in the "never awaited" warning.
Ref make_coroutine(const CoroutineTypes& types, std::unique_ptr<CoroutineBody> body, PyObject* name,
                   PyObject* qualname);

}  // namespace vistrel::rt
