// The user's settings. An entry point gathers its loose arguments into these
// once; everything below it passes the struct. A setting that the entry point
// does not take has its usual default.
#pragma once

#include "ai/bridge/bridge.hpp"

namespace ai {

struct LoaderSettings {
    py::object max_chars;
    py::object api_key;
    py::object is_local;
    py::object image_recognition_method;
    py::object online_model;
    py::object api_base;
    py::object model_name;
    py::object moonshot_key;
    py::object doubao_info;

    static LoaderSettings from(const Arguments &args);

    // The two runs of parameters that the loader and its guard declare:
    // `max_chars` to `image_recognition_method`, and `online_model` to `doubao_info`.
    static Parameters leading_parameters();
    static Parameters service_parameters();

    // The key of a load's Moonshot steps: `moonshot_key`, or else `api_key`.
    const py::object &file_parse_key() const { return has_text(moonshot_key) ? moonshot_key : api_key; }

    // To call `load_document` with, after the path.
    py::tuple positional() const;
    py::dict keywords() const;
};

struct ModelSettings {
    py::object llm_type;
    py::object model_name;
    py::object api_base;
    py::object api_key;

    static ModelSettings from(const Arguments &args);
    static Parameters parameters();

    // To call the model factories with.
    py::dict keywords() const;
};

// The switches of `reference_items`: what a classification may look at.
struct References {
    bool content = true;
    bool filename = false;
    bool type = false;

    static References from(py::handle reference_items);
};

// The parameters of document classification and of category matching, which
// their guarded and priority forms share.
Parameters classification_parameters();
Parameters matching_parameters();

}  // namespace ai
