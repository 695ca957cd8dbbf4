// match_existing_categories: which of the existing category names fits a document.

#include <vector>

#include "ai/chat/prompt.hpp"
#include "ai/chat/reply.hpp"
#include "ai/chat/retry.hpp"
#include "ai/models/models.hpp"
#include "ai/records/language.hpp"
#include "ai/records/records.hpp"

namespace ai::models {

namespace {

constexpr TextPair instructions{
    "你是一个文档分类专家。请分析提供的信息，并从给定的分类列表中选择最合适的分类名称。\n\n"
    "如果没有合适的分类，返回\"未匹配\"。只返回一个分类名称，不要有任何其他文本。",
    "You are a document classification expert. Please analyze the provided information and select the most "
    "appropriate classification name from the given classification list.\n\n"
    "CRITICAL REQUIREMENT: All output must be in English only, regardless of the document content language.\n\n"
    "If there is no suitable classification, return \"No Match\". Only return one classification name, do not "
    "include any other text.",
};

constexpr TextPair name_only_note{
    "\n\n注意：当前仅根据文件名进行分类匹配，请重点分析文件名中的关键信息来选择最适合的分类。",
    "\n\nNote: Currently classifying based on filename only, please focus on analyzing key information in the "
    "filename to select the most suitable classification.",
};

constexpr TextPair name_and_content_note{
    "\n\n注意：当前同时参考文件名和文件内容进行分类匹配，文件名提供了重要的分类线索，请重点考虑。",
    "\n\nNote: Currently referencing both filename and file content for classification matching, the filename "
    "provides important classification clues, please focus on it.",
};

constexpr TextPair custom_lead{"请按照以下要求进行分类：\n",
                               "Please classify according to the following requirements:\n"};

constexpr TextPair request{
    "分析信息：\n{content}\n\n可选的分类列表：\n{categories}",
    "Analysis information:\n{content}\n\nAvailable classification list:\n{categories}",
};

py::object matching_prompt(py::handle custom_prompt, const References &references, py::handle language) {
    const char *note = !references.filename
                           ? ""
                           : (references.content ? name_and_content_note : name_only_note).in(language);
    py::str user = interned(request.in(language));
    if (has_text(custom_prompt))
        user = concat(custom_lead.in(language), chat::literal(custom_prompt), "\n\n", user);
    return chat::prompt(concat(instructions.in(language), note), user);
}

py::str without_emphasis(py::handle text) { return call_method(strip(text), "strip", "*_`~ \t"); }

// A name without the dress a model puts on it, folded: quotes and corner
// brackets, a closing full stop, blanks and letter case.
py::str bare_name(py::handle text) {
    constexpr const char *quotes = "\"'“”‘’「」『』《》 \t";
    py::object bare = call_method(without_emphasis(text), "strip", quotes);
    bare = call_method(call_method(bare, "rstrip", "。．.！!"), "strip", quotes);
    return lower(bare);
}

bool says_no_match(py::handle answer) {
    py::str folded = bare_name(answer);
    return equals(folded, no_match.chinese) || equals(folded, lower(interned(no_match.english)));
}

// The existing name that one of `forms` is in dress, or nothing.
std::optional<py::object> dressed_name(const py::list &forms, py::handle existing) {
    std::vector<std::pair<py::object, py::str>> names;
    for (py::handle name : existing) {
        if (is_text(name)) names.emplace_back(py::reinterpret_borrow<py::object>(name), bare_name(name));
    }
    for (py::handle form : forms) {
        py::str bare = bare_name(form);
        if (!has_text(bare)) continue;
        for (const auto &[name, bare_existing] : names) {
            if (equals(bare, bare_existing)) return name;
        }
    }
    return std::nullopt;
}

// The model's answer, exactly as one of the names when it names one, before
// or after cleaning and emphasis: a folder "01.合同" must not come back as a
// new category "合同", nor "财务" as "财务。", which the merge would then take
// for a near-duplicate of the folder. A no-match answer in any dress is the
// no-match text. An answer that cleaning leaves empty is no answer.
py::object chosen_name(const py::str &answer, py::handle existing, py::handle language) {
    py::object cleaned = attr("clean_llm_response")(answer);
    py::list forms = make_list({strip(answer), without_emphasis(answer), cleaned, without_emphasis(cleaned)});
    for (py::handle form : forms) {
        if (contains(existing, form)) return py::reinterpret_borrow<py::object>(form);
    }
    if (says_no_match(cleaned)) return interned(no_match.in(language));
    if (auto name = dressed_name(forms, existing)) return *name;
    // What cleaning leaves of "**" or "1." is no name: read as an empty reply.
    return chat::required_answer(cleaned);
}

py::object match_existing_categories(const Arguments &args) {
    const py::object &language = args["language"];
    References references = References::from(args["reference_items"]);
    py::str analysis = matching_text(args["content"], args["filename"], references);
    if (!has_text(analysis)) {
        log_info("警告：没有提供有效的分析内容，无法进行匹配");
        return interned(no_match.in(language));
    }
    return on_ordinary_error(
        [&] {
            py::object prompt = matching_prompt(args["custom_prompt"], references, language);
            py::dict variables =
                make_dict({{"content", analysis}, {"categories", join("\n", args["existing_categories"])}});
            py::object reply =
                chat::with_rate_limit_retry(closure("call_model", [prompt, variables, llm = args["llm"]] {
                    return chat::ask(prompt, llm, variables);
                }));
            return chosen_name(chat::required_answer(reply), args["existing_categories"], language);
        },
        [&](const Error &error) {
            log_error(chat::is_rate_limit(error) ? "匹配分类时遇到速率限制错误，重试失败: {}"
                                                 : "匹配分类时出错: {}",
                      error.text());
            return interned(no_match.in(language));
        });
}

}  // namespace

py::str matching_text(py::handle content, py::handle filename, const References &references) {
    if (!references.filename || !has_text(filename)) return Value(content);
    return references.content ? format("文件名：{}\n\n{}", filename, content)
                              : format("文件名：{}", filename);
}

void define_matching() {
    def("match_existing_categories", "将文档与现有分类进行匹配（支持参考项）", matching_parameters(),
        match_existing_categories);
}

}  // namespace ai::models
