// What renaming shows the model.
#pragma once

#include "ai/renaming/request.hpp"

namespace ai::renaming {

py::object rename_prompt(const Request &request);

// The stricter prompt for a model that declined to rename.
py::object force_prompt(py::handle language);

// The variables of either prompt.
py::dict prompt_variables(const FileName &file, const Value &content);

}  // namespace ai::renaming
