/*
 * Keeps each thread's watches as a stack linked through outer_; a report reaches only the
 * innermost, so watches must end in reverse order.
 */
#include "ai/renaming/failure_watch.hpp"

namespace ai::renaming {

namespace {

thread_local FailureWatch *innermost = nullptr;

}  // namespace

FailureWatch::FailureWatch() : outer_(std::exchange(innermost, this)) {}

FailureWatch::~FailureWatch() { innermost = outer_; }

void FailureWatch::report(const std::optional<Error> &failure) {
    if (innermost != nullptr) innermost->failure_ = failure;
}

}  // namespace ai::renaming
