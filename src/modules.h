// The definitions of the package's modules, one per source file, and each
// module's dotted name: every module names itself (its PyModuleDef, its logger)
// through `<definition>_name`, so the list in modules.def is the only place a
// name is written.
#pragma once

#include "runtime/ref.h"

namespace vistrel::modules {

#define VISTREL_MODULE(def, dotted, package) \
    extern PyModuleDef def;                  \
    inline constexpr char def##_name[] = dotted;
#include "modules.def"
#undef VISTREL_MODULE

}  // namespace vistrel::modules
