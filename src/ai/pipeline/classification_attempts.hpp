// The classification step of one file in a standard run.
#pragma once

#include "ai/pipeline/run_settings.hpp"

namespace ai::pipeline {

struct ClassificationJob {
    py::object file;  // the file's name, for log lines and the default category
    py::object content;
    py::object filename;  // what the model is shown as the name, or None
    py::object llm;
    ClassificationSettings settings;
    bool match_existing;
    py::object existing_categories;
    double retry_delay;
};

// Up to two attempts, each watched by a watchdog that only logs, and then the
// default category of the file's extension. Raises the TimeoutError of a
// guarded call.
py::object classify_with_attempts(const ClassificationJob &job);

}  // namespace ai::pipeline
