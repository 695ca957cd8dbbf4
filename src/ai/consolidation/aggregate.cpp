// intelligent_aggregate_categories: the predefined table, then a model's plan,
// and the keyword rules where there is no plan.

#include "ai/consolidation/categories.hpp"
#include "ai/consolidation/consolidation.hpp"
#include "ai/consolidation/model_plan.hpp"

namespace ai::consolidation {

namespace {

// A tree that is only just too large is not worth a model's time.
constexpr int tolerated_surplus = 2;

// The common fallback: used without a model, without a usable plan and after an error.
py::object by_keyword_rules(py::handle files, const Arguments &args) {
    return attr("simple_aggregate_categories")(files, args["max_categories"], args["language"]);
}

// An empty plan is no error: it is what `ask_for_plan` returns when no batch gave anything to use.
py::object by_model(py::handle files, const py::list &names, const Arguments &args) {
    py::dict plan = ask_for_plan(names, args["llm"], args["language"]);
    if (!plan.empty()) return attr("apply_aggregation_plan")(files, plan);
    log_warning("未能获取有效的聚合方案，使用简单聚合方式");
    return by_keyword_rules(files, args);
}

py::dict intelligent_aggregate_categories(const Arguments &args) {
    // A tree without categories goes back as it came, before any rule is applied.
    if (category_names(args["organized_files"]).empty()) return args["organized_files"];
    py::object files = attr("apply_predefined_category_mapping")(args["organized_files"], args["language"]);
    py::list names = category_names(files);
    log_info("预定义规则聚合后类别数量: {}", names.size());

    // With a limit of 8 the threshold is 10: ten categories are left alone, eleven are regrouped.
    // The keyword rules get the plain limit of 8, so they do not turn the eleven away.
    py::object threshold = args["max_categories"] + Value(tolerated_surplus);
    if (length(names) <= int_value(threshold)) {
        log_info("当前类别数量({})未达到聚合阈值({})，无需进一步聚合", names.size(), threshold);
        return files;
    }
    if (args["llm"].is_none()) {
        log_warning("未提供LLM模型，使用简单聚合方式");
        return by_keyword_rules(files, args);
    }
    log_info("开始智能聚合，当前类别数量: {}，目标: {}", names.size(), args["max_categories"]);
    // The fallback starts from `files`, the result of the predefined rules. Applying a plan builds
    // a new tree, so a failure on the way leaves `files` fit for the keyword rules.
    return on_ordinary_error([&] { return by_model(files, names, args); },
                             [&](const Error &error) {
                                 log_error("智能聚合过程中出错: {}", error.text());
                                 return by_keyword_rules(files, args);
                             });
}

}  // namespace

void define_aggregate() {
    def("intelligent_aggregate_categories",
        "智能聚合类别：先应用预定义规则，类别仍然过多时再由LLM给出聚合方案",
        {{"organized_files", Kind::dict},
         {"llm", Kind::any, none},
         {"max_categories", Kind::integer, 8},
         {"language", Kind::text, "Chinese"}},
        intelligent_aggregate_categories);
}

}  // namespace ai::consolidation
