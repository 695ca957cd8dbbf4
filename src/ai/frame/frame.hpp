// Pieces of the module frame that live in their own files. Each defines its
// operations on the module; `register_frame_guards` calls them.
#pragma once

#include "ai/bridge/bridge.hpp"

namespace ai::frame {

// load_document_with_timeout: the loader on a one-worker pool under the
// dynamic time-out.
void define_load_guard(py::module_ &m);

// safe_classify_document and safe_match_existing_categories, each behind
// timeout_decorator(30).
void define_classification_guards(py::module_ &m);

}  // namespace ai::frame
