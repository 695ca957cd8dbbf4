#pragma once

#include "ai/bridge/bridge.hpp"

namespace ai::imaging {

void register_imaging();

}  // namespace ai::imaging
