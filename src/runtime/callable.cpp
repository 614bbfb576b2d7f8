// Argument binding with Python's rules and wording, and our function type.
#include "runtime/callable.h"

#include <string>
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

}  // namespace

void bind_args(const char* fname, const Param* params, std::size_t n, PyObject* const* args,
               Py_ssize_t nargsf, PyObject* kwnames, PyObject** out) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    std::size_t max_pos = 0, min_pos = 0;
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = nullptr;
        if (params[i].kind != Kind::KwOnly) {
            ++max_pos;
            if (params[i].required) min_pos = max_pos;
        }
    }
    // As Python does: surplus positional arguments are reported only after the
    // keyword arguments bound without error.
    const bool too_many = static_cast<std::size_t>(nargs) > max_pos;
    const Py_ssize_t npos = too_many ? static_cast<Py_ssize_t>(max_pos) : nargs;
    for (Py_ssize_t i = 0; i < npos; ++i) out[i] = args[i];

    if (kwnames) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        std::vector<const char*> posonly_as_kw;
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            std::size_t i = 0;
            for (; i < n; ++i) {
                if (PyUnicode_EqualToUTF8(key, params[i].name)) break;
            }
            if (i < n && params[i].kind == Kind::PosOnly) {
                posonly_as_kw.push_back(params[i].name);
                continue;
            }
            if (i == n) {
                if (!posonly_as_kw.empty()) continue;
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname,
                             key);
                throw_pending();
            }
            if (out[i]) type_error(std::string(fname) + "() got multiple values for argument '" +
                                   params[i].name + "'");
            out[i] = args[nargs + k];
        }
        if (!posonly_as_kw.empty()) {
            std::string text = std::string(fname) +
                               "() got some positional-only arguments passed as keyword arguments: ";
            for (std::size_t i = 0; i < posonly_as_kw.size(); ++i) {
                if (i) text += ", ";
                text += std::string("'") + posonly_as_kw[i] + "'";
            }
            type_error(text);
        }
    }
    if (too_many) {
        std::size_t kwonly_given = 0;
        for (std::size_t i = 0; i < n; ++i)
            if (params[i].kind == Kind::KwOnly && out[i]) ++kwonly_given;
        std::string text = std::string(fname) + "() takes ";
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

    std::vector<const char*> missing_pos, missing_kw;
    for (std::size_t i = 0; i < n; ++i) {
        if (out[i] || !params[i].required) continue;
        (params[i].kind == Kind::KwOnly ? missing_kw : missing_pos).push_back(params[i].name);
    }
    auto report = [&](const std::vector<const char*>& missing, const char* what) {
        std::string text = std::string(fname) + "() missing " + std::to_string(missing.size()) +
                           " required " + what + " argument" + (missing.size() == 1 ? "" : "s") +
                           ": " + quoted_list(missing);
        type_error(text);
    };
    if (!missing_pos.empty()) report(missing_pos, "positional");
    if (!missing_kw.empty()) report(missing_kw, "keyword-only");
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
                  const char* qualname) {
    PyTypeObject* tp = shared().function_type;
    // GenericAlloc zeroes the object and its managed-dict slot and tracks it.
    Ref fn = Ref::steal(PyType_GenericAlloc(tp, 0));
    auto* f = reinterpret_cast<FunctionObject*>(fn.get());
    f->vectorcall = function_vectorcall;
    f->impl = fn_def.impl;
    f->closure = Py_XNewRef(closure);
    fn.set_attr("__name__", str(fn_def.name).get());
    fn.set_attr("__qualname__", str(qualname ? qualname : fn_def.name).get());
    fn.set_attr("__module__", module_name ? module_name : Py_None);
    fn.set_attr("__doc__", fn_def.doc ? str(fn_def.doc).get() : Py_None);
    if (fn_def.text_signature) fn.set_attr("__text_signature__", str(fn_def.text_signature).get());
    return fn;
}

PyObject* function_closure(PyObject* fn) {
    if (!Py_IS_TYPE(fn, shared().function_type)) return nullptr;
    return reinterpret_cast<FunctionObject*>(fn)->closure;
}

void add_function(PyObject* module, PyMethodDef* def) {
    Ref name = Ref::steal(PyModule_GetNameObject(module));
    Ref fn = Ref::steal(PyCFunction_NewEx(def, module, name.get()));
    check(PyModule_AddObjectRef(module, def->ml_name, fn.get()));
}

}  // namespace vistrel::rt
