#include "ai/areas.hpp"

namespace ai {

void register_imaging(py::module_ &m) {}

}  // namespace ai
