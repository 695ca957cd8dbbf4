// The end of a standard run: its statistics and the consolidation of its tree.
#pragma once

#include "ai/pipeline/circuit_breaker.hpp"

namespace ai::pipeline {

void log_statistics(double seconds, py::ssize_t total_files, py::ssize_t successes,
                    const CircuitBreaker &breaker);

// Each gives the smaller tree, or the one that it was given.
py::object merge_categories(const py::object &files, py::handle llm);
py::object aggregate_categories(const py::object &files, py::handle llm, py::ssize_t total_files,
                                const Arguments &run);

}  // namespace ai::pipeline
