// simple_aggregate_categories: at most eight fixed groups, without a model.

#include "ai/consolidation/categories.hpp"
#include "ai/consolidation/consolidation.hpp"
#include "ai/consolidation/keyword_table.hpp"
#include "ai/records/language.hpp"

namespace ai::consolidation {

namespace {

// Keywords match as parts of a name, so the order of groups settles conflicts: "Legal documents"
// goes to Documents by "document", before "legal" in Contracts is tried.
const KeywordTable english_rules{
    {"Documents", {"document", "material", "report", "manual", "guide", "tutorial", "instruction"}},
    {"Media Files", {"image", "photo", "picture", "screenshot", "media", "video", "audio"}},
    {"Office Files", {"spreadsheet", "presentation", "slide", "PPT", "Excel", "Word", "office"}},
    {"Technical Documentation", {"code", "program", "technical", "development", "API", "documentation"}},
    {"Financial", {"financial", "accounting", "invoice", "bill", "receipt", "expense"}},
    {"Contracts", {"contract", "agreement", "terms", "legal", "accord"}},
    {"Personal Files", {"personal", "resume", "certificate", "identity", "private"}},
};

const KeywordTable chinese_rules{
    {"文档资料", {"文档", "资料", "报告", "说明", "手册", "指南", "教程"}},
    {"图片媒体", {"图片", "照片", "图像", "截图", "媒体", "视频", "音频"}},
    {"办公文件", {"表格", "演示", "文稿", "PPT", "Excel", "Word", "办公"}},
    {"技术文档", {"代码", "程序", "技术", "开发", "API", "文档"}},
    {"财务相关", {"财务", "会计", "发票", "账单", "收据", "报销"}},
    {"合同协议", {"合同", "协议", "条款", "法律", "协定"}},
    {"个人文件", {"个人", "简历", "证件", "身份", "私人"}},
};

// Takes the names that no keyword fits, and so makes the eighth group beside the seven of either
// table.
constexpr TextPair other_files{"其他文件", "Other Files"};

const char *group_for(py::handle name, py::handle language) {
    py::str lowered = lower(name);
    // The requested language picks the table, whatever language the name is in.
    for (const KeywordGroup &group : is_english(language) ? english_rules : chinese_rules) {
        for (const char *keyword : group.keywords) {
            // Both sides are lowered, so that "PPT" in the table also finds "ppt" in a name.
            if (contains(lowered, lower(interned(keyword)))) return group.name;
        }
    }
    return other_files.in(language);
}

py::dict simple_aggregate_categories(const Arguments &args) {
    const py::object &files = args["organized_files"];
    py::list names = category_names(files);
    // The test for the key matters with a negative limit: zero names would then exceed it, and the
    // rebuild would fail on the missing key.
    if (!contains(files, "categories") || length(names) <= int_value(args["max_categories"])) return files;
    py::dict mapping;
    // Every name gets an entry, so each old category becomes a subcategory of its group. The limit
    // decides whether to regroup, not how many groups result: with a limit of 5 there may still be
    // eight.
    for (py::handle name : names) mapping[name] = interned(group_for(name, args["language"]));
    return attr("apply_aggregation_mapping")(files, mapping);
}

}  // namespace

void define_keyword_rules() {
    def("simple_aggregate_categories", "类别过多时按关键词规则聚合（不使用LLM）",
        {{"organized_files", Kind::dict},
         {"max_categories", Kind::integer, 8},
         {"language", Kind::text, "Chinese"}},
        simple_aggregate_categories);
}

}  // namespace ai::consolidation
