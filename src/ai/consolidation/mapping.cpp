// apply_aggregation_mapping and apply_aggregation_plan: the last step of every
// aggregation. Names are taken as they are given.

#include "ai/consolidation/mapping.hpp"

#include "ai/consolidation/categories.hpp"
#include "ai/consolidation/consolidation.hpp"
#include "ai/records/tree.hpp"

namespace ai::consolidation {

namespace {

// A renamed category lives on as a subcategory of its target, and a name that the mapping lacks
// stays a category of its own.
py::dict apply_aggregation_mapping(const Arguments &args) {
    const py::object &files = args["organized_files"];
    py::dict result = rebuild(files, args["category_mapping"], Moved::becomes_a_subcategory);
    log_info("聚合完成，类别数量从 {} 减少到 {}", tree::category_count(files), tree::category_count(result));
    return result;
}

// Turns the plan round: `{"Finance": ["Invoices", "Bills"]}` becomes a mapping of Invoices to
// Finance and of Bills to Finance.
py::dict apply_aggregation_plan(const Arguments &args) {
    py::dict mapping;
    for (auto [main_name, value] : py::dict(call_method(args["aggregation_plan"], "copy"))) {
        // A name listed under two main categories goes to the later one, whose entry overwrites
        // the first.
        for (py::handle name : planned_names(value)) mapping[name] = main_name;
    }
    return attr("apply_aggregation_mapping")(args["organized_files"], mapping);
}

}  // namespace

py::list planned_names(py::handle value) {
    if (is_text(value)) return make_list({value});
    // A value that cannot be iterated, such as a number or None, raises here.
    return builtin("list")(value);
}

void define_mapping() {
    def("apply_aggregation_mapping", "按映射（原类别 -> 新类别）重建分类结构",
        {{"organized_files", Kind::dict}, {"category_mapping", Kind::dict}}, apply_aggregation_mapping);
    def("apply_aggregation_plan", "按聚合方案（主类别 -> 原类别列表）重建分类结构",
        {{"organized_files", Kind::dict}, {"aggregation_plan", Kind::dict}}, apply_aggregation_plan);
}

}  // namespace ai::consolidation
