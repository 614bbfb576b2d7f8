// `vistrel.traces.backend.sentry`: its body is still only the module docstring.
#include "modules.h"
#include "runtime/module.h"

namespace vistrel::modules {

PyModuleDef sentry = {
    PyModuleDef_HEAD_INIT, "vistrel.traces.backend.sentry", "Sentry backend for OpenTelemetry traces.", 0, nullptr, rt::docstring_only_slots,
    nullptr, nullptr, nullptr,
};

}  // namespace vistrel::modules
