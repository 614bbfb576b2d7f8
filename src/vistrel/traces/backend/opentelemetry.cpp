// `vistrel.traces.backend.opentelemetry`: its body is still only the module docstring.
#include "modules.h"
#include "runtime/module.h"

namespace vistrel::modules {

PyModuleDef backend_opentelemetry = {
    PyModuleDef_HEAD_INIT, "vistrel.traces.backend.opentelemetry", "This module configures OpenTelemetry to send traces to an external OTLP endpoint.", 0, nullptr, rt::docstring_only_slots,
    nullptr, nullptr, nullptr,
};

}  // namespace vistrel::modules
