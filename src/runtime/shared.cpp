#include "runtime/shared.h"

#include "runtime/errors.h"

namespace vistrel::rt {

extern PyType_Spec function_type_spec;

namespace {
Shared g_shared;
}

Shared& shared() { return g_shared; }

void init_shared() {
    if (g_shared.function_type) return;
    // Room for the releases one error path puts off, so that putting one off
    // inside a destructor does not allocate.
    g_shared.deferred_releases.reserve(256);
    g_shared.function_type = reinterpret_cast<PyTypeObject*>(
        Ref::steal(PyType_FromSpec(&function_type_spec)).release());
}

}  // namespace vistrel::rt
