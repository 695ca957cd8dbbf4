// extract_docx_content and extract_doc_content.

#include "ai/office/office.hpp"

namespace ai::office {

namespace {

const char *const word_main = "{http://schemas.openxmlformats.org/wordprocessingml/2006/main}";

// A document's markup read as a stream goes no further than this, unpacked,
// nor past this many paragraphs (those of the tables' cells included) and
// tables, before its lines fill the cut: what never gets there is no
// document a user wrote, and each costs the interpreter some microseconds.
constexpr long long streamed_limit = 64LL * 1024 * 1024;
constexpr long long elements_limit = 100'000;
constexpr py::ssize_t body_chunk = 64 * 1024;

// The python-docx text as it is made: the paragraphs, stripped, blank ones
// left out; then the rows of every table. Once the lines hold every
// character that the cut keeps, what follows could not change the text: the
// rest of the paragraphs, and the tables, are not read.
class BodyLines {
  public:
    explicit BodyLines(std::size_t wanted) : wanted_(wanted) {}

    bool filled() const { return joined_ >= wanted_; }
    bool wants_tables() const { return !filled() && tables_joined_ < wanted_; }

    void add_paragraph(py::handle paragraph) {
        py::str text = strip(member(paragraph, "text"));
        if (!has_text(text)) return;
        joined_ += static_cast<std::size_t>(length(text)) + (length(paragraphs_) > 0 ? 1 : 0);
        paragraphs_.append(text);
    }

    void add_table(py::handle table) {
        py::list rows;
        add_table_rows(table, rows);
        for (py::handle row : rows) {
            tables_joined_ += static_cast<std::size_t>(length(row)) + 1;
            tables_.append(row);
        }
    }

    py::str text() const {
        py::list lines(paragraphs_);
        if (!filled()) {
            for (py::handle row : tables_) lines.append(row);
        }
        return join("\n", lines);
    }

  private:
    std::size_t wanted_;
    std::size_t joined_ = 0;
    std::size_t tables_joined_ = 0;
    py::list paragraphs_;
    py::list tables_;
};

[[noreturn]] void refuse_long_body() {
    refuse_as_too_costly("文档正文解压后超过 64 MiB 或 10 万段仍未读完，按损坏文件处理");
}

// The part that the package names as its main document.
std::optional<py::str> main_document(py::handle archive) {
    py::object relations = on_ordinary_error([&] { return call_method(archive, "getinfo", "_rels/.rels"); },
                                             [](const Error &) { return py::object(); });
    if (!relations || int_value(member(relations, "file_size")) > body_chunk) return std::nullopt;
    py::object root =
        call_method(import("lxml.etree"), "fromstring", call_method(archive, "read", relations));
    for (py::handle relation : root) {
        py::str type = call_method(relation, "get", "Type", "");
        if (!truthy(call_method(type, "endswith", "/officeDocument"))) continue;
        py::str target = call_method(call_method(relation, "get", "Target", ""), "lstrip", "/");
        return target;
    }
    return std::nullopt;
}

// python-docx parses the whole of a document's markup at once, and loads
// every part of its package, pictures unpacked: a long report costs its whole
// size. A package too large for that is read as a stream: only the main
// document's markup, element by element as it is unpacked, each paragraph and
// table of the body made by python-docx's own classes, until the lines fill
// the cut. False when the package names no main document.
bool read_body_stream(py::handle file, BodyLines &lines) {
    py::object archive = member(import("zipfile"), "ZipFile")(file);
    return closing(archive, [&] {
        auto target = main_document(archive);
        if (!target) return false;
        py::object etree = import("lxml.etree");
        py::str paragraph_tag = concat(word_main, "p");
        py::str table_tag = concat(word_main, "tbl");
        py::str body_tag = concat(word_main, "body");
        py::str run_tag = concat(word_main, "r");
        py::str hyperlink_tag = concat(word_main, "hyperlink");
        // The parser that python-docx parses a part with, and its element classes.
        py::object parser = call_method(etree, "XMLPullParser", "events"_a = py::make_tuple("end"),
                                        "tag"_a = py::make_tuple(paragraph_tag, table_tag),
                                        "remove_blank_text"_a = true, "resolve_entities"_a = false);
        call_method(parser, "set_element_class_lookup",
                    member(import("docx.oxml.parser"), "element_class_lookup"));
        py::object table_class = member(import("docx.table"), "Table");
        py::object stream = call_method(archive, "open", *target);
        return closing(stream, [&] {
            long long streamed = 0;
            long long elements = 0;
            while (!lines.filled()) {
                py::bytes chunk = call_method(stream, "read", body_chunk);
                streamed += length(chunk);
                if (length(chunk) > 0) {
                    call_method(parser, "feed", chunk);
                } else {
                    call_method(parser, "close");
                }
                for (py::handle event : call_method(parser, "read_events")) {
                    if (++elements > elements_limit) refuse_long_body();
                    py::object element = py::reinterpret_borrow<py::tuple>(event)[1];
                    py::object parent = call_method(element, "getparent");
                    // A paragraph inside a table is the table's.
                    if (parent.is_none() || !equals(member(parent, "tag"), body_tag)) continue;
                    if (equals(member(element, "tag"), paragraph_tag)) {
                        // python-docx's paragraph gives its element's text: that of
                        // its runs and hyperlinks, which most empty paragraphs lack.
                        bool has_runs = !call_method(element, "find", run_tag).is_none() ||
                                        !call_method(element, "find", hyperlink_tag).is_none();
                        if (has_runs && !lines.filled()) lines.add_paragraph(element);
                    } else if (lines.wants_tables()) {
                        lines.add_table(table_class(element, py::none()));
                    }
                    // What is read is let go, and whatever came before it in the body.
                    call_method(element, "clear");
                    while (true) {
                        py::object previous = call_method(element, "getprevious");
                        if (previous.is_none()) break;
                        call_method(parent, "remove", previous);
                    }
                }
                if (length(chunk) == 0) break;
                if (streamed > streamed_limit && !lines.filled()) refuse_long_body();
            }
            return true;
        });
    });
}

// python-docx: the paragraphs, then the rows of every table; both stripped,
// blank ones left out.
Outcome read_with_python_docx(const Extraction &extraction, Opened &) {
    BodyLines lines(extraction.characters_kept());
    with_file(extraction.file_path, [&](py::object &file) {
        std::optional<Error> refusal;
        bool package =
            on_ordinary_error([&] { return refuse_costly_package(file, Package::document).has_value(); },
                              [&](const Error &error) {
                                  if (!error.matches(member(import("zipfile"), "BadZipFile"))) error.raise();
                                  refusal = error;
                                  return true;
                              });
        if (refusal) {
            if (!read_body_stream(file, lines)) refusal->raise();
            return;
        }
        // What is no package, python-docx refuses in its own words, by its path.
        py::object document = call_method(attr("docx"), "Document", package ? file : extraction.file_path);
        for (py::handle paragraph : member(document, "paragraphs")) {
            if (lines.filled()) break;
            lines.add_paragraph(paragraph);
        }
        for (py::handle table : member(document, "tables")) {
            if (!lines.wants_tables()) break;
            lines.add_table(table);
        }
    });
    // Cut before the test, unlike docx2txt.
    py::str text = extraction.cut(lines.text());
    if (!has_content(text)) return std::nullopt;
    return Found{text, "python-docx"};
}

Outcome read_with_docx2txt(const Extraction &extraction, Opened &) {
    // docx2txt begins by opening the file with zipfile, so what zipfile cannot
    // open fails here as it would there, without opening it twice.
    py::object text = with_file(extraction.file_path, [&](py::object &file) {
        refuse_costly_package(file, Package::document, true);
        return call_method(attr("docx2txt"), "process", file);
    });
    if (!has_content(text)) return std::nullopt;
    return Found{extraction.cut(text), "docx2txt"};
}

Outcome read_with_word(const Extraction &extraction, Opened &opened) {
    // The application and the document live only in `opened`, so that releasing
    // it leaves no COM object behind.
    auto open_and_read = [&]() -> py::object {
        py::object word = start_own_instance(opened, "Word.Application");
        py::object document =
            call_method(member(word, "Documents"), "Open", extraction.file_path, "ReadOnly"_a = true);
        // wdDoNotSaveChanges
        opened.push([document] { call_method(document, "Close", "SaveChanges"_a = 0); });
        return member(member(document, "Content"), "Text");
    };
    py::object text = open_and_read();
    opened.release();
    if (!has_content(text)) return std::nullopt;
    return Found{extraction.cut(text), "win32com"};
}

const Reader docx_chain[] = {
    {read_with_python_docx, "python-docx处理失败: "},
    {read_with_docx2txt, "docx2txt处理失败: ", log_debug, has_docx2txt},
};

const Reader doc_chain[] = {
    {read_with_docx2txt, "docx2txt处理DOC失败: ", log_debug, has_docx2txt},
    {read_with_word, "win32com处理DOC失败: ", log_debug, com_available},
    {read_doc_raw_text, "基础文本提取失败: "},
    {read_with_moonshot, "❌ Moonshot API 识别 DOC 文件失败: ", log_error, moonshot_allowed},
};

py::tuple nothing_found(const Extraction &) { return py::make_tuple(py::str(), "未能提取内容"); }

py::tuple doc_last_resort(const Extraction &extraction) {
    return local_note_or(extraction,
                         "DOC文件处理建议:\n"
                         "1. 安装 docx2txt: pip install docx2txt\n"
                         "2. Windows用户可安装pywin32: pip install pywin32 (需要Office)\n"
                         "3. 或将DOC文件另存为DOCX格式以获得更好支持");
}

}  // namespace

void define_word() {
    def("extract_docx_content",
        "提取DOCX文件内容\n\n依次尝试 python-docx 和 docx2txt；都失败时返回 (\"\", \"未能提取内容\")",
        {file_path_parameter, max_chars_parameter},
        [](const Arguments &args) { return run_chain(Extraction(args, "DOCX"), docx_chain, nothing_found); });
    def("extract_doc_content",
        "提取DOC文件内容 - 支持本地模型和Moonshot API\n\n"
        "依次尝试 docx2txt、win32com、文本提取和 Moonshot API；本地模型不使用 Moonshot API，"
        "只根据文件名分类",
        {file_path_parameter, max_chars_parameter, is_local_parameter, moonshot_key_parameter},
        [](const Arguments &args) { return run_chain(Extraction(args, "DOC"), doc_chain, doc_last_resort); });
}

}  // namespace ai::office
