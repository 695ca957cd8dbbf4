#include "ai/imaging/imaging.hpp"

namespace ai::imaging {

void register_imaging() {}

}  // namespace ai::imaging
