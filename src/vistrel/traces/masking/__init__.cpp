// `vistrel.traces.masking`: the package entry holds only its docstring.
#include "modules.h"
#include "runtime/module.h"

namespace vistrel::modules {

PyModuleDef masking = {
    PyModuleDef_HEAD_INIT,
    masking_name,
    "Client-side masking for sensitive data in traces.",
    0,
    nullptr,
    rt::docstring_only_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace vistrel::modules
