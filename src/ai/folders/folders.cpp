#include "ai/areas.hpp"

namespace ai {

void register_folders(py::module_ &m) {}

}  // namespace ai
