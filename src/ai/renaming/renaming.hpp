#pragma once

#include "ai/bridge/bridge.hpp"

namespace ai::renaming {

void register_renaming();

}  // namespace ai::renaming
