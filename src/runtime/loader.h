// Registration of the package's meta-path finder/loader (see modules.cpp).
#pragma once

#include "runtime/ref.h"

namespace vistrel::rt {

// Makes `root` a package and registers the finder once per process.
void install_loader(PyObject* root);

}  // namespace vistrel::rt
