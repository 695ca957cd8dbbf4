#include "ai/frame/frame.hpp"

namespace ai::frame {

void define_load_guard(py::module_ &m) {}

}  // namespace ai::frame
