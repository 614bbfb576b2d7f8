// The runtime's one place for process-wide objects: our own function type.
// The package declares that it does not support several interpreters, so this
// is created once, by the package root's exec step, and kept for the process.
#pragma once

#include "runtime/ref.h"

namespace vistrel::rt {

struct Shared {
    PyTypeObject* function_type = nullptr;
};

Shared& shared();
// Idempotent; called from the package root before any other module runs.
void init_shared();

}  // namespace vistrel::rt
