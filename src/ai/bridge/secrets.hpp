// Keeping keys out of log lines and returned error texts.
//
// Areas rarely call any of this: an entry point's keys are made known when its
// arguments are bound, and the logger and `Error::text` mask.
#pragma once

#include <string_view>

#include "ai/bridge/python.hpp"

namespace ai {

// Makes a key known for the life of the process. Anything but a text, and a
// placeholder such as "x" or "ollama", is ignored.
void remember_key(py::handle key);

// What makes the keys in an argument known, by the parameter's name; null for
// a parameter that carries none.
using KeyCollector = void (*)(py::handle argument);
KeyCollector key_collector_for(std::string_view parameter);

// Whether `text` shows a known key, or the beginning of one, in any of the
// spellings that `mask_secrets` hides.
bool shows_a_known_key(const py::str &text);

// `text` with "***" for each known key (as it is, escaped as in a repr or in
// JSON, percent-encoded, in any letter case), for a service's partial echo of a key,
// for credentials in a URL or a header and for anything else shaped like a
// key. The very same object when there is nothing to mask. Linear time.
py::str mask_secrets(const py::str &text);

}  // namespace ai
