// The `raise` statement for operands the library does not control.
#include "runtime/errors.h"

#include "runtime/handled.h"

namespace vistrel::rt {

namespace {

// What `raise` makes of its operand: the class to raise and its instance.
// CPython's exception setters take nothing else: they answer a non-class with
// a SystemError where Python code gets the TypeError.
std::pair<Ref, Ref> raisable(Ref operand) {
    if (PyExceptionClass_Check(operand.get())) {
        Ref instance = Ref::steal(PyObject_CallNoArgs(operand.get()));
        if (!PyExceptionInstance_Check(instance.get()))
            raise(PyExc_TypeError,
                  "calling %R should have returned an instance of BaseException, not %R",
                  operand.get(), Py_TYPE(instance.get()));
        // The class, not the instance's own: a class whose call answers an
        // instance of an unrelated exception class has it wrapped, as `raise` does.
        return {std::move(operand), std::move(instance)};
    }
    if (!PyExceptionInstance_Check(operand.get()))
        raise(PyExc_TypeError, "exceptions must derive from BaseException");
    Ref type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(operand.get())));
    return {std::move(type), std::move(operand)};
}

// Sets the exception as the interpreter's `raise` does, chaining the one
// being handled as its context.
[[noreturn]] void set_raised(const Ref& type, const Ref& instance) {
    PyErr_SetObject(type.get(), instance.get());
    throw_pending();
}

}  // namespace

void set_caught_error(Caught caught, const char* what) {
    switch (caught) {
        case Caught::Pending:
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_SystemError,
                                "vistrel: error flagged without an exception set");
            return;
        case Caught::NoMemory:
            PyErr_NoMemory();
            return;
        case Caught::Internal:
            if (what && *what)
                PyErr_Format(PyExc_SystemError, "vistrel internal error: %s", what);
            else
                PyErr_SetString(PyExc_SystemError, "vistrel internal error");
            return;
    }
}

Ref caught_error() {
    set_caught_error(Caught::Pending, nullptr);
    Ref exc = fetch();
    release_deferred();
    return exc;
}

void raise_exception(Ref operand, Here here) {
    crossing("a raise", here);
    auto [type, instance] = raisable(std::move(operand));
    set_raised(type, instance);
}

void raise_from(Ref operand, const Ref& cause, Here here) {
    crossing("a raise", here);
    HandledScope handling(cause.get());
    auto [type, instance] = raisable(std::move(operand));
    if (cause) {
        // Steals; also marks the context as suppressed.
        PyException_SetCause(instance.get(), Py_NewRef(cause.get()));
    }
    set_raised(type, instance);
}

}  // namespace vistrel::rt
