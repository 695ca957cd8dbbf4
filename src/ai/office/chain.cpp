// The chain that every extractor walks, and the steps that several share.

#include <algorithm>
#include <cctype>
#include <limits>
#include <string>
#include <tuple>

#include "ai/office/office.hpp"

namespace ai::office {

namespace {

constexpr int moonshot_least_characters = 50;

// A member that unpacks to more than a hundred times its packed size, in all
// more than this, is no document a user wrote.
constexpr long long package_ratio = 100;
constexpr long long package_limit = 64LL * 1024 * 1024;

// What the readers parse whole, unpacked: the markup, and whatever else
// unpacks to more than twice its packed size. python-docx, python-pptx and
// docx2txt build a tree of it in memory, openpyxl reads its shared strings and
// styles whole; at this size that costs about 150 MB and a second.
constexpr long long parsed_limit = 16LL * 1024 * 1024;

}  // namespace

Extraction::Extraction(const Arguments &args, const char *format)
    : file_path(args["file_path"]),
      max_chars(args["max_chars"]),
      is_local(truthy(args.get("is_local", false))),
      moonshot_key(args.get("moonshot_key", "")),
      format(format) {}

std::size_t Extraction::characters_kept() const {
    int overflow = 0;
    long long limit = PyLong_AsLongLongAndOverflow(max_chars.ptr(), &overflow);
    // A limit beyond any text keeps all of it, as does one that counts from the end.
    if (overflow != 0 || limit < 0) return SIZE_MAX;
    return static_cast<std::size_t>(limit);
}

Opened::~Opened() {
    without_raising([&] { release_quietly(); });
}

void Opened::push(std::function<void()> release) { releases_.push_back(std::move(release)); }

void Opened::release() {
    while (!releases_.empty()) {
        // Taken off first: a release that raises is not tried again.
        std::function<void()> next = std::move(releases_.back());
        releases_.pop_back();
        next();
    }
}

void Opened::release_quietly() {
    while (!releases_.empty()) {
        std::function<void()> next = std::move(releases_.back());
        releases_.pop_back();
        on_ordinary_error(next, ignore_error);
    }
}

namespace {

// Why a path that names something other than a file or a directory is no
// document, or nothing when it is one (or cannot be looked at: then each
// reader fails on it in its own words). A named pipe would hold every reader
// until a writer comes, and a device such as /dev/zero feeds them for ever.
std::optional<py::str> special_file(py::handle path) {
    return on_ordinary_error(
        [&]() -> std::optional<py::str> {
            long long mode = int_value(member(call_method(attr("os"), "stat", path), "st_mode"));
            return on_ordinary_error(
                [&]() -> std::optional<py::str> {
                    refuse_special_file(mode);
                    return std::nullopt;
                },
                [](const Error &error) -> std::optional<py::str> { return error.text(); });
        },
        [](const Error &) -> std::optional<py::str> { return std::nullopt; });
}

}  // namespace

py::tuple run_chain(const Extraction &extraction, std::span<const Reader> readers, LastResort last_resort) {
    if (auto refusal = special_file(extraction.file_path)) {
        // No reader could read it, and nothing may send it away: the first
        // reader says why, and the format's own last word follows.
        auto first = std::ranges::find_if(readers, [&](const Reader &reader) {
            return reader.applies == nullptr || reader.applies(extraction);
        });
        if (first != readers.end()) first->failure_level(concat(interned(first->failure_prefix), *refusal));
        return last_resort(extraction);
    }
    for (const Reader &reader : readers) {
        if (reader.applies != nullptr && !reader.applies(extraction)) continue;
        if (reader.announcement != nullptr) log_info(reader.announcement);
        Opened opened;
        Outcome outcome =
            on_ordinary_error([&] { return reader.read(extraction, opened); },
                              [&](const Error &error) {
                                  reader.failure_level(concat(interned(reader.failure_prefix), error.text()));
                              });
        // Only now, with the error and its traceback gone.
        opened.release_quietly();
        if (outcome) return py::make_tuple(outcome->text, outcome->method);
    }
    return last_resort(extraction);
}

bool has_docx2txt(const Extraction &) { return truthy(attr("HAS_DOCX2TXT")); }
bool has_pandas(const Extraction &) { return truthy(attr("HAS_PANDAS")); }
bool has_xlrd(const Extraction &) { return truthy(attr("HAS_XLRD")); }
bool com_available(const Extraction &) { return truthy(attr("_check_win32com")()); }

bool moonshot_allowed(const Extraction &extraction) {
    return !extraction.is_local && has_content(extraction.moonshot_key);
}

Outcome read_with_moonshot(const Extraction &extraction, Opened &) {
    log_info("🌙 本地方法无法读取 {} 文件，尝试使用 Moonshot API: {}", extraction.format,
             path_name(extraction.file_path));
    py::object text = attr("recognize_image_with_moonshot")(extraction.file_path, extraction.moonshot_key,
                                                            "max_chars"_a = extraction.max_chars);
    if (!longer_than(text, moonshot_least_characters)) {
        log_warning("⚠️ Moonshot API 返回内容为空或过短");
        return std::nullopt;
    }
    log_info("✅ Moonshot API 成功识别 {} 文件，内容长度: {} 字符", extraction.format, length(text));
    return Found{extraction.cut(text), "Moonshot API"};
}

py::tuple local_note_or(const Extraction &extraction, const Value &advice) {
    if (!extraction.is_local) return py::make_tuple(advice, "处理建议");
    py::str name = path_name(extraction.file_path);
    log_info("📝 本地模型跳过 {} 文件内容提取: {}", extraction.format, name);
    return py::make_tuple(
        format("这是一个 {} 文件: {}\n（本地模型无法读取老式 Office 文件内容，将使用文件名进行分类）",
               extraction.format, name),
        "本地模型跳过");
}

const char *const parsed_refusal = "压缩包中要整体解析的成员解压后超过 16 MiB，按损坏文件处理";

std::string member_name(py::handle info) {
    py::object name = member(info, "filename");
    py::ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
    if (utf8 == nullptr) throw py::error_already_set();
    std::string lower(utf8, static_cast<std::size_t>(size));
    // ASCII only: what the readers look for.
    std::ranges::transform(lower, lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

bool is_markup(const std::string &name) {
    return name.ends_with(".xml") || name.ends_with(".rels") || name.ends_with(".vml");
}

void PackageCost::count(py::handle info, bool parsed_whole) {
    long long unpacked = int_value(member(info, "file_size"));
    long long packed = int_value(member(info, "compress_size"));
    if (static_cast<long double>(unpacked) > package_ratio * static_cast<long double>(packed)) {
        tight_ = std::min(tight_ + std::min(unpacked, package_limit + 1), package_limit + 1);
    }
    if (parsed_whole) parsed_ = std::min(parsed_ + std::min(unpacked, parsed_limit + 1), parsed_limit + 1);
}

void refuse_as_too_costly(const char *reason) {
    note_costly_refusal();
    raise(member(import("zipfile"), "BadZipFile"), reason);
}

void PackageCost::refuse() const {
    if (tight_ > package_limit)
        refuse_as_too_costly("压缩包中压缩比超过 100:1 的成员解压后超过 64 MiB，按损坏文件处理");
    if (parsed_ > parsed_limit) refuse_as_too_costly(parsed_refusal);
}

long long PackageCost::parsed_room() const { return std::max(parsed_limit - parsed_, 0LL); }

std::optional<long long> refuse_costly_package(py::handle file, Package, bool only_packages) {
    py::object zipfile = import("zipfile");
    py::object archive = on_ordinary_error([&] { return member(zipfile, "ZipFile")(file); },
                                           [&](const Error &error) -> py::object {
                                               if (only_packages) error.raise();
                                               return py::object();
                                           });
    if (!archive) {
        call_method(file, "seek", 0);
        return std::nullopt;
    }
    PackageCost cost = closing(archive, [&] {
        PackageCost counted;
        for (py::handle info : call_method(archive, "infolist")) {
            // Markup is parsed whole, at whatever ratio it was packed; other
            // members (pictures, embedded files) count once they unpack to more
            // than their own bytes.
            long long unpacked = int_value(member(info, "file_size"));
            long long packed = int_value(member(info, "compress_size"));
            counted.count(info, is_markup(member_name(info)) || static_cast<long double>(unpacked) >
                                                                    2 * static_cast<long double>(packed));
        }
        return counted;
    });
    call_method(file, "seek", 0);
    cost.refuse();
    return 0;
}

py::str sheet_header(py::handle name) { return format("工作表: {}\n", name); }

Outcome workbook_text(const Extraction &extraction, const py::list &sections, const char *method) {
    if (length(sections) == 0) return std::nullopt;
    return Found{extraction.cut(join("\n\n", sections)), method};
}

bool fills_cut(const Extraction &extraction, const py::list &sections) {
    // With no section yet, the reader's result is still open.
    std::size_t wanted = extraction.characters_kept();
    if (wanted == SIZE_MAX || length(sections) == 0) return false;
    std::size_t joined = 0;
    bool first = true;
    for (py::handle section : sections) {
        joined += static_cast<std::size_t>(length(section)) + (first ? 0 : 2);
        first = false;
    }
    return joined >= wanted;
}

py::str row_line(py::handle cells) {
    py::list texts;
    for (py::handle cell : cells) texts.append(cell.is_none() ? py::str() : py::str(cell));
    return join(" | ", texts);
}

void add_table_rows(py::handle table, py::list &lines) {
    for (py::handle row : member(table, "rows")) {
        py::list cells;
        for (py::handle cell : member(row, "cells")) {
            py::str text = strip(member(cell, "text"));
            if (has_text(text)) cells.append(text);
        }
        if (length(cells) > 0) lines.append(join(" | ", cells));
    }
}

py::str slide_block(py::ssize_t number, const py::list &lines) {
    return format("幻灯片 {}:\n{}", number, join("\n", lines));
}

}  // namespace ai::office
