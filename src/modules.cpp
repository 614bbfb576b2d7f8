// The extension's entry point and the loader that serves the package's
// modules from this one shared object.
//
// `PyInit_vistrel` hands the interpreter the package root's definition
// (multi-phase initialisation). The root's exec step calls `install_loader`,
// which registers one meta-path finder/loader for the names in `kModules` and
// nothing else: every other name is declined with None so that the host's own
// finders decide, as they would without us.
#include <string_view>

#include "modules.h"
#include "runtime/callable.h"
#include "runtime/errors.h"
#include "runtime/loader.h"

namespace vistrel {

namespace {

struct ModuleEntry {
    std::string_view name;
    PyModuleDef* def;
    bool package;
};

constexpr ModuleEntry kModules[] = {
    {"vistrel", &modules::root, true},
    {"vistrel.errors", &modules::errors, false},
    {"vistrel.initializer", &modules::initializer, false},
    {"vistrel.traces", &modules::traces, true},
    {"vistrel.traces.config", &modules::traces_config, false},
    {"vistrel.traces.utils", &modules::traces_utils, false},
    {"vistrel.traces.masking", &modules::masking, true},
    {"vistrel.traces.masking.config", &modules::masking_config, false},
    {"vistrel.traces.masking.session", &modules::masking_session, false},
    {"vistrel.traces.backend", &modules::backend, true},
    {"vistrel.traces.backend.opentelemetry", &modules::backend_opentelemetry, false},
    {"vistrel.traces.backend.sentry", &modules::sentry, true},
    {"vistrel.traces.backend.sentry.sentry", &modules::sentry_sentry, false},
    {"vistrel.traces.backend.sentry.postprocess", &modules::postprocess, true},
    {"vistrel.traces.backend.sentry.postprocess.chain", &modules::postprocess_chain, false},
    {"vistrel.traces.backend.sentry.postprocess.gen_ai_semconv", &modules::postprocess_gen_ai_semconv, false},
    {"vistrel.traces.backend.sentry.postprocess.masking", &modules::postprocess_masking, false},
    {"vistrel.traces.instrument", &modules::instrument, true},
    {"vistrel.traces.instrument.functions", &modules::instrument_functions, false},
    {"vistrel.traces.instrument.http", &modules::instrument_http, false},
    {"vistrel.traces.instrument._patch", &modules::patch, true},
    {"vistrel.traces.instrument._patch.langgraph_stream_patch", &modules::patch_langgraph_stream_patch, false},
    {"vistrel.logs", &modules::logs, true},
    {"vistrel.logs.ner_pii_logger_handler", &modules::logs_ner_pii_logger_handler, false},
    {"vistrel.logs.regex_pii_logger_handler", &modules::logs_regex_pii_logger_handler, false},
};

const ModuleEntry* lookup(PyObject* name) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(name, &n);
    if (!s) rt::throw_pending();
    std::string_view wanted(s, static_cast<std::size_t>(n));
    for (const auto& entry : kModules)
        if (entry.name == wanted) return &entry;
    return nullptr;
}

// ============================================================================
// Finder/loader type
// ============================================================================

constexpr const char kFinderTypeName[] = "vistrel.ModuleFinder";

struct FinderObject {
    PyObject_HEAD
    PyObject* origin;       // path of this shared object
    PyObject* spec_class;  // importlib.machinery.ModuleSpec
};

PyObject* finder_find_spec(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                           PyObject* kwnames) {
    return rt::boundary_obj([&] {
        static constexpr rt::Signature<3> sig{
            "find_spec", {rt::arg("fullname"), rt::arg("path", false), rt::arg("target", false)}};
        auto [fullname, path, target] = sig.bind(args, nargsf, kwnames);
        (void)path;
        (void)target;
        if (!PyUnicode_Check(fullname)) return rt::Ref::none();
        const ModuleEntry* entry = lookup(fullname);
        if (!entry) return rt::Ref::none();
        auto* f = reinterpret_cast<FinderObject*>(self);
        rt::Ref module_spec = rt::Ref::borrow(f->spec_class)
                           .call({fullname, self}, {{"origin", f->origin},
                                                    {"is_package", rt::boolean(entry->package).get()}});
        // Sets __file__ to the shared object when the module is initialised.
        module_spec.set_attr("has_location", Py_True);
        return module_spec;
    });
}

PyObject* finder_create_module(PyObject*, PyObject* module_spec) {
    return rt::boundary_obj([&] {
        rt::Ref name = rt::Ref::borrow(module_spec).attr("name");
        const ModuleEntry* entry = lookup(name.get());
        if (!entry) {
            PyErr_Format(PyExc_ImportError, "vistrel cannot load module %R", name.get());
            rt::throw_pending();
        }
        return rt::Ref::steal(PyModule_FromDefAndSpec(entry->def, module_spec));
    });
}

PyObject* finder_exec_module(PyObject*, PyObject* module) {
    return rt::boundary_obj([&] {
        PyModuleDef* def = PyModule_Check(module) ? PyModule_GetDef(module) : nullptr;
        if (!def) {
            PyErr_Format(PyExc_ImportError, "module %R was not created by vistrel", module);
            rt::throw_pending();
        }
        rt::check(PyModule_ExecDef(module, def));
        return rt::Ref::none();
    });
}

PyObject* finder_repr(PyObject* self) {
    return PyUnicode_FromFormat("<vistrel.ModuleFinder for %R>",
                                reinterpret_cast<FinderObject*>(self)->origin);
}

int finder_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<FinderObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->origin);
    Py_VISIT(f->spec_class);
    return 0;
}

int finder_clear(PyObject* self) {
    auto* f = reinterpret_cast<FinderObject*>(self);
    Py_CLEAR(f->origin);
    Py_CLEAR(f->spec_class);
    return 0;
}

void finder_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    finder_clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyMethodDef finder_methods[] = {
    {"find_spec", rt::fastcall(finder_find_spec),
     METH_FASTCALL | METH_KEYWORDS,
     "find_spec($self, /, fullname, path=None, target=None)\n--\n\n"
     "Return the ModuleSpec of one of the package's modules, or None for any other name."},
    {"create_module", finder_create_module, METH_O,
     "create_module($self, module_spec, /)\n--\n\nCreate the module object from its definition."},
    {"exec_module", finder_exec_module, METH_O,
     "exec_module($self, module, /)\n--\n\nRun the module's body."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot finder_slots[] = {
    {Py_tp_doc, const_cast<char*>("Meta-path finder and loader of the vistrel package's modules.")},
    {Py_tp_methods, finder_methods},
    {Py_tp_repr, reinterpret_cast<void*>(finder_repr)},
    {Py_tp_traverse, reinterpret_cast<void*>(finder_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(finder_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(finder_dealloc)},
    {0, nullptr},
};

PyType_Spec finder_spec = {
    kFinderTypeName, sizeof(FinderObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, finder_slots,
};

bool is_our_finder(PyObject* o) {
    return std::string_view(Py_TYPE(o)->tp_name) == kFinderTypeName;
}

}  // namespace

namespace rt {

void install_loader(PyObject* root) {
    // The root is a package whose submodules all come from this object: an
    // empty search path keeps the path-based finders from ever resolving a
    // `vistrel.*` name to a file on disk.
    Ref path = list();
    check(PyObject_SetAttrString(root, "__path__", path.get()));
    Ref root_spec = Ref::borrow(root).attr("__spec__");
    if (!root_spec.is_none()) root_spec.set_attr("submodule_search_locations", path.get());
    Ref name = Ref::borrow(root).attr("__name__");
    check(PyObject_SetAttrString(root, "__package__", name.get()));

    Ref meta_path = Ref::borrow(PySys_GetObject("meta_path"));
    if (!meta_path) raise(PyExc_RuntimeError, "sys.meta_path is missing");
    // A first import that failed half-way may already have registered us.
    bool found = false;
    for_each(meta_path.get(), [&](Ref& item) { found = found || is_our_finder(item.get()); });
    if (found) return;

    Ref type = Ref::steal(PyType_FromSpec(&finder_spec));
    Ref origin = Ref::borrow(root).attr("__file__");
    Ref spec_class = import_from("importlib.machinery", "ModuleSpec");
    auto* tp = reinterpret_cast<PyTypeObject*>(type.get());
    Ref finder = Ref::steal(tp->tp_alloc(tp, 0));
    auto* f = reinterpret_cast<FinderObject*>(finder.get());
    f->origin = std::move(origin).release();
    f->spec_class = std::move(spec_class).release();
    append(meta_path, finder.get());
}

}  // namespace rt

}  // namespace vistrel

PyMODINIT_FUNC PyInit_vistrel(void) { return PyModuleDef_Init(&vistrel::modules::root); }
