// The guarded classification calls: document classification and matching
// against existing categories, each with model-call trace lines around it and
// run under timeout_decorator(30).
//
// Neither takes a lock: the caller brings its own worker thread's model. The
// operations are looked up as module attributes when a call runs, so they may
// be defined after these guards, and a host may replace them.

#include "ai/frame/frame.hpp"

namespace ai::frame {

namespace {

void trace(py::handle message) { attr("_debug_log_llm")(message); }

py::str trace_text(const char *prefix, py::handle value) {
    return py::str(prefix).attr("__add__")(py::str(value));
}

// Error texts can quote a key; the trace line gets the masked form.
py::str masked_error(const py::error_already_set &error) { return attr("_mask_secrets")(error_text(error)); }

constexpr const char *classify_doc = "带超时控制的文档分类函数（无全局锁，每线程独立LLM实例）";
constexpr const char *match_doc = "带超时控制的现有分类匹配函数（无全局锁，每线程独立LLM实例）";

py::object guarded_classify(py::object content, py::object llm, py::object custom_prompt, py::object filename,
                            py::object reference_items, py::object language) {
    require_str(content, "content");
    require_str(custom_prompt, "custom_prompt", Absent::allowed);
    require_str(filename, "filename", Absent::allowed);
    require_dict(reference_items, "reference_items", Absent::allowed);
    require_str(language, "language");
    return on_ordinary_error(
        [&] {
            trace(py::str("开始分类..."));
            py::object result =
                attr("classify_document")(content, llm, custom_prompt, filename, reference_items, language);
            trace(format("✅ 分类完成: {}/{}", result.attr("category"), result.attr("subcategory")));
            return result;
        },
        [&](py::error_already_set &error) -> py::object {
            trace(trace_text("❌ 分类异常: ", masked_error(error)));
            raise_object(error.value());
        });
}

py::object guarded_match(py::object content, py::object existing_categories, py::object llm,
                         py::object custom_prompt, py::object filename, py::object reference_items,
                         py::object language) {
    require_str(content, "content");
    require_list(existing_categories, "existing_categories");
    require_str(custom_prompt, "custom_prompt");
    require_str(filename, "filename", Absent::allowed);
    require_dict(reference_items, "reference_items", Absent::allowed);
    require_str(language, "language");
    return on_ordinary_error(
        [&] {
            trace(py::str("开始匹配..."));
            py::object result = attr("match_existing_categories")(content, existing_categories, llm, custom_prompt,
                                                                  filename, reference_items, language);
            trace(trace_text("✅ 匹配完成: ", result));
            // The answer is a category name or nothing.
            if (!result.is_none() && !PyUnicode_Check(result.ptr())) {
                PyErr_Format(PyExc_TypeError, "Expected str, got %.200s", Py_TYPE(result.ptr())->tp_name);
                throw py::error_already_set();
            }
            return result;
        },
        [&](py::error_already_set &error) -> py::object {
            trace(trace_text("❌ 匹配异常: ", masked_error(error)));
            raise_object(error.value());
        });
}

}  // namespace

void define_classification_guards(py::module_ &m) {
    py::object guard = attr("timeout_decorator")(30);

    py::object classify = function("safe_classify_document", classify_doc, guarded_classify, py::arg("content"),
                                   py::arg("llm"), py::arg("custom_prompt") = py::none(),
                                   py::arg("filename") = py::none(), py::arg("reference_items") = py::none(),
                                   py::arg("language") = "Chinese");
    m.attr("safe_classify_document") = guard(classify);

    py::object match = function("safe_match_existing_categories", match_doc, guarded_match, py::arg("content"),
                                py::arg("existing_categories"), py::arg("llm"), py::arg("custom_prompt") = "",
                                py::arg("filename") = py::none(), py::arg("reference_items") = py::none(),
                                py::arg("language") = "Chinese");
    m.attr("safe_match_existing_categories") = guard(match);
}

}  // namespace ai::frame
