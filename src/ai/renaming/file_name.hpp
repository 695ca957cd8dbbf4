// The name that a file has now.
#pragma once

#include "ai/bridge/bridge.hpp"

namespace ai::renaming {

// Split by the host's rules on every platform: both slashes separate, and a
// drive is no part of the name.
struct FileName {
    py::str whole;
    py::str stem;
    py::str suffix;     // as written
    py::str extension;  // the suffix in lower case

    static FileName of(py::handle path);

    // The extension without its dot.
    py::str type() const;
};

}  // namespace ai::renaming
