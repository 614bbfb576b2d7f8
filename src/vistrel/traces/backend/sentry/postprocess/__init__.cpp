// `vistrel.traces.backend.sentry.postprocess`: its body is still only the module docstring.
#include "modules.h"
#include "runtime/module.h"

namespace vistrel::modules {

PyModuleDef postprocess = rt::docstring_only_module(
    postprocess_name,
    "Post-processing of Sentry transaction events: masking, then gen-AI semantic-convention "
    "conversion.");

}  // namespace vistrel::modules
