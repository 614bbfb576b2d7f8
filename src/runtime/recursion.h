// One depth rule for what recurses in C++ where Python code would recurse in
// frames: walks as deep as the data they are handed (self-containing values
// included), and calls that can come back into themselves through names the
// application rebinds.
#pragma once

#include "runtime/errors.h"

namespace vistrel::rt {

// One level, held for its lifetime. A level counts as one more frame would:
// against the host's recursion limit (`sys.getrecursionlimit()`), together
// with the Python frames around it, and against the interpreter's own C-stack
// guard as well, so a limit raised beyond what the C stack holds still ends in
// RecursionError instead of a crash. `where` completes "maximum recursion
// depth exceeded" as the host's messages do (" while ...").
//
// Both counts are the thread state's own, which a greenlet switch saves and
// restores: the levels a parked greenlet holds open leave with it, as its
// frames do, instead of weighing on every other greenlet of the thread.
class RecursionLevel {
public:
    explicit RecursionLevel(const char* where) {
        if (Py_EnterRecursiveCall(where)) throw_pending();
        PyThreadState* tstate = PyThreadState_Get();
        if (tstate->py_recursion_remaining <= 0) {
            Py_LeaveRecursiveCall();
            raise(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
        }
        --tstate->py_recursion_remaining;
    }
    ~RecursionLevel() {
        // No thread state: a forced unwind ends the thread (see `attached`).
        PyThreadState* tstate = PyThreadState_GetUnchecked();
        if (!tstate) return;
        ++tstate->py_recursion_remaining;
        Py_LeaveRecursiveCall();
    }
    RecursionLevel(const RecursionLevel&) = delete;
    RecursionLevel& operator=(const RecursionLevel&) = delete;
};

}  // namespace vistrel::rt
