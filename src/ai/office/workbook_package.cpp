// A workbook package as its readers read it. The readers take five sheets of
// 50 rows, but openpyxl, under pandas too, parses the whole table of shared
// strings when it opens a workbook, and the whole of a worksheet that does not
// state its size; a large workbook would cost what it holds rather than what
// is read. So a large package is handed on rebuilt: each worksheet cut after
// the rows that the readers read, the shared strings cut after the last one
// those rows use, the other markup as it is, and what no reader opens
// (pictures, embedded files) left empty.

#include <algorithm>
#include <cctype>
#include <limits>
#include <string>

#include "ai/office/office.hpp"

namespace ai::office {

namespace {

// A package that unpacks to less than this is handed on as it is: nothing in
// it can cost much.
constexpr long long rebuilt_from = 4LL * 1024 * 1024;

// The rows read of the worksheets, in all: no sheet of honest rows comes near.
constexpr long long rows_limit = 64LL * 1024 * 1024;

constexpr py::ssize_t chunk_size = 64 * 1024;

// The column names and 50 rows, and one to spare: a sheet is cut before its
// row element after these.
constexpr py::ssize_t rows_kept = 52;

const char *const row_start = "<(?:[\\w.-]+:)?row[\\s>/]";
const char *const string_start = "<(?:[\\w.-]+:)?si[\\s>/]";

bool is_worksheet(const std::string &name) {
    return name.starts_with("xl/worksheets/") && name.ends_with(".xml");
}

bool is_shared_strings(const std::string &name) { return name == "xl/sharedstrings.xml"; }

py::bytes join_bytes(std::initializer_list<py::object> parts) {
    py::list list;
    for (const py::object &part : parts) list.append(part);
    return call_method(py::bytes(), "join", list);
}

// The bytes of a member up to the start of its element number `kept` + 1 (by
// `element`, counted from 1), read a chunk at a time; the whole member when
// it has no more. `limit` counts what is read, beyond which the member is
// refused as too large.
struct Head {
    py::bytes bytes;
    bool cut = false;
};

Head read_elements(py::handle archive, py::handle info, const char *element, py::ssize_t kept,
                   long long &budget, const char *too_large) {
    py::object pattern = call_method(attr("re"), "compile", py::bytes(element));
    py::object member_file = call_method(archive, "open", info);
    return closing(member_file, [&]() -> Head {
        py::object buffer = builtin("bytearray")();
        py::ssize_t seen = 0;
        py::ssize_t scanned = 0;  // what earlier passes searched
        py::ssize_t after = 0;    // just past the start of the last element counted
        while (true) {
            py::bytes chunk = call_method(member_file, "read", chunk_size);
            py::ssize_t size = length(chunk);
            budget -= size;
            if (budget < 0) refuse_as_too_costly(too_large);
            call_method(buffer, "extend", chunk);
            // An element's start split between two chunks is found in the next pass.
            for (py::handle found :
                 call_method(pattern, "finditer", buffer, std::max<py::ssize_t>(after, scanned - 16))) {
                py::ssize_t at = int_value(call_method(found, "start"));
                if (++seen > kept) return {builtin("bytes")(head(buffer, at)), true};
                after = at + 1;
            }
            scanned = length(buffer);
            if (size < chunk_size) return {builtin("bytes")(buffer), false};
        }
    });
}

// `</prefix:name>` for the element `name` as the member writes it.
py::bytes closing_tag(const py::bytes &head, const char *name) {
    py::object found = re_search(py::bytes("<([\\w.-]+:)?" + std::string(name) + "\\b"), head);
    py::object prefix = found.is_none() ? py::none() : call_method(found, "group", 1);
    return join_bytes({py::bytes("</"), prefix.is_none() ? py::bytes() : py::bytes(prefix), py::bytes(name),
                       py::bytes(">")});
}

long long column_number(py::handle letters) {
    long long number = 0;
    for (char letter : std::string(py::reinterpret_borrow<py::bytes>(letters)))
        number = number * 26 + (letter - 'A' + 1);
    return number;
}

// How wide the rows of a worksheet's head are: exact from 703 columns on,
// which is all that the readers need to know.
long long widest_row(const py::bytes &rows) {
    long long widest = 0;
    // Only cells name their column in letters, and only one of three letters
    // (from AAA, the 703rd) can be wide.
    for (py::handle letters : re_findall(py::bytes("r=\"([A-Z]{3,7})[0-9]"), rows)) {
        widest = std::max(widest, column_number(letters));
    }
    // Cells may leave out their reference: then they count by position.
    const char *cell = "<(?:[\\w.-]+:)?c[\\s>/]";
    if (length(re_findall(py::bytes(cell), rows)) > length(re_findall(py::bytes("r=\"[A-Z]"), rows))) {
        py::list each = re_split(py::bytes(row_start), rows);
        for (py::handle row : slice(each, 1)) {
            widest = std::max<long long>(widest, length(re_findall(py::bytes(cell), row)));
        }
    }
    return widest;
}

// The greatest index into the shared strings that the cells of these rows use.
long long last_string_used(const py::bytes &rows) {
    long long last = -1;
    const char *shared_cell =
        "(?s)<(?:[\\w.-]+:)?c\\b[^>]*?\\st\\s*=\\s*[\"']s[\"'][^>]*>\\s*"
        "(?:<(?:[\\w.-]+:)?f\\b(?:[^>]*/>|.*?</(?:[\\w.-]+:)?f>)\\s*)?"
        "<(?:[\\w.-]+:)?v\\s*>\\s*([0-9]+)";
    for (py::handle index : re_findall(py::bytes(shared_cell), rows)) {
        last = std::max(last, static_cast<long long>(int_value(builtin("int")(index))));
    }
    return last;
}

}  // namespace

std::optional<WorkbookPackage> workbook_package(py::object &file) {
    py::object zipfile = import("zipfile");
    py::object archive = on_ordinary_error([&] { return member(zipfile, "ZipFile")(file); },
                                           [&](const Error &) { return py::object(); });
    if (!archive) {
        call_method(file, "seek", 0);
        return std::nullopt;
    }
    WorkbookPackage package = closing(archive, [&] {
        py::list infos = call_method(archive, "infolist");
        long long unpacked_total = 0;
        for (py::handle info : infos) unpacked_total += int_value(member(info, "file_size"));
        bool rebuilt = unpacked_total >= rebuilt_from;
        WorkbookPackage made{file, 0};
        long long rows_budget = rows_limit;
        PackageCost cost;
        py::dict heads;
        py::object strings_info = py::none();
        long long last_string = -1;
        for (py::handle info : infos) {
            std::string name = member_name(info);
            if (is_worksheet(name)) {
                Head head = read_elements(archive, info, row_start, rows_kept, rows_budget,
                                          "工作表要读的行解压后超过 64 MiB，按损坏文件处理");
                made.widest = std::max(made.widest, widest_row(head.bytes));
                if (!rebuilt) continue;
                last_string = std::max(last_string, last_string_used(head.bytes));
                heads[member(info, "filename")] =
                    head.cut ? join_bytes({head.bytes, closing_tag(head.bytes, "sheetData"),
                                           closing_tag(head.bytes, "worksheet")})
                             : head.bytes;
                continue;
            }
            if (!rebuilt) continue;
            if (is_shared_strings(name)) {
                // Counted as far as it is read, below; but a table of strings
                // that unpacks far beyond its bytes is no table a user made.
                cost.count(info, false);
                strings_info = py::reinterpret_borrow<py::object>(info);
            } else if (is_markup(name)) {
                cost.count(info, true);
            }
        }
        if (!rebuilt) {
            call_method(file, "seek", 0);
            return made;
        }
        cost.refuse();
        py::object target = call_method(import("io"), "BytesIO");
        py::object rebuilt_archive = member(zipfile, "ZipFile")(target, "w", member(zipfile, "ZIP_STORED"));
        closing(rebuilt_archive, [&] {
            for (py::handle info : infos) {
                py::object filename = member(info, "filename");
                std::string name = member_name(info);
                py::object data;
                if (heads.contains(filename)) {
                    data = heads[filename];
                } else if (!strings_info.is_none() && info.is(strings_info)) {
                    // Only as far as the last string used; a table read further
                    // counts as parsed whole.
                    long long budget = cost.parsed_room();
                    Head strings =
                        read_elements(archive, info, string_start, static_cast<py::ssize_t>(last_string + 1),
                                      budget, parsed_refusal);
                    data = strings.cut ? join_bytes({strings.bytes, closing_tag(strings.bytes, "sst")})
                                       : strings.bytes;
                } else if (is_markup(name)) {
                    data = call_method(archive, "read", info);
                } else {
                    // Pictures and embedded files: no reader of text opens them.
                    data = py::bytes();
                }
                call_method(rebuilt_archive, "writestr", filename, data);
            }
        });
        call_method(target, "seek", 0);
        made.file = target;
        return made;
    });
    call_method(file, "seek", 0);
    return package;
}

}  // namespace ai::office
