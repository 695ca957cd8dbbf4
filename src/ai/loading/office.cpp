// The Office route: the format's extractor, then the Moonshot service, then a
// text that asks for a classification by name.

#include "ai/loading/loading.hpp"
#include "ai/records/refusal.hpp"

namespace ai::loading {

namespace {

constexpr int least_characters = 50;
constexpr int most_characters = 2500;

py::object call_extractor(const Load &load) {
    const LoaderSettings &settings = load.settings;
    auto is = [&](const char *suffix) { return equals(load.file_extension, suffix); };
    if (is(".docx") || is(".xlsx")) {
        return attr(is(".docx") ? "extract_docx_content" : "extract_xlsx_content")(load.file_path,
                                                                                   settings.max_chars);
    }
    if (is(".doc") || is(".xls")) {
        return attr(is(".doc") ? "extract_doc_content" : "extract_xls_content")(
            load.file_path, settings.max_chars, settings.is_local, settings.file_parse_key());
    }
    return attr(is(".ppt") ? "extract_ppt_content" : "extract_pptx_content")(
        load.file_path, settings.max_chars, settings.api_key, settings.is_local, settings.file_parse_key());
}

py::str cut_for_classification(py::handle text) {
    if (length(text) <= most_characters) return Value(text);
    return format("{}\n\n[注：完整文档共 {} 字符，此处仅显示前 2500 字符用于分类]",
                  head(text, most_characters), length(text));
}

// What the extractor gave: a text to classify by, or nothing, or its advice;
// and whether a reader found the file too costly to read here.
struct Extracted {
    std::optional<py::str> text;
    bool advice = false;
    bool refused = false;
};

Extracted extracted_text(const Load &load) {
    log_info("📄 检测到 Office 文件 {}，优先使用本地库提取文本", load.file_extension);
    take_costly_refusal();
    auto result =
        on_ordinary_error([&]() -> std::optional<py::tuple> { return unpack(call_extractor(load), 2); },
                          [](const Error &error) { log_warning("⚠️ 本地库提取文本出错: {}", error.text()); });
    bool refused = take_costly_refusal();
    if (!result) return {std::nullopt, false, refused};
    py::object text = (*result)[0];
    py::object method = (*result)[1];
    // The extractor's advice says nothing about the document, so it is not
    // classified by; but the extractor has already tried every way it had,
    // the Moonshot service among them where that was allowed.
    if (equals(method, "处理建议")) return {std::nullopt, true, refused};
    if (!longer_than(text, least_characters) || equals(method, "未能提取内容"))
        return {std::nullopt, false, refused};
    log_info("✅ 本地库成功提取 {} 文件文本，方法: {}", load.file_extension, method);
    log_info("📝 提取内容长度: {} 字符", length(text));
    log_info("📝 内容预览: {}", preview(text));
    return {cut_for_classification(text)};
}

std::optional<py::str> moonshot_text(const Load &load) {
    if (!truthy(load.settings.file_parse_key())) return std::nullopt;
    log_info("⚠️ 本地库提取文本失败或内容过少，尝试使用 Moonshot API 识别");
    log_info("📋 参数检查 - is_local: {}, file_parse_key: 已配置", truthy(load.settings.is_local));
    return on_ordinary_error(
        [&]() -> std::optional<py::str> {
            if (is_one_of(load.file_extension, {".pptx", ".ppt", ".docx", ".doc"})) {
                log_info("🔄 尝试截取 {} 文件的前10页进行识别...", load.file_extension);
            }
            py::object text = attr("recognize_image_with_moonshot")(
                load.file_path, load.settings.file_parse_key(), "max_chars"_a = 10000);
            if (!longer_than(text, least_characters)) {
                log_warning("⚠️ Moonshot API 返回内容为空或过短，将使用文件名进行分类");
                return std::nullopt;
            }
            log_info("✅ Moonshot API 成功识别 {} 文件，内容长度: {} 字符", load.file_extension,
                     length(text));
            return cut_for_classification(text);
        },
        [](const Error &error) {
            log_error("⚠️ Moonshot API 识别 Office 文件失败: {}", error.text());
            log_error("详细错误：{}", error.traceback_text());
        });
}

}  // namespace

py::str office_route(const Load &load) {
    Extracted extracted = extracted_text(load);
    if (extracted.text) return *extracted.text;
    // For a local model, a file that a reader found too costly to read here
    // stays on the machine as well.
    bool stays = extracted.refused && truthy(load.settings.is_local);
    if (!extracted.advice && !stays) {
        if (auto text = moonshot_text(load)) return *text;
    }
    log_warning("⚠️ 无法提取 {} 文件内容，将使用文件名进行分类", load.file_extension);
    return format(
        "【Office文件】\n文件名: {}{}\n文件类型: {} 文件\n\n"
        "由于无法提取文件内容，请根据文件名进行合理分类。\n"
        "建议分类依据：\n- 文件名中的关键词\n- 文件类型（文档/表格/演示文稿）",
        load.file_name, load.file_extension, call_method(slice(load.file_extension, 1), "upper"));
}

}  // namespace ai::loading
