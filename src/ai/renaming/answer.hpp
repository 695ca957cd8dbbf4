// Asking the model for a name, and asking again when it declines.
#pragma once

#include "ai/renaming/request.hpp"

namespace ai::renaming {

struct Proposal {
    py::str name;
    std::optional<Error> failure = std::nullopt;  // the error that `name` only stands in for
};

// A name still to be cleaned, for a request that has content. Raises when the
// first question fails.
Proposal ask_for_name(const Request &request, py::handle llm);

}  // namespace ai::renaming
