// `vistrel.traces`: the package entry holds only its docstring.
#include "modules.h"
#include "runtime/module.h"

namespace vistrel::modules {

PyModuleDef traces = rt::docstring_only_module(traces_name, "Tracing Modules.");

}  // namespace vistrel::modules
