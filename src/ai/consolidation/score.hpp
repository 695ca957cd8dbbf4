#pragma once

#include "ai/bridge/bridge.hpp"

namespace ai::consolidation {

// The similarity, from 0 to 1, that a model's answer about two names gives: its
// first decimal, percentage or fraction, or else its first integer. Numbers that
// only repeat the question are passed over.
std::optional<double> read_score(py::handle answer, py::handle first_name, py::handle second_name);

}  // namespace ai::consolidation
