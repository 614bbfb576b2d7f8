// `vistrel.traces.masking.session`: its body is still only the module docstring.
#include "modules.h"
#include "runtime/module.h"

namespace vistrel::modules {

PyModuleDef masking_session = {
    PyModuleDef_HEAD_INIT, "vistrel.traces.masking.session", nullptr, 0, nullptr, rt::docstring_only_slots,
    nullptr, nullptr, nullptr,
};

}  // namespace vistrel::modules
