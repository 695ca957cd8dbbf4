/*
 * Builds both halves of a classification request: prompt templates in Chinese or English, and the
 * document text that fills their one variable. system_text joins fixed blocks around an optional
 * custom prompt, and main_prompt pairs the result with main_request; simple_prompt uses a fixed
 * short pair instead. analysis_text works apart from them and yields the value for "content".
 * main_prompt and analysis_text both read the References switches, so they need the same ones, or
 * the notes in the prompt would describe a different input from the one shown.
 */
#include "ai/models/prompts.hpp"

#include "ai/chat/prompt.hpp"
#include "ai/records/language.hpp"

namespace ai::models {

namespace {

// Template text: "{content}" is the only variable, "{{" and "}}" are literal braces.

constexpr TextPair base_rules{
    "你是一个专业的文档分类专家。请仔细分析提供的信息并将其分类到最合适的类别中。\n\n"
    "🚨🚨🚨 最重要原则：宽泛分类，避免过度细分！🚨🚨🚨\n\n"
    "📋 核心分类原则（必须严格遵守）：\n"
    "1. 【宽泛优先】必须使用宽泛的大类别，而不是过于具体的小类别\n"
    "2. 【合并相似】相似主题的文件必须归到同一个类别，不要拆分成多个类别\n"
    "3. 【控制数量】理想的分类数量是 5-8 个大类，绝不能超过 10 个\n"
    "4. 【禁止模糊】禁止使用\"未分类\"、\"其他\"、\"杂项\"等无意义分类\n\n"
    "🎯 强制使用以下标准分类（优先从这里选择）：\n"
    "┌─────────────────────────────────────────────────────────┐\n"
    "│ 📄 文档资料 - 合同、协议、报告、方案、计划、规范、手册 │\n"
    "│ 📊 工作文件 - 会议、汇报、表格、数据、统计、分析      │\n"
    "│ 📚 学习资料 - 教程、课件、笔记、培训、考试、证书      │\n"
    "│ 🖼️ 图片素材 - 照片、截图、设计、图标、海报、宣传图   │\n"
    "│ 🎬 视频音频 - 录像、演示、教学视频、音乐、录音        │\n"
    "│ 💻 技术开发 - 代码、配置、脚本、数据库、API文档       │\n"
    "│ 👤 个人文件 - 简历、证件、生活记录、个人资料          │\n"
    "│ 📁 项目资料 - 项目文档、设计稿、原型、需求、素材      │\n"
    "│ 💼 商务资料 - 商业计划、招投标、财务、发票、合同      │\n"
    "│ 🎨 创意设计 - UI设计、平面设计、视频素材、音效        │\n"
    "└─────────────────────────────────────────────────────────┘\n\n"
    "⚠️ 分类合并规则（必须遵守）：\n"
    "- 所有类型的\"简历\"、\"求职\"、\"个人介绍\" → 统一归入【个人文件】\n"
    "- 所有类型的\"合同\"、\"协议\"、\"条款\" → 统一归入【文档资料】或【商务资料】\n"
    "- 所有类型的\"图片\"、\"照片\"、\"截图\" → 统一归入【图片素材】\n"
    "- 所有类型的\"视频\"、\"录像\"、\"动画\" → 统一归入【视频音频】\n"
    "- 所有类型的\"教程\"、\"课程\"、\"培训\" → 统一归入【学习资料】\n"
    "- 所有类型的\"代码\"、\"程序\"、\"脚本\" → 统一归入【技术开发】\n\n"
    "🎯 分类决策流程：\n"
    "1. 首先判断文件的主要用途（工作/学习/生活/娱乐）\n"
    "2. 然后从标准分类列表中选择最匹配的大类\n"
    "3. 子类别只需简单描述文件类型，如\"general\"、\"工作相关\"等\n"
    "4. 置信度根据匹配程度设置（0.7-0.95）\n\n"
    "🚫 禁止行为：\n"
    "- 禁止创建过于具体的分类，如\"Java教程\"、\"2024年3月会议\"\n"
    "- 禁止为每个文件创建独特的分类\n"
    "- 禁止使用文件名作为分类名\n"
    "- 禁止创建只包含1-2个文件的分类",

    "You are a professional document classification expert. Please carefully analyze the provided information and classify it into the most appropriate category.\n\n"
    "CRITICAL REQUIREMENT: ALL category and subcategory names MUST be in English, regardless of the language of the document content.\n\n"
    "Classification principles:\n"
    "1. Create broad, general classifications, avoid excessive subdivision\n"
    "2. Avoid creating too many similar categories, try to group similar content under the same category\n"
    "3. Prioritize the main purpose and core content of the document\n"
    "4. If a filename is provided, focus on analyzing keywords in the filename for classification\n"
    "5. If document content spans multiple domains, choose the most primary or relevant classification\n"
    "6. Category names should be concise and clear, easy to understand and manage\n"
    "7. Subcategories must be highly relevant to the provided information, not too broad or vague\n"
    "8. If the primary classification name is already specific and accurate enough, no need to create subcategories\n"
    "9. Be strict when evaluating classification confidence, only give high confidence when very certain about the classification\n"
    "10. Try to minimize creating new categories, prioritize using broader classification names\n\n"
    "LANGUAGE REQUIREMENT: Even if the document content is in Chinese, Japanese, or any other language, you MUST output category and subcategory names in English only. For example:\n"
    "- Chinese \"简历\" should be classified as \"Resume\" or \"CV\"\n"
    "- Chinese \"合同\" should be classified as \"Contract\"\n"
    "- Chinese \"报告\" should be classified as \"Report\"\n"
    "- Chinese \"教育\" should be classified as \"Education\"\n"
    "- Chinese \"财务\" should be classified as \"Finance\"\n\n"
    "DO NOT use any Chinese characters in category or subcategory names.",
};

// Starts with a blank line because the block before it, base_rules or custom_rules, ends without a
// line break.
constexpr TextPair filename_note{
    "\n\n"
    "注意：当前仅根据文件名进行分类，请重点分析文件名中的关键信息：\n"
    "- 文件名中的关键词（如项目名、文档类型、日期等）\n"
    "- 文件名的命名规律和结构\n"
    "- 从文件名推断的文档用途和性质\n"
    "请基于文件名信息做出最合理的分类判断。",
    "\n\n"
    "Note: Currently classifying based on filename only, please focus on analyzing key information in the filename:\n"
    "- Keywords in the filename (such as project name, document type, date, etc.)\n"
    "- Naming patterns and structure of the filename\n"
    "- Document purpose and nature inferred from the filename\n"
    "Please make the most reasonable classification judgment based on filename information.",
};

// Used when the filename and content switches are both on. It settles conflicts in favour of the
// filename, so it must not be sent when the name is withheld.
constexpr TextPair both_note{
    "\n\n"
    "注意：当前同时参考文件名和文件内容进行分类：\n"
    "- 文件名提供了重要的分类线索，请重点考虑\n"
    "- 结合文件内容验证和细化分类\n"
    "- 如果文件名和内容指向不同分类，优先考虑文件名的指向",
    "\n\n"
    "Note: Currently classifying based on both filename and file content:\n"
    "- The filename provides important classification clues, please focus on it\n"
    "- Combine file content to verify and refine classification\n"
    "- If filename and content point to different classifications, prioritize the filename indication",
};

// The braces of the sample objects are doubled because this text is part of a template: "{{"
// reaches the model as "{", while a single brace would start a variable. A new sample needs the
// same doubling in both languages. The three field names are the same in both texts; only the
// sample values and explanations differ.
constexpr TextPair answer_format{
    "\n"
    "输出格式要求：\n"
    "1. 必须是一个有效的JSON对象\n"
    "2. 必须包含以下字段：\n"
    "   - category: 文档的主要分类类别\n"
    "   - subcategory: 文档的详细子类别\n"
    "   - confidence: 分类的置信度（0-1之间的数字）\n"
    "3. 示例输出格式：\n"
    "{{\n"
    "  \"category\": \"技术文档\",\n"
    "  \"subcategory\": \"API文档\",\n"
    "  \"confidence\": 0.95\n"
    "}}\n\n"
    "请确保返回完整的JSON对象，不要包含任何其他文本、代码块、反引号或解释。仅返回一个合法的JSON对象。",

    "\n"
    "Output format requirements:\n"
    "1. Must be a valid JSON object\n"
    "2. Must include the following fields:\n"
    "   - category: Main classification category of the document (MUST be in English)\n"
    "   - subcategory: Detailed subcategory of the document (MUST be in English)\n"
    "   - confidence: Classification confidence (number between 0-1)\n"
    "3. Example output format for English classification:\n"
    "{{\n"
    "  \"category\": \"Resume\",\n"
    "  \"subcategory\": \"Personal Resume\",\n"
    "  \"confidence\": 0.95\n"
    "}}\n\n"
    "IMPORTANT: Even if the document content is in Chinese (like \"简历\"), you must classify it using English terms:\n"
    "{{\n"
    "  \"category\": \"Resume\",\n"
    "  \"subcategory\": \"Template\",\n"
    "  \"confidence\": 0.90\n"
    "}}\n\n"
    "Please ensure to return a complete JSON object, do not include any other text, code blocks, backticks or explanations. Only return a valid JSON object with English category names.",
};

// Takes the place of base_rules when there is a custom prompt, so the standard category list and
// its limits on the number of categories are not sent beside the user's rules. It ends just after
// a ruled line, and the user's text follows directly.
constexpr TextPair custom_header{
    "你是一个专业的文档分类专家。\n\n"
    "🚨🚨🚨 最高优先级 - 用户的自定义分类规则 🚨🚨🚨\n"
    "你必须严格遵循下面用户的分类要求。这是你的首要任务，优先于所有其他规则：\n\n"
    "==========================================\n",
    "You are a professional document classification expert.\n\n"
    "🚨🚨🚨 HIGHEST PRIORITY - USER'S CUSTOM CLASSIFICATION RULES 🚨🚨🚨\n"
    "You MUST strictly follow the user's classification requirements below. This is your TOP PRIORITY and takes precedence over all other rules:\n\n"
    "==========================================\n",
};

// The leading line break ends the user's text, which need not end with one itself, so that the
// closing ruled line stands alone. The guidelines at the end apply only where the user's rules are
// silent, and name "general" as the subcategory to fall back on.
constexpr TextPair custom_rules{
    "\n"
    "==========================================\n\n"
    "⚠️ 关键要求：\n"
    "1. 上述用户自定义规则是绝对优先的 - 必须严格按照用户指定的方式执行\n"
    "2. 绝对禁止使用\"未分类\"、\"其他\"、\"杂项\"等模糊分类 - 这是严格禁止的！\n"
    "3. 如果用户指定了分类名称、格式或模式 - 必须严格使用\n"
    "4. 每个文件都必须被分类到一个有意义的、具体的类别中\n"
    "5. 当不确定时，根据用户的要求做出合理判断，而不是默认使用通用分类\n\n"
    "📋 次要指导原则（仅当用户规则未明确指定时）：\n"
    "- 创建宽泛、一般性的分类，避免过度细分\n"
    "- 分类名称应简洁明了\n"
    "- 如果不需要具体子类别，将subcategory设置为\"general\"",

    "\n"
    "==========================================\n\n"
    "⚠️ CRITICAL REQUIREMENTS:\n"
    "1. The user's custom rules above are ABSOLUTE - follow them exactly as specified\n"
    "2. NEVER use \"Unclassified\", \"Uncategorized\", \"Other\", or any vague categories - this is STRICTLY PROHIBITED\n"
    "3. If user specifies category names, formats, or patterns - USE THEM EXACTLY\n"
    "4. Every file MUST be classified into a meaningful, specific category\n"
    "5. When in doubt, make a reasonable judgment based on user's requirements rather than defaulting to generic categories\n\n"
    "📋 Secondary Guidelines (only when user's rules don't specify):\n"
    "- Create broad, general classifications to avoid over-fragmentation\n"
    "- Use concise, clear category names\n"
    "- Set subcategory to \"general\" if no specific subcategory is needed",
};

// The placeholder must stay spelled "{content}" in both languages, since the text from
// analysis_text is supplied under that name.
constexpr TextPair main_request{
    "请对以下信息进行分类，创建宽泛且通用的类别，避免过度细分：\n\n"
    "{content}",
    "Please classify the following information, create broad and general categories, avoid excessive subdivision:\n\n"
    "{content}",
};

// Names the three JSON fields in a sentence and has no sample object, so it needs no doubled
// braces. The fields must match those in answer_format if both kinds of answer are to be read
// alike.
constexpr TextPair simple_system{
    "你是文档分类专家。请用JSON格式返回分类结果，包含category、subcategory、confidence字段。绝对禁止使用'未分类'或'其他'作为分类名称！",
    "You are a document classification expert. Please return classification results in JSON format, containing category, subcategory, confidence fields. All category names must be in English. NEVER use 'Unclassified' or 'Other' as category names.",
};

constexpr TextPair simple_request{
    "请分类这个文档：{content}",
    "Please classify this document: {content}",
};

// Joins the system text in a fixed order: rules, note on the input, answer format. The format
// comes last in both branches, so the demand for bare JSON is the last thing the system text says,
// after any wishes in the custom prompt.
py::str system_text(py::handle custom_prompt, const References &references, py::handle language) {
    // The choice rests on the switches alone: filename off gives no note, even with content on;
    // filename and content give both_note; filename alone gives filename_note.
    const char *note =
        !references.filename ? "" : (references.content ? both_note : filename_note).in(language);
    if (!has_text(custom_prompt)) return concat(base_rules.in(language), note, answer_format.in(language));
    // The custom prompt is free text and may hold braces, which the template would read as
    // variables; chat::literal is applied to it alone, as the fixed blocks are already written as
    // template text.
    return concat(custom_header.in(language), chat::literal(custom_prompt), custom_rules.in(language), note,
                  "\n\n", answer_format.in(language));
}

}  // namespace

// Tries three forms in turn: the filename alone, then content and hints under their headings, then
// a plain fallback. The headings are Chinese whatever the prompt's language, as no language is
// passed in.
py::str analysis_text(py::handle content, py::handle filename, const References &references) {
    bool shows_name = references.filename && has_text(filename);
    // Returns before the type switch is looked at: the full filename is shown here, and any
    // extension is already part of it. A filename without text does not take this path and falls
    // through to the steps below.
    if (shows_name && !references.content) return format("【仅根据文件名分类】\n文件名：{}", filename);

    py::list hints;
    if (shows_name) hints.append(format("文件名：{}", filename));
    // Independent of the filename switch, so the extension can be shown while the name is
    // withheld.
    if (references.type && has_text(filename)) {
        // ntpath splits by Windows path rules on any platform. Only the last extension counts and
        // it is lowered: "Plan.tar.GZ" gives ".gz". A name such as ".profile" or "README" gives an
        // empty extension and so no hint.
        py::str extension = lower(py::tuple(call_method(import("ntpath"), "splitext", filename))[1]);
        if (has_text(extension)) hints.append(format("文件类型：{}", extension));
    }

    py::str text;
    // The content goes first and ends with a blank line, which sets it apart from the hints. With
    // content "abc", filename "a.PDF" and the content and type switches on, the result is the
    // content heading, "abc", a blank line, the hint heading and "文件类型：.pdf".
    if (references.content && has_text(content)) text = format("【文件内容】（最重要参考）\n{}\n\n", content);
    if (!hints.empty()) text = concat(text, "【辅助参考】（权重较低）\n", join("\n", hints), "\n");
    if (has_text(text)) return text;
    // Reached when the switches and the input left nothing to show. The content is then given
    // without a heading, even if its switch is off, and failing that the filename line, so the
    // request still has something in it to classify.
    return has_text(content) ? py::str(content) : format("文件名：{}", filename);
}

// Only the system text depends on the custom prompt and the switches; the request differs by
// language alone. "{content}" is still open in the result and is filled when the prompt is used.
py::object main_prompt(py::handle custom_prompt, const References &references, py::handle language) {
    return chat::prompt(system_text(custom_prompt, references, language), main_request.in(language));
}

// Takes neither custom prompt nor switches, so the user's rules do not reach the model by this
// way. It shares the variable "content" with main_prompt, so the same value fits both.
py::object simple_prompt(py::handle language) {
    return chat::prompt(simple_system.in(language), simple_request.in(language));
}

}  // namespace ai::models
