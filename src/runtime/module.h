// Per-module state and the module definitions of the package.
//
// Each module keeps one `State` struct in its module state. The struct lists
// its references in `each(f)`, which traverse, clear and free walk, so the
// three can never disagree.
//
// The loader runs a module's exec step once per module object, as the
// interpreter does for its own extension modules: `importlib.reload` finds the
// state in place and leaves the module as it is. So the state is written only
// by exec and never changes under the classes and functions made from it,
// whose calls may borrow its references. An exec step fills the state with
// `ModuleState::init` first and never frees or replaces what it put there.
#pragma once

#include <new>

#include "runtime/errors.h"
#include "runtime/ref.h"

namespace vistrel::rt {

template <class State>
struct ModuleState {
    static State& of(PyObject* module) { return *static_cast<State*>(PyModule_GetState(module)); }

    // Constructs the state in the (zeroed) memory the interpreter allocated.
    static State& init(PyObject* module) { return *new (PyModule_GetState(module)) State(); }
    static int traverse(PyObject* module, visitproc visit, void* arg) {
        auto* s = static_cast<State*>(PyModule_GetState(module));
        if (!s) return 0;
        int rc = 0;
        s->each([&](Ref& r) {
            if (rc == 0 && r) rc = visit(r.get(), arg);
        });
        return rc;
    }
    static int clear(PyObject* module) {
        auto* s = static_cast<State*>(PyModule_GetState(module));
        if (s) s->each([](Ref& r) { r.reset(); });
        return 0;
    }
    // A never-constructed state is all zeroes: its Refs are empty, so running
    // the destructor is harmless.
    static void free(void* module) {
        auto* s = static_cast<State*>(PyModule_GetState(static_cast<PyObject*>(module)));
        if (s) s->~State();
    }
};

// Slots shared by modules that hold nothing but their docstring.
extern PyModuleDef_Slot docstring_only_slots[];

// The definition of a module that holds nothing but its docstring.
inline PyModuleDef docstring_only_module(const char* name, const char* doc) {
    return {PyModuleDef_HEAD_INIT, name,    doc,     0,      nullptr,
            docstring_only_slots,  nullptr, nullptr, nullptr};
}

// Adds `name = value` to a module's namespace.
inline void bind(PyObject* module, const char* name, PyObject* value) {
    check(PyModule_AddObjectRef(module, name, value));
}

// A module global, looked up at call time as Python code would (NameError when
// unbound), so that an application or a test can rebind it.
inline Ref global(PyObject* module, const char* name, Here here = {}) {
    crossing("a global lookup", here);
    PyObject* out = nullptr;
    if (PyDict_GetItemStringRef(PyModule_GetDict(module), name, &out) < 0) throw_pending();
    if (!out) raise(PyExc_NameError, "name '%s' is not defined", name);
    return Ref::steal(out);
}

// A module global, or an empty Ref when the module no longer binds it.
inline Ref global_opt(PyObject* module, const char* name, Here here = {}) {
    crossing("a global lookup", here);
    PyObject* out = nullptr;
    if (PyDict_GetItemStringRef(PyModule_GetDict(module), name, &out) < 0) throw_pending();
    return Ref::steal_or_null(out);
}

// The slots of a module with an exec step: like every module of the package,
// it runs in one interpreter only and needs the GIL.
template <int (*Exec)(PyObject*)>
inline PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(Exec)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_USED},
    {0, nullptr},
};

// `logging.getLogger(name)`.
Ref get_logger(const char* name);

}  // namespace vistrel::rt
