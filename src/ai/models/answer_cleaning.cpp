// clean_llm_response: a reply's text reduced to the bare answer.

#include "ai/chat/reply.hpp"
#include "ai/models/models.hpp"

namespace ai::models {

namespace {

constexpr const char *answer_labels[] = {
    R"((?i)^文件名[：:]\s*)", R"((?i)^新文件名[：:]\s*)", R"((?i)^输出[：:]\s*)",
    R"((?i)^结果[：:]\s*)",   R"((?i)^命名[：:]\s*)",     R"((?i)^建议[：:]\s*)",
    R"((?i)^生成[：:]\s*)",   R"((?i)^答案[：:]\s*)",     R"((?i)^文件[：:]\s*)",
    R"((?i)^名称[：:]\s*)",   R"((?i)^Filename[：:]\s*)", R"((?i)^New filename[：:]\s*)",
    R"((?i)^Output[：:]\s*)", R"((?i)^Result[：:]\s*)",   R"((?i)^Name[：:]\s*)",
    R"((?i)^File[：:]\s*)",
};

// List markers at the start of a one-line answer: numbering ("1.", "2)",
// "3、"), with or without a space after it, and bullets. A number that goes on
// after a point is part of the answer ("1.5倍"), as are digits that no marker
// follows ("2024年度报告", "3D设计").
constexpr const char *list_marker = R"(^(?:\s*(?:\d+(?:\.(?!\d)|[\)）、])|[\-\+]+|[\*•·]+))+\s*)";

py::str first_line(const py::str &text) {
    py::tuple line_and_rest = call_method(text, "partition", "\n");
    return strip(line_and_rest[0]);
}

py::str after_last(const char *label, const py::str &text) {
    py::list pieces = re_split(label, text);
    return strip(pieces[pieces.size() - 1]);
}

py::str clean_llm_response(const Arguments &args) {
    py::str text = chat::without_fence(strip(chat::without_reasoning(args["response"])));
    if (starts_with(text, "{")) return text;

    text = re_sub(list_marker, "", call_method(first_line(text), "strip", "\"'"));
    for (const char *label : answer_labels) text = re_sub(label, "", text);
    if (contains_any(text, {"文件名：", "文件名:"})) text = after_last("文件名[：:]", text);
    if (contains_any(text, {"Filename：", "Filename:"})) text = after_last("(?i)Filename[：:]", text);
    return strip(text);
}

}  // namespace

void define_answer_cleaning() {
    def("clean_llm_response", "清理LLM响应，去除思考过程和多余内容", {{"response", Kind::text}},
        clean_llm_response);
}

}  // namespace ai::models
