#pragma once

#include "ai/bridge/bridge.hpp"

namespace ai::consolidation {

// The old names that a plan lists under one main category. A lone text is one
// name, not its characters.
py::list planned_names(py::handle value);

}  // namespace ai::consolidation
