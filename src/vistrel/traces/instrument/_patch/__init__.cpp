// `vistrel.traces.instrument._patch`: the package entry has no statements of its own.
#include "modules.h"
#include "runtime/module.h"

namespace vistrel::modules {

PyModuleDef patch = {
    PyModuleDef_HEAD_INIT,    patch_name, nullptr, 0,       nullptr,
    rt::docstring_only_slots, nullptr,    nullptr, nullptr,
};

}  // namespace vistrel::modules
