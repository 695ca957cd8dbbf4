#pragma once

#include "ai/bridge/bridge.hpp"

namespace ai::pipeline {

// How many workers a standard run starts, from the host's advice for its kinds
// of file; at least one, so that the queue is always drained. Logs its reasons.
long long choose_worker_count(py::handle records, py::handle max_workers, py::handle is_local);

}  // namespace ai::pipeline
