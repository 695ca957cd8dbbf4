// get_predefined_category_mapping and apply_predefined_category_mapping: ten
// main categories that every aggregation tries first.

#include "ai/consolidation/categories.hpp"
#include "ai/consolidation/consolidation.hpp"
#include "ai/consolidation/keyword_table.hpp"
#include "ai/records/language.hpp"

namespace ai::consolidation {

namespace {

// Sorts categories into fixed main categories by keyword. The table of the chosen language is
// handed out as a Python dict, turned into an index from keyword to main category, and each
// category name is looked up in that index; the names that change form a mapping, which
// apply_aggregation_mapping then carries out on the files. The order of groups and keywords is
// part of the rules, because the first partial match wins.
const KeywordTable english_table{
    {"Documents",
     {"contract", "agreement", "report", "plan", "manual", "document", "guide", "specification", "policy",
      "notice", "announcement", "memo"}},
    {"Work Files",
     {"meeting", "presentation", "spreadsheet", "data", "statistics", "analysis", "minutes", "log", "weekly",
      "monthly", "annual", "summary"}},
    {"Study Materials",
     {"tutorial", "course", "notes", "training", "exam", "certificate", "textbook", "homework", "thesis",
      "research", "academic"}},
    {"Images",
     {"image", "photo", "screenshot", "design", "icon", "poster", "illustration", "artwork", "cover",
      "background", "avatar", "wallpaper"}},
    {"Videos & Audio",
     {"video", "recording", "demo", "tutorial video", "music", "audio", "film", "animation", "clip",
      "advertisement", "mv", "documentary"}},
    {"Technical",
     {"code", "program", "config", "script", "database", "api", "development", "software", "source",
      "programming", "algorithm", "framework", "tool"}},
    {"Personal Files",
     {"resume", "cv", "certificate", "personal", "identity", "job", "introduction", "private", "family",
      "diary", "travel"}},
    {"Project Materials",
     {"project", "design draft", "prototype", "requirement", "product", "planning", "prd", "mrd",
      "interaction", "ui", "ux", "interface"}},
    {"Business",
     {"business", "tender", "finance", "invoice", "bill", "budget", "procurement", "sales", "marketing",
      "brand", "customer", "supplier", "commercial"}},
    {"Creative Design",
     {"creative", "graphic", "visual", "layout", "advertising", "branding", "vi", "logo", "identity"}},
};

// Moving a group or keyword changes results here too: "会议记录" contains both "会议" and "记录", and the
// earlier one is the match that counts.
const KeywordTable chinese_table{
    {"文档资料",
     {"合同", "协议", "报告", "方案", "计划", "规范", "手册", "文档", "资料", "说明书", "指南", "规章",
      "制度", "条例", "公文", "通知", "公告"}},
    {"工作文件",
     {"会议", "汇报", "表格", "数据", "统计", "分析", "报表", "工作", "办公", "纪要", "记录", "日志", "周报",
      "月报", "年报", "总结"}},
    {"学习资料",
     {"教程", "课件", "笔记", "培训", "考试", "证书", "学习", "教材", "题库", "教案", "讲义", "作业", "论文",
      "研究", "学术"}},
    {"图片素材",
     {"图片", "照片", "截图", "设计", "图标", "海报", "宣传", "插画", "素材", "美术", "绘画", "封面", "背景",
      "头像", "壁纸", "相片"}},
    {"视频音频",
     {"视频", "录像", "演示", "教学视频", "音乐", "录音", "影片", "动画", "短片", "宣传片", "广告", "MV",
      "纪录片", "音频", "声音"}},
    {"技术开发",
     {"代码", "程序", "配置", "脚本", "数据库", "API", "开发", "技术", "软件", "源码", "项目代码", "编程",
      "算法", "框架", "工具"}},
    {"个人文件",
     {"简历", "证件", "生活", "个人", "身份", "求职", "自我介绍", "个人信息", "私人", "家庭", "日记", "游记",
      "旅行", "生活记录"}},
    {"项目资料",
     {"项目", "设计稿", "原型", "需求", "产品", "策划", "规划", "PRD", "MRD", "交互", "UI", "UX", "界面",
      "原型图"}},
    {"商务资料",
     {"商业", "招投标", "财务", "发票", "账单", "预算", "采购", "销售", "营销", "市场", "推广", "品牌",
      "客户", "供应商", "商务"}},
    {"创意设计",
     {"创意", "设计", "平面", "视觉", "美工", "排版", "版式", "广告设计", "海报设计", "品牌设计", "VI",
      "LOGO", "标识"}},
};

// Builds a new dict with new lists on each call, so a caller may change the result without
// touching the tables. A language that is_chinese rejects gets the English table.
py::dict get_predefined_category_mapping(const Arguments &args) {
    py::dict table;
    for (const KeywordGroup &group : is_chinese(args["language"]) ? chinese_table : english_table) {
        py::list keywords;
        for (const char *keyword : group.keywords) keywords.append(interned(keyword));
        table[group.name] = keywords;
    }
    return table;
}

// A keyword of two main categories keeps its first place and takes the later category.
py::dict keyword_index(const py::dict &table) {
    py::dict index;
    for (auto [main_name, keywords] : table) {
        // Assigning to a key already in a dict replaces its value but not its position:
        // "certificate" stays among the Study Materials keywords yet leads to "Personal Files".
        // Lower-casing lets "API" or "PRD" match the lowered name.
        for (py::handle keyword : keywords) index[lower(keyword)] = main_name;
    }
    return index;
}

// The name itself when no keyword matches.
py::object main_category(py::handle name, const py::dict &index) {
    py::str lowered = lower(name);
    // The exact match must come before the scan: "tutorial video" is a keyword of "Videos &
    // Audio", but the scan would meet "tutorial" first and answer "Study Materials".
    if (contains(index, lowered)) return index[lowered];
    for (auto [keyword, main_name] : index) {
        // Containment counts both ways. "Weekly Report" goes to "Documents", since "report" stands
        // before "weekly" in the index, and the shorter "doc" goes there too, as a part of
        // "document".
        if (contains(lowered, keyword) || contains(keyword, lowered)) return Value(main_name);
    }
    return Value(name);
}

py::dict apply_predefined_category_mapping(const Arguments &args) {
    const py::object &files = args["organized_files"];
    if (!contains(files, "categories")) return files;
    // Called through the module attribute, not the C++ function, so a replacement set on the
    // module is the one used.
    py::dict index = keyword_index(attr("get_predefined_category_mapping")(args["language"]));
    py::dict mapping;
    for (py::handle name : category_names(files)) {
        py::object main_name = main_category(name, index);
        // Only names that change enter the mapping. The comparison is between the original
        // spellings, so "documents" is still mapped to "Documents".
        if (equals(main_name, name)) continue;
        mapping[name] = main_name;
        log_debug("预定义规则映射: {} -> {}", name, main_name);
    }
    // With nothing to rename, the caller gets back the same object it passed in, as it does when
    // there is no "categories" key.
    if (mapping.empty()) {
        log_info("没有找到可以应用的预定义映射规则");
        return files;
    }
    log_info("应用 {} 条预定义映射规则", mapping.size());
    return attr("apply_aggregation_mapping")(files, mapping);
}

}  // namespace

void define_predefined() {
    // The name registered here is the one apply_predefined_category_mapping looks up, so the two
    // strings must change together. Both functions default to Chinese; keep the defaults equal, or
    // calls without a language would use different tables.
    def("get_predefined_category_mapping", "获取预定义的主类别及其关键词",
        {{"language", Kind::text, "Chinese"}}, get_predefined_category_mapping);
    def("apply_predefined_category_mapping", "将名称含有预定义关键词的类别归入对应的主类别",
        {{"organized_files", Kind::dict}, {"language", Kind::text, "Chinese"}},
        apply_predefined_category_mapping);
}

}  // namespace ai::consolidation
