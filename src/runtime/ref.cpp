// Out-of-line parts of the owned-reference layer.
#include "runtime/ref.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <vector>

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
namespace {

[[noreturn]] void report_crossing(const char* what) {
    std::fprintf(stderr,
                 "vistrel: %s while a C++ exception is %s on this thread: a forced unwind could "
                 "not pass here\n",
                 what, std::uncaught_exceptions() > 0 ? "in flight" : "being handled");
    __sanitizer_print_stack_trace();
    std::abort();
}

// sys.monitoring's callback for PY_START, PY_RESUME and PY_THROW, whose first
// argument is the code object. The helpers' checks see only what goes through
// them; this one sees every Python function that starts or resumes, however
// our code got there (a C-API call of its own, a finaliser a release ran).
// It runs no Python code, so it can itself run anywhere.
PyObject* python_starts(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || !PyCode_Check(args[0]) || !unwinding_or_handling()) Py_RETURN_NONE;
    const auto* code = reinterpret_cast<const PyCodeObject*>(args[0]);
    const char* name = PyUnicode_AsUTF8(code->co_qualname);
    const char* file = name ? PyUnicode_AsUTF8(code->co_filename) : nullptr;
    if (!file) PyErr_Clear();
    char what[512];
    std::snprintf(what, sizeof what, "Python function %s (%s:%d) started", name ? name : "?",
                  file ? file : "?", code->co_firstlineno);
    report_crossing(what);
}

constexpr const char kCheckTool[] = "vistrel crossing check";

PyMethodDef python_starts_def = {
    "_python_starts", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(python_starts)),
    METH_FASTCALL, nullptr};

}  // namespace

void crossing(const char* what, Here here) {
    if (!unwinding_or_handling()) return;
    char where[1024];
    std::snprintf(where, sizeof where, "%s at %s:%u (%s)", what, here.loc.file_name(),
                  static_cast<unsigned>(here.loc.line()), here.loc.function_name());
    report_crossing(where);
}

void check_python_starts() {
    Ref monitoring = import_attr("sys", "monitoring");
    Ref name = str(kCheckTool);
    // One of the ids left to tools (0 to 5), the first that nobody holds; a
    // reload finds its own already there.
    int free_id = -1;
    for (int id : {3, 4, 0, 1, 2, 5}) {
        Ref id_obj = Ref::steal(PyLong_FromLong(id));
        Ref holder = monitoring.attr("get_tool").call({id_obj.get()});
        if (!holder.is_none() && check(PyObject_RichCompareBool(holder.get(), name.get(), Py_EQ)))
            return;
        if (holder.is_none() && free_id < 0) free_id = id;
    }
    if (free_id < 0) {
        std::fprintf(stderr, "vistrel: no sys.monitoring tool id is free: Python functions "
                             "that start are not checked\n");
        return;
    }
    Ref id = Ref::steal(PyLong_FromLong(free_id));
    monitoring.attr("use_tool_id").call({id.get(), name.get()});
    Ref callback = Ref::steal(PyCFunction_New(&python_starts_def, nullptr));
    Ref events = monitoring.attr("events");
    long mask = 0;
    for (const char* event : {"PY_START", "PY_RESUME", "PY_THROW"}) {
        Ref bit = events.attr(event);
        monitoring.attr("register_callback").call({id.get(), bit.get(), callback.get()});
        mask |= PyLong_AsLong(bit.get());
    }
    Ref mask_obj = Ref::steal(PyLong_FromLong(mask));
    monitoring.attr("set_events").call({id.get(), mask_obj.get()});
}
#endif

namespace {

// The releases put off on one thread. Each thread drains only its own: an
// object is freed by the thread whose error path put it off, before that
// path's caller sees the error, and never by a thread that happens to pass a
// boundary meanwhile (possibly in the middle of a finaliser of its own).
struct PutOff {
    std::vector<PyObject*> items;
    // While a drain runs on this thread, the items below `floor` belong to
    // the drain furthest in: a drain that starts inside one of its finalisers
    // takes only what was put off above them.
    std::size_t floor = 0;
    int draining = 0;
    // A thread that ends with items left (only where a C++ caller above us
    // still handled an exception) leaks them: there may be no interpreter to
    // free them with by now.
    ~PutOff() { releases_put_off.fetch_sub(items.size(), std::memory_order_relaxed); }
};

thread_local PutOff t_put_off;

// Held until the catch has closed. Room is set aside on first use, so putting
// one off rarely allocates; should it have to and fail, the object is leaked
// rather than freed here.
[[gnu::noinline, gnu::cold]] void defer_release(PyObject* p) {
    PutOff& mine = t_put_off;
    try {
        if (mine.items.capacity() == 0) mine.items.reserve(256);
        mine.items.push_back(p);
        releases_put_off.fetch_add(1, std::memory_order_relaxed);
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

// One loop frees a drain's items, one at a time, so its depth never grows
// with their number. A finaliser that calls into the library passes our
// boundaries, and each of them comes here: it finds nothing above the floor
// and leaves the rest to the loop that is already running, unless the
// finaliser's own call put something off, which it frees before returning,
// at the depth of that call.
void release_put_off() {
    if (unwinding_or_handling() || !attached()) return;
    PutOff& mine = t_put_off;
    // The floor a drain that ended without restoring it (a greenlet parked in
    // a finaliser and resumed after the drains around it) left behind is
    // never trusted beyond the list, nor once no drain runs.
    const std::size_t floor = mine.draining ? std::min(mine.floor, mine.items.size()) : 0;
    if (mine.items.size() <= floor) return;
    // A finaliser runs with no error pending, as it would anywhere else.
    PyObject* pending = PyErr_GetRaisedException();
    ++mine.draining;
    while (mine.items.size() > floor) {
        PyObject* p = mine.items.back();
        mine.items.pop_back();
        releases_put_off.fetch_sub(1, std::memory_order_relaxed);
        const std::size_t outer = mine.floor;
        mine.floor = mine.items.size();
        Py_DECREF(p);
        mine.floor = outer;
    }
    --mine.draining;
    if (pending) PyErr_SetRaisedException(pending);
}

}  // namespace vistrel::rt
