// `vistrel.traces.masking.config`: its body is still only the module docstring.
#include "modules.h"
#include "runtime/module.h"

namespace vistrel::modules {

PyModuleDef masking_config = {
    PyModuleDef_HEAD_INIT, "vistrel.traces.masking.config", nullptr, 0, nullptr, rt::docstring_only_slots,
    nullptr, nullptr, nullptr,
};

}  // namespace vistrel::modules
