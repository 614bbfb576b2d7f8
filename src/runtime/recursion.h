// One depth rule for what recurses in C++ where Python code would recurse in
// frames: walks as deep as the data they are handed (self-containing values
// included), and calls that can come back into themselves through names the
// application rebinds.
#pragma once

#include "runtime/errors.h"

namespace vistrel::rt {

namespace detail {
// The levels open on this thread, across all of them: one that runs code
// which opens more keeps counting, as nested Python frames would.
inline thread_local int recursion_depth = 0;
}  // namespace detail

// One level, held for its lifetime. Levels count against the host's recursion
// limit (`sys.getrecursionlimit()`) as the frames of the same code written in
// Python would, and against the interpreter's own C-stack guard as well, so a
// limit raised beyond what the C stack holds still ends in RecursionError
// instead of a crash. `where` completes "maximum recursion depth exceeded" as
// the host's messages do (" while ...").
class RecursionLevel {
public:
    explicit RecursionLevel(const char* where) {
        if (Py_EnterRecursiveCall(where)) throw_pending();
        if (++detail::recursion_depth > Py_GetRecursionLimit()) {
            --detail::recursion_depth;
            Py_LeaveRecursiveCall();
            raise(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
        }
    }
    ~RecursionLevel() {
        if (!attached()) return;  // a forced unwind ends the thread: see ref.h
        --detail::recursion_depth;
        Py_LeaveRecursiveCall();
    }
    RecursionLevel(const RecursionLevel&) = delete;
    RecursionLevel& operator=(const RecursionLevel&) = delete;
};

}  // namespace vistrel::rt
