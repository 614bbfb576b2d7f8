// The runtime's one place for process-wide objects: our own function type,
// and the package's dictionary and function watchers.
// The package declares that it does not support several interpreters, so
// these are made once and kept for the process.
#pragma once

#include <utility>
#include <vector>

#include "runtime/ref.h"

namespace vistrel::rt {

struct Shared {
    PyTypeObject* function_type = nullptr;
    // The dictionary watcher every guard shares (-2: not asked for yet, -1:
    // the interpreter had no free slot), and for each watched dictionary the
    // flag of every guard that reads it. The dictionaries are only compared
    // by address, never used.
    int dict_watcher = -2;
    std::vector<std::pair<PyObject*, bool*>> dict_guards;
    // The same for functions whose code and defaults guards follow.
    int func_watcher = -2;
    std::vector<std::pair<PyObject*, bool*>> func_guards;
};

Shared& shared();
// Idempotent; called from the package root before any other module runs.
void init_shared();

}  // namespace vistrel::rt
