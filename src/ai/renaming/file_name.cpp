/*
 * Python's PureWindowsPath splits the text without touching the disk, so "C:\a\Report.PDF" gives
 * "Report", ".PDF" and ".pdf".
 */
#include "ai/renaming/file_name.hpp"

namespace ai::renaming {

FileName FileName::of(py::handle path) {
    py::object parsed = import_from("pathlib", "PureWindowsPath")(path);
    py::str suffix = member(parsed, "suffix");
    return {member(parsed, "name"), member(parsed, "stem"), suffix, lower(suffix)};
}

py::str FileName::type() const { return call_method(extension, "lstrip", "."); }

}  // namespace ai::renaming
