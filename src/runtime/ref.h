// Owned references and the "a Python error is pending" tag.
//
// `Ref` owns exactly one reference (or none). Ownership is chosen by name on
// the line that receives the pointer: `Ref::steal(...)` for a new reference,
// `Ref::borrow(...)` to take one of our own. The C++ exception `PyErrPending`
// carries nothing: the error itself stays set in the interpreter until a
// boundary returns NULL / -1 to CPython.
//
// Borrowing is safe only until the next call that can run Python code: a
// hash, an equality test, an iteration step, an attribute access, a `str()`,
// a callback. Any of them can rebind the field or empty the container that
// held the object (even `self.__init__(...)` from inside a key's `__hash__`),
// and a raw pointer kept across it then points at freed memory. Hold an owned
// `Ref` to everything used across such a call: a container of our own state
// as much as an item read from it, and the class of an object
// (`Py_TYPE(o)` changes when `o.__class__` is assigned).
//
// Releasing a reference can run Python code (a finaliser), so neither the
// destructor nor the assignments that release are `noexcept`: see `attached`
// and "Where Python code may run" below.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

namespace vistrel::rt {

struct PyErrPending {};

// Whether this thread has its thread state attached (holds the GIL). The
// library never releases the GIL, so the answer is yes wherever our code runs
// but one place: during finalisation the interpreter ends a daemon thread that
// tries to take the GIL back with `pthread_exit`, which unwinds the thread's
// stack by force (`abi::__forced_unwind`) through our frames. CPython detaches
// the thread state before it drops the GIL and attaches it again only once the
// GIL is retaken, so during that unwind the thread state is NULL, the GIL
// belongs to the finalising thread and the objects our frames hold may be torn
// down already: a destructor must not touch anything Python then, and leaves
// what it holds. `std::uncaught_exceptions()` cannot tell: the forced unwind
// is not a C++ throw and leaves it at zero.
inline bool attached() noexcept { return PyThreadState_GetUnchecked() != nullptr; }

// --- where Python code may run ----------------------------------------------
//
// That forced unwind passes our frames but cannot pass three places, and
// stopping it there aborts the process:
// - a C++ catch handler: the unwind meets a `catch (...)` inside the Python
//   code the handler ran, and libstdc++ refuses to catch a foreign exception
//   on top of one being handled;
// - a destructor that runs while a C++ exception propagates: a second unwind
//   cannot start while one runs;
// - a `noexcept` frame, the destructors of the standard containers included.
// So Python code (a call, a lookup that may run Python, a release that may be
// the last) never runs in any of them. A handler only takes the error and
// leaves (`attempt` in errors.h); whatever acts on it runs after the handler
// has closed. A release that may be the last, made while a C++ exception is
// in flight or being handled, is put off until the catch has closed (see
// `release_deferred`).
//
// The sanitizer build checks the rule at every crossing: each entry from
// Python (the boundary) and each call or lookup through these helpers aborts
// with the place named when a C++ exception is in flight or being handled on
// this thread, and so does every Python function that starts or resumes
// there, however our code reached it, named with its code
// (`check_python_starts`). A release that may be the last is put off there
// instead. The release build compiles the checks away.

#ifdef VISTREL_CHECK_CROSSINGS
// The caller's place, taken by a defaulted parameter.
struct Here {
    consteval Here(std::source_location where = std::source_location::current()) noexcept
        : loc(where) {}
    std::source_location loc;
};
// Aborts, naming `what` and the place, when a C++ exception is in flight or
// being handled on this thread.
void crossing(const char* what, Here here);
// Makes every Python function that starts or resumes while a C++ exception is
// in flight or being handled on its thread abort the same way, naming it
// (a sys.monitoring tool of its own; called once, at import).
void check_python_starts();
#else
struct Here {};
inline void crossing(const char*, Here) noexcept {}
#endif

// Releases a reference that may be the last one (out of line: a release that
// frees runs a deallocator anyway). Put off while a C++ exception is in flight
// or being handled.
void release_last(PyObject* p);

// How many releases are put off, on all threads: a boundary asks only whether
// any is, and the thread's own list then says whether any is its own.
inline std::atomic<std::size_t> releases_put_off{0};

void release_put_off();

// Releases what this thread put off, unless a C++ exception is still in flight
// or being handled here; the pending Python error, if any, stays as it is.
// Every catch of ours calls it once its handler has closed, and every boundary
// on its way out.
inline void release_deferred() {
    if (releases_put_off.load(std::memory_order_relaxed)) release_put_off();
}

// The release every owner makes: nothing during a forced unwind (see
// `attached`), and a release that may be the last goes through `release_last`.
inline void drop(PyObject* p) {
    if (!p || !attached()) return;
    if (Py_REFCNT(p) == 1)
        release_last(p);
    else
        Py_DECREF(p);
}

[[noreturn]] inline void throw_pending() { throw PyErrPending{}; }

// Throws when a C-API call reported failure with -1.
inline int check(int rc) {
    if (rc < 0) throw_pending();
    return rc;
}

class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    // Not `noexcept`: a finaliser run by the release may be where a forced
    // unwind starts, and it must pass. During one, the reference is left.
    ~Ref() noexcept(false) { drop(p_); }

    Ref& operator=(const Ref& o) {
        Ref tmp(o);
        swap(tmp);
        return *this;
    }
    // The old value is released last: its destructor may run arbitrary code.
    Ref& operator=(Ref&& o) {
        PyObject* old = p_;
        p_ = o.p_;
        o.p_ = nullptr;
        drop(old);
        return *this;
    }

    // Takes ownership of a new reference; NULL means an error is pending.
    static Ref steal(PyObject* p) {
        if (!p) throw_pending();
        return Ref(p);
    }
    // Takes ownership of a new reference that may legitimately be NULL.
    static Ref steal_or_null(PyObject* p) noexcept { return Ref(p); }
    // Adds a reference of our own to a borrowed pointer.
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }
    static Ref none() noexcept { return borrow(Py_None); }

    // Borrowed from this Ref: valid only while this Ref holds it.
    PyObject* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    bool is(PyObject* o) const noexcept { return p_ == o; }
    bool is_none() const noexcept { return p_ == Py_None; }

    // Hands the reference to the caller (a new reference).
    PyObject* release() && noexcept {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    void reset() {
        PyObject* old = p_;
        p_ = nullptr;
        drop(old);
    }
    void swap(Ref& o) noexcept { std::swap(p_, o.p_); }

    // --- attributes -------------------------------------------------------
    Ref attr(const char* name, Here here = {}) const {
        crossing("an attribute lookup", here);
        return steal(PyObject_GetAttrString(p_, name));
    }
    Ref attr(PyObject* name, Here here = {}) const {
        crossing("an attribute lookup", here);
        return steal(PyObject_GetAttr(p_, name));
    }
    // Returns an empty Ref when the attribute is missing (AttributeError only).
    Ref attr_opt(PyObject* name, Here here = {}) const {
        crossing("an attribute lookup", here);
        PyObject* out = nullptr;
        if (PyObject_GetOptionalAttr(p_, name, &out) < 0) throw_pending();
        return Ref(out);
    }
    Ref attr_opt(const char* name, Here here = {}) const {
        crossing("an attribute lookup", here);
        PyObject* out = nullptr;
        if (PyObject_GetOptionalAttrString(p_, name, &out) < 0) throw_pending();
        return Ref(out);
    }
    void set_attr(const char* name, PyObject* v, Here here = {}) const {
        crossing("an attribute assignment", here);
        check(PyObject_SetAttrString(p_, name, v));
    }
    void set_attr(PyObject* name, PyObject* v, Here here = {}) const {
        crossing("an attribute assignment", here);
        check(PyObject_SetAttr(p_, name, v));
    }

    // --- calls ------------------------------------------------------------
    Ref call(Here here = {}) const {
        crossing("a call", here);
        return steal(PyObject_CallNoArgs(p_));
    }
    Ref call(std::initializer_list<PyObject*> args, Here here = {}) const {
        crossing("a call", here);
        return call_positional(args);
    }
    // Each keyword name is interned from its literal on every call; a hot path
    // keeps its kwnames tuple in state and calls PyObject_Vectorcall instead.
    Ref call(std::initializer_list<PyObject*> args,
             std::initializer_list<std::pair<const char*, PyObject*>> kwargs,
             Here here = {}) const {
        crossing("a call", here);
        return call_keywords(args, kwargs);
    }
    Ref call_tuple(PyObject* args, PyObject* kwargs = nullptr, Here here = {}) const {
        crossing("a call", here);
        return steal(PyObject_Call(p_, args, kwargs));
    }
    Ref call_method(const char* name, std::initializer_list<PyObject*> args = {},
                    Here here = {}) const {
        return attr(name, here).call(args, here);
    }

    // --- items ------------------------------------------------------------
    Ref item(PyObject* key, Here here = {}) const {
        crossing("an item lookup", here);
        return steal(PyObject_GetItem(p_, key));
    }
    void set_item(PyObject* key, PyObject* v, Here here = {}) const {
        crossing("an item assignment", here);
        check(PyObject_SetItem(p_, key, v));
    }
    void set_item(const char* key, PyObject* v, Here here = {}) const {
        crossing("an item assignment", here);
        Ref k = steal(PyUnicode_FromString(key));
        check(PyObject_SetItem(p_, k.get(), v));
    }

    bool truthy(Here here = {}) const {
        crossing("a truth test", here);
        return check(PyObject_IsTrue(p_)) != 0;
    }
    Ref str(Here here = {}) const {
        crossing("a str()", here);
        return steal(PyObject_Str(p_));
    }
    Ref repr(Here here = {}) const {
        crossing("a repr()", here);
        return steal(PyObject_Repr(p_));
    }

private:
    Ref call_positional(std::initializer_list<PyObject*> args) const;
    Ref call_keywords(std::initializer_list<PyObject*> args,
                      std::initializer_list<std::pair<const char*, PyObject*>> kwargs) const;

    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// --- small constructors ------------------------------------------------------
inline Ref str(std::string_view s) {
    return Ref::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
inline Ref interned(const char* s) { return Ref::steal(PyUnicode_InternFromString(s)); }
inline Ref boolean(bool b) { return Ref::borrow(b ? Py_True : Py_False); }
inline Ref tuple(std::initializer_list<PyObject*> items) {
    Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (PyObject* o : items) PyTuple_SET_ITEM(t.get(), i++, Py_NewRef(o));
    return t;
}
inline Ref list() { return Ref::steal(PyList_New(0)); }
inline Ref dict() { return Ref::steal(PyDict_New()); }
inline void append(const Ref& lst, PyObject* v) { check(PyList_Append(lst.get(), v)); }
inline Ref import(const char* name, Here here = {}) {
    crossing("an import", here);
    return Ref::steal(PyImport_ImportModule(name));
}
// `getattr(importlib.import_module(module), name)`. Unlike `from module import
// name` (`from_import` in imports.h) it never imports a submodule of that name,
// and a missing name is the AttributeError.
inline Ref import_attr(const char* module, const char* name, Here here = {}) {
    return import(module, here).attr(name, here);
}

// Iterates any iterable, holding each item for the duration of the body.
template <class F>
void for_each(PyObject* iterable, F&& body, Here here = {}) {
    crossing("an iteration", here);
    Ref it = Ref::steal(PyObject_GetIter(iterable));
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref item = Ref::steal(raw);
        body(item);
    }
    if (PyErr_Occurred()) throw_pending();
}

}  // namespace vistrel::rt
