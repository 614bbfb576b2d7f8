// The extension's entry point and the loader that serves the package's
// modules from this one shared object.
//
// `PyInit_vistrel` hands the interpreter the package root's definition
// (multi-phase initialisation). The root's exec step calls `install_loader`,
// which registers one meta-path finder/loader for the names in `kModules` and
// nothing else: every other name is declined with None so that the host's own
// finders decide, as they would without us.
#include <string>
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
#define VISTREL_MODULE(def, dotted, package) {modules::def##_name, &modules::def, package},
#include "modules.def"
#undef VISTREL_MODULE
};

// The entry serving `name`, or NULL. Any name we cannot serve is declined,
// whatever it holds (lone surrogates cannot even be encoded): the host's own
// finders then answer for it, so `ModuleNotFoundError` stays the error.
const ModuleEntry* lookup(PyObject* name) {
    if (!PyUnicode_Check(name)) return nullptr;
    for (const auto& entry : kModules)
        if (PyUnicode_EqualToUTF8AndSize(name, entry.name.data(),
                                         static_cast<Py_ssize_t>(entry.name.size())))
            return &entry;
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

void finder_dealloc(PyObject* self);

// Known by its deallocator, not by its name: any class can be named
// "vistrel.ModuleFinder", and reading such an object as ours would crash.
bool is_our_finder(PyObject* o) { return Py_TYPE(o)->tp_dealloc == finder_dealloc; }

// `self` as a finder: the methods are plain functions on the class, so they
// can be handed any object.
FinderObject* finder_of(const char* method, PyObject* self) {
    if (!is_our_finder(self))
        rt::raise(PyExc_TypeError, "descriptor '%s' requires a '%s' object but received '%.200s'",
                  method, kFinderTypeName, Py_TYPE(self)->tp_name);
    return reinterpret_cast<FinderObject*>(self);
}

constexpr rt::Signature<4> kFinderFindSpecSig{
    "ModuleFinder.find_spec",
    {rt::arg("self"), rt::arg("fullname"), rt::arg("path", rt::or_none),
     rt::arg("target", rt::or_none)}};
PyObject* finder_find_spec(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [self, fullname, path, target] = kFinderFindSpecSig.bind(args, nargsf, kwnames);
        (void)path;
        (void)target;
        FinderObject* f = finder_of("find_spec", self);
        const ModuleEntry* entry = lookup(fullname);
        if (!entry) return rt::Ref::none();
        rt::Ref module_spec = rt::Ref::borrow(f->spec_class)
                                  .call({fullname, self},
                                        {{"origin", f->origin},
                                         {"is_package", rt::boolean(entry->package).get()}});
        // Sets __file__ to the shared object when the module is initialised.
        module_spec.set_attr("has_location", Py_True);
        return module_spec;
    });
}

constexpr rt::Signature<2> kFinderCreateModuleSig{"ModuleFinder.create_module",
                                                  {rt::arg("self"), rt::arg("spec")}};
PyObject* finder_create_module(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                               PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [self, module_spec] = kFinderCreateModuleSig.bind(args, nargsf, kwnames);
        finder_of("create_module", self);
        rt::Ref name = rt::Ref::borrow(module_spec).attr("name");
        const ModuleEntry* entry = lookup(name.get());
        if (!entry) {
            PyErr_Format(PyExc_ImportError, "vistrel cannot load module %R", name.get());
            rt::throw_pending();
        }
        return rt::Ref::steal(PyModule_FromDefAndSpec(entry->def, module_spec));
    });
}

constexpr rt::Signature<2> kFinderExecModuleSig{"ModuleFinder.exec_module",
                                                {rt::arg("self"), rt::arg("module")}};
PyObject* finder_exec_module(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                             PyObject* kwnames) {
    return rt::boundary_obj([&] {
        auto [self, module] = kFinderExecModuleSig.bind(args, nargsf, kwnames);
        finder_of("exec_module", self);
        PyModuleDef* def = PyModule_Check(module) ? PyModule_GetDef(module) : nullptr;
        bool ours = false;
        for (const auto& entry : kModules) ours = ours || entry.def == def;
        if (!def || !ours) {
            PyErr_Format(PyExc_ImportError, "module %R was not created by vistrel", module);
            rt::throw_pending();
        }
        // As the interpreter does for its own extension modules, a module
        // whose state exists has run its exec step already, and
        // `importlib.reload` leaves it as it is: the classes and functions
        // handed out keep reading the state they were made with.
        if (PyModule_GetState(module)) return rt::Ref::none();
        rt::check(PyModule_ExecDef(module, def));
        return rt::Ref::none();
    });
}

constexpr rt::FunctionSpec finder_specs[] = {
    {kFinderFindSpecSig,
     "Return the ModuleSpec of one of the package's modules, or None for any other name.",
     finder_find_spec},
    {kFinderCreateModuleSig, "Create the module object from its definition.", finder_create_module},
    {kFinderExecModuleSig, "Run the module's body, once per module object.", finder_exec_module},
};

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

PyType_Slot finder_slots[] = {
    {Py_tp_doc, const_cast<char*>("Meta-path finder and loader of the vistrel package's modules.")},
    {Py_tp_repr, reinterpret_cast<void*>(finder_repr)},
    {Py_tp_traverse, reinterpret_cast<void*>(finder_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(finder_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(finder_dealloc)},
    {0, nullptr},
};

PyType_Spec finder_spec = {
    kFinderTypeName,
    sizeof(FinderObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    finder_slots,
};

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
    Ref module_name = str(modules::root_name);
    for (const FunctionSpec& fn_def : finder_specs) {
        std::string qualname = std::string("ModuleFinder.") + fn_def.name();
        type.set_attr(fn_def.name(),
                      make_function(fn_def, nullptr, module_name.get(), qualname.c_str()).get());
    }
    Ref origin = Ref::borrow(root).attr("__file__");
    Ref spec_class = import_attr("importlib.machinery", "ModuleSpec");
    auto* tp = reinterpret_cast<PyTypeObject*>(type.get());
    Ref finder = Ref::steal(tp->tp_alloc(tp, 0));
    auto* f = reinterpret_cast<FinderObject*>(finder.get());
    f->origin = std::move(origin).release();
    f->spec_class = std::move(spec_class).release();
    // Ahead of the path-based finder, which would otherwise answer a reload
    // of the root with the ModuleSpec of a plain extension module (no package, an
    // empty `__package__`); every name but ours is still declined.
    Ref path_finder = import_attr("importlib.machinery", "PathFinder");
    Py_ssize_t at = -1, index = 0;
    for_each(meta_path.get(), [&](Ref& item) {
        if (at < 0 && item.is(path_finder.get())) at = index;
        ++index;
    });
    if (at < 0)
        append(meta_path, finder.get());
    else
        check(PyList_Insert(meta_path.get(), at, finder.get()));
}

}  // namespace rt

}  // namespace vistrel

// The unwinder linked into this object sets up its register tables on its
// first unwind. A daemon thread that the interpreter ends at exit is unwound
// by glibc through the host's unwinder, which runs our frames' cleanups with
// this copy's helpers: were its tables still empty then, it would abort the
// process. One exception thrown and caught here sets them up before any of
// our frames can be on such a stack.
PyMODINIT_FUNC PyInit_vistrel(void) {
    try {
        throw 0;
    } catch (int) {
    }
    return PyModuleDef_Init(&vistrel::modules::root);
}
