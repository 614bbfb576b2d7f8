// The in-place message contract that both PII log handlers follow.
//
// The logging framework hands one record object to every handler in turn, so
// a handler that masks can only protect the handlers after it, and only by
// rewriting the record itself. The masked text replaces `msg` and empties
// `args` once it is complete, and the two change together: whatever stops the
// rewrite on the way (an interrupt, or the record's own class refusing a
// value, raising after it took one, or quietly keeping the old one), the
// record ends either as it was or wholly rewritten. Never the masked `msg`
// beside the old `args`: the next handler fails to merge them, and the
// framework's report of that failure prints the raw arguments. Nor the old
// `msg` without its `args`. An ordinary failure then goes to the handler's
// own `handleError`, while it is still the one being handled (that is where
// the framework's report reads it from); interrupts pass.
#pragma once

#include <algorithm>

#include "runtime/errors.h"
#include "runtime/guard.h"
#include "runtime/handled.h"
#include "runtime/ref.h"

namespace vistrel::logs {

// What the contract keeps in each handler module's state: the interned names
// it uses, and the last record class found to take `msg` and `args` plainly.
struct RecordNames {
    rt::Ref get_message, msg, args, handle_error;
    // Whether the last record class seen stores plainly.
    rt::ClassAnswer plain;

    void init() {
        get_message = rt::interned("getMessage");
        msg = rt::interned("msg");
        args = rt::interned("args");
        handle_error = rt::interned("handleError");
    }
    template <class F>
    void each(F&& f) {
        f(get_message);
        f(msg);
        f(args);
        f(handle_error);
    }
};

// True when storing `msg` and `args` on `record` runs no code of its class:
// the host's own attribute lookup and store, and neither name anywhere along
// the MRO, where a descriptor's `__set__` would be called. Such a store takes
// the value or fails without taking it, so only a store of ours can change
// `args`, and that is the rewrite's last step. The lookup counts because a
// class's own could hand back another object than the record holds, and the
// store would then release the last reference to what it replaces, running a
// finaliser. The answer is kept for one class, as the application's records
// are nearly always of one.
inline bool stores_plainly(RecordNames& names, PyObject* record) {
    PyTypeObject* type = Py_TYPE(record);
    if (names.plain.holds_for(type)) return names.plain.answer;
    if (type->tp_setattro != PyObject_GenericSetAttr ||
        type->tp_getattro != PyObject_GenericGetAttr)
        return false;
    const rt::Ref pinned = rt::Ref::borrow(reinterpret_cast<PyObject*>(type));
    const bool plain = names.plain.renew(type, [&] {
        return !rt::mro_lookup(type, names.msg.get()) && !rt::mro_lookup(type, names.args.get());
    });
    // The lookups may have run code that gave the record another class.
    return plain && Py_TYPE(record) == type;
}

// Whether `now`, read back from a record, is `then` for whoever reads the
// record: the very object or, as a class that keeps a field in a form of its
// own hands out a new object on each read, an exact str of the same text or
// an exact tuple or list of the very same items (the framework formats with
// either, and an empty one not at all). Exact types only, so that comparing
// runs no code and nothing a subclass does differently can pass.
inline bool stands_for(PyObject* now, PyObject* then) {
    if (!now || !then) return false;
    if (now == then) return true;
    if (PyUnicode_CheckExact(now) && PyUnicode_CheckExact(then))
        return PyUnicode_Compare(now, then) == 0;
    auto sequence = [](PyObject* o) { return PyTuple_CheckExact(o) || PyList_CheckExact(o); };
    if (!sequence(now) || !sequence(then)) return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(now);
    if (n != PySequence_Fast_GET_SIZE(then)) return false;
    PyObject** a = PySequence_Fast_ITEMS(now);
    PyObject** b = PySequence_Fast_ITEMS(then);
    return std::equal(a, a + n, b);
}

// `msg` and `args` as the record holds them, or as it held them.
struct Fields {
    rt::Ref msg, args;

    // Read back from the record: whether it holds `o`.
    bool are(const Fields& o) const {
        return stands_for(msg.get(), o.msg.get()) && stands_for(args.get(), o.args.get());
    }
};

// The steps of a repair, run as a chain of nested `finally` blocks runs them:
// each step runs whatever the ones before it raised, with the latest of those
// as the exception being handled, and the latest goes on at the end.
class Repair {
public:
    template <class F>
    void step(F&& f) {
        rt::HandledScope handling(raised_.get());
        rt::Ref exc = rt::attempt(f);
        if (exc) raised_ = std::move(exc);
    }
    void finish() {
        if (raised_) rt::reraise(std::move(raised_));
    }

private:
    rt::Ref raised_;
};

// Brings a record to one of its two whole states, judged from what it holds
// rather than from which store raised: its class may raise after taking a
// value, take it and then be interrupted, or keep the old value without a
// word. A field that cannot be read counts as neither state, and a put that
// the record does not show when read back counts as one that failed.
// `was.args` is empty when the record stores plainly: what it holds then is
// what it held.
inline void settle(const RecordNames& names, const rt::Ref& rec, Fields was,
                   const Fields& rewritten) {
    Repair repair;
    auto read = [&] {
        Fields now;
        repair.step([&] { now.msg = rec.attr(names.msg.get()); });
        repair.step([&] { now.args = rec.attr(names.args.get()); });
        return now;
    };
    Fields now = read();
    if (!was.args) was.args = now.args;
    auto whole = [&] { return now.are(was) || now.are(rewritten); };
    // Puts one field of `target` unless the record holds it already, and then
    // reads both back (the class's store may touch either): true when the
    // record holds that field of `target`. Each put is a step of its own, so
    // a field the class will not take keeps no other from being put.
    auto put = [&](rt::Ref Fields::* field, PyObject* name, const Fields& target) {
        const rt::Ref& value = target.*field;
        if (!value) return false;
        if (!stands_for((now.*field).get(), value.get())) {
            repair.step([&] { rec.set_attr(name, value.get()); });
            now = read();
        }
        return stands_for((now.*field).get(), value.get());
    };
    // Either way the second field is put only once the record holds the
    // first, in the order that never shows the masked text beside the raw
    // arguments: the old text goes back before the old arguments, and the
    // arguments are emptied before the masked text goes in. Between the two
    // puts the raw text may stand beside emptied arguments, which show no raw
    // value.
    if (!whole()) {
        if (put(&Fields::msg, names.msg.get(), was)) put(&Fields::args, names.args.get(), was);
        // A class that will not take the old values back ends rewritten.
        if (!whole() && put(&Fields::args, names.args.get(), rewritten))
            put(&Fields::msg, names.msg.get(), rewritten);
    }
    repair.finish();
}

// `mask(message)` returns the text that becomes the record's `msg`.
template <class Mask>
void rewrite_in_place(RecordNames& names, PyObject* handler, PyObject* record, Mask&& mask) {
    rt::Ref rec = rt::Ref::borrow(record);
    // Interrupts leave untouched: the frames they unwind through add
    // themselves to the traceback.
    rt::try_ordinary(
        [&] {
            rt::Ref message = rt::Ref::steal(
                PyObject_CallMethodNoArgs(record, names.get_message.get()));
            Fields rewritten{mask(message), rt::Ref::steal(PyTuple_New(0))};
            Fields was{rec.attr(names.msg.get()), {}};
            // Asked last, with nothing after it that runs code before the
            // stores: the lookups before may have changed the record's class.
            const bool plain = stores_plainly(names, record);
            if (!plain) was.args = rec.attr(names.args.get());
            rt::finally(
                [&] {
                    rec.set_attr(names.msg.get(), rewritten.msg.get());
                    rec.set_attr(names.args.get(), rewritten.args.get());
                },
                [&](const rt::Ref& leaving) {
                    // A class that runs code on a store may keep something
                    // else than it was given, or nothing, without raising:
                    // only what its record holds afterwards tells.
                    if (leaving || !plain) settle(names, rec, was, rewritten);
                });
        },
        [&](rt::Ref& exc) {
            // The report walks the failure's traceback up to the application's
            // logging call. A failure raised in C++ carries no frame at all, so
            // the frame that called `emit` stands where a Python `emit` would be.
            if (PyFrameObject* caller = PyEval_GetFrame()) {
                PyErr_SetRaisedException(std::move(exc).release());
                rt::check(PyTraceBack_Here(caller));
                exc = rt::fetch();
            }
            rt::HandledScope handling(exc.get());
            rt::Ref::steal(PyObject_CallMethodOneArg(handler, names.handle_error.get(), record));
        });
}

}  // namespace vistrel::logs
