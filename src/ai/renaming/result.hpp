// What the host is told about a finished file.
#pragma once

#include "ai/bridge/bridge.hpp"

namespace ai::renaming {

py::dict success_record(py::handle path, py::handle new_filename);

// Its new name is the old one, so a host that applies it changes nothing.
// `path` may be any object; one that is no path has the empty name.
py::dict error_record(py::handle path, const Value &message);

// `int(done / total * 100)`, in that order: the 29th of 100 gives 28.
py::object percentage(const Value &done, const Value &total);

}  // namespace ai::renaming
