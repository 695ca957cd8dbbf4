#include "ai/records/refusal.hpp"

#include <utility>

namespace ai {

namespace {

// Each Python thread is a thread of its own here: a load on one thread never
// sees what a reader on another refused.
thread_local bool refused = false;

}  // namespace

void note_costly_refusal() { refused = true; }

bool take_costly_refusal() { return std::exchange(refused, false); }

}  // namespace ai
