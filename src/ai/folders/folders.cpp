#include "ai/folders/folders.hpp"

namespace ai::folders {

void register_folders() {}

}  // namespace ai::folders
