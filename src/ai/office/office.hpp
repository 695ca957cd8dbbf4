#pragma once

#include "ai/bridge/bridge.hpp"

namespace ai::office {

void register_office();

}  // namespace ai::office
