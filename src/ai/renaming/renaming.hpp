// New file names from file content. Nothing here touches a file on disk: the
// host applies the names.
#pragma once

#include "ai/bridge/bridge.hpp"

namespace ai::renaming {

void register_renaming();

void define_name_structure();
void define_content_name();
void define_single_file();
void define_batch();

}  // namespace ai::renaming
