// extract_pptx_content and extract_ppt_content: the text of at most the first
// 20 slides, one block per slide that carries text.

#include "ai/office/office.hpp"

namespace ai::office {

namespace {

constexpr py::ssize_t most_slides = 20;

// `value.<name>`, or nothing when reading it fails in any way: for python-pptx,
// a shape that cannot give a text or a table has none. Most shapes lack one of
// the two, so a missing attribute is told apart without raising.
std::optional<py::object> readable(py::handle value, const char *name) {
    return on_ordinary_error(
        [&]() -> std::optional<py::object> {
            py::object found = member_or(value, name, py::ellipsis());
            if (found.is(py::ellipsis())) return std::nullopt;
            return found;
        },
        ignore_error);
}

py::list python_pptx_lines(py::handle slide) {
    py::list lines;
    for (py::handle shape : member(slide, "shapes")) {
        if (auto text = readable(shape, "text")) {
            py::str stripped = strip(*text);
            if (has_text(stripped)) lines.append(stripped);
        }
        if (auto table = readable(shape, "table")) add_table_rows(*table, lines);
    }
    return lines;
}

Outcome read_with_python_pptx(const Extraction &extraction, Opened &) {
    py::object presentation = with_file(extraction.file_path, [&](py::object &file) {
        // What is no package, python-pptx refuses in its own words, by its path.
        bool package = refuse_costly_package(file, Package::document).has_value();
        return call_method(attr("pptx"), "Presentation", package ? file : extraction.file_path);
    });
    py::object slides = member(presentation, "slides");
    py::ssize_t count = length(slides);
    py::ssize_t limit = std::min(count, most_slides);
    log_info("📊 PPTX 共 {} 页，准备提取前 {} 页", count, limit);
    py::list blocks;
    py::ssize_t number = 0;
    for (py::handle slide : slides) {
        if (number >= limit) break;
        ++number;
        py::list lines = python_pptx_lines(slide);
        if (length(lines) > 0) blocks.append(slide_block(number, lines));
    }
    if (length(blocks) == 0) return std::nullopt;
    log_info("✅ python-pptx 成功提取 PPTX 内容，共 {} 页", length(blocks));
    return Found{extraction.cut(join("\n\n", blocks)), "python-pptx"};
}

constexpr PowerPointTexts pptx_texts{nullptr, "✅ win32com 成功提取 PPTX 内容，共 {} 页", nullptr};
constexpr PowerPointTexts ppt_texts{"📊 PPT 共 {} 页，准备提取前 {} 页",
                                    "✅ win32com 成功提取 PPT 内容，共 {} 页",
                                    "⚠️  win32com 未能提取到有效内容"};

Outcome powerpoint_for_pptx(const Extraction &extraction, Opened &opened) {
    return read_with_powerpoint(extraction, opened, pptx_texts);
}

Outcome powerpoint_for_ppt(const Extraction &extraction, Opened &opened) {
    return read_with_powerpoint(extraction, opened, ppt_texts);
}

const Reader pptx_chain[] = {
    {read_with_python_pptx, "python-pptx处理失败: "},
    {powerpoint_for_pptx, "win32com处理PPTX失败: ", log_debug, com_available},
};

const Reader ppt_chain[] = {
    {powerpoint_for_ppt, "⚠️  win32com 处理 PPT 失败: ", log_info, com_available},
    {read_ppt_raw_text, "PPT文本提取失败: ", log_debug, nullptr, "📝 尝试使用文本提取方法识别 PPT 内容"},
    {read_with_moonshot, "❌ Moonshot API 识别 PPT 文件失败: ", log_error, moonshot_allowed},
};

py::tuple pptx_advice(const Extraction &) {
    return py::make_tuple(interned("PPTX文件处理建议:\n"
                                   "1. 推荐安装: pip install python-pptx (标准PPTX处理库)\n"
                                   "2. Windows用户: pip install pywin32 (需要PowerPoint)\n"
                                   "3. 或将PPTX内容复制到文本文件中"),
                          "处理建议");
}

constexpr const char *ppt_advice =
    "\n\n【推荐解决方案】\n\n"
    "🌟 最佳方案（推荐）：\n"
    "1. 配置 Moonshot API - 无需 PowerPoint，自动识别 PPT 内容\n"
    "   - 在设置中填写 Moonshot API 密钥\n"
    "   - 支持所有版本的 PPT/PPTX 文件\n"
    "   - 识别准确率最高\n\n"
    "🔧 替代方案：\n"
    "1. 安装 Microsoft PowerPoint（Office 2007 或更高版本）\n"
    "   - 然后运行: pip install pywin32\n"
    "   \n"
    "2. 将 PPT 转换为 PPTX 格式\n"
    "   - 使用 PowerPoint 另存为 .pptx 格式\n"
    "   - 或使用在线转换工具\n"
    "   \n"
    "3. 将内容导出为文本\n"
    "   - 在 PowerPoint 中复制所有内容到文本文件\n\n"
    "【说明】\n"
    "此 PPT 文件可能是 Office 2003 格式（.ppt），处理较为困难。\n"
    "强烈推荐使用 Moonshot API 或转换为 PPTX 格式。";

py::tuple ppt_last_resort(const Extraction &extraction) {
    if (extraction.is_local) return local_note_or(extraction, "");
    log_warning("⚠️  所有 PPT 识别方法都失败了");
    // A size that cannot be read is said to be unknown rather than raised: the
    // caller is owed an extraction result.
    py::str size = on_ordinary_error(
        [&] { return format("{:.1f} KB", int_value(os_path("getsize", extraction.file_path)) / 1024.0); },
        [](const Error &) { return py::str(interned("未知")); });
    return py::make_tuple(format("【PPT 文件识别失败】\n\n文件: {}\n大小: {}{}",
                                 path_name(extraction.file_path), size, ppt_advice),
                          "处理建议");
}

py::list powerpoint_lines(py::handle slide) {
    py::list lines;
    for (py::handle shape : member(slide, "Shapes")) {
        auto frame = readable(shape, "TextFrame");
        if (!frame || !truthy(member(*frame, "HasText"))) continue;
        py::str text = strip(member(member(*frame, "TextRange"), "Text"));
        if (has_text(text)) lines.append(text);
    }
    return lines;
}

}  // namespace

Outcome read_with_powerpoint(const Extraction &extraction, Opened &opened, const PowerPointTexts &texts) {
    // The application and the presentation live only in `opened`, so that
    // releasing it leaves no COM object behind.
    auto open_and_read = [&] {
        py::object client = initialise_com(opened);
        // PowerPoint runs once per session: this may be the user's own. It is
        // quit only when no other presentation is open, and otherwise left with
        // the user's macro setting.
        py::object powerpoint = call_method(client, "Dispatch", "PowerPoint.Application");
        struct Session {
            py::object users_setting;  // null until it has been changed
            bool presentation_open = false;
        };
        auto session = std::make_shared<Session>();
        opened.push([powerpoint, session] {
            // Wherever PowerPoint stays open (other presentations, a count that
            // cannot be read, a Quit that fails), it gets the user's setting back.
            bool quit = false;
            finally(
                [&] {
                    // A presentation of ours that would not close still counts as ours.
                    py::ssize_t others = int_value(member(member(powerpoint, "Presentations"), "Count")) -
                                         (session->presentation_open ? 1 : 0);
                    if (others > 0) return;
                    call_method(powerpoint, "Quit");
                    quit = true;
                },
                [&] {
                    if (!quit && session->users_setting) {
                        py::setattr(powerpoint, "AutomationSecurity", session->users_setting);
                    }
                });
        });
        py::object setting = member(powerpoint, "AutomationSecurity");
        disable_macros(powerpoint);
        session->users_setting = setting;
        py::object presentation =
            call_method(member(powerpoint, "Presentations"), "Open", extraction.file_path,
                        "ReadOnly"_a = true, "Untitled"_a = true, "WithWindow"_a = false);
        session->presentation_open = true;
        opened.push([presentation, session] {
            call_method(presentation, "Close");
            session->presentation_open = false;
        });
        py::ssize_t count = int_value(member(member(presentation, "Slides"), "Count"));
        py::ssize_t limit = std::min(count, most_slides);
        if (texts.count_line != nullptr) log_info(texts.count_line, count, limit);
        py::list blocks;
        for (py::ssize_t number = 1; number <= limit; ++number) {
            on_ordinary_error(
                [&] {
                    py::list lines = powerpoint_lines(member(presentation, "Slides")(number));
                    if (length(lines) > 0) blocks.append(slide_block(number, lines));
                },
                [&](const Error &error) { log_debug("提取幻灯片 {} 失败: {}", number, error.text()); });
        }
        return blocks;
    };
    py::list blocks = open_and_read();
    opened.release();
    if (length(blocks) == 0) {
        if (texts.empty_line != nullptr) log_warning(texts.empty_line);
        return std::nullopt;
    }
    log_info(texts.success_line, length(blocks));
    return Found{extraction.cut(join("\n\n", blocks)), "win32com"};
}

void define_powerpoint() {
    Parameters parameters{file_path_parameter,
                          max_chars_parameter,
                          {"api_key", Kind::text, ""},
                          is_local_parameter,
                          moonshot_key_parameter};
    def("extract_pptx_content", "提取PPTX文件内容\n\n依次尝试 python-pptx 和 win32com", parameters,
        [](const Arguments &args) { return run_chain(Extraction(args, "PPTX"), pptx_chain, pptx_advice); });
    def("extract_ppt_content",
        "提取PPT文件内容 - 支持本地模型和Moonshot API\n\n"
        "依次尝试 win32com、文本提取和 Moonshot API；本地模型不使用 Moonshot API，只根据文件名分类",
        parameters,
        [](const Arguments &args) { return run_chain(Extraction(args, "PPT"), ppt_chain, ppt_last_resort); });
}

}  // namespace ai::office
