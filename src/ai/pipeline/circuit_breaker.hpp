#pragma once

#include <array>

#include "ai/bridge/bridge.hpp"

namespace ai::pipeline {

enum class Failure { network, file, ai, other };

// The class of a failure, by the words of its error text.
Failure failure_class(py::handle error);

struct FailureCounts {
    std::array<long long, 4> by_class{};

    long long of(Failure failure) const { return by_class[static_cast<size_t>(failure)]; }
    long long total() const { return by_class[0] + by_class[1] + by_class[2] + by_class[3]; }
};

// Counts a run's failures, and pauses its workers when there are too many.
// Safe to use from any thread.
class CircuitBreaker {
  public:
    void record_success();
    void record_failure(Failure failure);

    // For a file that was given up without being tried: counted, but no reason to pause.
    void count_only(Failure failure);

    // The seconds that workers must still pause, or nothing. An open breaker
    // closes here when its time is up.
    std::optional<double> remaining_pause();

    bool is_open() const;
    FailureCounts counts() const;

  private:
    void close(const char *line);
    py::object reason_to_open() const;

    py::object lock_ = new_lock();
    FailureCounts counts_;
    long long consecutive_failures_ = 0;
    long long recent_failures_ = 0;  // successes lower it
    double last_failure_time_ = 0;
    bool open_ = false;
};

}  // namespace ai::pipeline
