// _extract_filename_structure: the leading date and the numbers of a file name.

#include "ai/renaming/renaming.hpp"

namespace ai::renaming {

namespace {

struct DateForm {
    const char *pattern;
    const char *name;
};

// Tried from top to bottom, and the first match ends the search. The patterns test digits and
// separators only, not whether month and day are possible values.
constexpr DateForm date_forms[] = {
    {R"(\d{4}-\d{2}-\d{2})", "YYYY-MM-DD"},
    {R"(\d{4}_\d{2}_\d{2})", "YYYY_MM_DD"},
    {R"(\d{8})", "YYYYMMDD"},
    {R"(\d{4}\.\d{2}\.\d{2})", "YYYY.MM.DD"},
    {R"(\d{2}-\d{2}-\d{4})", "DD-MM-YYYY"},
};

py::dict extract_filename_structure(const Arguments &args) {
    const py::object &filename = args["filename"];
    // `numbers` covers the whole name, the digits of a date included. `date_format` is missing
    // here because it is set only once a date is found.
    py::dict structure = make_dict({{"dates", py::list()},
                                    {"numbers", re_findall(R"(\d+)", filename)},
                                    {"has_date", false},
                                    {"date_prefix", py::none()},
                                    {"remaining_text", filename}});
    for (const DateForm &form : date_forms) {
        // Matches at the start of the name only. The slice further down relies on this, since it
        // drops as many characters as the date has.
        py::object match = re_match(form.pattern, filename);
        if (match.is_none()) continue;
        py::str date = call_method(match, "group");
        structure["dates"] = make_list({date});
        structure["has_date"] = true;
        structure["date_prefix"] = date;
        // "2021-05-14_批复文件" loses its first 10 characters, and stripping the separators from
        // "_批复文件" leaves "批复文件".
        structure["remaining_text"] = call_method(slice(filename, length(date)), "lstrip", "-_. ");
        structure["date_format"] = form.name;
        log_info("检测到日期前缀: {} (格式: {})", date, form.name);
        break;
    }
    return structure;
}

}  // namespace

void define_name_structure() {
    def("_extract_filename_structure", "从文件名中提取结构化信息（日期、编号等）", {{"filename", Kind::text}},
        extract_filename_structure);
}

}  // namespace ai::renaming
