// From a model's answer to a FileClassification, for answers that the output
// parser refuses.
#pragma once

#include "ai/bridge/bridge.hpp"

namespace ai::models {

// From the JSON object in the answer, with misspelt and missing keys repaired.
// Raises when there is none, or its values are of the wrong kind.
py::object classification_from_json(py::handle answer, py::handle language);

// From whatever fields free text names; the others take their defaults.
py::object classification_from_text(py::handle answer, py::handle language);

}  // namespace ai::models
