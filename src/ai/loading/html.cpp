// The HTML route: the visible text of a page, one phrase a line. A large page
// is parsed in growing prefixes until one yields the characters wanted, which
// are then the very characters that the whole page would give: a page of tens of
// megabytes costs its beginning, not gigabytes.

#include "ai/loading/loading.hpp"

namespace ai::loading {

namespace {

// Characters. Most pages are shorter, and are parsed once, whole, as before.
constexpr long long first_prefix = 1 << 16;
constexpr long long growth = 4;
// Beyond this a prefix would be the whole file anyway.
constexpr long long largest_prefix = 1LL << 40;

py::str visible_text(py::handle html) {
    py::object soup = attr("BeautifulSoup")(html, "html.parser");
    for (py::handle element : soup(make_list({"script", "style"}))) call_method(element, "extract");
    py::list phrases;
    for (py::handle line : call_method(call_method(soup, "get_text"), "splitlines")) {
        for (py::handle piece : split(line, "  ")) {
            py::str phrase = strip(piece);
            if (has_text(phrase)) phrases.append(phrase);
        }
    }
    return join("\n", phrases);
}

// Where a prefix of the page ends in whole constructs. Beautiful Soup closes the
// parser at the end of its input, and a tag, comment or script cut short would
// then show its inside as text (a picture's base64, a commented-out block).
// Python's tokenizer, which Beautiful Soup drives, holds back what it has not
// finished while it is fed and not closed: the prefix up to what it holds back
// has the text of the page's start, and only a final phrase may be cut short.
class WholeConstructs {
  public:
    // The length of the part of `prefix` that ends in whole constructs.
    // Each prefix must extend the one before; when one does not (its encoding
    // was read otherwise), the tokenizer starts again.
    py::ssize_t in(const py::str &prefix) {
        if (!tokenizer_ || !starts_with(prefix, fed_)) {
            // Beautiful Soup's own setting: references stay for it to convert.
            tokenizer_ = call_method(import("html.parser"), "HTMLParser", "convert_charrefs"_a = false);
            fed_ = py::str();
        }
        call_method(tokenizer_, "feed", slice(prefix, length(fed_)));
        fed_ = prefix;
        return length(prefix) - length(member(tokenizer_, "rawdata"));
    }

  private:
    py::object tokenizer_;
    py::str fed_;
};

py::str visible_page_text(const Load &load) {
    const py::object &path = load.file_path;
    const py::object &max_chars = load.settings.max_chars;
    long long wanted = int_value(max_chars);
    // A negative limit counts from the end, which only the whole page has.
    if (wanted >= 0) {
        WholeConstructs whole;
        for (long long size = first_prefix; size < largest_prefix; size *= growth) {
            py::str html = read_text(path, size);
            if (length(html) < size) {
                whole = WholeConstructs();  // what it holds back may be megabytes
                return head(visible_text(html), max_chars);
            }
            // A page the tokenizer refuses is parsed whole, for the error that
            // Beautiful Soup gives it.
            std::optional<py::ssize_t> cut = on_ordinary_error(
                [&]() -> std::optional<py::ssize_t> { return whole.in(html); }, ignore_error);
            if (!cut) break;
            py::str text = visible_text(head(html, *cut));
            if (length(text) >= wanted) return head(text, max_chars);
        }
    }
    return head(visible_text(read_text(path, -1)), max_chars);
}

}  // namespace

py::str html_route(const Load &load) {
    return on_ordinary_error(
        [&] {
            py::str text = visible_page_text(load);
            log_info("HTML文件识别完成 - 文件路径: {}, 识别方式: BeautifulSoup, 识别内容: {}", load.file_path,
                     preview(text));
            return text;
        },
        [&](const Error &error) {
            log_error("处理HTML文件时出错: {}", error.text());
            log_info("HTML文件识别失败 - 文件路径: {}, 识别方式: BeautifulSoup, 错误信息: {}", load.file_path,
                     error.text());
            return format("无法提取HTML内容: {}", error.text());
        });
}

}  // namespace ai::loading
