// From a model's answer to a FileClassification, for answers that the output
// parser refuses.
#pragma once

#include "ai/bridge/bridge.hpp"

namespace ai::models {

// From the JSON object in the answer, with misspelt and missing keys repaired.
// Raises when there is none, or its category is of the wrong kind.
py::object classification_from_json(py::handle answer, py::handle language);
py::object classification_from_object(py::dict data, py::handle language);

// The same, but only from an object that names a category, and nothing without one.
std::optional<py::object> classification_in(py::handle answer, py::handle language);

// From whatever fields free text names; the others take their defaults.
py::object classification_from_text(py::handle answer, py::handle language);

// The classification, or a copy whose unusable subcategory or confidence (not
// a text; NaN, infinity) takes its default.
py::object with_usable_fields(py::handle classification, double default_confidence);

}  // namespace ai::models
