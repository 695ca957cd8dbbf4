// The HTML route: the visible text of a page, one phrase a line.

#include "ai/loading/loading.hpp"

namespace ai::loading {

namespace {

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

}  // namespace

py::str html_route(const Load &load) {
    return on_ordinary_error(
        [&] {
            py::str text = head(visible_text(read_text(load.file_path, -1)), load.settings.max_chars);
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
