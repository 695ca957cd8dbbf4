// The category tree, as plain dicts in insertion order:
//
//   {"categories": {category: {"subcategories": {subcategory: {"files": [entry, ...]}}}},
//    "unclassified": [entry, ...]}
//
// A folder tree says "folders" for "files". None of these functions locks.
#pragma once

#include "ai/bridge/bridge.hpp"

namespace ai::tree {

py::dict empty();

// The node of a category, and the entry list of one of its subcategories; each
// is made on first use.
py::object category_node(py::handle tree, const Value &category);
py::object entries(py::handle tree, const Value &category, const Value &subcategory,
                   const char *list_name = "files");

void place(py::handle tree, const Value &category, const Value &subcategory, py::handle entry,
           const char *list_name = "files");
void add_unclassified(py::handle tree, py::handle entry);

py::ssize_t category_count(py::handle tree);
py::ssize_t placed_count(py::handle tree, const char *list_name = "files");

// A category or subcategory name, cleaned by the host to become a directory.
py::str directory_name(py::handle name);

}  // namespace ai::tree
