// `vistrel.traces.instrument._patch.langgraph_stream_patch`: its body is still only the module docstring.
#include "modules.h"
#include "runtime/module.h"

namespace vistrel::modules {

PyModuleDef patch_langgraph_stream_patch = {
    PyModuleDef_HEAD_INIT, "vistrel.traces.instrument._patch.langgraph_stream_patch", nullptr, 0, nullptr, rt::docstring_only_slots,
    nullptr, nullptr, nullptr,
};

}  // namespace vistrel::modules
