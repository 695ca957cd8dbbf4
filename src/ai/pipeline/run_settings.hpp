// The settings of a directory run, standard or priority.
#pragma once

#include "ai/records/settings.hpp"

namespace ai::pipeline {

// What a file's classification is asked with.
struct ClassificationSettings {
    py::object custom_prompt;
    py::object reference_items;
    py::object language;

    static ClassificationSettings from(const Arguments &args);
};

// The parameters that every driver begins with, `files_to_process` to
// `language`, and those it ends with.
Parameters run_parameters();
Parameters vision_key_parameters();

// `load_document_with_timeout` for one file of a run, under its dynamic time-out.
py::object load_guarded(py::handle file_path, const LoaderSettings &settings, int timeout);

}  // namespace ai::pipeline
