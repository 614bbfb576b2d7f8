// `vistrel.traces.instrument.http`: its body is still only the module docstring.
#include "modules.h"
#include "runtime/module.h"

namespace vistrel::modules {

PyModuleDef instrument_http = {
    PyModuleDef_HEAD_INIT, "vistrel.traces.instrument.http", nullptr, 0, nullptr, rt::docstring_only_slots,
    nullptr, nullptr, nullptr,
};

}  // namespace vistrel::modules
