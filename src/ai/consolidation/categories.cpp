/*
 * Lists a tree's categories, cuts lists of names into batches and rebuilds a tree under mapped
 * names. `rebuild` walks the old tree and extends the lists of a fresh one, so categories sent to
 * the same target are merged.
 */
#include "ai/consolidation/categories.hpp"

#include "ai/records/tree.hpp"

namespace ai::consolidation {

namespace {

// Not by conversion, which would take a list for a map and lose what it holds.
py::dict child_nodes(py::handle node, const char *key) {
    py::object children = node[key];
    if (!PyDict_Check(children.ptr())) {
        raise(PyExc_TypeError, format("'{}' must be a dict, not {}", key, Py_TYPE(children.ptr())->tp_name));
    }
    return call_method(children, "copy");
}

}  // namespace

py::list category_names(py::handle files) {
    if (!truthy(dict_get(files, "categories"))) return py::list();
    return py::list(child_nodes(files, "categories"));
}

py::list in_batches(const py::list &names, py::ssize_t size) {
    py::list batches;
    // 45 names at a size of 20 give batches of 20, 20 and 5. The size must be positive, or the
    // loop does not advance.
    for (py::ssize_t start = 0; start < length(names); start += size) {
        batches.append(slice(names, start, start + size));
    }
    return batches;
}

py::dict rebuild(py::handle files, py::handle mapping, Moved moved) {
    py::dict result = tree::empty();
    result["unclassified"] = dict_get(files, "unclassified", py::list());
    for (auto [name, node] : child_nodes(files, "categories")) {
        py::object target = dict_get(mapping, name, name);
        // If Invoices is sent to Finance, the files of all its subcategories land together in
        // Finance/Invoices. A category that keeps its name keeps its subcategories.
        bool flattened = moved == Moved::becomes_a_subcategory && !equals(target, name);
        // Done before the inner loop, so that a category without subcategories is not lost.
        tree::category_node(result, target);
        for (auto [subcategory, subnode] : child_nodes(node, "subcategories")) {
            py::object entries = subnode["files"];
            call_method(tree::entries(result, target, flattened ? name : subcategory), "extend", entries);
        }
    }
    return result;
}

}  // namespace ai::consolidation
