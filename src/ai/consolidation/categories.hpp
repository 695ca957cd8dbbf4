// Reading a tree's top-level categories, and rebuilding it under other names.
#pragma once

#include "ai/bridge/bridge.hpp"

namespace ai::consolidation {

// The category names in the tree's order; none for a tree without categories.
py::list category_names(py::handle files);

// Consecutive slices of at most `size` names.
py::list in_batches(const py::list &names, py::ssize_t size);

// What becomes of a category that the mapping sends to another name.
enum class Moved {
    keeps_its_subcategories,
    becomes_a_subcategory,
};

// A new tree in which every category adds its file entries, in the input's
// order, to the one that `mapping` names for it, or else to its own name. The
// input is not changed; its entries and its `unclassified` list are shared.
py::dict rebuild(py::handle files, py::handle mapping, Moved moved);

}  // namespace ai::consolidation
