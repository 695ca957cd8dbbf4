#include "ai/consolidation/consolidation.hpp"

namespace ai::consolidation {

void register_consolidation() {}

}  // namespace ai::consolidation
