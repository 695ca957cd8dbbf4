/*
 * Builds the chat prompts, each a system text and a user text, from which the model names a file.
 * `rename_prompt` picks one of three pairs: the user's own rules come first, then the image texts,
 * then the document texts. What comes from the user or the file name goes through `chat::literal`
 * before it enters a template, so that its braces stay text, while `{content}` stays open as a
 * variable. `prompt_variables` is the one source of variable names: `rules_template` asks it which
 * names the user's rules may use.
 */
#include "ai/renaming/prompts.hpp"

#include "ai/chat/prompt.hpp"
#include "ai/records/language.hpp"

namespace ai::renaming {

namespace {

// Compared with the lower-case extension, so an entry needs its dot and lower case. A file "A.JPG"
// arrives here as ".jpg" and gets the image texts; an extension that is not listed gets the
// document texts.
constexpr const char *supported_image_formats[] = {".jpg", ".jpeg", ".png", ".bmp", ".gif", ".tiff", ".webp"};

// Chinese comes first and English second, as in every pair of this file. The text becomes a
// template without being escaped, so a brace added to it would be read as the start of a variable.
constexpr TextPair image_system{
    "根据图片内容生成中文文件名。\n\n"
    "规则：直接输出文件名（5-25字），不要\"文件名：\"前缀、不要扩展名、不要解释。\n\n"
    "命名方法：\n"
    "- 截图类 → 软件名+功能（如：PyQt界面演示、微信聊天记录、VSCode代码编辑）\n"
    "- 教程类 → 主题+类型（如：Python教程截图、Excel使用说明、软件安装指南）\n"
    "- 产品类 → 品牌+产品（如：iPhone15宣传图、华为手机广告）\n"
    "- 文档类 → 文档主题（如：合同首页、发票扫描件、证书照片）\n"
    "- 照片类 → 场景描述（如：办公室工作照、海边日落风景）\n"
    "- 图表类 → 数据主题（如：月度销售统计、用户增长趋势）\n\n"
    "示例输出：\n"
    "PyQt跨平台GUI工具介绍\n"
    "文件整理功能说明截图\n"
    "微信支付配置界面\n\n"
    "直接输出文件名：",
    "Generate a descriptive English filename based on image content.\n\n"
    "Rules: Output ONLY the filename (5-25 chars), NO \"Filename:\" prefix, NO extension, NO explanation.\n\n"
    "Naming method:\n"
    "- Screenshot → app+feature (e.g., PyQt-GUI-Demo, VSCode-Settings, Chrome-DevTools)\n"
    "- Tutorial → topic+type (e.g., Python-Tutorial, Excel-Guide, Install-Instructions)\n"
    "- Product → brand+item (e.g., iPhone15-Promo, Huawei-Phone-Ad)\n"
    "- Document → doc-theme (e.g., Contract-Page1, Invoice-Scan, Certificate-Photo)\n"
    "- Photo → scene-desc (e.g., Office-Meeting, Beach-Sunset, Team-Photo)\n"
    "- Chart → data-topic (e.g., Monthly-Sales, User-Growth-Trend)\n\n"
    "Example outputs:\n"
    "PyQt-CrossPlatform-GUI-Intro\n"
    "File-Organizer-Feature-Demo\n"
    "WeChat-Payment-Settings\n\n"
    "Output filename directly:"};

// Serves every extension outside the image list, and files without one. The ban on extensions fits
// `Request::with_extension`, which appends without looking for one that is there: "a.pdf" would
// become "a.pdf.pdf".
constexpr TextPair document_system{
    "你是专业的文件命名专家。根据文档内容生成简洁、描述性的文件名。\n\n"
    "【文档重要规则】：\n"
    "1. 只返回文件名主体，绝对不要包含扩展名\n"
    "2. 不要包含任何点号（.）\n"
    "3. 文件名长度：5-25个字符\n"
    "4. 使用中文，避免特殊字符\n"
    "5. 基于文档的主要主题或用途命名\n"
    "6. 必须生成新文件名，绝对不要返回\"无需更改\"\n"
    "7. 让文件名专业且具有描述性\n\n"
    "【文档正确示例】：\n"
    "- \"季度财务报告\" ✅\n"
    "- \"项目提案-市场营销\" ✅\n"
    "- \"员工手册-2024\" ✅\n\n"
    "只返回纯文件名，不要任何解释，不要引号，不要扩展名，不要点号。必须基于文档内容生成一个新的、有意义的文件名。",
    "You are a professional file naming expert. Your task is to generate a concise, descriptive filename based on the document content.\n\n"
    "【Critical Rules for Documents】:\n"
    "1. MUST return only the filename without extension\n"
    "2. NEVER include any dots (.)\n"
    "3. Filename length: 5-25 characters\n"
    "4. Use English words, avoid special characters\n"
    "5. Focus on document's main topic or purpose\n"
    "6. ALWAYS generate a new filename, NEVER return \"No change\"\n"
    "7. Make it professional and descriptive\n\n"
    "【Examples for Documents】:\n"
    "- \"quarterly-financial-report\" ✅\n"
    "- \"project-proposal-marketing\" ✅\n"
    "- \"employee-handbook-2024\" ✅\n\n"
    "Only return the pure filename, no explanations, no quotes, no extensions, no dots. Must generate a new, meaningful filename based on document content."};

// Ends with the line that opens the frame around the user's rules; `after_rules` closes it. It is
// joined into the template unescaped, so it has to stay free of braces.
constexpr TextPair before_rules{
    "🎯 首要任务 - 用户的自定义命名规则：\n"
    "用户指定了以下自定义命名要求。这些要求是绝对的，必须严格遵守：\n\n"
    "━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━\n",
    "🎯 PRIMARY MISSION - USER'S CUSTOM NAMING RULES:\n"
    "The user has specified the following custom naming requirements. These requirements are ABSOLUTE and MUST be followed strictly:\n\n"
    "━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━\n"};

// The same for both languages, hence no pair. The newline in front ends the last line of the
// user's rules, which may not end with one.
constexpr const char *after_rules = "\n━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━\n";

// A `format` pattern: the date, its form and the rest of the name.
constexpr TextPair date_notice{
    "\n🚨 重要：已检测到原文件名中的日期 🚨\n"
    "我已经从原文件名中为你提取了日期：\n"
    "  → 日期：{0}\n"
    "  → 格式：{1}\n"
    "  → 剩余文本：{2}\n\n"
    "你必须使用这个精确的日期：{0}\n"
    "不要忽略这个日期。不要从文档内容中提取日期。\n"
    "如果用户要求\"保留/保持日期\"，你必须使用：{0}\n",
    "\n🚨 CRITICAL: DATE DETECTED IN ORIGINAL FILENAME 🚨\n"
    "I have already extracted the date from the original filename for you:\n"
    "  → Date: {0}\n"
    "  → Format: {1}\n"
    "  → Remaining text: {2}\n\n"
    "YOU MUST USE THIS EXACT DATE: {0}\n"
    "Do NOT ignore this date. Do NOT extract date from content.\n"
    "If the user asks to \"keep/preserve/retain date\", you MUST use: {0}\n"};

// Point 2 speaks of the information "above", so this text has to follow the date block. It repeats
// the technical rules because a request with custom rules never gets `document_system` or
// `image_system`, and it ranks them below the user's wishes.
constexpr TextPair rules_instructions{
    "\n📋 关键执行指令：\n"
    "1. 原始文件名会在用户消息中显示 - 仔细分析它\n"
    "2. 如果用户要求\"保留\"某些部分(日期、前缀、编号等)：\n"
    "   → 使用上面为你提取的信息\n"
    "   → 保持完全相同的格式(包括分隔符如 - 或 _)\n"
    "3. 如果用户要求\"添加\"某些内容(企业名称、项目名称等)：\n"
    "   → 从文档内容中提取\n"
    "   → 插入到用户指定的位置\n\n"
    "💡 示例工作流程：\n"
    "原文件名：\"2021-05-14_批复文件.pdf\"\n"
    "用户规则：\"保留日期，中间添加企业名称\"\n"
    "你的处理过程：\n"
    "  步骤1：使用提供的日期 → \"2021-05-14\"\n"
    "  步骤2：识别内容 → 企业是\"蓝山环保公司\"\n"
    "  步骤3：构建文件名 → \"2021-05-14_蓝山环保公司_批复文件\"\n\n"
    "⚠️ 基本技术规则（仅在不与用户要求冲突时适用）：\n"
    "- 只返回文件名主体（不要扩展名、不要点号）\n"
    "- 避免非法字符：/ \\ : * ? \" < > |\n"
    "- 保留信息时长度可达50个字符\n"
    "- 绝不返回\"无需更改\" - 始终生成正确的文件名\n\n"
    "记住：用户的要求是绝对的。技术规则是次要的。",
    "\n📋 CRITICAL INSTRUCTIONS:\n"
    "1. The original filename will be shown in the user message - carefully analyze it\n"
    "2. If user asks to \"keep/preserve/retain\" parts (dates, prefixes, numbers):\n"
    "   → Use the extracted information provided above\n"
    "   → Maintain their EXACT format (including separators like - or _)\n"
    "3. If user asks to \"add\" something (company, project name):\n"
    "   → Extract from document content\n"
    "   → Insert at the position specified by user\n\n"
    "💡 EXAMPLE WORKFLOW:\n"
    "Original: \"2021-05-14_批复文件.pdf\"\n"
    "User rule: \"keep date, add company name in middle\"\n"
    "Your process:\n"
    "  Step 1: Use provided date → \"2021-05-14\"\n"
    "  Step 2: Identify content → company is \"蓝山环保公司\"\n"
    "  Step 3: Build name → \"2021-05-14_蓝山环保公司_批复文件\"\n\n"
    "⚠️ BASIC TECHNICAL RULES (only when not conflicting with user's rules):\n"
    "- Return ONLY the filename body (no extension, no dots)\n"
    "- Avoid invalid characters: / \\ : * ? \" < > |\n"
    "- Length can be up to 50 characters when preserving information\n"
    "- NEVER return \"No change\" - always generate a proper filename\n\n"
    "Remember: USER'S REQUIREMENTS ARE ABSOLUTE. The technical rules are secondary."};

// The user texts. "{stem}" is filled in before they become templates.

constexpr TextPair rules_user{
    "📁 原始文件名（请仔细分析）：\n"
    "{stem}\n\n"
    "📄 文档内容：\n"
    "{content}\n\n"
    "🎯 你的任务：\n"
    "根据上述用户的自定义命名规则，生成新文件名，步骤如下：\n"
    "1. 从原始文件名中提取需要的部分（日期、前缀等）\n"
    "2. 从文档内容中提取信息（企业名称、项目名称等）\n"
    "3. 按照用户指定的格式组合它们\n\n"
    "只返回新文件名（不要扩展名、不要解释）。",
    "📁 ORIGINAL FILENAME (analyze carefully):\n"
    "{stem}\n\n"
    "📄 DOCUMENT CONTENT:\n"
    "{content}\n\n"
    "🎯 YOUR TASK:\n"
    "Based on the user's custom naming rules above, generate the new filename by:\n"
    "1. Extracting required parts from the ORIGINAL FILENAME (dates, prefixes, etc.)\n"
    "2. Extracting information from DOCUMENT CONTENT (company names, project names, etc.)\n"
    "3. Combining them according to the user's specified format\n\n"
    "Return only the new filename (no extension, no explanation)."};

// `user_template` fills in `{stem}`, while `{content}` remains a variable of the template. Both
// spellings are fixed: the first is searched for literally, and the second has to equal a key of
// `prompt_variables`.
constexpr TextPair image_user{
    "原文件名：{stem}\n"
    "识别内容：{content}\n\n"
    "根据识别内容，直接输出一个描述性的中文文件名（5-25字）：",
    "Original: {stem}\n"
    "Content: {content}\n\n"
    "Based on the content, output a descriptive filename (5-25 chars):"};

constexpr TextPair document_user{
    "原始文件名：{stem}\n\n"
    "分析这个文档内容并生成描述性文件名：\n\n"
    "{content}\n\n"
    "生成一个专业的文件名，概括这个文档的主要主题和用途。",
    "Original filename: {stem}\n\n"
    "Analyze this document content and generate a descriptive filename:\n\n"
    "{content}\n\n"
    "Generate a professional filename that captures the main topic and purpose of this document."};

// Asks for 5 to 20 characters where the image and document texts allow 25, and teaches by examples
// of input and output in place of a list of rules.
constexpr TextPair force_system{
    "生成中文文件名（5-20字）。只输出文件名本身。\n\n"
    "示例输入输出：\n"
    "输入：软件界面截图，显示PyQt窗口\n"
    "输出：PyQt软件界面截图\n\n"
    "输入：华为手机产品广告图\n"
    "输出：华为手机广告图\n\n"
    "输入：团队在会议室开会\n"
    "输出：团队会议照片",
    "Generate filename (5-20 chars). Output ONLY the filename itself.\n\n"
    "Example input/output:\n"
    "Input: Software screenshot showing PyQt window\n"
    "Output: PyQt-Software-Screenshot\n\n"
    "Input: Huawei phone product advertisement\n"
    "Output: Huawei-Phone-Ad\n\n"
    "Input: Team meeting in conference room\n"
    "Output: Team-Meeting-Photo"};

// Continues the pattern of the examples in `force_system` and stops after the output label, so
// that the bare name is what comes next. It has no `{stem}` and so needs no `user_template`.
constexpr TextPair force_user{
    "输入：{content}\n"
    "输出：",
    "Input: {content}\n"
    "Output:"};

// The user's rules may name the prompt's variables. Any other brace is the
// user's own notation, as in "{日期}_{公司}", and meant for the model.
py::str rules_template(const Request &request) {
    // Everything is escaped first, and the known variables are set free afterwards. For a PDF with
    // the rules "{file_type}-{公司}", both names are escaped here, the loop restores `{file_type}`,
    // and `{公司}` stays plain text. In the other order the restored variables would be escaped
    // again.
    py::str rules = chat::literal(request.custom_prompt);
    // Only the keys are used, so the content passed in does not matter. A file without an
    // extension has no `file_type` key; `{file_type}` in its rules then stays plain text and does
    // not become a variable without a value.
    for (auto variable : prompt_variables(request.file, "")) {
        py::str placeholder = concat("{", variable.first, "}");
        // `rules` holds the escaped form by now, so that is the form to search for.
        rules = replace(rules, chat::literal(placeholder), placeholder);
    }
    return rules;
}

// Gives an empty text when the stem has no leading date. For "2021-05-14_批复文件" the notice names
// the date 2021-05-14, the form YYYY-MM-DD and the remaining text 批复文件.
py::str date_block(const Request &request) {
    py::object date = dict_get(request.structure, "date_prefix");
    // The structure has a `date_format` only together with a date, so this test must come before
    // the format is read.
    if (!truthy(dict_get(request.structure, "has_date")) || !truthy(date)) return py::str();
    return format(date_notice.in(request.language), date, dict_get(request.structure, "date_format"),
                  dict_get(request.structure, "remaining_text"));
}

py::str rules_system(const Request &request) {
    // The finished date block is escaped as a whole, because its remaining text comes from the
    // file name and may hold braces. The rules are escaped already; a second pass here would also
    // escape the variables that `rules_template` has restored.
    return concat(before_rules.in(request.language), rules_template(request), after_rules,
                  chat::literal(date_block(request)), rules_instructions.in(request.language));
}

py::str user_template(const TextPair &text, const Request &request) {
    // The stem is escaped on its way in: a file called "a{b}" must not add a variable `b` to the
    // template.
    return replace(interned(text.in(request.language)), "{stem}", chat::literal(request.stem));
}

}  // namespace

py::object rename_prompt(const Request &request) {
    // Tested before the extension, so an image with custom rules gets the rules texts and not the
    // image texts.
    if (has_text(request.custom_prompt))
        return chat::prompt(rules_system(request), user_template(rules_user, request));
    if (is_one_of(request.file.extension, supported_image_formats))
        return chat::prompt(image_system.in(request.language), user_template(image_user, request));
    return chat::prompt(document_system.in(request.language), user_template(document_user, request));
}

py::object force_prompt(py::handle language) {
    return chat::prompt(force_system.in(language), force_user.in(language));
}

// The keys have to match the placeholders in the templates. Both type keys carry the same value,
// so the user's rules may use either name: "report.PDF" gives "pdf" under each.
py::dict prompt_variables(const FileName &file, const Value &content) {
    if (!has_text(file.extension)) return make_dict({{"content", content}});
    py::str type = file.type();
    return make_dict({{"content", content}, {"文件类型", type}, {"file_type", type}});
}

}  // namespace ai::renaming
