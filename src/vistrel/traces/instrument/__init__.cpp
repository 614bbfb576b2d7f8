// `vistrel.traces.instrument`: the package entry holds only its docstring.
#include "modules.h"
#include "runtime/module.h"

namespace vistrel::modules {

PyModuleDef instrument = rt::docstring_only_module(
    instrument_name, "Vistrel Custom OpenTelemetry Instrumentations.");

}  // namespace vistrel::modules
