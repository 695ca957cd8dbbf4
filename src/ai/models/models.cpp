#include "ai/areas.hpp"

namespace ai {

void register_models(py::module_ &m) {}

}  // namespace ai
