#pragma once

#include "ai/bridge/bridge.hpp"

namespace ai::chat {

// The verifying TLS context for every httpx transport. Building one loads the
// whole certificate bundle (tens of milliseconds of CPU); a context holds
// settings and trust anchors, not connections, and is safe to share between
// threads, so one serves the process.
py::object shared_ssl_context();

}  // namespace ai::chat
