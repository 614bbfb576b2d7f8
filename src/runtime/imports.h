// `from module import name`, as the statement runs it, for imports that a
// module makes at call time (set-up steps that load an optional package only
// when they need it).
#pragma once

#include "runtime/module.h"
#include "runtime/ref.h"

namespace vistrel::rt {

// Imports `module` (with `name` in the from-list, so a submodule of that name
// is loaded too) and returns the attribute. A missing attribute raises the
// host's ImportError "cannot import name ... from ...", with `name` and `path`
// set as the statement sets them; a registry entry of None or a missing
// module raises ModuleNotFoundError as the statement does.
Ref from_import(const char* module, const char* name);

// `from source import name` (or `... as alias`) in a module's exec step: the
// value is bound in `module`'s namespace and returned.
inline Ref bind_from(PyObject* module, const char* source, const char* name,
                     const char* alias = nullptr) {
    Ref value = from_import(source, name);
    bind(module, alias ? alias : name, value.get());
    return value;
}

}  // namespace vistrel::rt
