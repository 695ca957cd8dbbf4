// From a model's answer to one valid file name, without extension.
#pragma once

#include "ai/renaming/request.hpp"

namespace ai::renaming {

// A model's reply as `clean_llm_response` reduces it to the answer, except
// that quotation marks come off only as a pair round the whole answer.
py::str cleaned_reply(const py::str &text);

// Never empty.
py::str clean_name(const py::str &candidate, const Request &request);

// The text up to its first dot, where models append an extension. The dots of
// a date that stands in the file's own name do not count.
py::str before_first_dot(py::handle text, const FileName &file);

// With "_" for all that a file name must not, or should not, hold, and
// without what it would not show.
py::str with_valid_characters(py::handle text);

py::str without_invisible_characters(py::handle text);

// With "_" for each lone surrogate, which a model can send as a JSON escape
// and which no file system stores.
py::str without_lone_surrogates(py::handle text);

// With the modification date in front, when the user's rules ask for a date
// and the name lacks it.
py::str with_date_prefix(const py::str &name, const Request &request, py::handle file_metadata);

}  // namespace ai::renaming
