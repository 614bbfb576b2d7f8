// `vistrel.traces.backend.sentry.postprocess`: its body is still only the module docstring.
#include "modules.h"
#include "runtime/module.h"

namespace vistrel::modules {

PyModuleDef postprocess = {
    PyModuleDef_HEAD_INIT,
    postprocess_name,
    "Post-processing of Sentry transaction events: masking, then gen-AI semantic-convention "
    "conversion.",
    0,
    nullptr,
    rt::docstring_only_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace vistrel::modules
