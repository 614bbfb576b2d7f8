// `vistrel.traces.utils`: questions about the host's installation that set-up
// asks without importing the library concerned.
//
// Both probes run once per start-up step, never per span, so they go through
// the module's own bindings (`importlib`, `Version`, `InvalidVersion`) at call
// time, as the Python functions would: an application or a test that rebinds
// them is obeyed.
#include "modules.h"
#include "runtime/callable.h"
#include "runtime/errors.h"
#include "runtime/module.h"

namespace vistrel::modules {

namespace {

// ============================================================================
// Functions
// ============================================================================

constexpr rt::Signature<1> kIsPackageInstalledSig{"is_package_installed", {rt::arg("name")}};
PyObject* is_package_installed(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                               PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [name] = kIsPackageInstalledSig.bind(args, nargsf, kwnames);
        rt::Ref find_spec = rt::global(module, "importlib").attr("util").attr("find_spec");
        PyObject* found = PyObject_CallOneArg(find_spec.get(), name);
        if (!found) {
            // A dotted name whose parent package is missing (or is a plain
            // module) is simply not installed; every other failure of the
            // parent's import is the caller's to see.
            if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) rt::throw_pending();
            PyErr_Clear();
            return rt::boolean(false);
        }
        rt::Ref spec = rt::Ref::steal(found);
        return rt::boolean(!spec.is_none());
    });
}

constexpr rt::Signature<1> kGetInstalledVersionSig{"get_installed_version", {rt::arg("name")}};
PyObject* get_installed_version(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                                PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [name] = kGetInstalledVersionSig.bind(args, nargsf, kwnames);
        rt::Ref result;
        rt::Ref exc = rt::attempt([&] {
            rt::Ref metadata = rt::global(module, "importlib").attr("metadata");
            rt::Ref text = metadata.attr("version").call({name});
            result = rt::global(module, "Version").call({text.get()});
        });
        if (exc) {
            // The handler's classes are read only once something was raised,
            // as an `except (...)` clause reads them.
            rt::Ref not_found, invalid;
            rt::Ref lookup = rt::attempt([&] {
                not_found =
                    rt::global(module, "importlib").attr("metadata").attr("PackageNotFoundError");
                invalid = rt::global(module, "InvalidVersion");
            });
            if (lookup) {
                // A failing handler lookup replaces the exception, chained to it.
                PyException_SetContext(lookup.get(), Py_NewRef(exc.get()));
                rt::reraise(std::move(lookup));
            }
            rt::Ref handled = rt::tuple({not_found.get(), invalid.get()});
            if (!rt::check(PyErr_GivenExceptionMatches(exc.get(), handled.get())))
                rt::reraise(std::move(exc));
            return rt::Ref::none();
        }
        return result;
    });
}

constexpr rt::FunctionSpec is_package_installed_def{
    kIsPackageInstalledSig,
    "Whether a module of this absolute import name can be found, without importing it.\n\n"
    "A dotted name imports its parent package to search it; a parent that is not found "
    "counts as not installed.",
    is_package_installed};

constexpr rt::FunctionSpec get_installed_version_def{
    kGetInstalledVersionSig,
    "The installed version of a distribution, as a packaging Version.\n\n"
    "None when no distribution of that name is installed or its recorded version does not "
    "parse.",
    get_installed_version};

// ============================================================================
// Module definition
// ============================================================================

int exec_utils(PyObject* module) {
    return rt::boundary(-1, [&] {
        // `import importlib.metadata`, `import importlib.util`: both bind the
        // top-level package, with the submodules loaded as its attributes.
        rt::import("importlib.metadata");
        rt::import("importlib.util");
        rt::bind(module, "importlib", rt::import("importlib").get());
        rt::bind(module, "InvalidVersion",
                 rt::import_attr("packaging.version", "InvalidVersion").get());
        rt::bind(module, "Version", rt::import_attr("packaging.version", "Version").get());
        rt::add_function(module, is_package_installed_def);
        rt::add_function(module, get_installed_version_def);
        return 0;
    });
}

}  // namespace

PyModuleDef traces_utils = {
    PyModuleDef_HEAD_INIT,
    traces_utils_name,
    "Internal utilities for vistrel traces.",
    0,
    nullptr,
    rt::module_slots<exec_utils>,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace vistrel::modules
