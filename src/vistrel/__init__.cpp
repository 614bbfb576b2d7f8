// `vistrel`: the package root. Its exec step prepares the runtime, makes the
// root a package and registers the loader for the other modules.
#include "modules.h"
#include "runtime/errors.h"
#include "runtime/loader.h"
#include "runtime/module.h"
#include "runtime/shared.h"

namespace vistrel::modules {

namespace {

int exec_root(PyObject* module) {
    return rt::boundary(-1, [&] {
        rt::init_shared();
        rt::install_loader(module);
        return 0;
    });
}

}  // namespace

PyModuleDef root = {
    PyModuleDef_HEAD_INIT, "vistrel", "Observability Modules.", 0, nullptr, rt::module_slots<exec_root>,
    nullptr, nullptr, nullptr,
};

}  // namespace vistrel::modules
