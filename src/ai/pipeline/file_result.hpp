// The outcome of one file, and the entries that stand for it in the tree.
#pragma once

#include "ai/bridge/bridge.hpp"

namespace ai::pipeline {

py::dict classified_result(py::handle file_info, py::handle classification);
py::dict failed_result(py::handle file_info, const Value &error);

// For a path that the run has met before; logs that it is skipped.
py::dict skipped_result(py::handle file_info);

py::dict placed_entry(py::handle file_info, py::handle confidence);

// Also for a record that lacks its path or its name.
py::dict unclassified_entry(py::handle file_info, const Value &error);

// The paths that a run's workers have taken. A path listed twice goes to
// whoever takes it first, whatever then becomes of that listing.
class PathClaims {
  public:
    // False when the path has been claimed before.
    bool claim(py::handle file_path) const;

  private:
    py::object lock_ = new_lock();
    py::set paths_;
};

}  // namespace ai::pipeline
