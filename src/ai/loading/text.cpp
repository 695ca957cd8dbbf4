// The text route. Universal newlines, a byte-order mark kept as U+FEFF. A file
// whose characters wanted are not all UTF-8 is read as UTF-16 when it starts
// with that byte-order mark (Notepad's "Unicode", PowerShell's `>`), else in the
// legacy encoding that charset-normalizer finds among those of the host's users;
// anything else is read as UTF-8 with the undecodable bytes dropped. Rules of
// thumb here would invent Chinese for Western or truncated text.

#include <algorithm>

#include "ai/loading/loading.hpp"

namespace ai::loading {

namespace {

using MaybeText = std::optional<py::str>;

// Limited to these, the detector still tells short Chinese lines from
// Western text; unlimited, it takes them for Korean.
constexpr std::initializer_list<const char *> legacy_encodings = {"gb18030", "big5", "cp1252"};

py::str read_utf8(py::handle path, py::handle max_chars, const char *errors) {
    py::object file = open_file(path, "r", -1, "utf-8", errors);
    return closing(file, [&] { return call_method(file, "read", max_chars); });
}

py::str with_line_feeds(py::handle text) { return replace(replace(text, "\r\n", "\n"), "\r", "\n"); }

// `at_end` tells whether `raw` ends where the file ends.
py::str decode(py::handle raw, const Value &encoding, bool at_end, const char *errors = "strict") {
    py::object decoder = call_method(import("codecs"), "getincrementaldecoder", encoding)(errors);
    return with_line_feeds(call_method(decoder, "decode", raw, at_end));
}

// The first megabyte tells the encoding of a whole file.
constexpr py::ssize_t most_sample_bytes = 1 << 20;

// The encoding's name as Python knows it, or nothing when none fits.
std::optional<py::str> detect_legacy_encoding(const py::bytes &raw, bool at_end) {
    py::object detector = import("charset_normalizer");
    py::list candidates;
    for (const char *encoding : legacy_encodings) candidates.append(interned(encoding));
    py::ssize_t size = std::min(length(raw), most_sample_bytes);
    at_end = at_end && size == length(raw);
    // A sample that stops inside the file may stop inside a character, and the
    // detector then refuses every encoding of two or more bytes.
    for (py::ssize_t cut = 0; cut <= (at_end ? 0 : 3) && cut < size; ++cut) {
        py::object best = call_method(
            call_method(detector, "from_bytes", head(raw, size - cut), "cp_isolation"_a = candidates),
            "best");
        if (!best.is_none()) return py::str(member(best, "encoding"));
    }
    return std::nullopt;
}

MaybeText read_legacy(const py::bytes &raw, bool at_end) {
    std::optional<py::str> encoding = detect_legacy_encoding(raw, at_end);
    if (!encoding) return std::nullopt;
    return on_error(
        PyExc_UnicodeDecodeError, [&]() -> MaybeText { return decode(raw, *encoding, at_end); },
        ignore_error);
}

MaybeText read_other_bytes(py::handle path, long long limit) {
    // No character of these encodings takes more than four bytes; the spare
    // bytes show whether a final CR starts a CR LF.
    long long budget = limit < 0 ? -1 : limit * 4 + 4;
    py::bytes raw = read_bytes(path, budget);
    bool at_end = limit < 0 || length(raw) < budget;
    MaybeText text;
    if (starts_with(raw, py::bytes("\xff\xfe", 2))) {
        text = decode(raw, "utf-16-le", at_end, "ignore");
    } else if (starts_with(raw, py::bytes("\xfe\xff", 2))) {
        text = decode(raw, "utf-16-be", at_end, "ignore");
    } else {
        // UTF-8 as long as the characters handed on are whole.
        text = on_error(
            PyExc_UnicodeDecodeError, [&]() -> MaybeText { return decode(raw, "utf-8", at_end); },
            [&](const Error &error) {
                py::str good = decode(head(raw, member(error.exception(), "start")), "utf-8", true);
                return limit >= 0 && length(good) >= limit ? MaybeText(good) : read_legacy(raw, at_end);
            });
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
