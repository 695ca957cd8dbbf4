#pragma once

#include "ai/bridge/bridge.hpp"

namespace ai::consolidation {

// The similarity, from 0 to 1, that a model's answer about two names gives as
// its verdict: a number standing alone on the first line, else one after a word
// that concludes or names the score, else the first number. Numbers that only
// repeat the question (the names, "类别1"), number steps and lists, date the
// answer or explain the scale are passed over; a score out of more than 1
// ("2 of 10", "满分10分，我给3分") is brought to its fraction.
std::optional<double> read_score(py::handle answer, py::handle first_name, py::handle second_name);

}  // namespace ai::consolidation
