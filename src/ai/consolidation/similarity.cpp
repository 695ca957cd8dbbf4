// are_categories_similar: a model's judgement of two names, remembered for the
// life of the process.

#include "ai/chat/prompt.hpp"
#include "ai/chat/reply.hpp"
#include "ai/consolidation/consolidation.hpp"
#include "ai/consolidation/name_rules.hpp"
#include "ai/consolidation/score.hpp"
#include "ai/consolidation/service_watch.hpp"

namespace ai::consolidation {

namespace {

constexpr const char *instructions =
    "你是一个专业的文档分类专家。请判断两个类别名称是否表示相似的概念，可以合并为同一类别。\n"
    "            \n"
    "只返回一个数字，表示相似度，范围从0到1：\n"
    "- 1表示完全相同或极其相似，可以合并\n"
    "- 0表示完全不同，无法合并\n"
    "- 中间值表示部分相似\n"
    "\n"
    "不要解释原因，只返回一个数字。";

constexpr const char *question =
    "类别1: {cat1}\n"
    "类别2: {cat2}\n"
    "\n"
    "这两个类别的相似度是多少？只返回一个0到1之间的小数。";

// One pair's entry in the `similarity_cache` attribute of the module function.
// Its keys are tuples of texts, so the GIL makes each lookup and store atomic.
class CacheEntry {
  public:
    CacheEntry(py::handle function, const py::str &first, const py::str &second)
        : cache_(call_method(member(function, "__dict__"), "setdefault", "similarity_cache", py::dict())),
          key_(second < first ? py::make_tuple(second, first) : py::make_tuple(first, second)) {}

    py::object score() const { return dict_get(cache_, key_); }
    void store(double score) const { cache_[key_] = score; }

    // Stores the score of a decision that no threshold had a part in, and hands the decision on.
    bool settle(bool similar, double score_if_similar = 1.0) const {
        store(similar ? score_if_similar : 0.0);
        return similar;
    }

  private:
    py::object cache_;
    py::tuple key_;
};

bool similar_by_rule(const Arguments &args) {
    return truthy(attr("are_categories_similar_simple")(args["cat1"], args["cat2"]));
}

// Nothing when the merge's watch has given up on the service: the rules decide,
// and their decision is not remembered.
std::optional<bool> similar_by_model(const Arguments &args, const CacheEntry &entry) {
    ServiceWatch *watch = current_watch();
    if (watch && !watch->may_ask()) return std::nullopt;
    // It may outlive the call, on the thread of a request left unanswered.
    auto request = [llm = args["llm"], variables = args.keywords({"cat1", "cat2"})] {
        return chat::reply_text(chat::ask(chat::prompt(instructions, question), llm, variables));
    };
    std::optional<py::str> answer = watch ? watch->ask(request) : request();
    if (!answer) return std::nullopt;
    // An answer cut off while still reasoning, or none at all, says nothing of the names.
    if (length(*answer) == 0) raise(PyExc_ValueError, "LLM的回答为空");
    if (std::optional<double> score = read_score(*answer, args["cat1"], args["cat2"])) {
        entry.store(*score);
        return *score >= real_value(args["threshold"]);
    }
    log_warning("无法从LLM响应中提取相似度值: {}", *answer);
    return entry.settle(similar_by_rule(args));
}

bool are_categories_similar(const Arguments &args) {
    py::str first = lower(args["cat1"]), second = lower(args["cat2"]);
    CacheEntry entry(args.function(), first, second);
    if (py::object score = entry.score(); !score.is_none()) {
        return real_value(score) >= real_value(args["threshold"]);
    }
    if (equals(first, second)) return entry.settle(true);
    // Not stored: even a score of 0 would reach a threshold of 0.
    if (NormalisedName(first).is_blank() || NormalisedName(second).is_blank()) return false;
    if (contains(first, second) || contains(second, first)) return entry.settle(true, 0.9);
    std::optional<bool> judged = on_ordinary_error(
        [&] { return similar_by_model(args, entry); },
        [&](const Error &error) { log_error("使用LLM判断类别相似性时出错: {}", error.text()); });
    // Not stored: the model may be back for the next run.
    return judged ? *judged : similar_by_rule(args);
}

}  // namespace

void define_similarity() {
    def("are_categories_similar", "使用LLM判断两个类别是否相似（结果会被缓存）",
        {{"cat1", Kind::text}, {"cat2", Kind::text}, {"llm"}, {"threshold", Kind::real, 0.8}},
        are_categories_similar);
}

}  // namespace ai::consolidation
