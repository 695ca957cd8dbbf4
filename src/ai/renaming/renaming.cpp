#include "ai/renaming/renaming.hpp"

namespace ai::renaming {

void register_renaming() {}

}  // namespace ai::renaming
