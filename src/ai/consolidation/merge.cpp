// merge_similar_categories and simple_merge_categories. In both, each name that
// is still free takes its turn as the target of the later names like it; a merged
// name is compared no further, so merging does not chain.

#include <numeric>

#include "ai/consolidation/categories.hpp"
#include "ai/consolidation/consolidation.hpp"
#include "ai/consolidation/name_rules.hpp"
#include "ai/consolidation/service_watch.hpp"

namespace ai::consolidation {

namespace {

constexpr py::ssize_t batch_size = 20;

// For each name the position of its target, which is its own when it stays. Needs no GIL.
std::vector<size_t> targets_by_rule(const std::vector<NormalisedName> &names) {
    std::vector<size_t> targets(names.size());
    std::iota(targets.begin(), targets.end(), size_t{0});
    for (size_t target = 0; target < names.size(); ++target) {
        if (targets[target] != target) continue;
        for (size_t later = target + 1; later < names.size(); ++later) {
            if (targets[later] == later && names[target].merges_with(names[later])) targets[later] = target;
        }
    }
    return targets;
}

py::dict mapping_by_rule(const py::list &names) {
    py::list shortest_first = builtin("sorted")(names, "key"_a = builtin("len"));
    std::vector<NormalisedName> normalised;
    for (py::handle name : shortest_first) normalised.emplace_back(name);
    std::vector<size_t> targets;
    {
        py::gil_scoped_release unlocked;
        targets = targets_by_rule(normalised);
    }
    py::dict mapping;
    for (size_t index = 0; index < targets.size(); ++index) {
        mapping[shortest_first[index]] = shortest_first[targets[index]];
    }
    return mapping;
}

py::dict simple_merge_categories(const Arguments &args) {
    const py::object &files = args["organized_files"];
    py::list names = category_names(files);
    if (names.size() < 2) return files;
    return rebuild(files, mapping_by_rule(names), Moved::keeps_its_subcategories);
}

// `mapping` holds every name that is dealt with: a target stands for itself.
void take_turn(py::handle target, const py::list &names, const py::dict &mapping, const Arguments &args) {
    mapping[target] = target;
    py::list candidates;
    for (py::handle name : names) {
        if (!contains(mapping, name)) candidates.append(name);
    }
    for (py::handle batch : in_batches(candidates, batch_size)) {
        on_ordinary_error(
            [&] {
                for (py::handle name : batch) {
                    py::object similar = attr("are_categories_similar")(target, name, args["llm"],
                                                                        args["similarity_threshold"]);
                    if (truthy(similar)) mapping[name] = target;
                }
                // The young generation holds what the requests left behind; a full pass
                // over every object of the host would cost more than the comparisons.
                call_method(attr("gc"), "collect", 0);
            },
            [](const Error &error) { log_error("比较类别相似性时出错: {}", error.text()); });
    }
}

py::dict mapping_by_model(const py::list &names, const Arguments &args) {
    ServiceWatch watch("其余类别改用规则判断，结果不缓存");
    WatchScope asking_through(watch);
    py::dict mapping;
    py::list batches = in_batches(names, batch_size);
    int number = 0;
    for (py::handle batch : batches) {
        log_info("处理第 {}/{} 批类别比较", ++number, batches.size());
        for (py::handle name : batch) {
            if (!contains(mapping, name)) take_turn(name, names, mapping, args);
        }
    }
    return mapping;
}

py::dict merge_similar_categories(const Arguments &args) {
    const py::object &files = args["organized_files"];
    py::list names = category_names(files);
    if (names.size() < 2) return files;
    if (args["llm"].is_none()) return attr("simple_merge_categories")(files);
    return rebuild(files, mapping_by_model(names, args), Moved::keeps_its_subcategories);
}

}  // namespace

void define_merge() {
    def("simple_merge_categories", "按名称规则合并相似的类别（不使用LLM）", {{"organized_files", Kind::dict}},
        simple_merge_categories);
    def("merge_similar_categories", "合并相似的类别；未提供LLM时按名称规则合并",
        {{"organized_files", Kind::dict},
         {"similarity_threshold", Kind::real, 0.8},
         {"llm", Kind::any, none}},
        merge_similar_categories);
}

}  // namespace ai::consolidation
