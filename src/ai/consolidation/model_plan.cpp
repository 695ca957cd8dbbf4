/*
 * Asks a model, batch by batch, how to group category names, and joins the answers into one plan
 * from main names to old names. Within a batch the text of the reply is fetched, cut down to its
 * JSON object and checked for the plan. A failure on the way is logged and yields an empty
 * optional, so it costs the names of that batch and not the whole plan. One `ServiceWatch` serves
 * all batches and can end the asking early.
 */
#include "ai/consolidation/model_plan.hpp"

#include "ai/chat/prompt.hpp"
#include "ai/chat/reply.hpp"
#include "ai/consolidation/categories.hpp"
#include "ai/consolidation/mapping.hpp"
#include "ai/consolidation/service_watch.hpp"
#include "ai/records/language.hpp"
#include "ai/records/tree.hpp"

namespace ai::consolidation {

namespace {

// 120 names make requests of 50, 50 and 20. The model sees one batch at a time, so groups from
// different batches meet only in `joined`.
constexpr py::ssize_t names_per_request = 50;

constexpr TextPair before_names{
    R"(
请分析以下文件分类列表，将它们聚合成更概括的主要类别。

当前分类列表：
)",
    R"(
Please analyze the following file classification list and aggregate them into broader main categories.

CRITICAL REQUIREMENT: All aggregated category names MUST be in English, regardless of the original category language.

Current classification list:
)",
};

// Sent as plain text and not as a template, so the braces of the sample must not be doubled.
constexpr TextPair after_names{
    R"(

请按照以下要求进行聚合：
1. 将语义相似或相关的类别聚合到同一个主类别下
2. 为每个聚合后的主类别起一个概括性的名称
3. 类别名称要简洁明了，能够概括其下所有子类别的特征

请以JSON格式返回聚合方案，格式如下：
{
    "aggregation_plan": {
        "概括类别名1": ["原类别1", "原类别2", ...],
        "概括类别名2": ["原类别3", "原类别4", ...],
        ...
    }
}

只返回JSON，不要其他解释。
)",
    R"(

Please aggregate according to the following requirements:
1. Aggregate semantically similar or related categories under the same main category
2. Give each aggregated main category a comprehensive name IN ENGLISH ONLY
3. Category names should be concise and clear, able to summarize the characteristics of all subcategories
4. Even if original categories are in Chinese (like "简历", "教育"), use English names (like "Resume", "Education")

Please return the aggregation plan in JSON format as follows:
{
    "aggregation_plan": {
        "Resume": ["简历", "个人简历", ...],
        "Education": ["教育行业简历", "教育文档", ...],
        ...
    }
}

Only return JSON with English category names, no other explanations.
)",
};

// An empty answer is not an error here; `object_in` then finds no brace and reports it.
std::optional<py::str> answer_to(ServiceWatch &watch, const py::str &prompt, py::handle llm, int number) {
    return on_ordinary_error(
        [&]() -> std::optional<py::str> {
            // It may outlive the call, on the thread of a request left unanswered.
            return watch.ask([prompt, llm = Value(llm)] { return chat::reply_text(chat::ask(llm, prompt)); });
        },
        [&](const Error &error) {
            log_warning("第 {} 批LLM调用异常，跳过此批次聚合: {}", number, error.text());
        });
}

// All from the first brace to the last must be one object: of two, neither is
// known to be the plan that the model means.
std::optional<py::dict> object_in(py::handle answer, int number) {
    // Both searches give -1 when nothing is found. In `Plan: {"a": 1} ok` they give 6 and 13, and
    // the slice runs to 14 because its end is exclusive.
    long long first = int_value(call_method(answer, "find", "{"));
    long long last = int_value(call_method(answer, "rfind", "}"));
    if (first < 0 || last < first) {
        log_warning("第 {} 批未能从LLM响应中提取JSON格式", number);
        return std::nullopt;
    }
    // The decoder's error is a ValueError. Errors of other kinds pass on to the handler in
    // `ask_for_plan`.
    return on_error(
        PyExc_ValueError,
        [&]() -> std::optional<py::dict> {
            return call_method(attr("json"), "loads", slice(answer, first, last + 1));
        },
        [&](const Error &error) { log_warning("第 {} 批解析LLM响应JSON失败: {}", number, error.text()); });
}

std::optional<py::dict> batch_plan(ServiceWatch &watch, const py::str &prompt, py::handle llm, int number) {
    std::optional<py::str> answer = answer_to(watch, prompt, llm, number);
    if (!answer) return std::nullopt;
    std::optional<py::dict> object = object_in(*answer, number);
    if (!object) return std::nullopt;
    // `dict` raises if the plan is, say, a number; that too ends in the handler of `ask_for_plan`.
    if (contains(*object, "aggregation_plan")) return builtin("dict")((*object)["aggregation_plan"]);
    log_warning("第 {} 批LLM响应格式不正确，缺少aggregation_plan字段", number);
    return std::nullopt;
}

// The host makes a directory of each main category, so a model's name must not be a path.
py::dict joined(const std::vector<py::dict> &plans) {
    py::dict result;
    for (const py::dict &plan : plans) {
        for (auto [main_name, value] : plan) {
            // Main names that are equal once `directory_name` is applied share one list: Finance
            // with Invoices from one batch and with Bills from the next gives both under Finance.
            py::object listed =
                call_method(result, "setdefault", tree::directory_name(main_name), py::list());
            call_method(listed, "extend", planned_names(value));
        }
    }
    return result;
}

}  // namespace

py::dict ask_for_plan(const py::list &names, py::handle llm, py::handle language) {
    ServiceWatch watch("其余批次不再请求LLM");
    std::vector<py::dict> plans;
    py::list batches = in_batches(names, names_per_request);
    int number = 0;
    for (py::handle batch : batches) {
        // Plans already received are still joined. The names of the batches left out are missing
        // from the result, so they keep their own categories when the plan is applied.
        if (!watch.may_ask()) break;
        log_info("处理第 {}/{} 批类别", ++number, batches.size());
        py::str prompt = concat(before_names.in(language), join(", ", batch), after_names.in(language));
        std::optional<py::dict> plan = on_ordinary_error(
            [&] { return batch_plan(watch, prompt, llm, number); },
            [&](const Error &error) { log_error("处理第 {} 批类别时出错: {}", number, error.text()); });
        if (plan) plans.push_back(*plan);
    }
    return joined(plans);
}

}  // namespace ai::consolidation
