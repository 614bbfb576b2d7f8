// `vistrel.traces`: the package entry holds only its docstring.
#include "modules.h"
#include "runtime/module.h"

namespace vistrel::modules {

PyModuleDef traces = {
    PyModuleDef_HEAD_INIT,
    traces_name,
    "Tracing Modules.",
    0,
    nullptr,
    rt::docstring_only_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace vistrel::modules
