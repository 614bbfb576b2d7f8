// `vistrel.logs`: the package entry holds only its docstring.
#include "modules.h"
#include "runtime/module.h"

namespace vistrel::modules {

PyModuleDef logs = rt::docstring_only_module(logs_name, "Logger Modules.");

}  // namespace vistrel::modules
