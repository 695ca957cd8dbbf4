// classify_document: up to three attempts with different prompts and parsers,
// a shorter path for the Ollama kind, and the default classification last.

#include "ai/chat/model.hpp"
#include "ai/chat/prompt.hpp"
#include "ai/chat/reply.hpp"
#include "ai/chat/retry.hpp"
#include "ai/models/classification_reply.hpp"
#include "ai/models/models.hpp"
#include "ai/models/prompts.hpp"
#include "ai/records/records.hpp"

namespace ai::models {

namespace {

struct Request {
    py::object llm;
    py::object language;
    py::object parser;
    py::object prompt;
    py::str analysis;

    // A reply without an answer (empty, or cut off while still reasoning) is a
    // failed request, retried and in the end reported as one, never read as a
    // classification.
    py::str answer() const {
        return chat::required_answer(chat::ask(prompt, llm, make_dict({{"content", analysis}})));
    }
};

// The parser's record, or else the classification object anywhere in the same
// answer: a model that reasons or talks round its JSON has still answered,
// and asking again would only cost a request.
py::object parsed_or_read(const Request &request, const py::str &answer) {
    return on_ordinary_error(
        [&] { return with_usable_fields(call_method(request.parser, "parse", answer), 0.7); },
        [&](const Error &error) {
            if (auto read = classification_in(answer, request.language)) return *read;
            error.raise();
        });
}

py::object call_with_parser(const Request &request) { return parsed_or_read(request, request.answer()); }

py::object call_for_json(const Request &request) {
    return classification_from_json(request.answer(), request.language);
}

py::object call_with_simple_prompt(const Request &request) {
    py::object reply = chat::ask(simple_prompt(request.language), request.llm,
                                 make_dict({{"content", head(request.analysis, 1000)}}));
    return classification_from_text(chat::required_answer(reply), request.language);
}

constexpr py::object (*stages[])(const Request &) = {call_with_parser, call_for_json,
                                                     call_with_simple_prompt};

py::object run_stages(const Request &request) {
    for (size_t attempt = 1;; ++attempt) {
        auto result = on_ordinary_error(
            [&]() -> std::optional<py::object> {
                return chat::with_rate_limit_retry(
                    closure("call_model", [request, stage = stages[attempt - 1]] { return stage(request); }));
            },
            [&](const Error &error) {
                bool rate_limited = chat::is_rate_limit(error);
                log_warning(rate_limited ? "分类尝试 {} 遇到速率限制: {}" : "分类尝试 {} 失败: {}", attempt,
                            error.text());
                if (attempt == std::size(stages)) error.raise();
                if (!rate_limited) sleep(static_cast<double>(attempt));
            });
        if (result) return *result;
    }
}

// Only where the model has them: the host's built-in model may have neither.
void set_request_settings(py::handle llm, const Value &timeout, const Value &retries,
                          py::handle earlier_view = py::handle()) {
    bool changed = false;
    for (auto [name, value] : {std::pair{"request_timeout", timeout}, std::pair{"max_retries", retries}}) {
        if (!py::hasattr(llm, name)) continue;
        py::setattr(llm, name, value);
        changed = true;
    }
    if (changed) apply_request_settings(llm, earlier_view);
}

py::object classify_standard(const Request &request) {
    py::object own_timeout = member_or(request.llm, "request_timeout", 60);
    py::object own_retries = member_or(request.llm, "max_retries", 2);
    py::object own_view = member_or(request.llm, "root_client", py::none());
    auto classify = [&] {
        py::ssize_t size = length(request.analysis);
        set_request_settings(request.llm, size > 1500 ? 120 : size > 800 ? 90 : 60, 3);
        return run_stages(request);
    };
    auto fall_back = [&](const Error &error) {
        log_error("分类过程出错: {}", error.text());
        return unanswered_classification(request.language, error.text());
    };
    return finally([&] { return on_ordinary_error(classify, fall_back); },
                   [&] { set_request_settings(request.llm, own_timeout, own_retries, own_view); });
}

py::object ollama_json(const Request &request, const py::str &answer) {
    return on_ordinary_error([&] { return classification_from_json(answer, request.language); },
                             [&](const Error &error) -> py::object {
                                 log_error("JSON解析失败: {}，原始文本: {}", error.text(),
                                           attr("clean_llm_response")(answer));
                                 error.raise();
                             });
}

// The answer of the chain's request is read again rather than asked for again;
// only a request that failed is repeated.
py::object classify_ollama(const Request &request) {
    std::optional<py::str> answer;
    auto parsed = on_ordinary_error(
        [&]() -> std::optional<py::object> {
            answer = request.answer();
            return with_usable_fields(call_method(request.parser, "parse", *answer), 0.7);
        },
        [](const Error &error) {
            log_error("Ollama完整链式调用失败，尝试直接解析模型输出: {}", error.text());
        });
    if (parsed) return *parsed;
    bool asked = false;
    return on_ordinary_error(
        [&] {
            if (!answer) {
                asked = true;
                answer = request.answer();
            }
            return ollama_json(request, *answer);
        },
        [&](const Error &error) {
            log_error("备用解析方法也失败: {}", error.text());
            log_error("Ollama分类过程出错: {}", error.text());
            bool service_failed = asked && !answer;
            return service_failed ? unanswered_classification(request.language, error.text())
                                  : default_classification(request.language);
        });
}

// The parser keeps nothing between answers, so one serves every file for as
// long as the classes it is made of stay bound.
py::object classification_parser() {
    // Guarded by the GIL, and leaked: (parser class, record class, parser).
    static py::handle made;
    py::object maker = attr("PydanticOutputParser");
    py::object record = attr("FileClassification");
    if (made) {
        auto kept = py::reinterpret_borrow<py::tuple>(made);
        if (kept[0].ptr() == maker.ptr() && kept[1].ptr() == record.ptr()) return kept[2];
    }
    py::object parser = maker("pydantic_object"_a = record);
    py::handle earlier = made;
    made = py::make_tuple(maker, record, parser).release();
    Py_XDECREF(earlier.ptr());
    return parser;
}

py::object classify_document(const Arguments &args) {
    References references = References::from(args["reference_items"]);
    Request request{
        .llm = args["llm"],
        .language = args["language"],
        .parser = classification_parser(),
        .prompt = main_prompt(args["custom_prompt"], references, args["language"]),
        .analysis = analysis_text(args["content"], args["filename"], references),
    };
    return chat::is_ollama(request.llm) ? classify_ollama(request) : classify_standard(request);
}

py::object classify_with_priority(const Arguments &args) {
    if (!has_content(args["custom_prompt"])) return attr("classify_document")(*args.positional());
    py::object classify = import_from("lib.custom_prompt_priority", "classify_with_custom_prompt_priority");
    log_info("🎯 使用自定义提示词优先级分类: {}", args["custom_prompt"]);
    // The host's classifier puts these texts into a request of its own.
    auto sendable = [&](const char *name) { return valid_unicode(args[name]); };
    return classify(
        "file_path"_a = has_text(args["filename"]) ? sendable("filename") : interned("unknown_file"),
        "content"_a = sendable("content"), "custom_prompt"_a = sendable("custom_prompt"),
        "existing_categories"_a = py::none(), "context_analysis"_a = py::none(),
        **args.keywords({"llm", "reference_items", "language"}));
}

}  // namespace

void define_classification() {
    def("classify_document", "使用LLM对文档进行分类（支持参考项和自定义提示词）", classification_parameters(),
        classify_document);
    def("classify_document_with_custom_prompt_priority", "支持自定义提示词优先级的文档分类",
        classification_parameters(), classify_with_priority);
}

}  // namespace ai::models
