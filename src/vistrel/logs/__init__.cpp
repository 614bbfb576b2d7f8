// `vistrel.logs`: the package entry holds only its docstring.
#include "modules.h"
#include "runtime/module.h"

namespace vistrel::modules {

PyModuleDef logs = {
    PyModuleDef_HEAD_INIT,    logs_name, "Logger Modules.", 0,       nullptr,
    rt::docstring_only_slots, nullptr,   nullptr,           nullptr,
};

}  // namespace vistrel::modules
