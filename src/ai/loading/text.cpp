// The text route. Universal newlines, a byte-order mark kept as U+FEFF. A file
// whose text is not UTF-8 is read as GB18030 when that decodes without loss
// (Chinese text saved on Windows); anything else is read as UTF-8 with the
// undecodable bytes dropped.

#include "ai/loading/loading.hpp"

namespace ai::loading {

namespace {

using MaybeText = std::optional<py::str>;

py::str read_utf8(py::handle path, py::handle max_chars, const char *errors) {
    py::object file = open_file(path, "r", -1, "utf-8", errors);
    return closing(file, [&] { return call_method(file, "read", max_chars); });
}

py::str with_line_feeds(py::handle text) { return replace(replace(text, "\r\n", "\n"), "\r", "\n"); }

// `at_end` tells whether `raw` ends where the file ends.
py::str decode(py::handle raw, const char *encoding, bool at_end) {
    py::object decoder = call_method(import("codecs"), "getincrementaldecoder", encoding)("strict");
    return with_line_feeds(call_method(decoder, "decode", raw, at_end));
}

MaybeText read_other_bytes(py::handle path, long long limit) {
    // No character of either encoding takes more than four bytes; the spare
    // bytes show whether a final CR starts a CR LF.
    long long budget = limit < 0 ? -1 : limit * 4 + 4;
    py::bytes raw = read_bytes(path, budget);
    bool at_end = limit < 0 || length(raw) < budget;
    // UTF-8 as long as the characters handed on are whole; GB18030 only when
    // every byte read decodes, so that other legacy encodings are not mistaken for it.
    MaybeText text = on_error(
        PyExc_UnicodeDecodeError, [&]() -> MaybeText { return decode(raw, "utf-8", at_end); },
        [&](const Error &error) {
            py::str good = decode(head(raw, member(error.exception(), "start")), "utf-8", true);
            return limit >= 0 && length(good) >= limit ? MaybeText(good) : std::nullopt;
        });
    if (!text) {
        text = on_error(
            PyExc_UnicodeDecodeError, [&]() -> MaybeText { return decode(raw, "gb18030", at_end); },
            ignore_error);
    }
    return text && limit >= 0 ? MaybeText(head(*text, limit)) : text;
}

}  // namespace

py::str read_text(py::handle path, const Value &max_chars) {
    // Almost every file is UTF-8 all through the characters wanted.
    MaybeText text = on_error(
        PyExc_UnicodeDecodeError, [&]() -> MaybeText { return read_utf8(path, max_chars, "strict"); },
        [&](const Error &) { return read_other_bytes(path, int_value(max_chars)); });
    return text ? *text : read_utf8(path, max_chars, "ignore");
}

py::str text_route(const Load &load) {
    py::str text = read_text(load.file_path, load.settings.max_chars);
    log_info("文本文件识别完成 - 文件路径: {}, 识别方式: 内置open函数, 识别内容: {}", load.file_path,
             preview(text));
    return text;
}

}  // namespace ai::loading
