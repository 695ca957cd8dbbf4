#include "ai/consolidation/score.hpp"

namespace ai::consolidation {

namespace {

// A number as a model writes one: "3", "0.85".
#define SCORE_NUMBER R"(\d++(?:\.\d++)?)"

// Numbers that name a category rather than score it: the question's own
// "类别1" and "类别2", also spaced out or translated, "Category #1",
// "Categories 1 and 2", "第1类", "第2个类别". No category is numbered 0.
constexpr const char *category_number =
    R"((?i)(?:(?:类别|categor(?:y|ies)) *+#? *+[1-9]\d*+)"
    R"((?: *+(?:and|&|,|，|、|和|与) *+(?:类别|categor(?:y|ies))? *+#? *+[1-9]\d*+)*+)"
    R"(|第 *+[1-9]\d*+ *+个? *+类别?)(?![%％]|[.．]\d))";

// How many names there are: "这2个类别", "the 2 categories".
constexpr const char *category_count =
    R"((?i)(?<![\d.])[1-9]\d*+ *+(?:个|种)? *+(?:类别|分类|categories|names))";

// The numbers of a reasoning's steps and of a list: "Step 1", "第1步", "步骤2",
// and "1." or "2)" that open a line of text. A "1." that stands alone on its
// line is an answer, and no list counts from 0.
constexpr const char *step_number = R"((?i)(?<![a-z])step *+#? *+[1-9]\d*+(?: *+(?:of|/) *+\d++)?(?![.．]\d))"
                                    R"(|第 *+[1-9]\d*+ *+[步点條条项]|步骤 *+[1-9]\d*+(?![.．]\d))";
constexpr const char *list_number =
    R"((?m)^[ \t>*#]*+(?:[1-9]\d*+[.)、）]|[(（][1-9]\d*+[)）])(?=[ \t]++\S|[^\s\d.,]))";

// Dates and years are no score: "2024/05/01" would read as a fraction, and
// "2023 vs 2024" as a 1.
#define SCORE_MONTH                                                                                      \
    R"((?:jan(?:uary)?|feb(?:ruary)?|mar(?:ch)?|apr(?:il)?|may|june?|july?|aug(?:ust)?|sept?(?:ember)?)" \
    R"(|oct(?:ober)?|nov(?:ember)?|dec(?:ember)?)(?![a-z])\.?)"
constexpr const char *date =
    R"((?i)(?<![\d.])(?:\d{4} *+[-/.年] *+\d{1,2} *+(?:[-/.月] *+\d{1,2}(?!\d) *+[日号]?|月|(?![\d.])))"
    R"(|\d{1,2}/\d{1,2}/\d{4}(?!\d)|\d{1,2} *+月 *+\d{1,2} *+[日号]))"
    "|(?<![a-z])" SCORE_MONTH R"( +\d{1,2}(?:st|nd|rd|th)?(?![\d.]))"
    R"(|(?<![\d.])\d{1,2}(?:st|nd|rd|th)? +)" SCORE_MONTH;
#undef SCORE_MONTH
constexpr const char *year = R"((?<![\d.])(?:19|20)\d\d(?![\d%％]| *+[/／] *+\d|[.,]\d)(?: *+年度?)?)";

// A range that no scale below has taken, such as the question's own
// "范围从0到1" repeated, is no score either.
constexpr const char *score_range =
    R"((?i)(?:(?<![a-z])(?:from|between)|从|在|介于|范围(?:是|为)?)[ :：]*+)" SCORE_NUMBER
    R"( *+(?:到|至|~|～|-|–|—|to|and) *+)" SCORE_NUMBER R"((?: *+之间)?)"
    R"(|(?<![\d.])\d++ *+(?:到|至|~|～|-|–|—) *+\d++ *+(?:之间|的范围))";

// "0,9" is 0.9; "0, 9" and "1,000,000" are not decimals.
constexpr const char *decimal_comma = R"((?<![\d.,])(\d++),(\d++)(?![\d,]))";

// The scale of a score out of more than 1, wherever it stands: each phrasing
// becomes its full mark between two private-use marks, which then either join
// the number just before them into a fraction or scale the score at the end.
#define SCORE_SCALE_MARK(full_marks) "\xEE\x80\x80" full_marks "\xEE\x80\x81"
struct Scale {
    const char *phrasing;
    const char *full_marks;
};
constexpr Scale scales[] = {
    {R"(满分(?:为|是|:|：)? *+()" SCORE_NUMBER R"() *+分?)", SCORE_SCALE_MARK(R"(\1)")},
    {R"(()" SCORE_NUMBER R"() *+分 *+满分)", SCORE_SCALE_MARK(R"(\1)")},
    {R"(()" SCORE_NUMBER R"() *+分制)", SCORE_SCALE_MARK(R"(\1)")},
    {"十分制", SCORE_SCALE_MARK("10")},
    {"百分制", SCORE_SCALE_MARK("100")},
    {R"((?i)(?<![a-z])out +of +()" SCORE_NUMBER ")", SCORE_SCALE_MARK(R"(\1)")},
    // "在1到10的范围内", "between 0 and 10", "1-10分": a range from 0 or 1 to a usual full mark.
    {R"((?i)(?:(?<![a-z])(?:from|between)|从|在|介于|范围(?:是|为)?)[ :：]*+[01] *+(?:到|至|~|～|-|–|—|to|and) *+)"
     R"((1|5|10|100)(?![\d.])(?: *+分)?(?: *+(?:之间|的范围))?)",
     SCORE_SCALE_MARK(R"(\1)")},
    {R"((?<![\d.])[01] *+(?:到|至|~|～|-|–|—) *+(1|5|10|100)(?![\d.]) *+(?:分 *+)?(?:之间|的范围))",
     SCORE_SCALE_MARK(R"(\1)")},
    {R"((?<![\d.])[01] *+(?:到|至|~|～|-|–|—) *+(5|10|100) *+分)", SCORE_SCALE_MARK(R"(\1)")},
    {R"((?i)(?:(?<![a-z])on +)?(?:(?<![a-z])an? +)?(?<![a-z])scale +(?:of|from) +\d++ *+(?:-|–|—|~|to) *+()" SCORE_NUMBER
     R"()(?: *+scale)?)",
     SCORE_SCALE_MARK(R"(\1)")},
    {R"((?i)(?:(?<![a-z])on +)?(?:(?<![a-z])an? +)?(?:\d++ *+(?:-|–|—|~|to) *+)?()" SCORE_NUMBER
     R"()(?: *+-? *+point)? +scale(?![a-z]))",
     SCORE_SCALE_MARK(R"(\1)")},
};
constexpr const char *scaled_number =
    "(" SCORE_NUMBER R"() *+分? *+[（(\[，,]? *+)" SCORE_SCALE_MARK("(" SCORE_NUMBER ")") R"( *+[)）\]]?)";
constexpr const char *full_marks = SCORE_SCALE_MARK("(" SCORE_NUMBER ")");
#undef SCORE_SCALE_MARK
// "2 of 10": only right after its number, where "of" cannot mean anything else.
constexpr const char *number_of_number = R"((?i)()" SCORE_NUMBER R"() +of +()" SCORE_NUMBER ")";

// A number, then a percent sign or a denominator. A point that ends a word or
// an ellipsis begins no number. A number followed by what it stands for ("1
// would mean the same", "0表示完全不同") only explains the scale.
#define SCORE_QUANTITY \
    R"((?<!\d)()" SCORE_NUMBER R"(|(?<![A-Za-z.\d])\.\d++)(?: *+([%％])| *+[/／] *+()" SCORE_NUMBER R"())?)"
#define SCORE_EXPLAINS                                                                           \
    R"x( *+(?:分 *+)?(?:则|就|即)?(?:表示|代表|意味|意思是|为?完全|是完全|[=＝] *+(?![\d.\s]))x" \
    R"x(|(?i:(?:means?|meaning|indicates?|would +(?:mean|be|indicate)|stands? +for)(?![a-z]))))x"
constexpr const char *quantity = SCORE_QUANTITY;
constexpr const char *explanation = SCORE_EXPLAINS;

// The answer's verdict, in the order it is looked for: a number that is the
// whole of the answer's first line; a number after a word that concludes
// ("结论", "Final answer"); a number after a word that names the score
// ("相似度为", "similarity of"). Else the first number serves.
#define SCORE_LABELS \
    R"(相似度|相似性|相似程度|评分|得分|分数|打分|(?<![a-z])(?:similarity|similarities|scores?|rating)(?![a-z]))"
#define SCORE_FILLER                                                                 \
    R"((?:[\s*_:：=＝~～≈"“”'‘’`]|为|是|為|约|約|大约|大概|应为|应该|在|给|值|数值)" \
    R"(|(?<![a-z])(?:is|of|are|be|would|will|about|around|approximately|roughly|at|value)(?![a-z])))"
#define SCORE_DRESS R"([ \t*_`"'“”‘’])"
constexpr const char *verdicts[] = {
    R"(^[\s*_`"'“”‘’]*+)" SCORE_QUANTITY SCORE_DRESS R"(*+[.。!！]?)" SCORE_DRESS R"(*+(?:\n|$))",
    R"((?i)(?:结论|最终|答案|(?<![a-z])(?:final|verdict|answer|conclusion)(?![a-z])))"
    R"((?:)" SCORE_FILLER "|" SCORE_LABELS R"()*?)" SCORE_QUANTITY "(?!" SCORE_EXPLAINS ")",
    R"((?i)(?:)" SCORE_LABELS ")" SCORE_FILLER "*?" SCORE_QUANTITY "(?!" SCORE_EXPLAINS ")",
};
#undef SCORE_DRESS
#undef SCORE_FILLER
#undef SCORE_LABELS
#undef SCORE_EXPLAINS
#undef SCORE_QUANTITY
#undef SCORE_NUMBER

bool is_mixed(py::handle text) {
    return truthy(re_search(R"(\d)", text)) && truthy(re_search(R"([^\W\d_])", text));
}

py::str escaped(py::handle text) { return call_method(attr("re"), "escape", text); }

// A repeated "Web 2.0", "q1 sales" or "Q1" is no score. A name that is all
// number cannot be told from one, and stays.
py::str without_name(py::handle text, py::handle name) {
    if (!is_mixed(name)) return Value(text);
    py::str result = re_sub(concat("(?i)", escaped(replace(name, "．", "."))), " ", text);
    for (py::handle word : re_findall(R"([^\W_]++)", name)) {
        if (!is_mixed(word)) continue;
        // Only the whole word: "Q1" is not the start of "Q10".
        bool starts_with_digit = truthy(re_match(R"(\d)", word)),
             ends_with_digit = truthy(re_search(R"(\d$)", word));
        py::str pattern = concat(starts_with_digit ? "(?i)(?<!\\d)" : "(?i)(?<![A-Za-z])", escaped(word),
                                 ends_with_digit ? "(?!\\d)" : "(?![A-Za-z])");
        result = re_sub(pattern, " ", result);
    }
    return result;
}

double number(py::handle digits) { return real_value(builtin("float")(digits)); }

struct Reading {
    double value;
    bool is_ratio;
};

// The last three groups of a match are those of a quantity.
Reading reading_of(py::handle match) {
    py::tuple groups = call_method(match, "groups");
    py::ssize_t count = length(groups);
    py::object digits = groups[count - 3], percent_sign = groups[count - 2], denominator = groups[count - 1];
    double value = number(digits);
    if (has_text(percent_sign)) return {value / 100, true};
    if (has_text(denominator) && number(denominator) > 0) return {value / number(denominator), true};
    return {value, false};
}

// The score of an answer without a verdict. A decimal, a percentage or a
// fraction is a score at its value ("3 letters in common: 0.4" is 0.4), so
// the first of those serves, unless it explains the scale or is a name's own
// number; else the first whole number of that kind ("7 and 9 are different
// projects: 0"); failing that, the first that does not explain the scale;
// failing that, the first. An answer of "1" about "Top 1" and "Top 10" may
// well mean it.
std::optional<Reading> first_number(py::handle text, py::handle first_name, py::handle second_name) {
    py::object names_numbers =
        builtin("set")(re_findall(R"(\d++(?:\.\d++)?)", concat(first_name, " ", second_name)));
    py::object explains = call_method(attr("re"), "compile", explanation);
    std::optional<Reading> first, first_unexplained, first_whole;
    for (py::handle match : call_method(attr("re"), "finditer", quantity, text)) {
        Reading reading = reading_of(match);
        if (!first) first = reading;
        if (!call_method(explains, "match", text, call_method(match, "end")).is_none()) continue;
        if (!first_unexplained) first_unexplained = reading;
        py::object digits = call_method(match, "group", 1);
        if (reading.is_ratio) return reading;
        if (contains(names_numbers, digits)) continue;
        if (contains(digits, ".")) return reading;
        if (!first_whole) first_whole = reading;
    }
    return first_whole ? first_whole : first_unexplained ? first_unexplained : first;
}

}  // namespace

std::optional<double> read_score(py::handle answer, py::handle first_name, py::handle second_name) {
    py::str text = replace(answer, "．", ".");
    text = without_name(without_name(text, first_name), second_name);
    for (const char *aside : {date, year, category_number, category_count, step_number}) {
        text = re_sub(aside, " ", text);
    }
    // A list has more than one line: "1. Both are invoices." alone gives its score first.
    if (contains(strip(text), "\n")) text = re_sub(list_number, " ", text);
    text = re_sub(decimal_comma, R"(\1.\2)", text);
    for (const Scale &scale : scales) text = re_sub(scale.phrasing, scale.full_marks, text);
    text = re_sub(score_range, " ", text);
    text = re_sub(number_of_number, R"(\1/\2)", re_sub(scaled_number, R"(\1/\2)", text));
    py::object scale = re_search(full_marks, text);
    text = re_sub(full_marks, " ", text);

    std::optional<Reading> score;
    for (const char *verdict : verdicts) {
        if (py::object match = re_search(verdict, text); !match.is_none()) {
            score = reading_of(match);
            break;
        }
    }
    if (!score) score = first_number(text, first_name, second_name);
    if (!score) return std::nullopt;
    if (!score->is_ratio && !scale.is_none()) {
        double out_of = number(call_method(scale, "group", 1));
        if (out_of > 0) score->value /= out_of;
    }
    return score->value > 0 ? std::min(score->value, 1.0) : 0.0;
}

}  // namespace ai::consolidation
