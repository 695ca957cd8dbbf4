// The chat model of each worker of one batch.
#pragma once

#include "ai/records/settings.hpp"

namespace ai::renaming {

class BatchModels {
  public:
    explicit BatchModels(const Arguments &args);

    // A model of the thread's own, or the caller's where none can or may be
    // made. Decided once for each thread.
    py::object for_this_thread() const;

  private:
    py::object make() const;

    py::object callers_model_;
    py::object is_local_;
    ModelSettings given_;
    PerThread models_;
};

}  // namespace ai::renaming
