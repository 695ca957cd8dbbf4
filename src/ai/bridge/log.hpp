// The host logger (`lib.ai.logger`, looked up on each call, from any thread).
// Every line is masked on its way, so no call site can forget. An error that
// the logger raises reaches the caller.
#pragma once

#include "ai/bridge/text.hpp"

namespace ai {

// `logger.<level>(message)`.
void log_at(const char *level, const Value &message);

// Called as `log_info(message)` or `log_info("pattern {}", arguments...)`.
struct LogLevel {
    const char *method;

    void operator()(const Value &message) const { log_at(method, message); }

    template <class First, class... Rest>
    void operator()(const char *pattern, const First &first, const Rest &...rest) const {
        log_at(method, format(pattern, first, rest...));
    }
};

inline constexpr LogLevel log_debug{"debug"};
inline constexpr LogLevel log_info{"info"};
inline constexpr LogLevel log_warning{"warning"};
inline constexpr LogLevel log_error{"error"};

}  // namespace ai
