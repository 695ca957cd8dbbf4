// extract_xlsx_content and extract_xls_content: at most five sheets of at most
// 50 rows each, one section per sheet.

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
            // pandas takes a file for a package by its first bytes alone.
            if (starts_with(start, py::bytes("PK\x03\x04", 4)) &&
                refuse_costly_package(file, Package::workbook).value_or(0) > most_columns) {
                // pandas renders every column of the rows it reads, at a cost
                // that grows with the square of the unnamed ones: 16,384 take a
                // minute. openpyxl stops at the width it reads.
                raise(builtin("ValueError"),
                      format("工作簿中有超过 {} 列的工作表，交由 openpyxl 读取", most_columns));
            }
            workbook = call_method(pandas, "ExcelFile", file);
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
                        py::object table =
                            call_method(texts, "to_string", "index"_a = false, "max_rows"_a = most_rows);
                        made.append(concat(sheet_header(name), table));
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

// The texts of one row, or nothing when every cell is blank.
std::optional<py::str> filled_row(const py::list &cells) {
    for (py::handle cell : cells) {
        if (has_text(strip(cell))) return join(" | ", cells);
    }
    return std::nullopt;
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
        refuse_costly_package(file, Package::workbook);
        py::object workbook =
            call_method(attr("openpyxl"), "load_workbook", file, "read_only"_a = true, "data_only"_a = true);
        py::list sections = closing(workbook, [&] {
            py::list made;
            for (py::handle name : head(member(workbook, "sheetnames"), most_sheets)) {
                if (fills_cut(extraction, made)) break;
                on_ordinary_error(
                    [&] {
                        py::object sheet = workbook[name];
                        py::str section = sheet_header(name);
                        py::list lines;
                        for (py::handle row : openpyxl_rows(sheet)) {
                            if (auto line = filled_row(cell_texts(row))) lines.append(concat(*line, "\n"));
                        }
                        made.append(concat(section, join("", lines)));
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
                                py::list lines;
                                for (py::ssize_t row = 0; row < rows; ++row) {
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
                                    if (auto line = filled_row(texts)) lines.append(concat(*line, "\n"));
                                }
                                made.append(concat(section, join("", lines)));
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
