#pragma once

#include "ai/bridge/bridge.hpp"

namespace ai::folders {

void register_folders();

}  // namespace ai::folders
