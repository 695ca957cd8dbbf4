#include "ai/office/office.hpp"

namespace ai::office {

void register_office() {}

}  // namespace ai::office
