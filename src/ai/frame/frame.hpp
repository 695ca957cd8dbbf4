// The module frame: start-up and the run-time guards.
//
// No guard ever stops the work it watches. A time-out ends only the caller's
// wait; the abandoned work runs on, on its own thread, to its own end, and
// whatever it produces then is dropped.
#pragma once

#include "ai/bridge/bridge.hpp"

namespace ai::frame {

void register_frame();

// Binds the libraries, probes the optional ones and creates the process-wide
// locks, flags and counters.
void start_up();

void define_noop_lock();
void define_com_probe();
void define_watchdog();
void define_timeout_decorator();
void define_load_guard();
void define_classification_guards();
void define_file_operation();

}  // namespace ai::frame
