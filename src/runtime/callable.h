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
// A function's parameters are written once, in a `Signature`: it binds the
// arguments by Python's rules, with Python's own wording for argument errors,
// fills in the defaults, collects `*args` and `**kwargs`, and is what the
// text signature (and, for a default that is an object rather than a
// constant, the `inspect.Signature`) is made from.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <string>
#include <tuple>

#include "runtime/errors.h"
#include "runtime/ref.h"

namespace vistrel::rt {

// --- argument binding ----------------------------------------------------------

enum class Kind : unsigned char { PosOrKw, VarPos, KwOnly, VarKw };

// What a missing argument is bound to, and how the signature shows it.
struct Default {
    enum class Is : unsigned char { Required, None, False, True, Integer, EmptyTuple, Named };
    Is is = Is::Required;
    long number = 0;             // Integer
    const char* name = nullptr;  // Named: how the signature shows the object
};

inline constexpr Default or_none{Default::Is::None};
inline constexpr Default or_false{Default::Is::False};
inline constexpr Default or_true{Default::Is::True};
inline constexpr Default or_empty_tuple{Default::Is::EmptyTuple};
constexpr Default or_integer(long n) { return {Default::Is::Integer, n}; }
// An object the module keeps, as a `def` keeps its default (`on_error=default_on_error`):
// the caller hands the objects of its named defaults, in parameter order, to
// `bind` and to `make_function` or `ClassBuilder::method`.
constexpr Default or_named(const char* shown_as) { return {Default::Is::Named, 0, shown_as}; }

struct Param {
    const char* name;
    Kind kind = Kind::PosOrKw;
    Default fallback{};
};

constexpr Param arg(const char* n, Default d = {}) { return {n, Kind::PosOrKw, d}; }
constexpr Param kwonly(const char* n, Default d = {}) { return {n, Kind::KwOnly, d}; }
constexpr Param star_args(const char* n) { return {n, Kind::VarPos, {}}; }
constexpr Param star_kwargs(const char* n) { return {n, Kind::VarKw, {}}; }

template <std::size_t N>
struct Signature;

// A signature of any length, as the function specs below and the binder see it.
struct SignatureView {
    const char* fname = nullptr;  // as Python names the function in messages: its qualified name
    const Param* params = nullptr;
    std::size_t n = 0;

    template <std::size_t N>
    constexpr SignatureView(const Signature<N>& sig)
        : fname(sig.fname), params(sig.params.data()), n(N) {}

    // The function's `__name__`: the last part of its qualified name.
    const char* name() const {
        const char* dot = std::strrchr(fname, '.');
        return dot ? dot + 1 : fname;
    }
    bool has_named_default() const;
};

// Binds vectorcall arguments to the parameters of `sig`. Writes to `out` a
// reference for every parameter: the argument given, else its default (a
// named default from `named`), an empty tuple or dict for `*args` and
// `**kwargs`. What the binder had to create (the `*args` tuple, the
// `**kwargs` dict, an integer default) is owned by `held`; everything else is
// borrowed. Throws with Python's TypeError text on a mismatch. The caller of
// a vectorcall keeps its arguments alive for the call, so these may be used
// throughout; what is read *from* them (an attribute, an item) is not, and is
// held as an owned `Ref`.
void bind_args(const SignatureView& sig, PyObject* const* args, Py_ssize_t nargsf,
               PyObject* kwnames, std::initializer_list<PyObject*> named, PyObject** out,
               Ref* held);

// The arguments of one call, one per parameter; unpacks with a structured binding.
template <std::size_t N>
class Bound {
public:
    PyObject* operator[](std::size_t i) const { return args_[i]; }
    static constexpr std::size_t size() { return N; }
    template <std::size_t I>
    PyObject* get() const {
        return args_[I];
    }

private:
    template <std::size_t>
    friend struct Signature;
    std::array<PyObject*, N> args_{};
    std::array<Ref, N> held_{};
};

template <std::size_t N>
struct Signature {
    const char* fname;  // as Python names it in messages, e.g. "RedactedSpanExporter.force_flush"
    std::array<Param, N> params;

    Bound<N> bind(PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                  std::initializer_list<PyObject*> named = {}) const {
        Bound<N> out;
        // The usual call gives every parameter by position: nothing to match.
        if (!kwnames && PyVectorcall_NARGS(nargsf) == static_cast<Py_ssize_t>(N) && plain()) {
            for (std::size_t i = 0; i < N; ++i) out.args_[i] = args[i];
            return out;
        }
        bind_args(*this, args, nargsf, kwnames, named, out.args_.data(), out.held_.data());
        return out;
    }

private:
    constexpr bool plain() const {
        for (const Param& p : params)
            if (p.kind != Kind::PosOrKw || p.fallback.is == Default::Is::Named) return false;
        return true;
    }
};
template <class... P>
Signature(const char*, std::array<Param, sizeof...(P)>) -> Signature<sizeof...(P)>;

// The text signature CPython reads: "(self, timeout_millis=30000)" as a `def`
// shows it, or "($module, /, config, masking_config=None)" for a builtin
// function bound to its module.
std::string text_signature(const SignatureView& sig, bool module_function);

// The `inspect.Signature` a `def` with these parameters shows, the named
// defaults being the very objects given.
Ref inspect_signature(const SignatureView& sig, std::initializer_list<PyObject*> named);

// --- our function type -----------------------------------------------------------

// The implementation receives the closure object given at creation (usually the
// owning module, from which it reaches its state) and the vectorcall arguments;
// for a method, `args[0]` is the instance. Returns a new reference or NULL.
using FastImpl = PyObject* (*)(PyObject* closure, PyObject* const* args, Py_ssize_t nargsf,
                               PyObject* kwnames);

// A function: its signature (which also gives its name), its docstring (may
// be NULL) and its implementation.
struct FunctionSpec {
    SignatureView sig;
    const char* doc;
    FastImpl impl;

    const char* name() const { return sig.name(); }
};

// Creates a function object of our type. `qualname` defaults to the name.
// `named` are the objects of the signature's named defaults; a function that
// has any also carries the `inspect.Signature` that shows them.
Ref make_function(const FunctionSpec& fn_def, PyObject* closure, PyObject* module_name,
                  const char* qualname = nullptr, std::initializer_list<PyObject*> named = {});

// The closure a function of our type was created with (borrowed), or NULL when
// `fn` is not one of ours.
PyObject* function_closure(PyObject* fn);

// Adds a builtin function (METH_FASTCALL | METH_KEYWORDS) to a module, bound
// to the module as its `self`; the implementation receives the module as its
// closure. Its docstring is the text signature followed by `doc`. The method
// definition CPython keeps a pointer to is made once per FunctionSpec and kept for
// the process, as a static one would be. A named default cannot be shown by
// a builtin function: such a function is a method of our type instead.
void add_function(PyObject* module, const FunctionSpec& fn_def);

}  // namespace vistrel::rt

template <std::size_t N>
struct std::tuple_size<vistrel::rt::Bound<N>> : std::integral_constant<std::size_t, N> {};
template <std::size_t I, std::size_t N>
struct std::tuple_element<I, vistrel::rt::Bound<N>> {
    using type = PyObject*;
};
