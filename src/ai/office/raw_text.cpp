// The raw-byte step of the legacy Word and PowerPoint chains. A compound file
// (every real DOC and PPT) gives the text that it stores, read through olefile,
// or, when olefile cannot read it whole, through what is left of its tables;
// its bytes as such are container structure, names and formatting, and a scan
// of them finds those rather than the document. Any other file is scanned for
// runs of readable text.

#include <pybind11/gil_safe_call_once.h>

#include "ai/office/byte_scan.hpp"
#include "ai/office/office.hpp"

namespace ai::office {

namespace {

// A scan reads no further: a file this large that is no compound file is no
// document of these formats, and its first part says what it is. A damaged
// compound file is read no further either, which bounds what reading it costs.
constexpr py::ssize_t scanned_prefix = 32 * 1024 * 1024;

Bytes view(const py::bytes &bytes) {
    return {reinterpret_cast<const std::uint8_t *>(PyBytes_AS_STRING(bytes.ptr())),
            static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr()))};
}

bool python_is_space(char32_t c) { return Py_UNICODE_ISSPACE(c); }

py::str as_text(const std::u32string &text) {
    return owned(
        PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text.data(), static_cast<py::ssize_t>(text.size())));
}

const GbkTable &gbk_table() {
    // Made once from Python's own codec, under the GIL; kept for the process.
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<GbkTable> storage;
    return storage
        .call_once_and_store_result([] {
            GbkTable table(gbk_leads * gbk_trails, 0);
            for (std::size_t lead = 0; lead < gbk_leads; ++lead) {
                for (std::size_t trail = 0; trail < gbk_trails; ++trail) {
                    const char pair[2] = {static_cast<char>(0x81 + lead), static_cast<char>(0x40 + trail)};
                    PyObject *decoded = PyUnicode_Decode(pair, 2, "gbk", "strict");
                    if (decoded == nullptr) {
                        PyErr_Clear();
                        continue;
                    }
                    if (PyUnicode_GET_LENGTH(decoded) == 1 && PyUnicode_READ_CHAR(decoded, 0) <= 0xFFFF) {
                        table[lead * gbk_trails + trail] =
                            static_cast<char16_t>(PyUnicode_READ_CHAR(decoded, 0));
                    }
                    Py_DECREF(decoded);
                }
            }
            return table;
        })
        .get_stored();
}

const char *encoding_name(Encoding encoding) {
    switch (encoding) {
        case Encoding::utf8:
            return "utf-8";
        case Encoding::gbk:
            return "gbk";
        case Encoding::utf16le:
            return "utf-16le";
        case Encoding::latin1:
            return "latin1";
    }
    return "latin1";
}

bool is_compound(const py::bytes &start) { return std::ranges::equal(view(start), compound_signature); }

// The stream of that name, or nothing when there is none. `lost` says that it
// is not all there: olefile reads a stream cut short without complaint.
std::optional<py::bytes> stream(py::handle ole, const char *name, bool &lost) {
    if (!truthy(call_method(ole, "exists", name))) {
        lost = true;
        return std::nullopt;
    }
    py::object opened = call_method(ole, "openstream", name);
    py::bytes bytes = closing(opened, [&] { return py::bytes(call_method(opened, "read")); });
    if (py::int_(call_method(ole, "get_size", name)).cast<py::ssize_t>() > PyBytes_GET_SIZE(bytes.ptr())) {
        lost = true;
    }
    return bytes;
}

// `file` is open at its start; olefile reads it and leaves it open. `lost`
// says that a stream the document needs is missing or cut short, as in a
// file cut short: what the file still holds is then read without olefile.
std::optional<StoredText> stored_word_text(py::handle file, const TextNeeded &needed, bool &lost) {
    py::object ole = call_method(import("olefile"), "OleFileIO", file);
    return closing(ole, [&]() -> std::optional<StoredText> {
        auto document = stream(ole, "WordDocument", lost);
        if (!document) return std::nullopt;
        std::optional<int> table_number;
        {
            py::gil_scoped_release unlocked;
            table_number = word_table_stream(view(*document));
        }
        if (!table_number) return std::nullopt;
        auto table = stream(ole, *table_number == 1 ? "1Table" : "0Table", lost);
        if (!table) return std::nullopt;
        py::gil_scoped_release unlocked;
        return word_text(view(*document), view(*table), needed);
    });
}

std::optional<StoredText> stored_slide_text(py::handle file, const TextNeeded &, bool &lost) {
    py::object ole = call_method(import("olefile"), "OleFileIO", file);
    return closing(ole, [&]() -> std::optional<StoredText> {
        auto document = stream(ole, "PowerPoint Document", lost);
        if (!document) return std::nullopt;
        py::gil_scoped_release unlocked;
        return slide_text(view(*document));
    });
}

std::optional<StoredText> salvaged_slides(Bytes file, const TextNeeded &) {
    return salvaged_slide_text(file);
}

struct RawFormat {
    const ScanFormat &scan;
    std::optional<StoredText> (*stored)(py::handle file, const TextNeeded &needed, bool &lost);
    std::optional<StoredText> (*salvaged)(Bytes file, const TextNeeded &needed);
    bool logs_fragments;
};

const RawFormat doc_raw{doc_scan, stored_word_text, salvaged_word_text, false};
const RawFormat ppt_raw{ppt_scan, stored_slide_text, salvaged_slides, true};

Outcome accepted(const Extraction &extraction, const RawFormat &raw, const std::u32string &text,
                 const char *encoding, std::size_t fragments) {
    if (raw.logs_fragments) log_info("✅ 文本提取成功，提取了 {} 个文本片段", fragments);
    return Found{extraction.cut(as_text(text)), format("文本提取({})", encoding)};
}

Outcome read_raw_text(const Extraction &extraction, const RawFormat &raw) {
    // One opening of the file serves the test of its kind and the reading.
    py::object file = open_regular_file(extraction.file_path);
    return closing(file, [&]() -> Outcome {
        py::bytes start = call_method(file, "read", static_cast<py::ssize_t>(sizeof compound_signature));
        call_method(file, "seek", 0);
        if (is_compound(start)) {
            TextNeeded needed{extraction.characters_kept(), raw.scan.least_length, python_is_space};
            bool lost = false;
            auto stored = on_ordinary_error(
                [&] { return std::optional<std::optional<StoredText>>(raw.stored(file, needed, lost)); },
                [](const Error &) { return std::optional<std::optional<StoredText>>(); });
            std::optional<StoredText> text;
            if (stored && !lost) {
                text = std::move(*stored);
            } else {
                // A compound file that cannot be read as one (cut short,
                // damaged) still holds what is left of the document's streams.
                // Its other bytes are the container's own (directory, class and
                // stream names, properties): scanned, they pass for text.
                call_method(file, "seek", 0);
                py::bytes bytes = call_method(file, "read", scanned_prefix);
                py::gil_scoped_release unlocked;
                text = raw.salvaged(view(bytes), needed);
            }
            // A compound file without text goes on down the chain: its bytes hold nothing more.
            if (!text || !longer_than(as_text(text->text), static_cast<py::ssize_t>(raw.scan.least_length))) {
                return std::nullopt;
            }
            return accepted(extraction, raw, text->text, text->wide ? "utf-16le" : "latin1", text->fragments);
        }
        py::bytes bytes = call_method(file, "read", scanned_prefix);
        const GbkTable &gbk = gbk_table();
        std::optional<ScanResult> result;
        {
            py::gil_scoped_release unlocked;
            result = scan_runs(view(bytes), raw.scan, gbk, python_is_space);
        }
        if (!result) return std::nullopt;
        return accepted(extraction, raw, result->text, encoding_name(result->encoding), result->fragments);
    });
}

}  // namespace

Outcome read_doc_raw_text(const Extraction &extraction, Opened &) {
    return read_raw_text(extraction, doc_raw);
}

Outcome read_ppt_raw_text(const Extraction &extraction, Opened &) {
    return read_raw_text(extraction, ppt_raw);
}

}  // namespace ai::office
