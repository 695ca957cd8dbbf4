// The record classes that several areas exchange.
#pragma once

#include "ai/records/language.hpp"

namespace ai {

// FileClassification, FolderClassification and FileLoadTimeoutException.
void register_records();

py::object file_classification(const Value &category, const Value &subcategory, const Value &confidence);

// "Documents" or "文档资料", and the classification that stands in when no
// attempt gave one.
const char *default_category(py::handle language);
py::object default_classification(py::handle language);

// A classification that stands in for an answer the service never gave (a
// refused key, a dead endpoint): the caller keeps it, but a run neither counts
// it a success, nor caches it, nor moves anything on it. `reason` is the
// error's masked text. `mark_unanswered` returns the classification it marks.
py::object mark_unanswered(py::object classification, const Value &reason);
py::object unanswered_classification(py::handle language, const Value &reason);
bool is_unanswered(py::handle classification);
std::optional<py::str> unanswered_reason(py::handle classification);

// What category matching answers when none fits.
inline constexpr TextPair no_match{"未匹配", "No Match"};

// A classification held as a plain mapping, rebuilt as a FileClassification;
// anything else as it is.
py::object as_file_classification(py::handle classification);

}  // namespace ai
