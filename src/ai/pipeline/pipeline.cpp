#include "ai/areas.hpp"

namespace ai {

void register_pipeline(py::module_ &m) {}

}  // namespace ai
