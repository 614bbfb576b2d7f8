// The C++ side of `vistrel.traces.masking.session`.
//
// A backend that masks its values in C++ may run a `SessionCore` on the stack
// instead of a `MaskingSession` object, as long as its module still binds this
// module's `MaskingSession` and `session_guard` is intact (checked once per
// call): it gets the very same answers, grouping and report delivery, without
// a Python call per value. Every function here takes the session module object (borrowed), from
// which it reaches the module's state and the globals that are looked up at
// call time.
#pragma once

#include <utility>

#include "runtime/errors.h"
#include "runtime/guard.h"
#include "runtime/ref.h"

namespace vistrel::masking {

struct SessionCore {
    rt::Ref mode;
    rt::Ref on_report;
    rt::Ref failures;  // dict, made at the first failure
    bool closed = false;
};

// Intact while `MaskingSession` resolves every method a session runs (and
// `__del__`, to none) as this module built it, so that a core behaves as an
// instance would. A backend's own guard binds `MaskingSession` in its module
// to this module's class; together they say the class is exactly ours.
rt::Guard& session_guard(PyObject* session_module);

// `MaskingSession(config)`: reads `config.mode`, then `config.on_report`.
void open(PyObject* session_module, SessionCore& core, PyObject* config);

// The `except` branch of `mask`, for `exc` raised by the masker: records it
// when it is an ordinary one and returns the mode's answer for `value`
// (borrowed). An interrupt-class exception is raised again.
rt::Ref answer_failure(PyObject* session_module, SessionCore& core, PyObject* value, rt::Ref exc);

// `_record(exc)` (exc borrowed).
void record(PyObject* session_module, SessionCore& core, PyObject* exc);

// `close()`.
void close(PyObject* session_module, SessionCore& core);

// `mask(value, masker)` for a masker written in C++: `masker()` returns a
// new reference or throws with a Python error pending.
template <class F>
rt::Ref mask(PyObject* session_module, SessionCore& core, PyObject* value, F&& masker) {
    rt::Ref result;
    rt::Ref exc = rt::attempt([&] { result = masker(); });
    if (!exc) return result;
    return answer_failure(session_module, core, value, std::move(exc));
}

// Leaving a `with MaskingSession(...)` scope around `body`: the session is
// closed whether `body` returns or raises. When closing raises, that
// exception propagates with the body's exception as its context.
template <class F>
auto scoped(PyObject* session_module, SessionCore& core, F&& body) -> decltype(body()) {
    decltype(body()) result;
    rt::finally([&] { result = body(); }, [&](const rt::Ref&) { close(session_module, core); });
    return result;
}

}  // namespace vistrel::masking
