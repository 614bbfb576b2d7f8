// An async generator of our own that streams another async iterator.
//
// Python code would write it as
//
//     async def stream(...):
//         body.prepare()
//         try:
//             async for item in body.open():
//                 yield item            # a value sent in is discarded
//         except BaseException as exc:
//             body.failed(exc)
//             raise
//         finally:
//             body.finish()
//
// and the type behaves like the host's own async generators for everything a
// consumer or an event loop can do with one: `__aiter__`, `__anext__`,
// `asend`, `athrow`, `aclose`, awaitables with `send`/`throw`/`close` and
// `am_send`, the "already running" and "already executing" errors,
// finalisation through the async-generator hooks of `sys` (firstiter and
// finalizer), the `ag_*` attributes that `inspect` reads, weak references and
// cycle collection. Like the interpreter's `async for`, it reads the source's
// `__anext__` and the awaited object's methods afresh at every step, and a
// stream streaming a stream counts against the host's recursion limit.
//
// The three heap types are made once per owning module and kept in its state;
// like the host's own, they are immutable.
#pragma once

#include <memory>

#include "runtime/ref.h"

namespace vistrel::rt {

// What a stream does around the items it passes on. Every method runs with
// the GIL held and may run arbitrary Python code; a failure is a pending
// Python error (`throw_pending`).
class AsyncStreamBody {
public:
    virtual ~AsyncStreamBody() noexcept(false) = default;
    // Runs when the first item is asked for. A failure reaches the consumer,
    // and neither `failed` nor `finish` runs afterwards.
    virtual void prepare() = 0;
    // The async iterable to stream from (first step of the guarded region).
    virtual Ref open() = 0;
    // The region raised `exc` (any exception, interrupts included); it runs
    // while `exc` is the exception being handled, and raising replaces it.
    virtual void failed(PyObject* exc) = 0;
    // Runs exactly once after a successful `prepare`, whatever ended the
    // region; an exception in flight is the one being handled.
    virtual void finish() = 0;
    virtual int traverse(visitproc visit, void* arg) = 0;
    virtual void clear() = 0;
};

struct AsyncGenTypes {
    Ref gen, asend, athrow;
};

// Creates the generator type and its two awaitable types, owned by `module`
// (the module keeps them in its state).
AsyncGenTypes make_async_gen_types(PyObject* module);

// What an async generator function gives each generator it makes (all
// borrowed): its names, its code object (`ag_code`), and the globals of the
// frame that `ag_frame` shows.
struct AsyncGenOrigin {
    PyObject* name;
    PyObject* qualname;
    PyObject* code;
    PyObject* globals;
};

// A new, not yet started generator of `types.gen` driving `body`.
Ref new_async_gen(const AsyncGenTypes& types, std::unique_ptr<AsyncStreamBody> body,
                  const AsyncGenOrigin& origin);

}  // namespace vistrel::rt
