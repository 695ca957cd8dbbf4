// `rename_file_by_content` hides a failure behind a stand-in name, yet a record
// must not call that a success. Its result is a plain text and the host may
// wrap the function, so the reason travels beside the call, on its thread.
#pragma once

#include "ai/bridge/bridge.hpp"

namespace ai::renaming {

// Hears, for its scope, how the calling thread's latest naming went.
class FailureWatch {
  public:
    FailureWatch();
    ~FailureWatch();
    FailureWatch(const FailureWatch &) = delete;
    FailureWatch &operator=(const FailureWatch &) = delete;

    // Tells the calling thread's watch, if it has one.
    static void report(const std::optional<Error> &failure);

    const std::optional<Error> &failure() const { return failure_; }

  private:
    FailureWatch *outer_;
    std::optional<Error> failure_;
};

}  // namespace ai::renaming
