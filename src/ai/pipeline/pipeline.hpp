// Internal interfaces of the directory organisation pipeline.
#pragma once

#include "ai/bridge/bridge.hpp"

namespace ai::pipeline {

// process_single_file and its classification step.
void define_single_file(py::module_ &m);

// process_directory: set-up, workers, circuit breaker, stall monitor and
// completion.
void define_directory_run(py::module_ &m);

// process_directory_with_custom_prompt_priority and its driver.
void define_priority_run(py::module_ &m);

// get_existing_categories, remove_empty_directories, get_file_info.
void define_output_folders(py::module_ &m);

// Sanitised (category, subcategory) names through the host's lib.common.
// Requires GIL.
py::str sanitize_name(py::handle name);

// The classification held in a file result, as a FileClassification: a plain
// mapping is rebuilt with "文档资料", "general" and 0.5 for missing entries.
// Requires GIL.
py::object classification_record(py::handle classification);

// Appends a placed file entry to `tree` under category and subcategory,
// creating their nodes on first use (insertion order is kept). The caller
// holds the run's results lock. Requires GIL.
void add_to_tree(py::handle tree, py::handle category, py::handle subcategory, py::handle entry);

// The lower-cased last suffix of a path's final component ("" when there is
// none), as pathlib computes it. Requires GIL.
py::str lower_suffix(py::handle path);

}  // namespace ai::pipeline
