#include "ai/models/classification_reply.hpp"

#include "ai/chat/reply.hpp"
#include "ai/records/records.hpp"

namespace ai::models {

py::object classification_from_json(py::handle answer, py::handle language) {
    py::dict data = chat::decode_object(answer, {"category"});
    auto fill = [&](const char *key, const Value &value) { call_method(data, "setdefault", key, value); };
    bool described = contains(data, "Description");
    if (contains(data, "Category")) fill("category", data["Category"]);
    if (contains(data, "Subcategory")) fill("subcategory", data["Subcategory"]);
    if (described) fill("subcategory", "general");
    if (contains(data, "Confidence")) fill("confidence", data["Confidence"]);
    if (described) fill("confidence", 0.8);
    if (!contains(data, "category") || !contains(data, "subcategory") || !contains(data, "confidence")) {
        log_warning("JSON缺少必要字段，尝试从现有字段构建: {}", data);
        fill("category", default_category(language));
        fill("subcategory", "general");
        fill("confidence", 0.7);
    }
    return file_classification(data["category"], data["subcategory"], builtin("float")(data["confidence"]));
}

py::object classification_from_text(py::handle answer, py::handle language) {
    auto field = [&](const char *pattern, const Value &fallback) -> py::object {
        py::object found = re_search(pattern, answer);
        if (found.is_none()) return fallback;
        return call_method(found, "group", 1);
    };
    // A key straight after a letter does not count: "category" is inside "subcategory".
    return file_classification(
        field(R"re((?i)(?<![a-z_])category"?\s*:\s*"([^"]+)")re", default_category(language)),
        field(R"re((?i)(?<![a-z_])subcategory"?\s*:\s*"([^"]+)")re", "general"),
        builtin("float")(field(R"re((?i)confidence"?\s*:\s*([0-9.]+))re", 0.5)));
}

}  // namespace ai::models
