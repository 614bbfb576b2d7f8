// `vistrel.traces.backend.sentry.postprocess.chain`: its body is still only the module docstring.
#include "modules.h"
#include "runtime/module.h"

namespace vistrel::modules {

PyModuleDef postprocess_chain = {
    PyModuleDef_HEAD_INIT, "vistrel.traces.backend.sentry.postprocess.chain", nullptr, 0, nullptr, rt::docstring_only_slots,
    nullptr, nullptr, nullptr,
};

}  // namespace vistrel::modules
