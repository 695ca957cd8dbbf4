#include "ai/areas.hpp"

namespace ai {

void register_loading(py::module_ &m) {}

}  // namespace ai
