// Out-of-line parts of the owned-reference layer.
#include "runtime/ref.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <vector>

#include "runtime/shared.h"

#ifdef VISTREL_CHECK_CROSSINGS
#include <sanitizer/common_interface_defs.h>
#endif

namespace vistrel::rt {

Ref Ref::call_positional(std::initializer_list<PyObject*> args) const {
    return steal(PyObject_Vectorcall(p_, args.begin(), args.size(), nullptr));
}

Ref Ref::call_keywords(std::initializer_list<PyObject*> args,
                       std::initializer_list<std::pair<const char*, PyObject*>> kwargs) const {
    std::vector<PyObject*> stack(args.begin(), args.end());
    Ref names = steal(PyTuple_New(static_cast<Py_ssize_t>(kwargs.size())));
    Py_ssize_t i = 0;
    for (const auto& [name, value] : kwargs) {
        PyObject* key = PyUnicode_InternFromString(name);
        if (!key) throw_pending();
        PyTuple_SET_ITEM(names.get(), i++, key);
        stack.push_back(value);
    }
    return steal(PyObject_Vectorcall(p_, stack.data(), args.size(), names.get()));
}

// ---------------------------------------------------------------------------
// Releases put off while a C++ exception is in flight or being handled
// ---------------------------------------------------------------------------

namespace {

// The C++ runtime's per-thread exception state, as the Itanium C++ ABI lays it
// out: one thread-local lookup answers both `std::current_exception()` (a
// caught exception) and `std::uncaught_exceptions()`, where calling the two
// would cost two on every release that frees.
struct EhGlobals {
    void* caught_exceptions;
    unsigned int uncaught_exceptions;
};

bool unwinding_or_handling() noexcept {
    const auto* eh = reinterpret_cast<const EhGlobals*>(abi::__cxa_get_globals());
    return eh->uncaught_exceptions > 0 || eh->caught_exceptions != nullptr;
}

}  // namespace

#ifdef VISTREL_CHECK_CROSSINGS
void crossing(const char* what, Here here) {
    if (!unwinding_or_handling()) return;
    std::fprintf(stderr,
                 "vistrel: %s at %s:%u (%s) while a C++ exception is %s on this thread: "
                 "a forced unwind could not pass here\n",
                 what, here.loc.file_name(), static_cast<unsigned>(here.loc.line()),
                 here.loc.function_name(),
                 std::uncaught_exceptions() > 0 ? "in flight" : "being handled");
    __sanitizer_print_stack_trace();
    std::abort();
}
#endif

namespace {

// Held until the catch has closed. The list has room set aside, so putting
// one off does not allocate; should it have to and fail, the object is leaked
// rather than freed here.
[[gnu::noinline, gnu::cold]] void defer_release(PyObject* p) {
    try {
        shared().deferred_releases.push_back(p);
        releases_put_off = true;
    } catch (const std::bad_alloc&) {
    }
}

}  // namespace

// Each link of a chain of our objects freeing the next passes here: the
// release is a tail call, so this adds no frame to the depth such a chain
// takes.
void release_last(PyObject* p) {
    if (unwinding_or_handling()) return defer_release(p);
    Py_DECREF(p);
}

void release_put_off() {
    std::vector<PyObject*>& deferred = shared().deferred_releases;
    if (unwinding_or_handling() || !attached()) return;
    // A finaliser runs with no error pending, as it would anywhere else.
    PyObject* pending = PyErr_GetRaisedException();
    // Each release may run code that puts off or releases more: take one at a time.
    while (!deferred.empty()) {
        PyObject* p = deferred.back();
        deferred.pop_back();
        Py_DECREF(p);
    }
    releases_put_off = false;
    if (pending) PyErr_SetRaisedException(pending);
}

}  // namespace vistrel::rt
