#include "ai/areas.hpp"

namespace ai {

void register_renaming(py::module_ &m) {}

}  // namespace ai
