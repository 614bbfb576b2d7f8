// `vistrel.initializer`: its body is still only the module docstring.
#include "modules.h"
#include "runtime/module.h"

namespace vistrel::modules {

PyModuleDef initializer = {
    PyModuleDef_HEAD_INIT, "vistrel.initializer", "Initialize telemetry through OpenTelemetry with an OTLP or Sentry backend.\n\nThe backend decides where the telemetry data is exported.", 0, nullptr, rt::docstring_only_slots,
    nullptr, nullptr, nullptr,
};

}  // namespace vistrel::modules
