// `vistrel.traces.masking`: the package entry holds only its docstring.
#include "modules.h"
#include "runtime/module.h"

namespace vistrel::modules {

PyModuleDef masking = rt::docstring_only_module(
    masking_name, "Client-side masking for sensitive data in traces.");

}  // namespace vistrel::modules
