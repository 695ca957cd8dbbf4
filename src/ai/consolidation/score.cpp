#include "ai/consolidation/score.hpp"

namespace ai::consolidation {

namespace {

// Numbers that name a category rather than score it: the question's own
// "类别1" and "类别2", also spaced out or translated, "Category #1",
// "Categories 1 and 2", "第1类", "第2个类别". No category is numbered 0.
constexpr const char *label =
    R"((?i)(?:(?:类别|categor(?:y|ies)) *+#? *+[1-9]\d*+)"
    R"((?: *+(?:and|&|,|，|、|和|与) *+(?:类别|categor(?:y|ies))? *+#? *+[1-9]\d*+)*+)"
    R"(|第 *+[1-9]\d*+ *+个? *+类别?)(?![%％]|[.．]\d))";

// A date is no score: "2024/05/01" would read as a fraction.
constexpr const char *date =
    R"((?<![\d.])(?:\d{4} *+[-/.年] *+\d{1,2} *+[-/.月] *+\d{1,2}(?!\d) *+日?|\d{1,2}/\d{1,2}/\d{4}(?!\d)))";

// "2 out of 10" and "2分（满分10分）" are fractions in words.
constexpr const char *out_of = R"((?i)(\d++(?:\.\d++)?) *+out +of +(\d++(?:\.\d++)?))";
constexpr const char *out_of_full_marks =
    R"((\d++(?:\.\d++)?) *+分 *+[（(] *+满分 *+(\d++(?:\.\d++)?) *+分? *+[)）])";

// A number, then a percent sign or a denominator. A point that ends a word or an
// ellipsis begins no number.
constexpr const char *quantity =
    R"((\d++(?:\.\d++)?|(?<![A-Za-z.])\.\d++)(?: *+([%％])| *+[/／] *+(\d++(?:\.\d++)?))?)";

// A repeated "Web 2.0" or "Q1" is no score. A name that is all number cannot be
// told from one, and stays.
py::str without_name(py::handle text, py::handle name) {
    bool is_mixed = truthy(re_search(R"(\d)", name)) && truthy(re_search(R"([^\W\d_])", name));
    if (!is_mixed) return Value(text);
    return replace(text, name, " ");
}

double number(py::handle digits) { return real_value(builtin("float")(digits)); }

std::optional<double> first_quantity(py::handle text) {
    std::optional<double> first_integer;
    for (py::handle match : re_findall(quantity, text)) {
        py::tuple parts = Value(match);
        py::object digits = parts[0], percent_sign = parts[1], denominator = parts[2];
        double value = number(digits);
        if (has_text(percent_sign)) return value / 100;
        if (has_text(denominator) && number(denominator) > 0) return value / number(denominator);
        if (contains(digits, ".")) return value;
        if (!first_integer) first_integer = value;
    }
    return first_integer;
}

}  // namespace

std::optional<double> read_score(py::handle answer, py::handle first_name, py::handle second_name) {
    py::str text = without_name(without_name(answer, first_name), second_name);
    text = re_sub(label, " ", re_sub(date, " ", text));
    text = re_sub(out_of_full_marks, "\\1/\\2", re_sub(out_of, "\\1/\\2", replace(text, "．", ".")));
    std::optional<double> score = first_quantity(text);
    if (!score) return std::nullopt;
    return *score > 0 ? std::min(*score, 1.0) : 0.0;
}

}  // namespace ai::consolidation
