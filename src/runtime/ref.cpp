// Out-of-line parts of the owned-reference layer.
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

}  // namespace vistrel::rt
