#include "ai/areas.hpp"

namespace ai {

void register_consolidation(py::module_ &m) {}

}  // namespace ai
