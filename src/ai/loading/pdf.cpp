// The PDF route: the text layer of the first pages; for scanned PDFs the first
// pages rendered and recognised; then an information text about the file, and
// last a failure text.

#include "ai/loading/loading.hpp"

namespace ai::loading {

namespace {

py::object pages_of(const Load &load) {
    return member(call_method(attr("PyPDF2"), "PdfReader", load.file_path), "pages");
}

// A PDF value with its references followed; null counts as absent.
py::object resolved(py::handle value) {
    if (value.is_none()) return py::none();
    py::object object = call_method(value, "get_object");
    return py::isinstance(object, member(member(attr("PyPDF2"), "generic"), "NullObject")) ? py::none()
                                                                                           : object;
}

py::object entry(py::handle dictionary, const char *key) {
    return py::isinstance<py::dict>(dictionary) ? resolved(dict_get(dictionary, key)) : py::none();
}

// A composite font with the identity encoding and no map to Unicode: its codes
// are glyph numbers of the embedded font, and any text read from them is
// nonsense that can pass the length test.
bool draws_glyph_numbers(py::handle font) {
    return equals(entry(font, "/Subtype"), "/Type0") &&
           is_one_of(entry(font, "/Encoding"), {"/Identity-H", "/Identity-V"}) &&
           entry(font, "/ToUnicode").is_none();
}

// Whether a font that these resources reach, through forms too, draws glyph
// numbers. Forms may share and nest resources, so each is visited once.
bool reaches_glyph_numbers(py::handle resources, py::set &visited) {
    if (!py::isinstance<py::dict>(resources)) return false;
    py::object identity = builtin("id")(resources);
    if (visited.contains(identity)) return false;
    visited.add(identity);
    py::object fonts = entry(resources, "/Font");
    if (py::isinstance<py::dict>(fonts)) {
        for (py::handle font : call_method(fonts, "values")) {
            if (draws_glyph_numbers(resolved(font))) return true;
        }
    }
    py::object objects = entry(resources, "/XObject");
    if (!py::isinstance<py::dict>(objects)) return false;
    for (py::handle object : call_method(objects, "values")) {
        py::object form = resolved(object);
        if (equals(entry(form, "/Subtype"), "/Form") &&
            reaches_glyph_numbers(entry(form, "/Resources"), visited))
            return true;
    }
    return false;
}

// The page's text, less what fonts of glyph numbers drew. Most pages have no
// such font and are read as the library reads them.
py::object page_layer(py::handle page) {
    bool has_glyph_numbers = on_ordinary_error(
        [&] {
            py::set visited;
            return reaches_glyph_numbers(entry(page, "/Resources"), visited);
        },
        ignore_error);
    if (!has_glyph_numbers) return call_method(page, "extract_text");
    py::list kept;
    py::object keep = function(
        "keep_text", nullptr, {{"text"}, {"cm"}, {"tm"}, {"font"}, {"size"}}, [kept](const Arguments &args) {
            const py::object &text = args["text"];
            // A font whose entries cannot be read is taken for a readable one.
            bool glyph_numbers =
                has_content(text) &&
                on_ordinary_error([&] { return draws_glyph_numbers(args["font"]); }, ignore_error);
            if (!glyph_numbers) call_method(kept, "append", text);
        });
    call_method(page, "extract_text", "visitor_text"_a = keep);
    return join("", kept);
}

py::str first_pages_text(const Load &load) {
    py::object pages = pages_of(load);
    py::ssize_t count = std::min<py::ssize_t>(length(pages), 5);
    log_info("📖 PDF共 {} 页，读取前 {} 页", length(pages), count);
    py::str text;
    for (py::ssize_t index = 0; index < count; ++index) {
        py::object layer = page_layer(pages[py::int_(index)]);
        if (truthy(layer)) text = concat(text, layer, "\n\n");
    }
    return text;
}

// A text that has been accepted is the result even when logging it fails.
std::optional<py::str> text_layer(const Load &load) {
    std::optional<py::str> accepted;
    on_ordinary_error(
        [&] {
            py::str text = first_pages_text(load);
            if (!longer_than(text, 50)) {
                log_warning("⚠️ PyPDF2提取的文本内容过少（{} 字符），这是一个图片型/扫描型PDF",
                            length(strip(text)));
                return;
            }
            accepted = head(text, load.settings.max_chars);
            log_info("✅ PDF文件识别完成 - 识别方式: PyPDF2（本地提取，零token消耗）");
            log_info("📝 识别内容: {}", preview(*accepted));
        },
        [](const Error &error) { log_error("使用PyPDF2处理PDF文件失败: {}", error.text()); });
    return accepted;
}

py::str information_text(const Load &load) {
    py::ssize_t page_count = length(pages_of(load));
    py::str text = format(
        "PDF文件基本信息:\n文件名: {}{}\n页数: {}\n{}\n\n"
        "🔧 无法提取内容，建议解决方案:\n1. 确保PyMuPDF已安装: pip install PyMuPDF\n2. 如果是加密PDF，请先解密\n"
        "3. 检查PDF文件是否完整且未损坏\n4. 尝试用其他PDF阅读器打开查看内容",
        load.file_name, load.file_extension, page_count, size_and_times(load.file_path));
    log_info("PDF文件识别失败 - 文件路径: {}, 识别方式: 基本信息提取+安装指导", load.file_path);
    return text;
}

py::str failure_text(const Load &load, const Error &error) {
    log_info("PDF文件识别失败 - 文件路径: {}, 识别方式: 最终失败+错误指导, 错误信息: {}", load.file_path,
             error.text());
    return format(
        "无法提取PDF内容：{}\n\n这可能是一个损坏的PDF文件或需要特殊工具处理的图片型PDF。\n\n"
        "🔧 建议解决方案:\n1. 检查PDF文件是否完整且未损坏\n2. 安装PyMuPDF: pip install PyMuPDF (推荐，无需poppler)\n"
        "3. 如果是加密PDF，请先解密\n4. 尝试用其他PDF阅读器打开查看内容",
        error.text());
}

}  // namespace

py::str pdf_route(const Load &load) {
    log_info("📄 开始处理PDF文件: {}", load.file_path);
    if (auto text = text_layer(load)) return *text;
    if (auto text = recognise_pdf_pages(load)) return *text;
    return on_ordinary_error([&] { return information_text(load); },
                             [&](const Error &error) { return failure_text(load, error); });
}

}  // namespace ai::loading
