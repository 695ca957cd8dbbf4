/*
 * Builds and counts a category tree held in Python dicts. An entry goes in through place, which
 * relies on entries and category_node to make the missing levels on the way down, while
 * unclassified entries go straight to their own list.
 */
#include "ai/records/tree.hpp"

namespace ai::tree {

py::dict empty() { return make_dict({{"categories", py::dict()}, {"unclassified", py::list()}}); }

py::object category_node(py::handle tree, const Value &category) {
    return call_method(tree["categories"], "setdefault", category,
                       make_dict({{"subcategories", py::dict()}}));
}

py::object entries(py::handle tree, const Value &category, const Value &subcategory, const char *list_name) {
    // A new subcategory node gets just the one list named here, so a tree must keep to one
    // list_name: asking a node made with "files" for "folders" fails at the final lookup.
    py::object subcategories = category_node(tree, category)["subcategories"];
    return call_method(subcategories, "setdefault", subcategory,
                       make_dict({{list_name, py::list()}}))[list_name];
}

void place(py::handle tree, const Value &category, const Value &subcategory, py::handle entry,
           const char *list_name) {
    call_method(entries(tree, category, subcategory, list_name), "append", entry);
}

void add_unclassified(py::handle tree, py::handle entry) {
    call_method(tree["unclassified"], "append", entry);
}

// A tree without "categories" counts as zero here, whereas placed_count raises for it.
py::ssize_t category_count(py::handle tree) { return length(dict_get(tree, "categories", py::dict())); }

py::ssize_t placed_count(py::handle tree, const char *list_name) {
    py::ssize_t count = 0;
    for (auto category : py::dict(tree["categories"])) {
        for (auto subcategory : py::dict(category.second["subcategories"])) {
            count += length(subcategory.second[list_name]);
        }
    }
    return count;
}

py::str directory_name(py::handle name) {
    return call_method(import_from("lib.common", "Common"), "sanitize_filename", name);
}

}  // namespace ai::tree
