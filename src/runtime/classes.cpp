// Class creation through the bases' metaclass, records and enums.
#include "runtime/classes.h"

#include "runtime/errors.h"
#include "runtime/module.h"

namespace vistrel::rt {

ClassBuilder::ClassBuilder(PyObject* module, const char* qualname,
                           std::initializer_list<PyObject*> bases, PyObject* kwds)
    : module_(module), qualname_(qualname) {
    // The class name is the last component of the qualified name.
    auto dot = qualname_.rfind('.');
    name_ = str(dot == std::string::npos ? qualname_ : qualname_.substr(dot + 1));
    bases_ = tuple(bases);
    Ref prepare = import_attr("types", "prepare_class");
    Ref prepared = prepare.call({name_.get(), bases_.get(), kwds ? kwds : Py_None});
    meta_ = Ref::borrow(PyTuple_GET_ITEM(prepared.get(), 0));
    ns_ = Ref::borrow(PyTuple_GET_ITEM(prepared.get(), 1));
    kwds_ = Ref::borrow(PyTuple_GET_ITEM(prepared.get(), 2));
    ns_.set_item("__module__", Ref::steal(PyModule_GetNameObject(module_)).get());
    ns_.set_item("__qualname__", str(qualname_).get());
}

ClassBuilder& ClassBuilder::doc(const char* text) {
    ns_.set_item("__doc__", str(text).get());
    return *this;
}

ClassBuilder& ClassBuilder::set(const char* name, PyObject* value) {
    ns_.set_item(name, value);
    return *this;
}

Ref ClassBuilder::method_object(const FunctionSpec& fn_def,
                                std::initializer_list<PyObject*> named) {
    std::string qual = qualname_ + "." + fn_def.name();
    Ref modname = Ref::steal(PyModule_GetNameObject(module_));
    return make_function(fn_def, module_, modname.get(), qual.c_str(), named);
}

ClassBuilder& ClassBuilder::method(const FunctionSpec& fn_def,
                                   std::initializer_list<PyObject*> named) {
    return set(fn_def.name(), method_object(fn_def, named).get());
}

ClassBuilder& ClassBuilder::classmethod(const FunctionSpec& fn_def) {
    Ref fn = method_object(fn_def);
    Ref cm = Ref::steal(PyClassMethod_New(fn.get()));
    return set(fn_def.name(), cm.get());
}

ClassBuilder& ClassBuilder::property(const FunctionSpec& getter) {
    Ref fn = method_object(getter);
    Ref prop = Ref::borrow(reinterpret_cast<PyObject*>(&PyProperty_Type)).call({fn.get()});
    return set(getter.name(), prop.get());
}

ClassBuilder& ClassBuilder::annotate(const char* name, PyObject* annotation) {
    if (!annotations_) {
        annotations_ = dict();
        ns_.set_item("__annotations__", annotations_.get());
    }
    annotations_.set_item(name, annotation);
    return *this;
}

Ref ClassBuilder::build() {
    Ref args = tuple({name_.get(), bases_.get(), ns_.get()});
    return meta_.call_tuple(args.get(), kwds_.get());
}

Ref dataclass(const Ref& cls, std::initializer_list<std::pair<const char*, PyObject*>> options) {
    Ref decorate = import_attr("dataclasses", "dataclass");
    return decorate.call({cls.get()}, options);
}

Ref make_enum(PyObject* base, PyObject* module, const char* qualname,
              std::initializer_list<std::pair<const char*, const char*>> members, const char* doc) {
    Ref items = list();
    for (const auto& [name, value] : members) {
        Ref pair = tuple({str(name).get(), str(value).get()});
        append(items, pair.get());
    }
    std::string q(qualname);
    auto dot = q.rfind('.');
    Ref name = str(dot == std::string::npos ? q : q.substr(dot + 1));
    Ref modname = Ref::steal(PyModule_GetNameObject(module));
    Ref cls = Ref::borrow(base).call({name.get(), items.get()},
                                     {{"module", modname.get()}, {"qualname", str(q).get()}});
    if (doc) cls.set_attr("__doc__", str(doc).get());
    return cls;
}

Ref super(PyObject* cls, PyObject* self) {
    return Ref::borrow(reinterpret_cast<PyObject*>(&PySuper_Type)).call({cls, self});
}

Ref get_logger(const char* name) {
    return import_attr("logging", "getLogger").call({str(name).get()});
}

PyModuleDef_Slot docstring_only_slots[] = {
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_USED},
    {0, nullptr},
};

}  // namespace vistrel::rt
