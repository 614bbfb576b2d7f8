// How both PII log handler modules attach a new handler to a named logger.
#pragma once

#include "runtime/module.h"
#include "runtime/ref.h"

namespace vistrel::logs {

// `logging.getLogger(logger_name).addHandler(handler)`, through the module's
// own `logging` binding as it stands at call time: after the logger's existing
// handlers, with nothing else about the logger changed.
inline void add_to_logger(PyObject* module, PyObject* logger_name, PyObject* handler) {
    rt::Ref logger = rt::global(module, "logging").attr("getLogger").call({logger_name});
    logger.attr("addHandler").call({handler});
}

}  // namespace vistrel::logs
