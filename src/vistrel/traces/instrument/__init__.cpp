// `vistrel.traces.instrument`: the package entry holds only its docstring.
#include "modules.h"
#include "runtime/module.h"

namespace vistrel::modules {

PyModuleDef instrument = {
    PyModuleDef_HEAD_INIT,
    instrument_name,
    "Vistrel Custom OpenTelemetry Instrumentations.",
    0,
    nullptr,
    rt::docstring_only_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace vistrel::modules
