#include "runtime/guard.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "runtime/errors.h"
#include "runtime/shared.h"

namespace vistrel::rt {

namespace {

// Runs before the dictionary changes, from inside the change: it only marks.
int mark_guards(PyDict_WatchEvent, PyObject* dict, PyObject*, PyObject*) {
    for (const auto& [watched, dirty] : shared().dict_guards)
        if (watched == dict) *dirty = true;
    return 0;
}

// A watcher slot, taken once for the whole package: an interpreter has eight
// of each kind, and other extensions may need them too. -2: not asked for
// yet; -1: the interpreter had no free slot, and the guards then compare on
// every call.
template <class Add, class Callback>
int take_watcher(int& slot, Add add, Callback callback) {
    if (slot == -2) {
        slot = add(callback);
        if (slot < 0) {
            PyErr_Clear();
            slot = -1;
        }
    }
    return slot;
}

int dict_watcher() { return take_watcher(shared().dict_watcher, PyDict_AddWatcher, mark_guards); }

// Runs before a function's code, defaults or keyword defaults change: it only
// marks, for good. A guard then compares on every call, which stays right
// whatever the watchers after this one do before the change is made.
int mark_function_guards(PyFunction_WatchEvent event, PyFunctionObject* fn, PyObject*) {
    if (event != PyFunction_EVENT_MODIFY_CODE && event != PyFunction_EVENT_MODIFY_DEFAULTS &&
        event != PyFunction_EVENT_MODIFY_KWDEFAULTS)
        return 0;
    for (const auto& [watched, touched] : shared().func_guards)
        if (watched == reinterpret_cast<PyObject*>(fn)) *touched = true;
    return 0;
}

// It hears of every function made and freed in the process too, and answers
// those at once.
int function_watcher() {
    return take_watcher(shared().func_watcher, PyFunction_AddWatcher, mark_function_guards);
}

// Adds `entry` to a watcher's registry once.
void enlist(std::vector<std::pair<PyObject*, bool*>>& registry, std::pair<PyObject*, bool*> entry) {
    if (std::find(registry.begin(), registry.end(), entry) == registry.end())
        registry.push_back(entry);
}

}  // namespace

// The class-level entry that attribute lookup on an instance of `tp` starts
// from: the first one along the MRO. Asking the class itself (`cls.name`)
// would let a metaclass answer in its place, with a property or its own
// `__getattribute__`, while the instance still finds the class's entry.
Ref mro_lookup(PyTypeObject* tp, PyObject* name) {
    Ref mro = Ref::borrow(tp->tp_mro);
    if (!mro || !PyTuple_Check(mro.get())) return {};
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.get()); ++i) {
        PyObject* base = PyTuple_GET_ITEM(mro.get(), i);
        if (!PyType_Check(base)) continue;
        Ref dict = Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(base)));
        PyObject* value = nullptr;
        if (check(PyDict_GetItemRef(dict.get(), name, &value))) return Ref::steal(value);
    }
    return {};
}

namespace {

// Marks a guard busy while it reads, however the reading ends.
class Reading {
public:
    explicit Reading(bool& flag) : flag_(flag) { flag_ = true; }
    ~Reading() { flag_ = false; }
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;

private:
    bool& flag_;
};

}  // namespace

FoundFunction find_function(const char* module, const char* path) {
    FoundFunction out;
    try_ordinary(
        [&] {
            Ref found_module = import(module);
            Ref at = found_module;
            std::string_view rest = path;
            for (std::size_t dot = rest.find('.'); dot != std::string_view::npos;
                 dot = rest.find('.')) {
                at = at.attr(std::string(rest.substr(0, dot)).c_str());
                rest.remove_prefix(dot + 1);
            }
            Ref fn = at.attr(std::string(rest).c_str());
            if (!PyModule_Check(found_module.get()) || !PyFunction_Check(fn.get())) return;
            out = {std::move(found_module), std::move(at), std::move(fn)};
        },
        [](Ref&) {});
    return out;
}

Guard::~Guard() {
    auto drop = [](std::vector<std::pair<PyObject*, bool*>>& registry, const bool* flag) {
        registry.erase(std::remove_if(registry.begin(), registry.end(),
                                      [&](const auto& entry) { return entry.second == flag; }),
                       registry.end());
    };
    drop(shared().dict_guards, &dirty_);
    drop(shared().func_guards, &code_touched_);
}

// ============================================================================
// Declaring
// ============================================================================

Guard& Guard::binds(PyObject* dict, const char* name, PyObject* expected) {
    bindings_.push_back({Ref::borrow(dict), interned(name), Ref::borrow(expected)});
    return *this;
}

Guard& Guard::binds(PyObject* dict, const char* name) {
    Ref key = interned(name);
    PyObject* now = nullptr;
    check(PyDict_GetItemRef(dict, key.get(), &now));
    bindings_.push_back({Ref::borrow(dict), std::move(key), Ref::steal_or_null(now)});
    return *this;
}

Guard& Guard::resolves(PyTypeObject* type, const char* name) {
    PyObject* cls = reinterpret_cast<PyObject*>(type);
    if (!type_) type_ = Ref::borrow(cls);
    if (!type_.is(cls)) raise(PyExc_SystemError, "a guard resolves the names of one class");
    Ref key = interned(name);
    Ref found = mro_lookup(type, key.get());
    resolutions_.push_back({std::move(key), std::move(found)});
    return *this;
}

Guard& Guard::unchanged(PyTypeObject* type) {
    unchanged_.push_back({Ref::borrow(reinterpret_cast<PyObject*>(type)), 0});
    return *this;
}

Guard& Guard::runs_as_now(PyObject* fn) {
    if (!PyFunction_Check(fn)) raise(PyExc_TypeError, "a guard follows the code of a function");
    code_.push_back({Fact::Kind::Code, Ref::borrow(fn), Ref::borrow(PyFunction_GET_CODE(fn)),
                     Ref::borrow(PyFunction_GET_DEFAULTS(fn)),
                     Ref::borrow(PyFunction_GET_KW_DEFAULTS(fn))});
    return *this;
}

Guard& Guard::stands_for(const FoundFunction& found, const char* path) {
    const std::string_view whole = path;
    const std::string first(whole.substr(0, whole.find('.')));
    return binds(PyModule_GetDict(found.module.get()), first.c_str()).runs_as_now(found.fn.get());
}

Guard& Guard::closes_over(PyObject* fn, PyObject* value) {
    if (!PyFunction_Check(fn)) raise(PyExc_TypeError, "a guard follows the cells of a function");
    facts_.push_back({Fact::Kind::Cell, Ref::borrow(fn), Ref::borrow(value), {}, {}});
    return *this;
}

Guard& Guard::holds(PyObject* list, std::initializer_list<PyObject*> items) {
    if (!PyList_Check(list)) raise(PyExc_TypeError, "a guard follows the items of a list");
    facts_.push_back({Fact::Kind::Items, Ref::borrow(list), tuple(items), {}, {}});
    return *this;
}

Guard& Guard::keeps_class(PyObject* obj) {
    facts_.push_back({Fact::Kind::Class,
                      Ref::borrow(obj),
                      Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(obj))),
                      {},
                      {}});
    return *this;
}

void Guard::arm() {
    for (Unchanged& u : unchanged_) {
        auto* type = reinterpret_cast<PyTypeObject*>(u.type.get());
        PyUnstable_Type_AssignVersionTag(type);
        u.tag = type->tp_version_tag;  // 0: never intact
    }
    const int watcher = bindings_.empty() ? -1 : dict_watcher();
    watched_ = bindings_.empty() || watcher >= 0;
    if (watcher >= 0) {
        for (const Binding& b : bindings_) {
            check(PyDict_Watch(watcher, b.dict.get()));
            enlist(shared().dict_guards, {b.dict.get(), &dirty_});
        }
    }
    code_watched_ = !code_.empty() && function_watcher() >= 0;
    if (code_watched_)
        for (const Fact& x : code_) enlist(shared().func_guards, {x.subject.get(), &code_touched_});
    dirty_ = true;
    armed_ = true;
}

// ============================================================================
// Asking
// ============================================================================

bool Guard::bindings_hold() {
    if (!dirty_) return bindings_ok_;
    if (reading_) return false;
    // Cleared before reading: a change made meanwhile marks it again.
    dirty_ = !watched_;
    bool ok = true;
    try {
        Reading reading(reading_);
        try_ordinary(
            [&] {
                for (const Binding& b : bindings_) {
                    PyObject* now = nullptr;
                    check(PyDict_GetItemRef(b.dict.get(), b.name.get(), &now));
                    const Ref held = Ref::steal_or_null(now);
                    if (!held.is(b.expected.get())) {
                        ok = false;
                        return;
                    }
                }
            },
            [&](Ref&) { ok = false; });
    } catch (...) {
        dirty_ = true;
        throw;
    }
    if (watched_ && dirty_) return false;
    bindings_ok_ = ok;
    return ok;
}

bool Guard::classes_hold() const {
    for (const Unchanged& u : unchanged_) {
        const auto* type = reinterpret_cast<const PyTypeObject*>(u.type.get());
        if (u.tag == 0 || type->tp_version_tag != u.tag) return false;
    }
    return true;
}

bool Guard::code_holds() const {
    if (code_watched_ && !code_touched_) return true;
    for (const Fact& x : code_) {
        PyObject* s = x.subject.get();
        if (PyFunction_GET_CODE(s) != x.a.get() || PyFunction_GET_DEFAULTS(s) != x.b.get() ||
            PyFunction_GET_KW_DEFAULTS(s) != x.c.get())
            return false;
    }
    return true;
}

bool Guard::facts_hold() const {
    for (const Fact& x : facts_) {
        PyObject* s = x.subject.get();
        switch (x.kind) {
            case Fact::Kind::Code:
                break;  // kept apart, in `code_`
            case Fact::Kind::Cell: {
                PyObject* cells = PyFunction_GET_CLOSURE(s);
                if (!cells || PyTuple_GET_SIZE(cells) != 1 ||
                    PyCell_GET(PyTuple_GET_ITEM(cells, 0)) != x.a.get())
                    return false;
                break;
            }
            case Fact::Kind::Items: {
                const Py_ssize_t n = PyTuple_GET_SIZE(x.a.get());
                if (PyList_GET_SIZE(s) != n) return false;
                for (Py_ssize_t i = 0; i < n; ++i)
                    if (PyList_GET_ITEM(s, i) != PyTuple_GET_ITEM(x.a.get(), i)) return false;
                break;
            }
            case Fact::Kind::Class:
                if (reinterpret_cast<PyObject*>(Py_TYPE(s)) != x.a.get()) return false;
                break;
        }
    }
    return true;
}

bool Guard::resolved(PyTypeObject* type, ClassAnswer& cache) {
    if (cache.holds_for(type)) return cache.answer;
    if (reading_) return false;
    const Ref pinned = Ref::borrow(reinterpret_cast<PyObject*>(type));
    return cache.renew(type, [&] {
        bool ok = true;
        Reading reading(reading_);
        try_ordinary(
            [&] {
                for (const Resolution& r : resolutions_) {
                    const Ref found = mro_lookup(type, r.name.get());
                    if (!found.is(r.expected.get())) {
                        ok = false;
                        return;
                    }
                }
            },
            [&](Ref&) { ok = false; });
        return ok;
    });
}

bool Guard::shadowed(PyObject* self) const {
    PyTypeObject* type = Py_TYPE(self);
    if (!(type->tp_flags & Py_TPFLAGS_MANAGED_DICT) && type->tp_dictoffset == 0) return false;
    Ref dict = Ref::steal_or_null(PyObject_GenericGetDict(self, nullptr));
    if (!dict) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_pending();
        PyErr_Clear();  // no instance dictionary, so nothing shadows
        return false;
    }
    for (const Resolution& r : resolutions_)
        if (check(PyDict_Contains(dict.get(), r.name.get()))) return true;
    return false;
}

bool Guard::intact() {
    if (!armed_ || !bindings_hold() || !classes_hold() || !code_holds() || !facts_hold())
        return false;
    return !type_ || resolved(reinterpret_cast<PyTypeObject*>(type_.get()), declared_);
}

bool Guard::intact_for(PyObject* self) {
    if (!armed_ || !type_ || !bindings_hold() || !classes_hold() || !code_holds() || !facts_hold())
        return false;
    PyTypeObject* type = Py_TYPE(self);
    if (type->tp_getattro != PyObject_GenericGetAttr) return false;
    const Ref pinned = Ref::borrow(reinterpret_cast<PyObject*>(type));
    if (!resolved(type, seen_)) return false;
    bool shadow = true;
    try_ordinary([&] { shadow = shadowed(self); }, [&](Ref&) { shadow = true; });
    // Looking in the instance dictionary can run code that gives `self` another
    // class or changes this one.
    return !shadow && Py_TYPE(self) == type && seen_.type == type &&
           (seen_.tag == 0 || type->tp_version_tag == seen_.tag);
}

}  // namespace vistrel::rt
