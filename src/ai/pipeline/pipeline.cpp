/*
 * Registers the pipeline's functions with the host, one define call per group.
 */
#include "ai/pipeline/pipeline.hpp"

namespace ai::pipeline {

void register_pipeline() {
    define_output_folders();
    define_single_file();
    define_directory_run();
    define_priority_run();
}

}  // namespace ai::pipeline
