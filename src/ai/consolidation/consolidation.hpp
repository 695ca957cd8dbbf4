// Keeping a category tree small: merging similar categories, and regrouping
// them under broader ones.
#pragma once

#include "ai/bridge/bridge.hpp"

namespace ai::consolidation {

void register_consolidation();

// Each defines the module functions of the file of that name.
void define_name_rules();
void define_similarity();
void define_merge();
void define_mapping();
void define_predefined();
void define_keyword_rules();
void define_aggregate();

}  // namespace ai::consolidation
