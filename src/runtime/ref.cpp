// Out-of-line parts of the owned-reference layer.
#include "runtime/errors.h"
#include "runtime/ref.h"

#include <vector>

namespace vistrel::rt {

Ref Ref::call(std::initializer_list<PyObject*> args) const {
    return steal(PyObject_Vectorcall(p_, args.begin(), args.size(), nullptr));
}

Ref Ref::call(std::initializer_list<PyObject*> args,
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

namespace {

// What `raise` makes of its operand. Handing anything else to CPython's
// exception setters corrupts the thread's error state.
Ref raisable(Ref exc) {
    if (PyExceptionClass_Check(exc.get())) {
        Ref instance = Ref::steal(PyObject_CallNoArgs(exc.get()));
        if (!PyExceptionInstance_Check(instance.get()))
            raise(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %R",
                  exc.get(), Py_TYPE(instance.get()));
        return instance;
    }
    if (!PyExceptionInstance_Check(exc.get()))
        raise(PyExc_TypeError, "exceptions must derive from BaseException");
    return exc;
}

}  // namespace

void raise_new(Ref exc) {
    Ref instance = raisable(std::move(exc));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.get())), instance.get());
    throw_pending();
}

void raise_from(Ref exc, const Ref& cause) {
    exc = raisable(std::move(exc));
    if (cause) {
        // PyException_SetCause steals and marks the context as suppressed.
        PyException_SetCause(exc.get(), Py_NewRef(cause.get()));
        PyException_SetContext(exc.get(), Py_NewRef(cause.get()));
    }
    PyErr_SetRaisedException(std::move(exc).release());
    throw_pending();
}

}  // namespace vistrel::rt
