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

PyModuleDef module_def{};

void initialise(pybind11::module_ m) {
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

}  // namespace

// Written out rather than through PYBIND11_MODULE, which would turn every
// start-up error into a generic ImportError: a library that fails to load must
// fail the import with its own error.
extern "C" PYBIND11_EXPORT PyObject *PyInit_ai() {
    PYBIND11_CHECK_PYTHON_VERSION
    PYBIND11_ENSURE_INTERNALS_READY
    if (initialised) {
        PyErr_SetString(PyExc_ImportError, "lib.ai can be initialised only once per process");
        return nullptr;
    }
    initialised = true;
    try {
        auto m = pybind11::module_::create_extension_module("ai", nullptr, &module_def);
        initialise(m);
        return m.release().ptr();
    } catch (pybind11::error_already_set &error) {
        error.restore();
        return nullptr;
    } catch (pybind11::builtin_exception &error) {
        error.set_error();
        return nullptr;
    } catch (const std::exception &error) {
        PyErr_SetString(PyExc_ImportError, error.what());
        return nullptr;
    }
}
