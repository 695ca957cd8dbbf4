// Init function of the extension module `lib.ai`.
//
// Areas register in start-up order: the frame's first half binds the
// libraries and flags every later area looks up; the record classes need the
// pydantic names it binds; the guards must exist before any area that wraps an
// operation in `timeout_decorator`.

#include "ai/areas.hpp"

namespace {

// Single-phase init runs once per process; a second interpreter asking for a
// fresh copy is refused rather than sharing the first one's state.
bool initialised = false;

}  // namespace

PYBIND11_MODULE(ai, m) {
    if (initialised) {
        throw pybind11::import_error("lib.ai can be initialised only once per process");
    }
    initialised = true;

    // Docstrings are the module's own texts, without generated signatures.
    pybind11::options options;
    options.disable_function_signatures();

    ai::bind_module(m);
    ai::register_frame_startup(m);
    ai::register_records(m);
    ai::register_frame_guards(m);
    ai::register_imaging(m);
    ai::register_office(m);
    ai::register_loading(m);
    ai::register_models(m);
    ai::register_pipeline(m);
    ai::register_renaming(m);
    ai::register_consolidation(m);
    ai::register_folders(m);
}
