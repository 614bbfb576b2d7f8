// Protocol methods found the way the interpreter finds them for `with`: on
// the object's type, bound to the object, never among the object's own
// attributes; with the interpreter's own errors for an object that lacks them.
#pragma once

#include <utility>

#include "runtime/errors.h"
#include "runtime/ref.h"

namespace vistrel::rt {

// `type(obj).<name>` bound to `obj`; an empty Ref when the type has none.
inline Ref lookup_special(PyObject* obj, PyObject* name) {
    PyTypeObject* type = Py_TYPE(obj);
    Ref found = Ref::steal_or_null(_PyType_LookupRef(type, name));
    if (!found) {
        if (PyErr_Occurred()) throw_pending();
        return {};
    }
    descrgetfunc bind = Py_TYPE(found.get())->tp_descr_get;
    if (!bind) return found;
    return Ref::steal(bind(found.get(), obj, reinterpret_cast<PyObject*>(type)));
}

// The bound `__enter__` and `__exit__` of `manager`, looked up in that order,
// as a `with` statement starts.
inline std::pair<Ref, Ref> context_methods(PyObject* manager) {
    Ref enter = lookup_special(manager, interned("__enter__").get());
    if (!enter)
        raise(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
              Py_TYPE(manager)->tp_name);
    Ref exit = lookup_special(manager, interned("__exit__").get());
    if (!exit)
        raise(PyExc_TypeError,
              "'%.200s' object does not support the context manager protocol (missed __exit__ "
              "method)",
              Py_TYPE(manager)->tp_name);
    return {std::move(enter), std::move(exit)};
}

}  // namespace vistrel::rt
