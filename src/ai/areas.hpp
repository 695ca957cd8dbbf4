// Entry points of the module's areas. `module.cpp` calls them in start-up
// order; each one adds its area's classes and operations to the module.
#pragma once

#include "ai/bridge/bridge.hpp"

namespace ai {

// Module frame, first half: binds the libraries, probes the optional ones and
// creates the process-wide locks, flags and counters. Everything after it may
// rely on those attributes being present.
void register_frame_startup(py::module_ &m);

// Record classes. They are pydantic models, so they need the `BaseModel` and
// `Field` bound by the start-up above.
void register_records(py::module_ &m);

// Module frame, second half: the watchdog, the time-out decorator and the
// other run-time guards. `timeout_decorator` must exist before any area that
// binds a guarded operation.
void register_frame_guards(py::module_ &m);

void register_imaging(py::module_ &m);
void register_office(py::module_ &m);
void register_loading(py::module_ &m);
void register_models(py::module_ &m);
void register_pipeline(py::module_ &m);
void register_renaming(py::module_ &m);
void register_consolidation(py::module_ &m);
void register_folders(py::module_ &m);

}  // namespace ai
