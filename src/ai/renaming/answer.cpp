#include "ai/renaming/answer.hpp"

#include "ai/chat/prompt.hpp"
#include "ai/chat/reply.hpp"
#include "ai/chat/retry.hpp"
#include "ai/records/language.hpp"
#include "ai/renaming/clean_up.hpp"
#include "ai/renaming/prompts.hpp"

namespace ai::renaming {

namespace {

// Compared with the answer as written, hence both spellings of "no change". The two no-change
// lists below meet lower-cased text, so their entries must be lower case.
constexpr const char *english_problem_phrases[] = {
    "please provide", "cannot generate", "need more",     "cannot determine",  "unclear",
    "No change",      "no change",       "keep original", "maintain original", "original name"};
constexpr const char *chinese_problem_phrases[] = {"请提供",     "无法生成",  "需要更多",  "无法确定",
                                                   "不清楚",     "No change", "no change", "无需更改",
                                                   "不需要更改", "保持原名"};
constexpr const char *no_change_phrases[] = {"no change", "无需更改", "不需要更改", "保持原名"};
constexpr const char *forced_no_change_phrases[] = {"no change", "无需更改"};

constexpr TextPair wordless_prefix{"文档_", "Document_"};
constexpr TextPair failed_force_prefix{"重命名_", "Renamed_"};

py::object call_model(const char *name, py::object prompt, py::handle llm, py::dict variables) {
    return chat::with_rate_limit_retry(closure(
        name, [prompt, model = Value(llm), variables] { return chat::ask(prompt, model, variables); }));
}

py::str first_answer(const Request &request, py::handle llm) {
    py::object reply = call_model("call_rename_model", rename_prompt(request), llm,
                                  prompt_variables(request.file, *request.content));
    log_debug("[Rename] 文件内容片段: {}...", head(*request.content, 200));
    py::str text = chat::reply_text(reply);
    // The log shows the reasoning too: it is what explains an odd name.
    py::object raw = member_or(reply, "content", reply);
    log_info("[Rename] 原始响应: {}", is_text(raw) ? strip(raw) : text);
    py::str answer = cleaned_reply(text);
    log_info("[Rename] 清理后的文件名: {}", answer);
    return without_lone_surrogates(answer);
}

// Joins the first three words without spaces and keeps 15 characters: "Annual budget report 2024"
// gives "Annualbudgetrep". Content of nothing but white space has no words, and the stem's first
// ten characters serve instead.
py::str first_words(const Request &request) {
    py::list words = split(head(*request.content, 100), py::none());
    if (words.empty()) return concat(wordless_prefix.in(request.language), head(request.stem, 10));
    return head(join("", head(words, 3)), 15);
}

py::str forced_answer(const Request &request, const py::object &prompt, py::handle llm) {
    py::object reply = call_model("call_force_model", prompt, llm,
                                  prompt_variables(request.file, head(*request.content, 500)));
    py::str answer = strip(
        before_first_dot(without_lone_surrogates(cleaned_reply(chat::reply_text(reply))), request.file));
    // The length is taken after the cut at the dot, so "a1.txt" counts as two characters and falls
    // through to first_words.
    if (length(answer) > 2 && !contains_any(lower(answer), forced_no_change_phrases)) {
        log_info("强制重新生成的文件名: {}", answer);
        return answer;
    }
    log_info("强制重新生成也失败，基于内容关键词生成文件名");
    return first_words(request);
}

Proposal insist(const Request &request, py::handle llm) {
    log_info("检测到AI返回'No change'，使用强制重命名提示词重新生成");
    py::object prompt = force_prompt(request.language);
    return on_ordinary_error(
        [&] { return Proposal{forced_answer(request, prompt, llm)}; },
        [&](const Error &error) {
            log_error(chat::is_rate_limit(error) ? "强制重新生成文件名时遇到速率限制，重试失败: {}"
                                                 : "强制重新生成文件名失败: {}",
                      error.text());
            return Proposal{concat(failed_force_prefix.in(request.language), head(request.stem, 15)), error};
        });
}

}  // namespace

Proposal ask_for_name(const Request &request, py::handle llm) {
    py::str answer = first_answer(request, llm);
    bool has_problem = is_english(request.language) ? contains_any(answer, english_problem_phrases)
                                                    : contains_any(answer, chinese_problem_phrases);
    if (!has_problem) return {answer};
    log_info("生成的文件名包含问题短语: {}，尝试重新生成", answer);
    // An answer such as "please provide the text" ends here with the old stem and no second
    // question; propose then picks a different name if the stem comes through unchanged.
    if (!contains_any(lower(answer), no_change_phrases)) return {request.stem};
    return insist(request, llm);
}

}  // namespace ai::renaming
