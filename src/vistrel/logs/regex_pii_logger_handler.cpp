// `vistrel.logs.regex_pii_logger_handler`: its body is still only the module docstring.
#include "modules.h"
#include "runtime/module.h"

namespace vistrel::modules {

PyModuleDef logs_regex_pii_logger_handler = {
    PyModuleDef_HEAD_INIT, "vistrel.logs.regex_pii_logger_handler", "Logger handler for regex-based preprocessing.", 0, nullptr, rt::docstring_only_slots,
    nullptr, nullptr, nullptr,
};

}  // namespace vistrel::modules
