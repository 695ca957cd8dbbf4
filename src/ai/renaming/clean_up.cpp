#include "ai/renaming/clean_up.hpp"

#include <utility>

#include "ai/chat/reply.hpp"
#include "ai/records/language.hpp"

namespace ai::renaming {

namespace {

constexpr const char *prefix_patterns[] = {
    R"((?i)^文件名[：:]\s*)",   R"((?i)^新文件名[：:]\s*)", R"((?i)^输出[：:]\s*)",
    R"((?i)^结果[：:]\s*)",     R"((?i)^命名[：:]\s*)",     R"((?i)^生成[：:]\s*)",
    R"((?i)^Filename[：:]\s*)", R"((?i)^Output[：:]\s*)",   R"((?i)^Name[：:]\s*)",
};

constexpr const char *invalid_chars = R"([/\\:*?"<>|，。！？；：【】、\x00-\x1f\x7f-\x9f]|, )";
// Characters that show nothing, or turn the text round (after a right-to-left
// override "gpj.txt" shows as "txt.jpg"), and the line and paragraph separators.
// The two joiners are spelling: they have rules of their own.
constexpr const char *invisible_chars =
    R"([\u00ad\u061c\u180e\u200b\u200e\u200f\u202a-\u202e\u2060-\u2064\u2066-\u206f\u2028\u2029\ufeff)"
    R"(\ufff9-\ufffb\U000e0001\U000e0020-\U000e007f])";
constexpr char32_t zero_width_non_joiner = 0x200C;
constexpr char32_t zero_width_joiner = 0x200D;
constexpr const char *lone_surrogate = R"([\ud800-\udfff])";
// Windows drops these at the end of a name.
constexpr const char *dropped_end = R"([\s.]+\Z)";
// Names that Windows opens as devices, whatever follows them after a dot.
constexpr const char *device_name =
    R"((?i)(?:CON|PRN|AUX|NUL|(?:COM|LPT)[0-9¹²³]|CONIN\$|CONOUT\$) *(?:\..*)?\Z)";
// Quotation marks round an answer, of any typography, as opening and closing mark.
constexpr std::pair<char32_t, char32_t> quote_pairs[] = {
    {U'"', U'"'},   {U'\'', U'\''}, {U'`', U'`'},   {U'“', U'”'},   {U'‘', U'’'},   {U'”', U'”'},
    {U'’', U'’'},   {U'„', U'“'},   {U'„', U'”'},   {U'‚', U'‘'},   {U'‚', U'’'},   {U'«', U'»'},
    {U'»', U'«'},   {U'‹', U'›'},   {U'›', U'‹'},   {U'「', U'」'}, {U'『', U'』'}, {U'〝', U'〞'},
    {U'〝', U'〟'}, {U'＂', U'＂'}, {U'＇', U'＇'},
};
constexpr const char *dotted_date = R"(\d{4}\.\d\d?\.\d\d?|\d\d?\.\d\d?\.\d{4})";
constexpr int longest_name = 50;

constexpr const char *chinese_date_keywords[] = {"日期", "时间", "修改日期", "创建日期"};
constexpr const char *english_date_keywords[] = {"date",          "time",     "modification date",
                                                 "creation date", "modified", "created"};

constexpr TextPair nameless{"重命名文件", "Renamed_File"};

py::str without_labels(const py::str &candidate) {
    py::str name = strip(candidate);
    for (const char *pattern : prefix_patterns) name = re_sub(pattern, "", name);
    py::list pieces = re_split("文件名[：:]", name);
    return strip(pieces[pieces.size() - 1]);
}

py::str old_name(const Request &request) {
    return has_text(request.file.stem) ? request.file.stem : interned(nameless.in(request.language));
}

// A closing single mark between two letters is an apostrophe ("Don't").
bool is_apostrophe(const CodePoints &text, py::ssize_t at) {
    return is_among(text[at], U"'’＇") && Py_UNICODE_ISALPHA(text[at - 1]) &&
           Py_UNICODE_ISALPHA(text[at + 1]);
}

// Whether the mark that opens `text` is closed by its last character, and by
// no earlier one: in "“十四五”规划" or "“甲”与“乙”" the marks belong to a
// term of the name.
bool is_enclosed(const CodePoints &text, char32_t opening, char32_t closing) {
    py::ssize_t last = text.size() - 1;
    if (last < 1 || text[0] != opening || text[last] != closing) return false;
    py::ssize_t depth = 0;
    for (py::ssize_t at = 0; at < last; ++at) {
        bool closes = text[at] == closing && !is_apostrophe(text, at);
        if (closes && (opening == closing ? at > 0 : --depth == 0)) return false;
        if (text[at] == opening && opening != closing) ++depth;
    }
    return opening == closing || depth == 1;
}

constexpr std::pair<char32_t, char32_t> plain_quotes[] = {{U'"', U'"'}, {U'\'', U'\''}};

template <class Pairs>
bool is_enclosed_by_any(const py::str &text, const Pairs &pairs) {
    CodePoints points(text);
    return std::ranges::any_of(
        pairs, [&](const auto &pair) { return is_enclosed(points, pair.first, pair.second); });
}

// Without the pairs of quotation marks round the whole text, however many.
py::str without_quotes(const py::str &text) {
    py::str unquoted = strip(text);
    while (is_enclosed_by_any(unquoted, quote_pairs)) unquoted = strip(slice(unquoted, 1, -1));
    return unquoted;
}

// A joiner that stands between two characters of a word (the Persian
// "بودجه‌ی", the family emoji) is part of its spelling; anywhere else it
// shows nothing.
bool is_joined(py::handle category_of, char32_t c) {
    if (c == 0) return false;
    py::str category =
        category_of(py::reinterpret_steal<py::str>(PyUnicode_FromOrdinal(static_cast<int>(c))));
    return is_among(static_cast<char32_t>(PyUnicode_READ_CHAR(category.ptr(), 0)), U"LMNS");
}

py::str without_loose_joiners(const py::str &text) {
    if (!contains_any(text, {"\u200c", "\u200d"})) return text;
    py::object category_of = member(import("unicodedata"), "category");
    CodePoints points(text);
    py::list kept;
    py::ssize_t from = 0;
    for (py::ssize_t at = 0; at < points.size(); ++at) {
        if (points[at] != zero_width_non_joiner && points[at] != zero_width_joiner) continue;
        if (is_joined(category_of, points[at - 1]) && is_joined(category_of, points[at + 1])) continue;
        kept.append(slice(text, from, at));
        from = at + 1;
    }
    kept.append(slice(text, from));
    return join("", kept);
}

// Only characters that a file name may hold, never at its end what Windows drops.
py::str sanitized(const py::str &name) {
    py::str cut =
        head(call_method(re_sub("_+", "_", with_valid_characters(name)), "strip", "_"), longest_name);
    return re_sub(dropped_end, "", without_loose_joiners(cut));
}

// A name that opens a device instead of a file, or shows a key.
bool is_refused(const py::str &name) {
    return !re_match(device_name, name).is_none() || shows_a_known_key(name);
}

bool rules_ask_for_date(const Request &request) {
    return is_chinese(request.language) ? contains_any(request.custom_prompt, chinese_date_keywords)
                                        : contains_any(lower(request.custom_prompt), english_date_keywords);
}

}  // namespace

py::str cleaned_reply(const py::str &text) {
    py::object clean = attr("clean_llm_response");
    // It takes every " and ' off the ends of the answer's line, one by one,
    // where a name keeps a mark that is not half of a pair round the whole
    // answer. So the pairs come off that line here, and it is handed the marks
    // that stay as noncharacters, which none of its rules touch.
    py::str answer = chat::without_fence(strip(chat::without_reasoning(text)));
    py::tuple parts = call_method(answer, "partition", "\n");
    py::str line = strip(parts[0]);
    if (starts_with(answer, "{") || !contains_any(line, {"\"", "'"}) ||
        contains_any(line, {"\ufdd0", "\ufdd1"}))
        return clean(text);
    while (is_enclosed_by_any(line, plain_quotes)) line = strip(slice(line, 1, -1));
    py::str disguised = replace(replace(line, "\"", "\ufdd0"), "'", "\ufdd1");
    py::str cleaned = replace(replace(clean(disguised), "\ufdd0", "\""), "\ufdd1", "'");
    // A label or list marker before a quoted answer has gone now.
    return is_enclosed_by_any(cleaned, plain_quotes) ? cleaned_reply(cleaned) : cleaned;
}

py::str clean_name(const py::str &candidate, const Request &request) {
    py::str unlabelled = without_labels(without_invisible_characters(candidate));
    py::str cut = before_first_dot(unlabelled, request.file);
    if (!equals(cut, unlabelled)) log_info("移除了点号及其后面的所有内容: {} -> {}", candidate, cut);
    // Quotes round the whole answer, or round all of it but an extension.
    py::str name = without_quotes(before_first_dot(without_quotes(unlabelled), request.file));
    py::str cleaned = sanitized(name);
    // The key may hold the dot that the name was cut at.
    if (!has_text(name) || shows_a_known_key(unlabelled) || is_refused(cleaned)) {
        name = old_name(request);
        log_info("清理后文件名为空，使用原始文件名: {}", name);
        cleaned = sanitized(name);
    }
    if (has_text(cleaned) && !is_refused(cleaned)) return cleaned;
    cleaned = sanitized(old_name(request));
    return has_text(cleaned) && !is_refused(cleaned) ? cleaned : interned(nameless.in(request.language));
}

py::str before_first_dot(py::handle text, const FileName &file) {
    py::object dates_hidden = Value(text);
    for (py::handle date : re_findall(dotted_date, file.stem))
        dates_hidden = replace(dates_hidden, date, replace(date, ".", "-"));
    return head(text, length(split(dates_hidden, ".")[0]));
}

py::str with_valid_characters(py::handle text) {
    return without_loose_joiners(re_sub(invalid_chars, "_", without_invisible_characters(text)));
}

py::str without_invisible_characters(py::handle text) { return re_sub(invisible_chars, "", text); }

py::str without_lone_surrogates(py::handle text) { return re_sub(lone_surrogate, "_", text); }

py::str with_date_prefix(const py::str &name, const Request &request, py::handle file_metadata) {
    if (!truthy(file_metadata) || !rules_ask_for_date(request)) return name;
    py::object modified = dict_get(file_metadata, "modified");
    if (!truthy(modified)) return name;
    py::str date = split(modified, " ")[0];
    if (!has_text(date)) return name;
    py::str prefix = with_valid_characters(date);
    for (const py::str &form : {date, prefix, replace(date, "-", ""), replace(date, "-", "/")}) {
        if (contains(name, form)) return name;
    }
    log_info("🔧 AI未添加日期，手动添加日期前缀: {}", date);
    return concat(prefix, "+", name);
}

}  // namespace ai::renaming
