// extract_xlsx_content and extract_xls_content: at most five sheets of at most
// 50 rows each, one section per sheet.

#include <limits>
#include <vector>

#include "ai/office/office.hpp"

namespace ai::office {

namespace {

constexpr py::ssize_t most_sheets = 5;
constexpr py::ssize_t most_rows = 50;
// A row is read this far: a wider sheet is no table to classify by, and at
// the usual limit of 5,000 characters its first row alone fills the text.
constexpr py::ssize_t most_columns = 1024;

bool is_one_of_bytes(const py::bytes &start, std::initializer_list<py::bytes> signatures) {
    return std::ranges::any_of(signatures,
                               [&](const py::bytes &signature) { return equals(start, signature); });
}

// A compound file, or the bare BIFF stream of the oldest versions: what
// pandas hands to xlrd.
bool is_legacy_workbook(const py::bytes &start) {
    return is_one_of_bytes(
        start,
        {py::bytes("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8), py::bytes("\x09\x00\x04\x00\x07\x00\x10\x00", 8),
         py::bytes("\x09\x02\x06\x00\x00\x00\x10\x00", 8), py::bytes("\x09\x04\x06\x00\x00\x00\x10\x00", 8)});
}

// A legacy workbook whose sheets are parsed only when asked for, their rows
// left as long as their cells: padded, one value in the last cell of a sheet
// makes 65,536 rows of 256 cells, and xlrd parses every sheet when it opens.
py::object open_legacy_book(py::object &file) {
    return call_method(attr("xlrd"), "open_workbook", "file_contents"_a = call_method(file, "read"),
                       "on_demand"_a = true, "ragged_rows"_a = true);
}

// pandas takes every row of an xlrd sheet to be as wide as the sheet, as xlrd
// makes them when it pads them all; only the rows that pandas reads (the
// column names and 50 rows) are padded here, so its result is the same.
void pad_rows_for_pandas(py::handle sheet) {
    py::ssize_t columns = int_value(member(sheet, "ncols"));
    py::object values = member(sheet, "_cell_values");
    py::object types = member(sheet, "_cell_types");
    py::ssize_t rows = std::min<py::ssize_t>(int_value(member(sheet, "nrows")), most_rows + 1);
    for (py::ssize_t row = 0; row < rows; ++row) {
        py::object row_values = values[py::int_(row)];
        py::ssize_t missing = columns - length(row_values);
        if (missing <= 0) continue;
        call_method(row_values, "extend", py::list(py::make_tuple(py::str())) * py::int_(missing));
        // XL_CELL_EMPTY is 0.
        call_method(types[py::int_(row)], "extend",
                    py::bytes(std::string(static_cast<std::size_t>(missing), '\0')));
    }
}

// How many more characters the workbook text keeps after these sections:
// with the separator that the next section comes after.
long long room_left(const Extraction &extraction, const py::list &sections) {
    std::size_t wanted = extraction.characters_kept();
    if (wanted == SIZE_MAX) return std::numeric_limits<long long>::max();
    long long room =
        static_cast<long long>(std::min<std::size_t>(wanted, std::numeric_limits<long long>::max()));
    bool first = true;
    for (py::handle section : sections) {
        room -= length(section) + (first ? 0 : 2);
        first = false;
    }
    if (!first) room -= 2;
    return std::max(room, 0LL);
}

py::str cut_text(py::handle text, long long room) {
    if (length(text) <= room) return py::reinterpret_borrow<py::str>(text);
    return head(text, room);
}

// A cell as pandas writes it in a text table: tabs and line breaks escaped.
py::str as_rendered(py::handle text) {
    return replace(replace(replace(text, "\t", "\\t"), "\n", "\\n"), "\r", "\\r");
}

// The text table of a sheet keeps only `room` characters. Its first line
// holds the column names, each right-justified in its column's width, the
// columns one blank apart; once that line alone fills the room, nothing after
// it is kept. So the columns that start beyond the room are left empty, and
// the one in which the room ends is cut only so far that the line keeps what
// it would have kept: its long cells still pad its name beyond the room.
// A table without so long a line is rendered as it is.
py::object cut_for_table(py::handle texts, long long room) {
    if (room == std::numeric_limits<long long>::max()) return py::reinterpret_borrow<py::object>(texts);
    py::list labels = builtin("list")(member(texts, "columns"));
    py::list rows = call_method(member(texts, "values"), "tolist");
    py::ssize_t columns = length(labels);
    auto cell = [&](py::handle row, py::ssize_t column) {
        return py::reinterpret_borrow<py::list>(row)[column];
    };
    // Where each column starts, at the least: the widths before it, blanks left out.
    long long start = 0;
    py::ssize_t last = 0;
    for (; last < columns; ++last) {
        // A name that is no text is written in pandas' own format, which may
        // be shorter than its own text.
        long long width = py::isinstance<py::str>(labels[last]) ? length(labels[last]) : 0;
        for (py::handle row : rows) width = std::max<long long>(width, length(cell(row, last)));
        if (start + width >= room) break;
        start += width;
    }
    if (last == columns) return py::reinterpret_borrow<py::object>(texts);
    long long left = room - start;
    py::list values;
    long long widest_value = 0;
    for (py::handle row : rows) {
        values.append(as_rendered(cell(row, last)));
        widest_value = std::max<long long>(widest_value, length(values[length(values) - 1]));
    }
    bool named = py::isinstance<py::str>(labels[last]);
    py::str name = named ? as_rendered(labels[last]) : py::str();
    long long name_length = length(name);
    long long widest = std::max(widest_value, name_length);
    bool cut = name_length > left || widest - name_length > left;
    long long value_cap = std::min(name_length, left) + std::min(widest - name_length, left);
    if (!named) {
        // A name that is a number or a date is written in pandas' own format,
        // in a few dozen characters at most: cells that much longer than the
        // room still pad it beyond.
        constexpr long long longest_name = 64;
        cut = widest_value > left + longest_name;
        value_cap = left + longest_name;
    }
    py::list cut_labels;
    py::list cut_rows;
    for (py::ssize_t column = 0; column < columns; ++column) {
        if (column < last || (column == last && !cut)) {
            cut_labels.append(labels[column]);
        } else if (column == last) {
            cut_labels.append(named ? py::object(cut_text(name, left)) : py::object(labels[column]));
        } else {
            cut_labels.append(py::str());
        }
    }
    py::ssize_t index = 0;
    for (py::handle row : rows) {
        py::list kept;
        for (py::ssize_t column = 0; column < columns; ++column) {
            if (column < last || (column == last && !cut)) {
                kept.append(cell(row, column));
            } else if (column == last) {
                kept.append(cut_text(values[index], value_cap));
            } else {
                kept.append(py::str());
            }
        }
        cut_rows.append(kept);
        ++index;
    }
    return call_method(attr("pd"), "DataFrame", cut_rows, "columns"_a = cut_labels);
}

// The rows of one sheet's section, each line made only as far as the
// workbook text can still hold it: a long cell costs the characters kept.
class SectionRows {
  public:
    explicit SectionRows(long long room) : left_(room) {}

    bool full() const { return left_ <= 0; }

    // The line of one row's cell texts, unless every cell is blank.
    void add(const py::list &cells) {
        bool filled = std::ranges::any_of(
            cells, [](py::handle cell) { return length(cell) > 0 && !truthy(call_method(cell, "isspace")); });
        if (!filled) return;
        py::list kept;
        long long left = left_;
        bool first = true;
        for (py::handle cell : cells) {
            if (!first) left -= 3;
            first = false;
            py::str text = cut_text(cell, std::max(left, 0LL));
            left -= length(text);
            kept.append(text);
        }
        py::str line = concat(join(" | ", kept), "\n");
        left_ -= length(line);
        lines_.append(line);
    }

    py::str text() const { return join("", lines_); }

  private:
    long long left_;
    py::list lines_;
};

// pandas: the column names and up to 50 rows of each non-empty sheet, as a text table.
Outcome read_with_pandas(const Extraction &extraction, const char *sheet_failure) {
    py::object pandas = attr("pd");
    return with_file(extraction.file_path, [&](py::object &file) {
        py::bytes start = call_method(file, "read", 8);
        call_method(file, "seek", 0);
        py::object book;
        py::object workbook;
        if (is_legacy_workbook(start)) {
            book = open_legacy_book(file);
            workbook = on_ordinary_error([&] { return call_method(pandas, "ExcelFile", book); },
                                         [&](const Error &error) -> py::object {
                                             call_method(book, "release_resources");
                                             error.raise();
                                         });
        } else {
            py::object source = file;
            // pandas takes a file for a package by its first bytes alone.
            if (starts_with(start, py::bytes("PK\x03\x04", 4))) {
                if (auto package = workbook_package(file)) {
                    if (package->widest > most_columns) {
                        // pandas renders every column of the rows it reads, at a
                        // cost that grows with the square of the unnamed ones:
                        // 16,384 take a minute. openpyxl stops at the width it reads.
                        raise(builtin("ValueError"),
                              format("工作簿中有超过 {} 列的工作表，交由 openpyxl 读取", most_columns));
                    }
                    source = package->file;
                }
            }
            workbook = call_method(pandas, "ExcelFile", source);
        }
        py::list sections = closing(workbook, [&] {
            py::list made;
            py::object names = head(member(workbook, "sheet_names"), most_sheets);
            for (py::handle name : names) {
                if (fills_cut(extraction, made)) break;
                on_ordinary_error(
                    [&] {
                        if (book) pad_rows_for_pandas(call_method(book, "sheet_by_name", name));
                        py::object frame = finally(
                            [&] {
                                return call_method(pandas, "read_excel", workbook, "sheet_name"_a = name,
                                                   "nrows"_a = most_rows);
                            },
                            [&] {
                                if (book) call_method(book, "unload_sheet", name);
                            });
                        if (truthy(member(frame, "empty"))) return;
                        py::object texts =
                            call_method(call_method(frame, "fillna", ""), "astype", builtin("str"));
                        py::str header = sheet_header(name);
                        long long room = std::max(room_left(extraction, made) - length(header), 0LL);
                        py::object table = call_method(cut_for_table(texts, room), "to_string",
                                                       "index"_a = false, "max_rows"_a = most_rows);
                        made.append(concat(header, table));
                    },
                    [&](const Error &error) { log_debug(format(sheet_failure, name, error.text())); });
            }
            return made;
        });
        return workbook_text(extraction, sections, "pandas");
    });
}

Outcome pandas_for_xlsx(const Extraction &extraction, Opened &) {
    return read_with_pandas(extraction, "pandas处理工作表 {} 失败: {}");
}

Outcome pandas_for_xls(const Extraction &extraction, Opened &) {
    return read_with_pandas(extraction, "pandas处理XLS工作表 {} 失败: {}");
}

py::list cell_texts(py::handle values) {
    py::list texts;
    for (py::handle value : values) texts.append(value.is_none() ? py::str() : py::str(value));
    return texts;
}

// The rows of one sheet, values only, at most `most_columns` of each.
py::object openpyxl_rows(py::handle sheet) {
    py::object width = member_or(sheet, "max_column", py::none());
    if (!width.is_none() && int_value(width) <= most_columns) {
        return call_method(sheet, "iter_rows", "max_row"_a = most_rows, "values_only"_a = true);
    }
    // Wider, or of no stated size: openpyxl pads each row to the width, or to
    // its own last cell.
    py::object rows = width.is_none()
                          ? call_method(sheet, "iter_rows", "max_row"_a = most_rows, "values_only"_a = true)
                          : call_method(sheet, "iter_rows", "max_row"_a = most_rows,
                                        "max_col"_a = most_columns, "values_only"_a = true);
    py::list cut;
    for (py::handle row : rows) cut.append(head(row, most_columns));
    return cut;
}

// openpyxl, read-only and values only: the stored results, never formulas.
Outcome read_with_openpyxl(const Extraction &extraction, Opened &) {
    return with_file(extraction.file_path, [&](py::object &file) {
        auto package = workbook_package(file);
        py::object workbook = call_method(attr("openpyxl"), "load_workbook", package ? package->file : file,
                                          "read_only"_a = true, "data_only"_a = true);
        py::list sections = closing(workbook, [&] {
            py::list made;
            for (py::handle name : head(member(workbook, "sheetnames"), most_sheets)) {
                if (fills_cut(extraction, made)) break;
                on_ordinary_error(
                    [&] {
                        py::object sheet = workbook[name];
                        py::str section = sheet_header(name);
                        SectionRows rows(room_left(extraction, made) - length(section));
                        for (py::handle row : openpyxl_rows(sheet)) {
                            if (rows.full()) break;
                            rows.add(cell_texts(row));
                        }
                        made.append(concat(section, rows.text()));
                    },
                    [&](const Error &error) {
                        log_debug("openpyxl处理工作表 {} 失败: {}", name, error.text());
                    });
            }
            return made;
        });
        return workbook_text(extraction, sections, "openpyxl");
    });
}

// xlrd: dates as year-month-day, the time of day dropped.
py::object xlrd_cell_value(py::handle xlrd, py::handle book, py::handle value, py::handle type) {
    if (!equals(type, member(xlrd, "XL_CELL_DATE"))) return py::reinterpret_borrow<py::object>(value);
    return on_ordinary_error(
        [&]() -> py::object {
            py::object date = call_method(xlrd, "xldate_as_tuple", value, member(book, "datemode"));
            return format("{}-{}-{}", date[py::int_(0)], date[py::int_(1)], date[py::int_(2)]);
        },
        [&](const Error &) { return py::reinterpret_borrow<py::object>(value); });
}

Outcome read_with_xlrd(const Extraction &extraction, Opened &) {
    py::object xlrd = attr("xlrd");
    py::object book = with_file(extraction.file_path, open_legacy_book);
    py::list sections = finally(
        [&] {
            py::list made;
            py::ssize_t sheets = std::min<py::ssize_t>(int_value(member(book, "nsheets")), most_sheets);
            for (py::ssize_t index = 0; index < sheets && !fills_cut(extraction, made); ++index) {
                on_ordinary_error(
                    [&] {
                        py::object sheet = call_method(book, "sheet_by_index", index);
                        finally(
                            [&] {
                                py::str section = sheet_header(member(sheet, "name"));
                                py::ssize_t rows =
                                    std::min<py::ssize_t>(int_value(member(sheet, "nrows")), most_rows);
                                py::ssize_t columns = int_value(member(sheet, "ncols"));
                                SectionRows lines(room_left(extraction, made) - length(section));
                                for (py::ssize_t row = 0; row < rows && !lines.full(); ++row) {
                                    // Rows are as long as their cells; the rest of the sheet's width is
                                    // empty.
                                    py::object values = call_method(sheet, "row_values", row);
                                    py::object types = call_method(sheet, "row_types", row);
                                    py::ssize_t stored = length(values);
                                    py::list texts;
                                    for (py::ssize_t column = 0; column < columns; ++column) {
                                        if (column >= stored) {
                                            texts.append(py::str());
                                            continue;
                                        }
                                        py::object value = xlrd_cell_value(
                                            xlrd, book, values[py::int_(column)], types[py::int_(column)]);
                                        texts.append(value.is_none() ? py::str() : py::str(value));
                                    }
                                    lines.add(texts);
                                }
                                made.append(concat(section, lines.text()));
                            },
                            [&] { call_method(book, "unload_sheet", index); });
                    },
                    [&](const Error &error) {
                        log_debug("xlrd处理工作表 {} 失败: {}", index, error.text());
                    });
            }
            return made;
        },
        [&] { call_method(book, "release_resources"); });
    return workbook_text(extraction, sections, "xlrd");
}

// One sheet's section from Excel: the rows of its used range, or the single
// cell's value; nothing for a sheet without a used range.
std::optional<py::str> excel_section(py::handle sheet) {
    py::object used = member(sheet, "UsedRange");
    if (!truthy(used)) return std::nullopt;
    py::str section = sheet_header(member(sheet, "Name"));
    py::object value = member(used, "Value");
    if (!truthy(value)) return section;
    if (!py::isinstance<py::tuple>(value) && !py::isinstance<py::list>(value)) {
        return concat(section, py::str(value), "\n");
    }
    py::list lines;
    for (py::handle row : head(value, most_rows)) {
        // The test is on the joined line: in a range of two or more columns a
        // row of empty cells still gives its separators.
        py::str line = row_line(row);
        if (has_text(strip(line))) lines.append(concat(line, "\n"));
    }
    return concat(section, join("", lines));
}

Outcome excel_for_xlsx(const Extraction &extraction, Opened &opened) {
    return read_with_excel(extraction, opened, "win32com处理工作表失败: ");
}

Outcome excel_for_xls(const Extraction &extraction, Opened &opened) {
    return read_with_excel(extraction, opened, "win32com处理XLS工作表失败: ");
}

const Reader xlsx_chain[] = {
    {pandas_for_xlsx, "pandas处理XLSX失败: ", log_debug, has_pandas},
    {read_with_openpyxl, "openpyxl处理XLSX失败: "},
    {excel_for_xlsx, "win32com处理XLSX失败: ", log_debug, com_available},
};

const Reader xls_chain[] = {
    {pandas_for_xls, "pandas处理XLS失败: ", log_debug, has_pandas},
    {read_with_xlrd, "xlrd处理XLS失败: ", log_debug, has_xlrd},
    {excel_for_xls, "win32com处理XLS失败: ", log_debug, com_available},
    {read_with_moonshot, "❌ Moonshot API 识别 XLS 文件失败: ", log_error, moonshot_allowed},
};

py::tuple xlsx_advice(const Extraction &) {
    return py::make_tuple(interned("XLSX文件处理建议:\n"
                                   "1. 推荐安装: pip install pandas (最佳Excel处理方案)\n"
                                   "2. 备用方案: pip install openpyxl\n"
                                   "3. Windows用户: pip install pywin32 (需要Excel)"),
                          "处理建议");
}

py::tuple xls_last_resort(const Extraction &extraction) {
    return local_note_or(extraction,
                         "XLS文件处理建议:\n"
                         "1. 推荐安装: pip install pandas (自动处理新旧Excel格式)\n"
                         "2. 专门方案: pip install xlrd (旧版Excel专用)\n"
                         "3. Windows用户: pip install pywin32 (需要Excel)");
}

}  // namespace

Outcome read_with_excel(const Extraction &extraction, Opened &opened, const char *sheet_failure) {
    // The application and the workbook live only in `opened`, so that releasing
    // it leaves no COM object behind.
    auto open_and_read = [&] {
        py::object excel = start_own_instance(opened, "Excel.Application");
        py::object workbook =
            call_method(member(excel, "Workbooks"), "Open", extraction.file_path, "ReadOnly"_a = true);
        opened.push([workbook] { call_method(workbook, "Close", "SaveChanges"_a = false); });
        py::list sections;
        py::iterator sheets = py::iter(member(workbook, "Sheets"));
        // Counted before each fetch: the sixth sheet is never asked for.
        for (py::ssize_t tried = 0; tried < most_sheets; ++tried) {
            PyObject *next = PyIter_Next(sheets.ptr());
            if (next == nullptr && PyErr_Occurred() == nullptr) break;
            py::object sheet = owned(next);
            on_ordinary_error(
                [&] {
                    if (auto section = excel_section(sheet)) sections.append(*section);
                },
                [&](const Error &error) { log_debug(concat(interned(sheet_failure), error.text())); });
        }
        return sections;
    };
    py::list sections = open_and_read();
    opened.release();
    return workbook_text(extraction, sections, "win32com");
}

void define_excel() {
    def("extract_xlsx_content", "提取XLSX文件内容\n\n依次尝试 pandas、openpyxl 和 win32com",
        {file_path_parameter, max_chars_parameter},
        [](const Arguments &args) { return run_chain(Extraction(args, "XLSX"), xlsx_chain, xlsx_advice); });
    def("extract_xls_content",
        "提取XLS文件内容 - 支持本地模型和Moonshot API\n\n"
        "依次尝试 pandas、xlrd、win32com 和 Moonshot API；本地模型不使用 Moonshot API",
        {file_path_parameter, max_chars_parameter, is_local_parameter, moonshot_key_parameter},
        [](const Arguments &args) { return run_chain(Extraction(args, "XLS"), xls_chain, xls_last_resort); });
}

}  // namespace ai::office
