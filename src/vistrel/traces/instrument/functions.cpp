// `vistrel.traces.instrument.functions`: its body is still only the module docstring.
#include "modules.h"
#include "runtime/module.h"

namespace vistrel::modules {

PyModuleDef instrument_functions = {
    PyModuleDef_HEAD_INIT, "vistrel.traces.instrument.functions", nullptr, 0, nullptr, rt::docstring_only_slots,
    nullptr, nullptr, nullptr,
};

}  // namespace vistrel::modules
