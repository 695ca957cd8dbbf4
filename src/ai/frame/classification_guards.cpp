#include "ai/frame/frame.hpp"

namespace ai::frame {

void define_classification_guards(py::module_ &m) {}

}  // namespace ai::frame
