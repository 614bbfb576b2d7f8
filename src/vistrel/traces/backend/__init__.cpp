// `vistrel.traces.backend`: the package entry holds only its docstring.
#include "modules.h"
#include "runtime/module.h"

namespace vistrel::modules {

PyModuleDef backend = {
    PyModuleDef_HEAD_INIT,
    backend_name,
    "Module for OpenTelemetry Backend Configuration.",
    0,
    nullptr,
    rt::docstring_only_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace vistrel::modules
