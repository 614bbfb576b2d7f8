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
    g_shared.function_type = reinterpret_cast<PyTypeObject*>(
        Ref::steal(PyType_FromSpec(&function_type_spec)).release());
}

}  // namespace vistrel::rt
