// `vistrel`: the package root. Its exec step prepares the runtime, makes the
// root a package and registers the loader for the other modules, then runs
// the root's own body: the public interface, imported from the modules that
// define it, and the export list.
#include "modules.h"
#include "runtime/errors.h"
#include "runtime/imports.h"
#include "runtime/loader.h"
#include "runtime/module.h"
#include "runtime/shared.h"

namespace vistrel::modules {

namespace {

struct Import {
    const char* module;
    const char* name;
};

// In import order; the first one already loads every module the others name.
constexpr Import kImports[] = {
    {"vistrel.initializer", "TelemetryConfig"},
    {"vistrel.initializer", "init_telemetry"},
    {"vistrel.traces.backend.opentelemetry", "OpenTelemetryBackendConfig"},
    {"vistrel.traces.backend.sentry", "SentryBackendConfig"},
    {"vistrel.traces.config", "FastAPIConfig"},
    {"vistrel.traces.masking.config", "DEFAULT_MASKING_CONFIG"},
    {"vistrel.traces.masking.config", "DEFAULT_RULES"},
    {"vistrel.traces.masking.config", "EMPTY_DENY_FIELDS"},
    {"vistrel.traces.masking.config", "BuiltInMaskingRule"},
    {"vistrel.traces.masking.config", "DenyFields"},
    {"vistrel.traces.masking.config", "MaskingConfig"},
    {"vistrel.traces.masking.config", "MaskingFailureGroup"},
    {"vistrel.traces.masking.config", "MaskingMode"},
    {"vistrel.traces.masking.config", "MaskingPatternSource"},
    {"vistrel.traces.masking.config", "MaskingReport"},
    {"vistrel.traces.masking.config", "MaskingRule"},
    {"vistrel.traces.masking.config", "OnReportHook"},
    {"vistrel.traces.masking.config", "masking_config_default_on_report"},
};

constexpr const char* kAll[] = {
    "TelemetryConfig",
    "init_telemetry",
    "FastAPIConfig",
    "OpenTelemetryBackendConfig",
    "SentryBackendConfig",
    "MaskingConfig",
    "MaskingRule",
    "BuiltInMaskingRule",
    "DenyFields",
    "MaskingMode",
    "MaskingReport",
    "MaskingFailureGroup",
    "MaskingPatternSource",
    "OnReportHook",
    "masking_config_default_on_report",
    "DEFAULT_RULES",
    "DEFAULT_MASKING_CONFIG",
    "EMPTY_DENY_FIELDS",
};

int exec_root(PyObject* module) {
    return rt::boundary(-1, [&] {
        rt::init_shared();
#ifdef VISTREL_CHECK_CROSSINGS
        rt::check_python_starts();
#endif
        rt::install_loader(module);
        for (const Import& entry : kImports)
            rt::bind(module, entry.name, rt::from_import(entry.module, entry.name).get());
        rt::Ref all = rt::list();
        for (const char* name : kAll) rt::append(all, rt::str(name).get());
        rt::bind(module, "__all__", all.get());
        return 0;
    });
}

}  // namespace

PyModuleDef root = {
    PyModuleDef_HEAD_INIT,
    root_name,
    "Observability Modules.",
    0,
    nullptr,
    rt::module_slots<exec_root>,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace vistrel::modules
