// The directory organisation pipeline.
#pragma once

#include "ai/records/settings.hpp"

namespace ai::pipeline {

void register_pipeline();

void define_output_folders();
void define_single_file();
void define_directory_run();
void define_priority_run();

}  // namespace ai::pipeline
