// The exceptions that our coroutine and async-generator types take and raise
// where the host's own generators do, with the host's checks and messages:
// `throw()`'s arguments, the StopIteration that carries a return value, and
// the RuntimeError that replaces a StopIteration leaving a frame.
#pragma once

#include "runtime/ref.h"

namespace vistrel::rt {

// `throw(typ, val=None, tb=None)` of a generator-like object, whose methods
// are called `what` in the argument-count errors. The deprecated three-argument
// form warns. Throws (error pending) when the call is refused.
void parse_throw_args(const char* what, PyObject* const* args, Py_ssize_t nargs, PyObject** typ,
                      PyObject** val, PyObject** tb);

// `throw()`'s arguments (all borrowed; `val` and `tb` may be NULL) as the one
// exception instance to raise. Throws TypeError when they do not make one.
Ref thrown_exception(PyObject* typ, PyObject* val, PyObject* tb);

// Raises StopIteration carrying `value` (borrowed) as a returning generator
// does: None makes a StopIteration without arguments, and a tuple or an
// exception is kept whole as the one argument.
void set_stop_iteration(PyObject* value);

// `RuntimeError(message)` raised from `exc` (borrowed), cause and context
// both, as a StopIteration leaving a generator is replaced.
Ref runtime_error_from(PyObject* exc, const char* message);

}  // namespace vistrel::rt
