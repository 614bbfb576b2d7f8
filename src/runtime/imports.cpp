#include "runtime/imports.h"

#include "runtime/errors.h"

namespace vistrel::rt {

Ref from_import(const char* module, const char* name) {
    Ref module_name = str(module);
    Ref attr_name = str(name);
    Ref fromlist = tuple({attr_name.get()});
    Ref imported = Ref::steal(
        PyImport_ImportModuleLevelObject(module_name.get(), nullptr, nullptr, fromlist.get(), 0));
    Ref value = imported.attr_opt(attr_name.get());
    if (value) return value;
    // A submodule that is in the registry but not (yet) bound on its package.
    Ref full = Ref::steal(PyUnicode_FromFormat("%s.%s", module, name));
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(PyImport_GetModuleDict(), full.get(), &found) < 0) throw_pending();
    if (found && found != Py_None) return Ref::steal(found);
    Py_XDECREF(found);
    Ref path = Ref::steal_or_null(
        PyModule_Check(imported.get()) ? PyModule_GetFilenameObject(imported.get()) : nullptr);
    if (!path) PyErr_Clear();
    Ref where = path ? path : str("unknown location");
    Ref message = Ref::steal(PyUnicode_FromFormat("cannot import name %R from %R (%S)",
                                                  attr_name.get(), module_name.get(), where.get()));
    PyErr_SetImportError(message.get(), module_name.get(), path ? path.get() : Py_None);
    throw_pending();
}

}  // namespace vistrel::rt
