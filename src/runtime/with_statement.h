// A `with` statement run from C++, with the statement's own order of steps.
#pragma once

#include <utility>

#include "runtime/errors.h"
#include "runtime/handled.h"
#include "runtime/ref.h"
#include "runtime/special.h"

namespace vistrel::rt {

// `exit(type(exc), exc, exc.__traceback__)`, or `exit(None, None, None)` when
// `exc` is NULL; returns what `__exit__` answered.
inline Ref call_exit(const Ref& exit, PyObject* exc) {
    if (!exc) return exit.call({Py_None, Py_None, Py_None});
    Ref tb = Ref::steal_or_null(PyException_GetTraceback(exc));
    // Owned: `__exit__` may reassign the exception's `__class__`.
    Ref type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(exc)));
    return exit.call({type.get(), exc, tb ? tb.get() : Py_None});
}

// Runs `body(value)` inside `with manager as value:`. `__exit__` gets the
// exception that leaves the body while that exception is the one being
// handled, and a true answer suppresses it. Returns false when the body raised
// and `__exit__` suppressed the exception, true when the body completed.
template <class F>
bool with_statement(PyObject* manager, F&& body) {
    auto [enter, exit] = context_methods(manager);
    Ref value = enter.call();
    if (Ref exc = attempt([&] { body(value); })) {
        bool suppressed;
        {
            HandledScope handling(exc.get());
            suppressed = call_exit(exit, exc.get()).truthy();
        }
        if (!suppressed) reraise(std::move(exc));
        return false;
    }
    call_exit(exit, nullptr);
    return true;
}

}  // namespace vistrel::rt
