// All that is known about a file before the model is asked for its new name.
#pragma once

#include "ai/records/settings.hpp"
#include "ai/renaming/file_name.hpp"

namespace ai::renaming {

struct Request {
    FileName file;
    py::str stem;                    // the file's stem without a copy counter
    py::object structure;            // of `stem`
    std::optional<py::str> content;  // nothing when there is too little to name the file by
    py::str custom_prompt;
    py::str language;
    bool keep_extension;

    // Reads the name and loads the file, for a call of `rename_file_by_content`.
    static Request gather(const Arguments &args);

    py::str with_extension(const py::str &name) const {
        return keep_extension ? concat(name, file.extension) : name;
    }
};

}  // namespace ai::renaming
