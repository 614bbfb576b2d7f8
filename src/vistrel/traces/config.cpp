// `vistrel.traces.config`: its body is still only the module docstring.
#include "modules.h"
#include "runtime/module.h"

namespace vistrel::modules {

PyModuleDef traces_config = {
    PyModuleDef_HEAD_INIT, "vistrel.traces.config", "This module contains the configuration for OpenTelemetry.", 0, nullptr, rt::docstring_only_slots,
    nullptr, nullptr, nullptr,
};

}  // namespace vistrel::modules
