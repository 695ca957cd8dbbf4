// Model access and classification.
#pragma once

#include "ai/records/settings.hpp"

namespace ai::models {

void register_models();

void define_answer_cleaning();
void define_classification();
void define_matching();
void define_factory();
void define_connectivity();
void define_settings_test();
void define_self_test();

// The `api_base` that stands for the host's built-in model.
inline constexpr const char *builtin_address = "builtin://local";

// A `ChatOpenAI` with an HTTP client of its own; without `api_base`, for the
// client library's default service.
py::object make_chat_openai(const ModelSettings &settings, const Value &temperature);

// Makes the model's present `request_timeout` and `max_retries` reach its
// requests. `earlier`, a client view the model had before, is put back where
// it is the very view that would be built.
void apply_request_settings(py::handle llm, py::handle earlier = py::handle());

// The text that category matching shows the model as the document.
py::str matching_text(py::handle content, py::handle filename, const References &references);

}  // namespace ai::models
