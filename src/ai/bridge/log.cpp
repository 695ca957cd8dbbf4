#include "ai/bridge/log.hpp"

#include "ai/bridge/secrets.hpp"

namespace ai {

void log_at(const char *level, const Value &message) {
    // A message that is no text is handed on as it is, unless its printed form
    // holds a key.
    py::str printed = message;
    py::str masked = mask_secrets(printed);
    call_method(attr("logger"), level, masked.is(printed) ? py::handle(message) : py::handle(masked));
}

}  // namespace ai
