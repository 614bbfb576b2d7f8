// `from module import name`, as the statement runs it, for imports that a
// module makes at call time (set-up steps that load an optional package only
// when they need it).
#pragma once

#include "runtime/ref.h"

namespace vistrel::rt {

// Imports `module` (with `name` in the from-list, so a submodule of that name
// is loaded too) and returns the attribute. A missing attribute raises the
// host's ImportError "cannot import name ... from ...", with `name` and `path`
// set as the statement sets them; a registry entry of None or a missing
// module raises ModuleNotFoundError as the statement does.
Ref from_import(const char* module, const char* name);

}  // namespace vistrel::rt
