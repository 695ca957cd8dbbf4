/*
 * Logs the figures of a finished run and then tries to shrink its tree in two ways: merging
 * similar categories, and aggregating them down to a limit. Both attempts go through
 * keep_if_smaller, so each ends with a tree of fewer categories or with the one it was handed. The
 * caller chains them, the merged tree being the input of the aggregation.
 */
#include "ai/pipeline/completion.hpp"

#include "ai/records/tree.hpp"

namespace ai::pipeline {

namespace {

// The log lines of one consolidation. `shrunk` takes the new count and then the old one, `failed`
// the error's text.
struct Step {
    const char *shrunk;
    const char *unchanged;
    const char *failed;
    const char *carrying_on;
};

constexpr Step merging{"合并后的类别数量: {}（原数量: {}）", "没有找到需要合并的类别", "合并类别时出错: {}",
                       "继续使用原始分类结果"};
constexpr Step aggregation{"聚合后的类别数量: {}（原数量: {}）", "类别数量未超过限制，无需聚合",
                           "智能聚合类别时出错: {}", "继续使用合并后的分类结果"};

// A tie keeps `files`: 6 categories turned into 6 are dropped, 6 turned into 5 are taken. An
// ordinary error, in counting as well as in consolidating, also ends in `files`.
py::object keep_if_smaller(const Step &step, const py::object &files,
                           const std::function<py::object()> &consolidate) {
    return on_ordinary_error(
        [&] {
            py::ssize_t before = tree::category_count(files);
            py::object result = consolidate();
            if (tree::category_count(result) >= before) {
                log_info(step.unchanged);
                return files;
            }
            log_info(step.shrunk, tree::category_count(result), before);
            return result;
        },
        [&](const Error &error) {
            log_error(step.failed, error.text());
            log_info(step.carrying_on);
            return files;
        });
}

}  // namespace

void log_statistics(double seconds, py::ssize_t total_files, py::ssize_t successes,
                    const CircuitBreaker &breaker) {
    // One snapshot feeds all the failure lines, so the total and its parts come from the same
    // moment.
    FailureCounts failures = breaker.counts();
    log_info("\n=== 处理完成统计 ===");
    log_info("总耗时: {:.2f} 秒", seconds);
    log_info("总文件数: {}", total_files);
    log_info("成功处理: {}", successes);
    log_info("处理失败: {}", failures.total());
    // The casts make this a floating-point division: 47 of 50 prints as 94.0%.
    log_info("成功率: {:.1%}", static_cast<double>(successes) / static_cast<double>(total_files));
    if (failures.total() > 0) {
        log_info("错误详情:");
        log_info("  网络错误: {}", failures.of(Failure::network));
        log_info("  文件错误: {}", failures.of(Failure::file));
        log_info("  AI错误: {}", failures.of(Failure::ai));
        log_info("  其他错误: {}", failures.of(Failure::other));
    }
    if (breaker.is_open()) log_warning("注意: 断路器处于打开状态，部分文件可能未被处理");
    log_info("===================\n");
}

py::object merge_categories(const py::object &files, py::handle llm) {
    log_info("开始合并相似类别...");
    if (tree::category_count(files) <= 1) return files;
    log_info("检测到 {} 个类别，尝试合并相似类别", tree::category_count(files));
    return keep_if_smaller(merging, files, [&] { return attr("merge_similar_categories")(files, 0.8, llm); });
}

py::object aggregate_categories(const py::object &files, py::handle llm, py::ssize_t total_files,
                                const Arguments &run) {
    if (!truthy(run["enable_aggregation"])) {
        log_info("智能聚合功能已禁用");
        return files;
    }
    log_info("开始智能聚合类别...");
    if (truthy(run["progress_callback"])) {
        // Guarded apart from the aggregation, so a failing callback costs a warning and the
        // aggregation still runs.
        on_ordinary_error(
            [&] {
                run["progress_callback"](total_files);
                log_info("⏳ 所有文件已处理完成，正在优化分类结构...");
            },
            [](const Error &error) { log_warning("通知聚合阶段失败: {}", error.text()); });
    }
    return keep_if_smaller(aggregation, files, [&] {
        return attr("intelligent_aggregate_categories")(files, llm, run["max_categories"], run["language"]);
    });
}

}  // namespace ai::pipeline
