#pragma once

#include "ai/bridge/bridge.hpp"

namespace ai::consolidation {

// Asks the model, batch by batch, how to group `names`: main category to a list
// of old names, each main category fit to be a directory. A batch that fails is
// logged and left out, so the plan may be empty.
py::dict ask_for_plan(const py::list &names, py::handle llm, py::handle language);

}  // namespace ai::consolidation
