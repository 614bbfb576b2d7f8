// Makes an exception "the one being handled" for a scope, as the body of an
// `except` or `finally` block sees it (`sys.exception()`), so that code run
// from C++ on an error path chains new exceptions to it (`__context__`)
// exactly as Python code in that block would.
#pragma once

#include "runtime/ref.h"

namespace vistrel::rt {

class HandledScope {
public:
    // `exc` is borrowed; NULL makes no change.
    explicit HandledScope(PyObject* exc) noexcept {
        if (!exc) return;
        active_ = true;
        saved_ = Ref::steal_or_null(PyErr_GetHandledException());
        PyErr_SetHandledException(exc);
    }
    // Left as it is while a forced unwind ends the thread (see `attached`).
    ~HandledScope() {
        if (active_ && attached()) PyErr_SetHandledException(saved_.get());
    }
    HandledScope(const HandledScope&) = delete;
    HandledScope& operator=(const HandledScope&) = delete;

private:
    bool active_ = false;
    Ref saved_;
};

}  // namespace vistrel::rt
