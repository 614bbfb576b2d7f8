// The release of our own garbage-collected objects.
//
// An object of ours can hold the next of its kind (a stream streaming from a
// stream, or handed one as its instance; a coroutine handed a coroutine), and
// each frees the next from inside its own release, finaliser included. A
// long enough chain would run the C stack out, so every release goes through
// the interpreter's trashcan: once releases nest too deep on this thread, the
// trashcan parks the object and frees it after the stack has unwound, and a
// chain of any length is freed within a bounded depth.
#pragma once

#include <Python.h>

namespace vistrel::rt {

// `tp_dealloc` for a type whose instances `Release` frees: the interpreter's
// fixed lifecycle (finaliser, untrack, then `Release` clears the weak
// references and the members, frees the memory and drops the type). It must
// be the type's own slot, not called from another dealloc: the trashcan parks
// only an object whose type's dealloc it is.
template <void (*Release)(PyObject*)>
void dealloc(PyObject* self) {
    // The trashcan threads parked objects through their GC header: untracked first.
    PyObject_GC_UnTrack(self);
    Py_TRASHCAN_BEGIN(self, dealloc<Release>)
    bool resurrected = false;
    if (Py_TYPE(self)->tp_finalize && !PyObject_GC_IsFinalized(self)) {
        // A finaliser that resurrects the object leaves it where the
        // collector can see it again.
        PyObject_GC_Track(self);
        resurrected = PyObject_CallFinalizerFromDealloc(self) < 0;
        if (!resurrected) PyObject_GC_UnTrack(self);
    }
    if (!resurrected) Release(self);
    Py_TRASHCAN_END
}

}  // namespace vistrel::rt
