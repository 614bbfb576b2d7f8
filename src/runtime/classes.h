// Classes with Python bases, records and enums, made the way Python makes them.
//
// A class is created exactly as a `class` statement creates it: the metaclass
// is resolved from the bases and the class keywords (`types.prepare_class`),
// its `__prepare__` namespace is filled from C++, and the metaclass is called
// with the keywords, so `__init_subclass__`, ABC bookkeeping and `super()`
// chains behave as for a class written in Python.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "runtime/callable.h"
#include "runtime/ref.h"

namespace vistrel::rt {

class ClassBuilder {
public:
    // `module` is the module object the class belongs to (its name becomes
    // `__module__`; methods get it as their closure). `kwds` are the class
    // keywords (may be NULL).
    ClassBuilder(PyObject* module, const char* qualname, std::initializer_list<PyObject*> bases,
                 PyObject* kwds = nullptr);

    ClassBuilder& doc(const char* text);
    ClassBuilder& set(const char* name, PyObject* value);
    // `named`: the objects of the signature's named defaults, in order.
    ClassBuilder& method(const FunctionSpec& fn_def, std::initializer_list<PyObject*> named = {});
    ClassBuilder& classmethod(const FunctionSpec& fn_def);
    ClassBuilder& property(const FunctionSpec& getter);
    // An entry of `__annotations__` (records declare their fields this way).
    ClassBuilder& annotate(const char* name, PyObject* annotation);

    const Ref& ns() const { return ns_; }
    Ref build();

private:
    Ref method_object(const FunctionSpec& fn_def, std::initializer_list<PyObject*> named = {});

    PyObject* module_;
    std::string qualname_;
    Ref name_, bases_, meta_, ns_, kwds_, annotations_;
};

// `dataclasses.dataclass(cls, **options)`.
Ref dataclass(const Ref& cls, std::initializer_list<std::pair<const char*, PyObject*>> options);

// An enum made through the host's `enum` functional API on `base`
// (`enum.Enum`, `enum.StrEnum`, ...), with module and qualname set so that
// repr and pickling are right.
Ref make_enum(PyObject* base, PyObject* module, const char* qualname,
              std::initializer_list<std::pair<const char*, const char*>> members,
              const char* doc = nullptr);

// `super(cls, self)`.
Ref super(PyObject* cls, PyObject* self);

}  // namespace vistrel::rt
