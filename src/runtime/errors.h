// The C++/Python error boundary and the exception patterns the library uses
// everywhere: catch only ordinary exceptions, re-raise the very same object,
// and `raise ... from ...`.
#pragma once

#include <cstring>
#include <exception>
#include <new>
#include <type_traits>

#include "runtime/handled.h"
#include "runtime/ref.h"

namespace vistrel::rt {

// True inside a `catch (...)` that caught no C++ exception: the forced unwind
// (`abi::__forced_unwind`) that ends a daemon thread at the interpreter's exit
// (see `attached` in ref.h). Stopping it, by ending such a handler or in a
// `noexcept` frame, aborts the process, so every `catch (...)` rethrows it.
// Asked this way rather than by `catch (abi::__forced_unwind&)`, which binds a
// reference to the null object the runtime hands over for it.
inline bool foreign_exception() noexcept { return !std::current_exception(); }

// What a boundary caught, acted on once its handler has closed.
enum class Caught : unsigned char { Pending, NoMemory, Internal };

// Sets the Python error for what a boundary caught (`what`: the message of an
// internal error, or empty).
void set_caught_error(Caught caught, const char* what);

// What `body` threw, noted by handlers that only take note: whatever is done
// about it runs after they have closed. Only the forced unwind passes.
struct Thrown {
    bool any = false;
    Caught caught = Caught::Pending;
    char what[160];  // an internal error's message, copied: it dies with the exception
};

template <class F>
void run_noting(F&& body, Thrown& thrown) {
    try {
        body();
        return;
    } catch (const PyErrPending&) {
        thrown.caught = Caught::Pending;
    } catch (const std::bad_alloc&) {
        thrown.caught = Caught::NoMemory;
    } catch (const std::exception& e) {
        thrown.caught = Caught::Internal;
        std::strncpy(thrown.what, e.what(), sizeof thrown.what - 1);
        thrown.what[sizeof thrown.what - 1] = '\0';
    } catch (...) {
        if (foreign_exception()) throw;
        thrown.caught = Caught::Internal;
        thrown.what[0] = '\0';
    }
    thrown.any = true;
}

// Converts anything thrown inside a function that CPython calls into the
// pending-error convention and returns `on_error` (NULL, -1, ...); only the
// forced unwind passes, so nothing on the way to a boundary is `noexcept`.
// The error is set, and what the unwind put off released, after the handlers
// have closed.
template <class R, class F>
R boundary(R on_error, F&& body, Here here = {}) {
    crossing("an entry from Python", here);
    Thrown thrown;
    R result{};
    run_noting([&] { result = body(); }, thrown);
    if (!thrown.any) {
        release_deferred();
        return result;
    }
    set_caught_error(thrown.caught, thrown.what);
    release_deferred();
    return on_error;
}

// Boundary for functions returning a new reference.
template <class F>
PyObject* boundary_obj(F&& body, Here here = {}) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* { return body().release(); }, here);
}

// Runs `body` inside a boundary, for code that works in C return codes;
// true when it raised (the error is then pending).
template <class F>
bool raised(F&& body, Here here = {}) {
    return boundary<int>(
               -1,
               [&] {
                   body();
                   return 0;
               },
               here) < 0;
}

// True when the pending exception is an ordinary one (an `Exception`).
// KeyboardInterrupt, SystemExit, GeneratorExit and asyncio.CancelledError are
// BaseException-only and therefore never count.
inline bool pending_is_ordinary() noexcept { return PyErr_ExceptionMatches(PyExc_Exception) != 0; }

// Takes the pending exception out of the interpreter (traceback included:
// it lives on the object).
inline Ref fetch() noexcept { return Ref::steal_or_null(PyErr_GetRaisedException()); }

// Takes the pending exception if it is ordinary; otherwise rethrows so that
// interrupts keep propagating.
inline Ref catch_ordinary() {
    if (!pending_is_ordinary()) throw_pending();
    return fetch();
}

// Re-raises the very same exception object, traceback and all.
[[noreturn]] inline void reraise(Ref exc) {
    PyErr_SetRaisedException(std::move(exc).release());
    throw_pending();
}

// The `raise` statement, for an operand made by an error factory: factories
// are module globals that the application may rebind, so the operand can be
// anything. As `raise` does, a class is instantiated without arguments (its
// result must be an exception), an exception instance is raised as it is, and
// anything else raises the host's TypeError "exceptions must derive from
// BaseException" in its place. The exception being handled, if any, becomes
// the `__context__` of whatever is raised.
//
// `raise operand`
[[noreturn]] void raise_exception(Ref operand, Here here = {});

// `raise operand from cause`, as written inside the `except` clause that
// caught `cause`: `__cause__` is `cause`, `__suppress_context__` is true and
// `cause` is the exception being handled, so it is also the `__context__`.
// Build the operand under a `HandledScope` for `cause` too, so that a factory
// that fails chains to it as Python code in that clause would.
[[noreturn]] void raise_from(Ref operand, const Ref& cause, Here here = {});

// True when `exc` is an ordinary exception (see `pending_is_ordinary`).
inline bool is_ordinary(const Ref& exc) noexcept {
    return PyErr_GivenExceptionMatches(exc.get(), PyExc_Exception) != 0;
}

// Takes the error a handler caught out of the interpreter, once the handler
// has closed: the exception object, never empty.
Ref caught_error();

// `try: body()` with an `except BaseException` that only takes the exception:
// returns what `body` raised (out of the interpreter), or an empty Ref when it
// completed. A C++ failure leaves `body` as its Python error (MemoryError for
// no memory, SystemError for an internal error), so every step after it sees
// every way out of `body`. The handler runs nothing else, so whatever acts on
// the exception runs after it has closed, where a forced unwind can pass (see
// ref.h).
template <class F>
Ref attempt(F&& body) {
    Thrown thrown;
    run_noting(body, thrown);
    if (!thrown.any) return Ref();
    set_caught_error(thrown.caught, thrown.what);
    return caught_error();
}

// `try: body() finally: after(exc)`. `after` runs however `body` leaves: with
// an empty Ref when it completed, otherwise with the exception leaving it (an
// ordinary error, an interrupt, a C++ failure as its Python error) while that
// exception is the one being handled. The exception then goes on unchanged,
// unless `after` raises: its exception then goes on instead, chained to the
// body's as its context, as `finally` has it.
template <class F, class A>
void finally(F&& body, A&& after) {
    Ref exc = attempt(body);
    if (!exc) {
        after(exc);
        return;
    }
    {
        HandledScope handling(exc.get());
        after(exc);
    }
    reraise(std::move(exc));
}

// Runs `body`; an ordinary exception it raises is handed to `on_exc` (as the
// exception object), anything else propagates.
template <class F, class H>
void try_ordinary(F&& body, H&& on_exc) {
    Ref exc = attempt(body);
    if (!exc) return;
    if (!is_ordinary(exc)) reraise(std::move(exc));
    on_exc(exc);
}

// `try: return body()` with `except Exception as exc: return on_exc(exc)`;
// anything else propagates. `on_exc` runs after the handler has closed.
template <class F, class H>
auto recover(F&& body, H&& on_exc) -> decltype(body()) {
    decltype(body()) result{};
    Ref exc = attempt([&] { result = body(); });
    if (!exc) return result;
    if (!is_ordinary(exc)) reraise(std::move(exc));
    return on_exc(exc);
}

// Formats a Python-style error message with PyErr_Format semantics and throws.
template <class... A>
[[noreturn]] void raise(PyObject* type, const char* fmt, A... args) {
    PyErr_Format(type, fmt, args...);
    throw_pending();
}

}  // namespace vistrel::rt
