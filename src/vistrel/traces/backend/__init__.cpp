// `vistrel.traces.backend`: the package entry holds only its docstring.
#include "modules.h"
#include "runtime/module.h"

namespace vistrel::modules {

PyModuleDef backend = rt::docstring_only_module(backend_name,
                                                "Module for OpenTelemetry Backend Configuration.");

}  // namespace vistrel::modules
