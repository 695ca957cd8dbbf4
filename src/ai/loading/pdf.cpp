// The PDF route: the text layer of the first pages; for scanned PDFs the first
// pages rendered and recognised; then an information text about the file, and
// last a failure text.

#include "ai/loading/loading.hpp"

namespace ai::loading {

namespace {

py::object pages_of(const Load &load) {
    return member(call_method(attr("PyPDF2"), "PdfReader", load.file_path), "pages");
}

py::str first_pages_text(const Load &load) {
    py::object pages = pages_of(load);
    py::ssize_t count = std::min<py::ssize_t>(length(pages), 5);
    log_info("📖 PDF共 {} 页，读取前 {} 页", length(pages), count);
    py::str text;
    for (py::ssize_t index = 0; index < count; ++index) {
        py::object page_text = call_method(pages[py::int_(index)], "extract_text");
        if (truthy(page_text)) text = concat(text, page_text, "\n\n");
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
