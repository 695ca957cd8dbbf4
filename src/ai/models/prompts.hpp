// What document classification shows the model.
#pragma once

#include "ai/records/settings.hpp"

namespace ai::models {

// The document, as the value of the prompts' one variable, "content".
py::str analysis_text(py::handle content, py::handle filename, const References &references);

py::object main_prompt(py::handle custom_prompt, const References &references, py::handle language);

// The short prompt of the last attempt.
py::object simple_prompt(py::handle language);

}  // namespace ai::models
