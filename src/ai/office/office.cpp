#include "ai/areas.hpp"

namespace ai {

void register_office(py::module_ &m) {}

}  // namespace ai
