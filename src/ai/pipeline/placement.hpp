#pragma once

#include <vector>

#include "ai/bridge/bridge.hpp"

namespace ai::pipeline {

// The tree of a standard run while workers fill it. Each of the run's records
// is settled once: placed, listed as unclassified, or skipped. Safe to use from
// any thread.
class Placement {
  public:
    explicit Placement(py::handle records);

    // The run's own copy of the list; it never changes.
    const py::tuple &records() const { return records_; }

    // Settles the record at `index` with its file result.
    void settle(size_t index, py::handle result);

    // Closes the tree to late workers and hands it over. Records that are still
    // unsettled are listed as unclassified.
    py::dict close();

  private:
    void place(size_t index, py::handle classification);
    void list_unclassified(size_t index, const Value &error);

    py::object lock_ = new_lock();
    py::tuple records_;
    py::dict tree_;
    std::vector<bool> settled_;
};

}  // namespace ai::pipeline
