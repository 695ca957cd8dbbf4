// The guarded classification calls: document classification and matching
// against existing categories, each with model-call trace lines around it and
// run under timeout_decorator(30). Neither takes a lock: the caller brings its
// own worker thread's model.

#include "ai/frame/frame.hpp"
#include "ai/records/settings.hpp"

namespace ai::frame {

namespace {

void trace(const Value &message) { attr("_debug_log_llm")(message); }

py::object tracing_errors(const char *pattern, const std::function<py::object()> &body) {
    return on_ordinary_error(body, [&](const Error &error) -> py::object {
        trace(format(pattern, error.text()));
        error.raise();
    });
}

py::object classify(const Arguments &args) {
    return tracing_errors("❌ 分类异常: {}", [&] {
        trace("开始分类...");
        py::object result = attr("classify_document")(*args.positional());
        trace(format("✅ 分类完成: {}/{}", member(result, "category"), member(result, "subcategory")));
        return result;
    });
}

py::object match(const Arguments &args) {
    return tracing_errors("❌ 匹配异常: {}", [&] {
        trace("开始匹配...");
        py::object result = attr("match_existing_categories")(*args.positional());
        trace(format("✅ 匹配完成: {}", result));
        return text_or_none(result);
    });
}

}  // namespace

void define_classification_guards() {
    def("_debug_log_llm", "LLM 调试日志", {{"msg", Kind::text}},
        [](const Arguments &args) { log_info("[LLM-DEBUG][Thread-{}] {}", thread_ident(), args["msg"]); });

    def_guarded(30, "safe_classify_document", "带超时控制的文档分类函数（无全局锁，每线程独立LLM实例）",
                classification_parameters(), classify);
    def_guarded(30, "safe_match_existing_categories",
                "带超时控制的现有分类匹配函数（无全局锁，每线程独立LLM实例）", matching_parameters(), match);
}

}  // namespace ai::frame
