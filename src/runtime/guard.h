// Whether a C++ path still stands for what Python would run.
//
// Where the application may rebind a module global or replace a method or a
// pattern, a module runs its hot step in C++ only while nothing that step
// stands for was replaced, and through the names and methods as written
// otherwise. A `Guard` is the one way to ask. The module's exec step declares
// what the path relies on and arms the guard; each call asks `intact()`, or
// `intact_for(self)` when the path runs for an instance.
//
// The answer costs a flag and a few compares while nothing changes:
// - namespaces (`binds`) are watched by the package's one dictionary watcher,
//   whose callback only marks the guards of the changed dictionary, which
//   read their bindings again at their next call. Without a free watcher slot
//   they read them on every call;
// - classes (`resolves`, `unchanged`) are compared by version tag, which the
//   interpreter renews on any change to a class or to one of its bases and
//   never reuses. A tag of 0 (none given, or the class ran out of them) means
//   "look again", never "as before";
// - functions (`runs_as_now`) are watched by the package's one function
//   watcher, which the interpreter tells before a function's code, defaults or
//   keyword defaults change; from the first such change on, the guard compares
//   them on every call. Without a free watcher slot it compares them always;
// - what nothing notifies about (a closure cell, a list's items, an object's
//   class) is compared on every call.
//
// Reading again runs dictionary lookups, and a lookup can run code (a key's
// `__eq__`) that changes what is being read or calls the hot path again. Marks
// and tags are taken before reading, a change made meanwhile makes this
// answer false, and so does a question asked while reading. An ordinary
// exception while reading answers false as well: the path as written then
// meets it where Python would. False is always safe.
#pragma once

#include <cstring>
#include <initializer_list>

#include "runtime/ref.h"
#include "runtime/vector.h"

namespace vistrel::rt {

// A function that a fast path stands for, as a module's table names it: the
// module that defines it and the dotted path there ("Class.method").
struct FoundFunction {
    Ref module, owner, fn;  // `owner` holds the path's last name
};
// Finds it now. All three stay empty when the path leads nowhere or to
// anything but a function written in Python.
FoundFunction find_function(const char* module, const char* path);
// The path's last name: the one looked up on its owner.
inline const char* last_name(const char* path) {
    const char* dot = std::strrchr(path, '.');
    return dot ? dot + 1 : path;
}

// The class-level entry that attribute lookup on an instance of `tp` starts
// from: the first one along the MRO, or an empty Ref when there is none.
Ref mro_lookup(PyTypeObject* tp, PyObject* name);

// An answer about a class, kept while its version tag stands. The pointer only
// identifies (tags are never reused, so no later class at the same address can
// pass for it).
struct ClassAnswer {
    PyTypeObject* type = nullptr;
    unsigned int tag = 0;
    bool answer = false;

    // Whether the answer kept is still `type`'s.
    bool holds_for(PyTypeObject* type_now) const noexcept {
        return type_now == type && tag != 0 && type_now->tp_version_tag == tag;
    }
    // `look()` answered now for `type` (pinned by the caller) and kept. The
    // tag is taken before looking: a change that code run by the look makes
    // renews it, and then nothing is kept and the answer is false.
    template <class F>
    bool renew(PyTypeObject* type_now, F&& look) {
        PyUnstable_Type_AssignVersionTag(type_now);
        const unsigned int before = type_now->tp_version_tag;
        const bool looked = look();
        const bool changed = type_now->tp_version_tag != before;
        *this = {type_now, changed ? 0u : before, looked};
        return looked && !changed;
    }
};

class Guard {
public:
    Guard() = default;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

    // --- What the path relies on: declared in exec, then `arm()` ------------

    // `dict[name]` stays `expected` (NULL: stays absent); the two-argument
    // form expects what the dictionary holds now.
    Guard& binds(PyObject* dict, const char* name, PyObject* expected);
    Guard& binds(PyObject* dict, const char* name);
    // Attribute lookup on an instance of `type` keeps finding for `name` what
    // it finds now: the first entry along the MRO, or none. All the names of
    // one guard are resolved on one class.
    Guard& resolves(PyTypeObject* type, const char* name);
    // `type` and its bases stay exactly as they are now; after any change the
    // guard is never intact again.
    Guard& unchanged(PyTypeObject* type);
    // `fn` keeps the code, defaults and keyword defaults it has now.
    Guard& runs_as_now(PyObject* fn);
    // `found.fn` runs as now, and its module keeps binding the first name of
    // the `path` it was found by.
    Guard& stands_for(const FoundFunction& found, const char* path);
    // `fn` keeps closing over exactly one cell, holding `value`.
    Guard& closes_over(PyObject* fn, PyObject* value);
    // `list` keeps holding exactly these items, in this order.
    Guard& holds(PyObject* list, std::initializer_list<PyObject*> items);
    // `obj` keeps its class (a module's `__class__` can be reassigned to a
    // subclass that answers attribute lookups its own way).
    Guard& keeps_class(PyObject* obj);
    // Starts watching. A guard that was never armed is never intact.
    void arm();

    // --- Per call ---------------------------------------------------------------

    // Every binding, class and fact holds, and the class of `resolves` still
    // resolves each name as it did.
    bool intact();
    // The same for an instance: bindings and facts hold, `self`'s own class
    // (a subclass is verified once per version tag) resolves each name as the
    // class of `resolves` did, looks attributes up the ordinary way, and the
    // instance dictionary shadows none of the names.
    bool intact_for(PyObject* self);

    // The references held, for the module state's traverse and clear.
    template <class F>
    void each(F&& f) {
        for (Binding& b : bindings_) {
            f(b.dict);
            f(b.name);
            f(b.expected);
        }
        f(type_);
        for (Resolution& r : resolutions_) {
            f(r.name);
            f(r.expected);
        }
        for (Unchanged& u : unchanged_) f(u.type);
        for (Fact& x : code_) {
            f(x.subject);
            f(x.a);
            f(x.b);
            f(x.c);
        }
        for (Fact& x : facts_) {
            f(x.subject);
            f(x.a);
            f(x.b);
            f(x.c);
        }
    }

private:
    struct Binding {
        Ref dict, name, expected;
    };
    struct Resolution {
        Ref name, expected;
    };
    struct Unchanged {
        Ref type;
        unsigned int tag;
    };
    // Code: subject's code, defaults, keyword defaults are a, b, c. Cell: the
    // subject's one cell holds a. Items: the list subject holds the tuple a's
    // items. Class: subject's class is a.
    struct Fact {
        enum class Kind : unsigned char { Code, Cell, Items, Class } kind;
        Ref subject, a, b, c;
    };
    bool bindings_hold();
    bool classes_hold() const;
    bool code_holds() const;
    bool facts_hold() const;
    bool resolved(PyTypeObject* type, ClassAnswer& cache);
    bool shadowed(PyObject* self) const;

    Vector<Binding> bindings_;
    Ref type_;
    Vector<Resolution> resolutions_;
    Vector<Unchanged> unchanged_;
    Vector<Fact> code_;   // the Code facts, which a watcher can follow
    Vector<Fact> facts_;  // the others
    // Whether a class resolves every name as the declared class does.
    ClassAnswer declared_, seen_;
    bool armed_ = false;
    bool watched_ = false;  // a watcher marks changes to the bound dictionaries
    bool dirty_ = true;     // the bindings must be read again
    bool bindings_ok_ = false;
    bool reading_ = false;
    // A watcher tells of any change to the functions of `code_`; until one
    // comes they need no comparing.
    bool code_watched_ = false;
    bool code_touched_ = false;
};

}  // namespace vistrel::rt
