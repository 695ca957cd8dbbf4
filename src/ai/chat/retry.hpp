// Repeating a model call that the service refused for its rate limit.
#pragma once

#include "ai/bridge/bridge.hpp"

namespace ai::chat {

// retry_on_rate_limit.
void register_retry();

// Runs `call`, a `closure`, through the module's `retry_on_rate_limit` with
// three retries and a first wait of two seconds.
py::object with_rate_limit_retry(py::handle call);

// Whether the error speaks of a rate limit. The retry also waits for a used-up
// quota; this test, which only chooses a log line, does not count that.
bool is_rate_limit(const Error &error);

}  // namespace ai::chat
