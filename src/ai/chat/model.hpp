// The chat models of a run.
#pragma once

#include "ai/records/settings.hpp"

namespace ai::chat {

bool is_ollama(py::handle llm);

// A model from the module's `create_robust_llm`, with the three retries and the
// 120 seconds that every driver asks for.
py::object make_model(const ModelSettings &settings);

// A model for each worker thread of one run, made on first use: a model has one
// connection and must not serve two threads.
class WorkerModels {
  public:
    explicit WorkerModels(ModelSettings settings) : settings_(std::move(settings)) {}

    py::object for_this_thread() const;

    // Gives up the calling thread's model, as after a time-out: the abandoned
    // call still holds its connection.
    void discard() const { models_.reset(); }

  private:
    ModelSettings settings_;
    PerThread models_;
};

}  // namespace ai::chat
