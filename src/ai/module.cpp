// Init function of the extension module `lib.ai`.

#include "ai/chat/retry.hpp"
#include "ai/consolidation/consolidation.hpp"
#include "ai/folders/folders.hpp"
#include "ai/frame/frame.hpp"
#include "ai/imaging/imaging.hpp"
#include "ai/loading/loading.hpp"
#include "ai/models/models.hpp"
#include "ai/office/office.hpp"
#include "ai/pipeline/pipeline.hpp"
#include "ai/records/records.hpp"
#include "ai/renaming/renaming.hpp"

namespace ai {

namespace {

// The frame goes first: it binds the libraries that the record classes are made
// from, and `timeout_decorator`, which guards the folder classifier. The rest
// find one another when they run, so their order is free.
void register_areas() {
    frame::register_frame();
    register_records();
    chat::register_retry();
    imaging::register_imaging();
    office::register_office();
    loading::register_loading();
    models::register_models();
    pipeline::register_pipeline();
    renaming::register_renaming();
    consolidation::register_consolidation();
    folders::register_folders();
}

PyObject *initialise() {
    // A second interpreter asking for a fresh copy is refused rather than
    // sharing the first one's state.
    static bool initialised = false;
    if (std::exchange(initialised, true))
        raise(PyExc_ImportError, "lib.ai can be initialised only once per process");

    static PyModuleDef definition{};
    py::object module = py::module_::create_extension_module("ai", nullptr, &definition);
    bind_module(module);
    register_areas();
    return module.release().ptr();
}

}  // namespace

}  // namespace ai

// Written out rather than through PYBIND11_MODULE, which would turn every
// start-up error into a generic ImportError: a library that fails to load must
// fail the import with its own error.
extern "C" PYBIND11_EXPORT PyObject *PyInit_ai() {
    PYBIND11_CHECK_PYTHON_VERSION
    return ai::on_error(PyExc_BaseException, ai::initialise, [](const ai::Error &error) -> PyObject * {
        error.restore();
        return nullptr;
    });
}
