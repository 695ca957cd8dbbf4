#pragma once

#include "ai/bridge/bridge.hpp"

namespace ai::consolidation {

void register_consolidation();

}  // namespace ai::consolidation
