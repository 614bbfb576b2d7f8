// `vistrel.traces.instrument._patch`: the package entry has no statements of its own.
#include "modules.h"
#include "runtime/module.h"

namespace vistrel::modules {

PyModuleDef patch = rt::docstring_only_module(patch_name, nullptr);

}  // namespace vistrel::modules
