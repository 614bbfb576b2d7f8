// `vistrel.traces.utils`: its body is still only the module docstring.
#include "modules.h"
#include "runtime/module.h"

namespace vistrel::modules {

PyModuleDef traces_utils = {
    PyModuleDef_HEAD_INIT, "vistrel.traces.utils", nullptr, 0, nullptr, rt::docstring_only_slots,
    nullptr, nullptr, nullptr,
};

}  // namespace vistrel::modules
