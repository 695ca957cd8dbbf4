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

// Field names in free text. A key straight after a letter or a joiner does
// not count: "category" is inside "subcategory" and "sub-category";
// "main_category" names the category, as 主分类 does, and 子分类 does not.
constexpr const char *category_key =
    R"re((?:(?<![a-z_\-])(?<!sub )(?:main[_\- ]?)?category|(?<!子)(?:分类|类别)(?:名称|结果)?))re";
constexpr const char *subcategory_key =
    R"re((?:(?<![a-z_\-])(?:sub[_\- ]?)category|子(?:分类|类别|类)(?:名称)?))re";
constexpr const char *confidence_key = R"re((?:(?<![a-z_\-])confidence|置信度))re";

// A key and its colon, in the dress of a plain-text answer: a quote or
// emphasis round the key, a full-width colon.
py::str key_then_colon(const char *key) { return concat("(?i)", key, R"re(["'”]?[ \t*_]*[:：][ \t*_]*)re"); }

// The value of a field written without quotes: to the end of its line or to
// a separator, without another field that the same line goes on with, and
// without the quotes, brackets, emphasis and full stop a model dresses it in.
std::optional<py::str> unquoted_value(py::handle answer, const char *key) {
    py::object found = re_search(concat(key_then_colon(key), R"re(([^\n,，;；}]*))re"), answer);
    if (found.is_none()) return std::nullopt;
    py::list parts = re_split(concat("(?i)[ \t]+(?=(?:", category_key, "|", subcategory_key, "|",
                                     confidence_key, R"re()["'”]?[ \t*_]*[:：]))re"),
                              call_method(found, "group", 1));
    constexpr const char *dress = "\"'“”‘’「」『』《》【】*_` \t";
    py::object value = call_method(strip(parts[0]), "strip", dress);
    value = call_method(call_method(value, "rstrip", "。．.！!"), "strip", dress);
    // JSON's null and Python's None name no value.
    if (!has_content(value) || is_one_of(lower(value), {"null", "none"})) return std::nullopt;
    return py::reinterpret_borrow<py::str>(value);
}

// The confidence that free text gives, as it has always been read, else as a
// plain-text field gives it ("置信度：90%"); a text, or None.
py::object confidence_in(py::handle answer) {
    py::object found =
        re_search(R"re((?i)(?<![a-z_\-])confidence"?\s*:\s*([0-9]+(?:\.[0-9]+)?|\.[0-9]+))re", answer);
    if (found.is_none())
        found = re_search(
            concat(key_then_colon(confidence_key), R"re(["']?([0-9]+(?:\.[0-9]+)?%?|\.[0-9]+%?))re"), answer);
    return found.is_none() ? py::none() : call_method(found, "group", 1);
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
    // The quoted forms first, each as it has always been read; the plain-text
    // forms only for a field that none of them names.
    auto field = [&](const char *quoted, const char *key, const Value &fallback) -> py::object {
        py::object found = re_search(quoted, answer);
        if (!found.is_none()) return call_method(found, "group", 1);
        if (auto value = unquoted_value(answer, key)) return *value;
        return fallback;
    };
    py::object confidence = confidence_in(answer);
    return file_classification(
        field(R"re((?i)(?<![a-z_\-])(?<!sub )(?:main[_\- ]?)?category"?\s*:\s*"([^"]+)")re", category_key,
              default_category(language)),
        field(R"re((?i)(?<![a-z_\-])(?:sub[_\- ]?)category"?\s*:\s*"([^"]+)")re", subcategory_key, "general"),
        confidence_value(confidence).value_or(0.5));
}

}  // namespace ai::models
