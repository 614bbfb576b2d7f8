// `a, b = pair` with Python's unpacking rules and messages, for walks that
// read `items()` of mappings they do not own.
#pragma once

#include <array>
#include <utility>

#include "runtime/errors.h"
#include "runtime/ref.h"

namespace vistrel::rt {

inline std::pair<Ref, Ref> unpack_pair(PyObject* pair) {
    if (PyTuple_CheckExact(pair) && PyTuple_GET_SIZE(pair) == 2)
        return {Ref::borrow(PyTuple_GET_ITEM(pair, 0)), Ref::borrow(PyTuple_GET_ITEM(pair, 1))};
    PyObject* raw_it = PyObject_GetIter(pair);
    if (!raw_it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(pair)->tp_iter &&
            !PySequence_Check(pair)) {
            PyErr_Clear();
            raise(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                  Py_TYPE(pair)->tp_name);
        }
        throw_pending();
    }
    Ref it = Ref::steal(raw_it);
    std::array<Ref, 2> out;
    for (int i = 0; i < 2; ++i) {
        out[static_cast<std::size_t>(i)] = Ref::steal_or_null(PyIter_Next(it.get()));
        if (!out[static_cast<std::size_t>(i)]) {
            if (PyErr_Occurred()) throw_pending();
            raise(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
        }
    }
    Ref extra = Ref::steal_or_null(PyIter_Next(it.get()));
    if (extra) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (PyErr_Occurred()) throw_pending();
    return {std::move(out[0]), std::move(out[1])};
}

}  // namespace vistrel::rt
