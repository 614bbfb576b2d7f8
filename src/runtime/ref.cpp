// Out-of-line parts of the owned-reference layer.
#include "runtime/ref.h"

#include <vector>

namespace vistrel::rt {

std::string_view view(PyObject* s) {
    Py_ssize_t n = 0;
    const char* data = PyUnicode_AsUTF8AndSize(s, &n);
    if (!data) throw_pending();
    return {data, static_cast<std::size_t>(n)};
}

std::string_view Ref::view() const { return rt::view(p_); }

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
