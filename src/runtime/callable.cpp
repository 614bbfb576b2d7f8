// Argument binding with Python's rules and wording, the signatures shown from
// the same tables, and our function type.
#include "runtime/callable.h"

#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/shared.h"

namespace vistrel::rt {

// ============================================================================
// Argument binding
// ============================================================================

namespace {

std::string quoted_list(const std::vector<const char*>& names) {
    // Python: 'a', 'b' and 'c'
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
        out += "'";
        out += names[i];
        out += "'";
    }
    return out;
}

[[noreturn]] void type_error(const std::string& text) {
    PyErr_SetString(PyExc_TypeError, text.c_str());
    throw_pending();
}

// A signature with a named default was used without its object.
[[noreturn]] void missing_named_default(const char* fname) {
    PyErr_Format(PyExc_SystemError, "%s(): no object given for a named default", fname);
    throw_pending();
}

// The object of a constant default; one that has to be made is kept in `held`.
PyObject* default_object(const Default& fallback, Ref& held) {
    switch (fallback.is) {
        case Default::Is::None:
            return Py_None;
        case Default::Is::False:
            return Py_False;
        case Default::Is::True:
            return Py_True;
        case Default::Is::Integer:
            held = Ref::steal(PyLong_FromLong(fallback.number));
            break;
        case Default::Is::EmptyTuple:
            held = Ref::steal(PyTuple_New(0));
            break;
        case Default::Is::Required:
        case Default::Is::Named:
            break;
    }
    return held.get();
}

}  // namespace

bool SignatureView::has_named_default() const {
    for (std::size_t i = 0; i < n; ++i)
        if (params[i].fallback.is == Default::Is::Named) return true;
    return false;
}

namespace {

// The errors are built out of line: binding itself is on every call's path.

[[noreturn, gnu::cold]] void raise_unexpected_keyword(const char* fname, PyObject* key) {
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, key);
    throw_pending();
}

[[noreturn, gnu::cold]] void raise_multiple_values(const char* fname, const char* name) {
    type_error(std::string(fname) + "() got multiple values for argument '" + name + "'");
}

[[noreturn, gnu::cold]] void raise_too_many(const SignatureView& sig, Py_ssize_t nargs,
                                            std::size_t min_pos, std::size_t max_pos,
                                            PyObject* const* out) {
    std::size_t kwonly_given = 0;
    for (std::size_t i = 0; i < sig.n; ++i)
        if (sig.params[i].kind == Kind::KwOnly && out[i]) ++kwonly_given;
    std::string text = std::string(sig.fname) + "() takes ";
    if (min_pos != max_pos)
        text += "from " + std::to_string(min_pos) + " to " + std::to_string(max_pos);
    else
        text += std::to_string(max_pos);
    text += max_pos == 1 && min_pos == max_pos ? " positional argument but "
                                               : " positional arguments but ";
    text += std::to_string(nargs);
    if (kwonly_given)
        text += (nargs == 1 ? " positional argument (and " : " positional arguments (and ") +
                std::to_string(kwonly_given) +
                (kwonly_given == 1 ? " keyword-only argument)" : " keyword-only arguments)");
    text += nargs == 1 && !kwonly_given ? " was given" : " were given";
    type_error(text);
}

// Python names the missing positional arguments first, then the keyword-only ones.
[[noreturn, gnu::cold]] void raise_missing(const SignatureView& sig, PyObject* const* out) {
    std::vector<const char*> missing_pos, missing_kw;
    for (std::size_t i = 0; i < sig.n; ++i) {
        const Param& p = sig.params[i];
        if (out[i] || p.fallback.is != Default::Is::Required) continue;
        (p.kind == Kind::KwOnly ? missing_kw : missing_pos).push_back(p.name);
    }
    const bool positional = !missing_pos.empty();
    const std::vector<const char*>& missing = positional ? missing_pos : missing_kw;
    type_error(std::string(sig.fname) + "() missing " + std::to_string(missing.size()) +
               " required " + (positional ? "positional" : "keyword-only") + " argument" +
               (missing.size() == 1 ? "" : "s") + ": " + quoted_list(missing));
}

}  // namespace

void bind_args(const SignatureView& sig, PyObject* const* args, Py_ssize_t nargsf,
               PyObject* kwnames, std::initializer_list<PyObject*> named, PyObject** out,
               Ref* held) {
    const Param* params = sig.params;
    const std::size_t n = sig.n;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    std::size_t max_pos = 0, min_pos = 0, var_pos = n, var_kw = n;
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = nullptr;
        switch (params[i].kind) {
            case Kind::PosOrKw:
                ++max_pos;
                if (params[i].fallback.is == Default::Is::Required) min_pos = max_pos;
                break;
            case Kind::VarPos:
                var_pos = i;
                break;
            case Kind::VarKw:
                var_kw = i;
                break;
            case Kind::KwOnly:
                break;
        }
    }
    // As Python does: surplus positional arguments are reported only after the
    // keyword arguments bound without error.
    const bool surplus = static_cast<std::size_t>(nargs) > max_pos;
    const Py_ssize_t npos = surplus ? static_cast<Py_ssize_t>(max_pos) : nargs;
    for (Py_ssize_t i = 0; i < npos; ++i) out[i] = args[i];
    if (var_pos < n) {
        held[var_pos] = Ref::steal(PyTuple_New(nargs - npos));
        for (Py_ssize_t i = npos; i < nargs; ++i)
            PyTuple_SET_ITEM(held[var_pos].get(), i - npos, Py_NewRef(args[i]));
        out[var_pos] = held[var_pos].get();
    }
    if (var_kw < n) {
        held[var_kw] = dict();
        out[var_kw] = held[var_kw].get();
    }

    if (kwnames) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            std::size_t i = 0;
            for (; i < n; ++i) {
                const Kind kind = params[i].kind;
                if ((kind == Kind::PosOrKw || kind == Kind::KwOnly) &&
                    PyUnicode_EqualToUTF8(key, params[i].name))
                    break;
            }
            if (i == n) {
                if (var_kw == n) raise_unexpected_keyword(sig.fname, key);
                held[var_kw].set_item(key, args[nargs + k]);
                continue;
            }
            if (out[i]) raise_multiple_values(sig.fname, params[i].name);
            out[i] = args[nargs + k];
        }
    }
    if (surplus && var_pos == n) raise_too_many(sig, nargs, min_pos, max_pos, out);

    auto next_named = named.begin();
    for (std::size_t i = 0; i < n; ++i) {
        const Default& fallback = params[i].fallback;
        if (fallback.is == Default::Is::Named) {
            if (next_named == named.end()) missing_named_default(sig.fname);
            PyObject* given = *next_named++;
            if (!out[i]) out[i] = given;
        } else if (!out[i]) {
            if (fallback.is == Default::Is::Required) raise_missing(sig, out);
            out[i] = default_object(fallback, held[i]);
        }
    }
}

namespace {

std::string shown_default(const Default& fallback) {
    switch (fallback.is) {
        case Default::Is::None:
            return "None";
        case Default::Is::False:
            return "False";
        case Default::Is::True:
            return "True";
        case Default::Is::Integer:
            return std::to_string(fallback.number);
        case Default::Is::EmptyTuple:
            return "()";
        case Default::Is::Named:
            return fallback.name;
        case Default::Is::Required:
            break;
    }
    return {};
}

}  // namespace

std::string text_signature(const SignatureView& sig, bool module_function) {
    std::string text = module_function ? "($module, /" : "(";
    bool first = !module_function, starred = false;
    auto add = [&](const std::string& part) {
        if (!first) text += ", ";
        first = false;
        text += part;
    };
    for (std::size_t i = 0; i < sig.n; ++i) {
        const Param& p = sig.params[i];
        switch (p.kind) {
            case Kind::VarPos:
                add(std::string("*") + p.name);
                starred = true;
                continue;
            case Kind::VarKw:
                add(std::string("**") + p.name);
                continue;
            case Kind::KwOnly:
                if (!starred) add("*");
                starred = true;
                break;
            case Kind::PosOrKw:
                break;
        }
        std::string part = p.name;
        if (p.fallback.is != Default::Is::Required) {
            part += '=';
            part += shown_default(p.fallback);
        }
        add(part);
    }
    return text + ")";
}

Ref inspect_signature(const SignatureView& sig, std::initializer_list<PyObject*> named) {
    Ref parameter = import("inspect").attr("Parameter");
    Ref params = list();
    auto next_named = named.begin();
    for (std::size_t i = 0; i < sig.n; ++i) {
        const Param& p = sig.params[i];
        const char* kind = p.kind == Kind::PosOrKw  ? "POSITIONAL_OR_KEYWORD"
                           : p.kind == Kind::VarPos ? "VAR_POSITIONAL"
                           : p.kind == Kind::KwOnly ? "KEYWORD_ONLY"
                                                    : "VAR_KEYWORD";
        Ref name = str(p.name);
        Ref held;
        PyObject* fallback = nullptr;
        if (p.fallback.is == Default::Is::Named) {
            if (next_named == named.end()) missing_named_default(sig.fname);
            fallback = *next_named++;
        } else if (p.fallback.is != Default::Is::Required) {
            fallback = default_object(p.fallback, held);
        }
        Ref one = fallback ? parameter.call({name.get(), parameter.attr(kind).get()},
                                            {{"default", fallback}})
                           : parameter.call({name.get(), parameter.attr(kind).get()});
        append(params, one.get());
    }
    return import("inspect").attr("Signature").call({params.get()});
}

// ============================================================================
// Function type
// ============================================================================

namespace {

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    FastImpl impl;
    PyObject* closure;
};

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return f->impl(f->closure, args, static_cast<Py_ssize_t>(nargsf), kwnames);
}

PyObject* function_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    return boundary_obj([&] {
        Ref name = Ref::borrow(self).attr_opt("__qualname__");
        if (!name) name = str("?");
        return Ref::steal(PyUnicode_FromFormat("<function %S at %p>", name.get(), self));
    });
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<FunctionObject*>(self)->closure);
    return PyObject_VisitManagedDict(self, visit, arg);
}

int function_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<FunctionObject*>(self)->closure);
    PyObject_ClearManagedDict(self);
    return 0;
}

void function_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    PyObject_ClearWeakRefs(self);
    function_clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

// Pickled and copied as Python pickles its functions: by reference to the
// qualified name, which pickle looks up in `__module__` (and copy keeps the
// very object).
PyObject* function_reduce(PyObject* self, PyObject*) {
    return PyObject_GetAttrString(self, "__qualname__");
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, "__reduce__($self, /)\n--\n\nHelper for pickle."},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_get)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_methods, function_methods},
    {Py_tp_members, function_members},
    {Py_tp_getset, function_getset},
    {0, nullptr},
};

}  // namespace

PyType_Spec function_type_spec = {
    "vistrel.function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_MANAGED_DICT | Py_TPFLAGS_MANAGED_WEAKREF |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

Ref make_function(const FunctionSpec& fn_def, PyObject* closure, PyObject* module_name,
                  const char* qualname, std::initializer_list<PyObject*> named) {
    PyTypeObject* tp = shared().function_type;
    // GenericAlloc zeroes the object and its managed-dict slot and tracks it.
    Ref fn = Ref::steal(PyType_GenericAlloc(tp, 0));
    auto* f = reinterpret_cast<FunctionObject*>(fn.get());
    f->vectorcall = function_vectorcall;
    f->impl = fn_def.impl;
    f->closure = Py_XNewRef(closure);
    fn.set_attr("__name__", str(fn_def.name()).get());
    fn.set_attr("__qualname__", str(qualname ? qualname : fn_def.name()).get());
    fn.set_attr("__module__", module_name ? module_name : Py_None);
    fn.set_attr("__doc__", fn_def.doc ? str(fn_def.doc).get() : Py_None);
    fn.set_attr("__text_signature__", str(text_signature(fn_def.sig, false)).get());
    // A text signature names such a default; inspect would look the name up
    // in the module today, where a `def` shows the object it was made with.
    if (fn_def.sig.has_named_default())
        fn.set_attr("__signature__", inspect_signature(fn_def.sig, named).get());
    return fn;
}

PyObject* function_closure(PyObject* fn) {
    if (!Py_IS_TYPE(fn, shared().function_type)) return nullptr;
    return reinterpret_cast<FunctionObject*>(fn)->closure;
}

namespace {

// A builtin function's definition with the docstring it points into.
struct BuiltinDef {
    PyMethodDef def{};
    std::string doc;
};

// The definition made for `fn_def`, once: a module object made again from its
// definition (a second import after its removal from `sys.modules`) shares it.
PyMethodDef* builtin_def(const FunctionSpec& fn_def) {
    static std::unordered_map<const FunctionSpec*, BuiltinDef*> made;
    if (auto found = made.find(&fn_def); found != made.end()) return &found->second->def;
    // Kept for the process: the function objects point at it, and they can
    // outlive every module that made them.
    auto* built = new BuiltinDef;
    built->doc = std::string(fn_def.name()) + text_signature(fn_def.sig, true) + "\n--\n\n" +
                 (fn_def.doc ? fn_def.doc : "");
    // METH_FASTCALL | METH_KEYWORDS tells CPython the function's real type.
    auto impl = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn_def.impl));
    built->def = {fn_def.name(), impl, METH_FASTCALL | METH_KEYWORDS, built->doc.c_str()};
    made.emplace(&fn_def, built);
    return &built->def;
}

}  // namespace

void add_function(PyObject* module, const FunctionSpec& fn_def) {
    Ref name = Ref::steal(PyModule_GetNameObject(module));
    Ref fn = Ref::steal(PyCFunction_NewEx(builtin_def(fn_def), module, name.get()));
    check(PyModule_AddObjectRef(module, fn_def.name(), fn.get()));
}

}  // namespace vistrel::rt
