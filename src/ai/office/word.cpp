// extract_docx_content and extract_doc_content.

#include "ai/office/office.hpp"

namespace ai::office {

namespace {

// python-docx: the paragraphs, then the rows of every table; both stripped,
// blank ones left out.
Outcome read_with_python_docx(const Extraction &extraction, Opened &) {
    py::object document = with_file(extraction.file_path, [&](py::object &file) {
        // What is no package, python-docx refuses in its own words, by its path.
        bool package = refuse_costly_package(file, Package::document).has_value();
        return call_method(attr("docx"), "Document", package ? file : extraction.file_path);
    });
    py::list lines;
    // Once the lines hold every character that the cut keeps, what follows
    // (the rest of the paragraphs, the tables) could not change the text.
    std::size_t wanted = extraction.characters_kept();
    std::size_t joined = 0;
    for (py::handle paragraph : member(document, "paragraphs")) {
        if (joined >= wanted) break;
        py::str text = strip(member(paragraph, "text"));
        if (!has_text(text)) continue;
        joined += static_cast<std::size_t>(length(text)) + (length(lines) > 0 ? 1 : 0);
        lines.append(text);
    }
    if (joined < wanted) {
        for (py::handle table : member(document, "tables")) add_table_rows(table, lines);
    }
    // Cut before the test, unlike docx2txt.
    py::str text = extraction.cut(join("\n", lines));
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
