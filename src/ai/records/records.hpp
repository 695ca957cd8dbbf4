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

// The default classification when the service, not the answer, failed: the
// file keeps it, but a run neither counts it a success nor caches it.
py::object unanswered_classification(py::handle language);
bool is_unanswered(py::handle classification);

// What category matching answers when none fits.
inline constexpr TextPair no_match{"未匹配", "No Match"};

// A classification held as a plain mapping, rebuilt as a FileClassification;
// anything else as it is.
py::object as_file_classification(py::handle classification);

}  // namespace ai
