// The names that need no model: a word and the local time.
#pragma once

#include "ai/renaming/request.hpp"

namespace ai::renaming {

// For a file without usable content.
py::str type_based_name(const Request &request);

// In place of a name that the file has already.
py::str different_name(const Request &request);

// After an error. It always keeps the suffix, as written.
py::str last_resort_name(const FileName &file, py::handle language);

}  // namespace ai::renaming
