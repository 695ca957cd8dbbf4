#include "ai/models/classification_reply.hpp"

#include <cmath>

#include "ai/chat/reply.hpp"
#include "ai/records/records.hpp"

namespace ai::models {

namespace {

// A model's confidence as a number between the usual bounds, or nothing: "85%"
// is 0.85, and NaN and infinity, which JSON decoding lets through, are no
// confidence at all.
std::optional<double> confidence_value(py::handle value) {
    return on_ordinary_error(
        [&]() -> std::optional<double> {
            if (value.is_none() || PyBool_Check(value.ptr())) return std::nullopt;
            if (is_text(value) && truthy(call_method(strip(value), "endswith", "%"))) {
                py::object number = slice(strip(value), 0, -1);
                return real_value(builtin("float")(number)) / 100;
            }
            double number = real_value(builtin("float")(value));
            if (!std::isfinite(number)) return std::nullopt;
            return number;
        },
        [](const Error &) -> std::optional<double> { return std::nullopt; });
}

}  // namespace

py::object with_usable_fields(py::handle classification, double default_confidence) {
    py::object subcategory = member(classification, "subcategory");
    py::object confidence = member(classification, "confidence");
    auto usable = confidence_value(confidence);
    if (is_text(subcategory) && usable && *usable == real_value(confidence)) return Value(classification);
    return file_classification(member(classification, "category"),
                               is_text(subcategory) ? subcategory : interned("general"),
                               usable.value_or(default_confidence));
}

std::optional<py::object> classification_in(py::handle answer, py::handle language) {
    auto data = chat::find_object(answer, {"category"});
    if (!data) return std::nullopt;
    return classification_from_object(*data, language);
}

py::object classification_from_json(py::handle answer, py::handle language) {
    return classification_from_object(chat::decode_object(answer, {"category"}), language);
}

py::object classification_from_object(py::dict data, py::handle language) {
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
    // The category is the answer; a side field that cannot be used takes the
    // value that stands in for a missing one.
    py::object subcategory = data["subcategory"];
    return file_classification(data["category"], is_text(subcategory) ? subcategory : interned("general"),
                               confidence_value(data["confidence"]).value_or(0.7));
}

py::object classification_from_text(py::handle answer, py::handle language) {
    auto field = [&](const char *pattern, const Value &fallback) -> py::object {
        py::object found = re_search(pattern, answer);
        if (found.is_none()) return fallback;
        return call_method(found, "group", 1);
    };
    // A key straight after a letter or a joiner does not count: "category" is
    // inside "subcategory" and "sub-category"; "main_category" names the category.
    py::object confidence =
        field(R"re((?i)(?<![a-z_\-])confidence"?\s*:\s*([0-9]+(?:\.[0-9]+)?|\.[0-9]+))re", 0.5);
    return file_classification(
        field(R"re((?i)(?<![a-z_\-])(?<!sub )(?:main[_\- ]?)?category"?\s*:\s*"([^"]+)")re",
              default_category(language)),
        field(R"re((?i)(?<![a-z_\-])(?:sub[_\- ]?)category"?\s*:\s*"([^"]+)")re", "general"),
        confidence_value(confidence).value_or(0.5));
}

}  // namespace ai::models
