#include "runtime/generator_exceptions.h"

#include "runtime/errors.h"

namespace vistrel::rt {

void parse_throw_args(const char* what, PyObject* const* args, Py_ssize_t nargs, PyObject** typ,
                      PyObject** val, PyObject** tb) {
    if (nargs < 1 || nargs > 3) {
        if (nargs < 1)
            PyErr_Format(PyExc_TypeError, "%s expected at least 1 argument, got %zd", what, nargs);
        else
            PyErr_Format(PyExc_TypeError, "%s expected at most 3 arguments, got %zd", what, nargs);
        throw_pending();
    }
    if (nargs > 1 &&
        PyErr_WarnEx(PyExc_DeprecationWarning,
                     "the (type, exc, tb) signature of throw() is deprecated, use the single-arg "
                     "signature instead.",
                     1) < 0)
        throw_pending();
    *typ = args[0];
    *val = nargs > 1 ? args[1] : nullptr;
    *tb = nargs > 2 ? args[2] : nullptr;
}

Ref thrown_exception(PyObject* typ, PyObject* val, PyObject* tb) {
    if (tb == Py_None) tb = nullptr;
    if (tb && !PyTraceBack_Check(tb)) {
        raise(PyExc_TypeError, "throw() third argument must be a traceback object");
    }
    if (PyExceptionClass_Check(typ)) {
        PyObject* t = Py_NewRef(typ);
        PyObject* v = Py_XNewRef(val);
        PyObject* b = Py_XNewRef(tb);
        PyErr_NormalizeException(&t, &v, &b);
        if (v && b) PyException_SetTraceback(v, b);
        Py_XDECREF(t);
        Py_XDECREF(b);
        if (v && !PyExceptionInstance_Check(v)) {
            PyErr_Format(PyExc_TypeError,
                         "calling %R should have returned an instance of BaseException, not %s",
                         typ, Py_TYPE(v)->tp_name);
            Py_CLEAR(v);
        }
        return Ref::steal(v);
    }
    if (PyExceptionInstance_Check(typ)) {
        if (val && val != Py_None) {
            raise(PyExc_TypeError, "instance exception may not have a separate value");
        }
        if (tb) PyException_SetTraceback(typ, tb);
        return Ref::borrow(typ);
    }
    PyErr_Format(PyExc_TypeError,
                 "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(typ)->tp_name);
    throw_pending();
}

void set_stop_iteration(PyObject* value) {
    if (value == Py_None) {
        PyErr_SetNone(PyExc_StopIteration);
        return;
    }
    PyObject* exc = PyObject_CallOneArg(PyExc_StopIteration, value);
    if (exc) PyErr_SetRaisedException(exc);
}

Ref runtime_error_from(PyObject* exc, const char* message) {
    Ref text = Ref::steal(PyUnicode_FromString(message));
    Ref error = Ref::steal(PyObject_CallOneArg(PyExc_RuntimeError, text.get()));
    PyException_SetCause(error.get(), Py_NewRef(exc));
    PyException_SetContext(error.get(), Py_NewRef(exc));
    return error;
}

}  // namespace vistrel::rt
