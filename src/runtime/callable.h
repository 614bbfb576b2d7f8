// Functions and methods that outside code can inspect.
//
// Module-level functions are ordinary builtin functions (`PyMethodDef`, with
// the text signature at the head of their docstring, `($module, /, ...)`).
// Methods of classes, and callables that need a `__dict__`, use our one
// function type: it carries `__name__`, `__qualname__`, `__module__`,
// `__doc__` and `__text_signature__` in its instance dictionary, binds like a
// Python function (`__get__`), pickles by qualified name, and is called
// through vectorcall. Its text signature is the one a `def` shows,
// `(self, value, *, flag=None)`: `self` is an ordinary parameter, so the
// implementation binds it with `arg("self")` (a caller may pass it by name).
//
// Arguments are bound by `Signature`, which follows Python's rules and Python's
// own wording for argument errors.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "runtime/errors.h"
#include "runtime/ref.h"

namespace vistrel::rt {

// --- argument binding ----------------------------------------------------------

enum class Kind : unsigned char { PosOnly, PosOrKw, KwOnly };

struct Param {
    const char* name;
    Kind kind = Kind::PosOrKw;
    bool required = true;
};

constexpr Param posonly(const char* n, bool required = true) { return {n, Kind::PosOnly, required}; }
constexpr Param arg(const char* n, bool required = true) { return {n, Kind::PosOrKw, required}; }
constexpr Param kwonly(const char* n, bool required = true) { return {n, Kind::KwOnly, required}; }

// Binds vectorcall arguments to `n` parameters (declared in Python order).
// Writes borrowed references to `out`; an optional parameter that was not given
// is left NULL. Throws with Python's TypeError text on a mismatch. The caller
// of a vectorcall keeps its arguments alive for the call, so these may be used
// throughout; what is read *from* them (an attribute, an item) is not, and is
// held as an owned `Ref`.
void bind_args(const char* fname, const Param* params, std::size_t n, PyObject* const* args,
               Py_ssize_t nargsf, PyObject* kwnames, PyObject** out);

template <std::size_t N>
struct Signature {
    const char* fname;  // as Python names it in messages, e.g. "mask"
    std::array<Param, N> params;

    std::array<PyObject*, N> bind(PyObject* const* args, Py_ssize_t nargsf,
                                  PyObject* kwnames) const {
        std::array<PyObject*, N> out{};
        bind_args(fname, params.data(), N, args, nargsf, kwnames, out.data());
        return out;
    }
};
template <class... P>
Signature(const char*, std::array<Param, sizeof...(P)>) -> Signature<sizeof...(P)>;

// --- our function type -----------------------------------------------------------

// The implementation receives the closure object given at creation (usually the
// owning module, from which it reaches its state) and the vectorcall arguments;
// for a method, `args[0]` is the instance. Returns a new reference or NULL.
using FastImpl = PyObject* (*)(PyObject* closure, PyObject* const* args, Py_ssize_t nargsf,
                               PyObject* kwnames);

struct FunctionSpec {
    const char* name;
    const char* text_signature;  // as a `def` shows it: "(self, value, *, masker=None)"
    const char* doc;             // may be NULL
    FastImpl impl;
};

// Creates a function object of our type. `qualname` defaults to the name.
Ref make_function(const FunctionSpec& fn_def, PyObject* closure, PyObject* module_name,
                  const char* qualname = nullptr);

// The closure a function of our type was created with (borrowed), or NULL when
// `fn` is not one of ours.
PyObject* function_closure(PyObject* fn);

// A METH_FASTCALL | METH_KEYWORDS implementation as the PyCFunction that
// PyMethodDef stores (the flags tell CPython its real signature).
using FastcallImpl = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
inline PyCFunction fastcall(FastcallImpl impl) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(impl));
}

// Adds a builtin function (PyMethodDef, METH_FASTCALL | METH_KEYWORDS) to a
// module, bound to the module as its `self`.
void add_function(PyObject* module, PyMethodDef* def);

}  // namespace vistrel::rt
