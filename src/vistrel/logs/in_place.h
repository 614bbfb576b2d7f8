// The in-place message contract that both PII log handlers follow.
//
// The logging framework hands one record object to every handler in turn, so
// a handler that masks can only protect the handlers after it, and only by
// rewriting the record itself. The masked text replaces `msg` and empties
// `args` once it is complete, and the two change together: a failure on the
// way, an interrupt included, leaves the record's `msg` and `args` as they
// were. An ordinary failure then goes to the handler's own `handleError`,
// while it is still the one being handled (that is where the framework's
// report reads it from); interrupts pass.
#pragma once

#include "runtime/errors.h"
#include "runtime/handled.h"
#include "runtime/ref.h"

namespace vistrel::logs {

// Interned names the contract uses; each handler module keeps them in its state.
struct RecordNames {
    rt::Ref get_message, msg, args, handle_error;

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

// `mask(message)` returns the text that becomes the record's `msg`.
template <class Mask>
void rewrite_in_place(const RecordNames& names, PyObject* handler, PyObject* record, Mask&& mask) {
    rt::Ref rec = rt::Ref::borrow(record);
    // Interrupts leave untouched: the frames they unwind through add
    // themselves to the traceback.
    rt::try_ordinary(
        [&] {
            rt::Ref message = rt::Ref::steal(
                PyObject_CallMethodNoArgs(record, names.get_message.get()));
            rt::Ref masked = mask(message);
            // Whatever keeps `args` from being emptied puts the unmasked `msg`
            // back: the handlers after this one would merge the masked text
            // with the old arguments.
            rt::Ref original = rec.attr(names.msg.get());
            rec.set_attr(names.msg.get(), masked.get());
            rt::finally(
                [&] {
                    rt::Ref empty = rt::Ref::steal(PyTuple_New(0));
                    rec.set_attr(names.args.get(), empty.get());
                },
                [&](const rt::Ref& leaving) {
                    if (leaving) rec.set_attr(names.msg.get(), original.get());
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
