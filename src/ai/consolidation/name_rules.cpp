// levenshtein_distance and are_categories_similar_simple.

#include "ai/consolidation/name_rules.hpp"

#include "ai/consolidation/consolidation.hpp"
#include "ai/consolidation/edit_distance.hpp"

namespace ai::consolidation {

namespace {

// Compares category names by spelling alone. Python text is first copied into native code points
// under the GIL; the comparisons then work on the copies, cheapest test first: containment, a
// shared beginning, edit distance. The rule for one pair and the rule for merging share the first
// two tests and differ in how they limit the distance.
constexpr size_t prefix_length = 3;
constexpr size_t merge_distance = 3;
constexpr double similar_distance_ratio = 0.3;

std::u32string native_text(py::handle text) {
    CodePoints points(text);
    std::u32string result;
    for (py::ssize_t index = 0; index < points.size(); ++index) result.push_back(points[index]);
    return result;
}

// Character by character: lower-casing the whole name would spell a final sigma differently.
py::str letters_and_digits(py::handle name) {
    py::object text_type = builtin("str");
    py::object kept = builtin("filter")(member(text_type, "isalnum"), name);
    return join("", builtin("map")(member(text_type, "lower"), kept));
}

size_t levenshtein_distance(const Arguments &args) {
    std::u32string first = native_text(args["s1"]), second = native_text(args["s2"]);
    // Both texts are copied by now, so no Python object is touched while other threads run.
    py::gil_scoped_release unlocked;
    return edit_distance(first, second);
}

bool are_categories_similar_simple(const Arguments &args) {
    NormalisedName first(args["cat1"]), second(args["cat2"]);
    py::gil_scoped_release unlocked;
    return first.is_similar_to(second);
}

}  // namespace

NormalisedName::NormalisedName(py::handle name) : letters_(native_text(letters_and_digits(name))) {
    if (is_blank()) symbols_ = native_text(lower(name));
}

bool NormalisedName::is_similar_to(const NormalisedName &other) const {
    if (overlaps(other)) return true;
    // A blank name that did not overlap matches nothing. Past this line both lengths are at least
    // 1, so the division below has no zero divisor.
    if (is_blank() || other.is_blank()) return false;
    if (begins_like(other)) return true;
    auto distance = static_cast<double>(edit_distance(letters_, other.letters_));
    auto longer = static_cast<double>(std::max(letters_.size(), other.letters_.size()));
    return distance / longer <= similar_distance_ratio;
}

// "bill" and "film" merge here, as 2 edits are within 3, while is_similar_to refuses them: 2 / 4 =
// 0.5 is above 0.3.
bool NormalisedName::merges_with(const NormalisedName &other) const {
    if (overlaps(other)) return true;
    auto [shorter, longer] = std::minmax({letters_.size(), other.letters_.size()});
    // Also stops a blank name, whose length is 0.
    if (shorter <= prefix_length) return false;
    if (begins_like(other)) return true;
    // The distance is at least the difference in length, which rules most pairs out for nothing.
    return longer - shorter <= merge_distance && edit_distance(letters_, other.letters_) <= merge_distance;
}

bool NormalisedName::overlaps(const NormalisedName &other) const {
    if (is_blank() || other.is_blank()) return is_blank() && other.is_blank() && symbols_ == other.symbols_;
    return letters_.find(other.letters_) != letters_.npos || other.letters_.find(letters_) != letters_.npos;
}

// compare cuts both ranges at the end of the text, so a name under three characters equals only
// the same whole name, never a longer one's beginning.
bool NormalisedName::begins_like(const NormalisedName &other) const {
    return letters_.compare(0, prefix_length, other.letters_, 0, prefix_length) == 0;
}

void define_name_rules() {
    def("levenshtein_distance", "计算两个字符串之间的编辑距离", {{"s1", Kind::text}, {"s2", Kind::text}},
        levenshtein_distance);
    def("are_categories_similar_simple", "按名称规则判断两个类别是否相似（不使用LLM）",
        {{"cat1", Kind::text}, {"cat2", Kind::text}}, are_categories_similar_simple);
}

}  // namespace ai::consolidation
