// `vistrel.traces.backend.sentry.postprocess.gen_ai_semconv`: its body is still only the module docstring.
#include "modules.h"
#include "runtime/module.h"

namespace vistrel::modules {

PyModuleDef postprocess_gen_ai_semconv = {
    PyModuleDef_HEAD_INIT, "vistrel.traces.backend.sentry.postprocess.gen_ai_semconv", nullptr, 0, nullptr, rt::docstring_only_slots,
    nullptr, nullptr, nullptr,
};

}  // namespace vistrel::modules
