// classify_folder: a folder's category from its name. The model is asked for a
// structured answer; failing that, its plain reply is read, as a JSON object or
// by its labels; failing that, a fixed fallback. Only argument errors and
// errors in composing the prompt reach the caller.
//
// safe_classify_folder is the same under a 600-second guard.

#include <utility>

#include "ai/chat/prompt.hpp"
#include "ai/chat/reply.hpp"
#include "ai/chat/retry.hpp"
#include "ai/folders/folders.hpp"
#include "ai/records/records.hpp"

namespace ai::folders {

namespace {

struct FolderPromptTexts {
    const char *head;
    const char *reference_prefix;
    const char *custom_prefix;
    const char *name_lead_in;
    const char *path_prefix;
    const char *user_before_name;
    const char *user_after_name;
    const char *fallback_category;
};

constexpr FolderPromptTexts chinese_folder_texts{
    "你是一个专业的文件夹分类助手。请根据文件夹名称对其进行合理的分类。\n\n任务要求：\n1. 主要分类(category)：提供一个概括性的主要类别，如\"技术文档\"、\"办公文件\"、\"媒体资料\"等\n2. 详细子类别(subcategory)：提供一个更具体的子类别，应该与文件夹名称紧密相关\n3. 置信度(confidence)：评估分类的准确性，范围0-1\n\n分类原则：\n- 根据文件夹名称的含义进行分类\n- 考虑文件夹的层级结构和上下文\n- 主要分类应该具有概括性，便于归档管理\n- 子类别应该与文件夹名称高度匹配\n- 避免创建过于具体或过于宽泛的分类",
    "\n\n特别注意以下参考维度：",
    "\n\n用户自定义要求：",
    "\n\n请对以下文件夹进行分类：\n文件夹名称：",
    "\n文件夹路径：",
    "请对文件夹 '",
    "' 进行分类，并提供JSON格式的结果。",
    "其他",
};

constexpr FolderPromptTexts english_folder_texts{
    "You are a professional folder classification assistant. Please classify folders reasonably based on their names.\n\nTask Requirements:\n1. Main category: Provide a general main category, such as \"Technical Documents\", \"Office Files\", \"Media Materials\", etc.\n2. Detailed subcategory: Provide a more specific subcategory that should be closely related to the folder name\n3. Confidence: Evaluate the accuracy of classification, range 0-1\n\nClassification Principles:\n- Classify based on the meaning of folder names\n- Consider the hierarchical structure and context of folders\n- Main categories should be general and convenient for archival management\n- Subcategories should highly match the folder names\n- Avoid creating overly specific or overly broad classifications",
    "\n\nSpecial attention to reference dimensions: ",
    "\n\nUser custom requirements: ",
    "\n\nPlease classify the following folder:\nFolder name: ",
    "\nFolder path: ",
    "Please classify the folder '",
    "' and provide results in JSON format.",
    "Other",
};

// A brace-delimited object whose inner objects nest one level at most: where
// the object finder of chat/ found none, this shows why the reply was unusable.
constexpr const char *loose_object_pattern = R"(\{[^{}]*(?:\{[^{}]*\}[^{}]*)*\})";

// A label counts only as a word of its own ("category" inside "subcategory" and
// "类别" inside "子类别" do not), quoted or not, and only before a colon; its
// value ends at a quotation mark, a comma or the end of the line.
constexpr const char *category_label_pattern =
    R"re((?i)(?<![a-z_\-子])(?:category|类别|主要分类)["']?\s*[:：=]\s*["']?([^"',，\n]+))re";
constexpr const char *subcategory_label_pattern =
    R"re((?i)(?<![a-z_\-])(?:subcategory|子类别|详细子类别)["']?\s*[:：=]\s*["']?([^"',，\n]+))re";

// langchain-openai dumps the SDK's parsed completion whole, and the SDK types
// the completion's `parsed` field as None: on every structured call pydantic
// warns about the FolderClassification it finds there, though the answer is
// read right. Python keeps one list of warning filters for all threads, and
// `warnings.catch_warnings` is not safe beside other threads, so one entry
// stands in that list while structured calls run, and it holds back that one
// warning only on a thread that is inside such a call.
constexpr const char *parsed_field_warning =
    R"(Pydantic serializer warnings:\n  PydanticSerializationUnexpectedValue\(Expected `none` - serialized value may not be as expected \[field_name='parsed', input_value=[^\n]*, input_type=FolderClassification\]\))";

thread_local int structured_calls_on_thread = 0;

// Guarded by the GIL: nothing between a test of the count and the change of
// the list gives the GIL up.
int structured_calls = 0;
PyObject *quiet_filter_entry = nullptr;

// The filter entry, made once at import: an "ignore" entry for UserWarning
// whose message test is this matcher.
py::object make_quiet_filter_entry() {
    py::object pattern = call_method(attr("re"), "compile", parsed_field_warning);
    py::cpp_function matches([pattern](py::handle text) {
        if (structured_calls_on_thread == 0 || !is_text(text)) return false;
        // The warning machinery calls this; an error here would end the dump.
        return on_ordinary_error([&] { return !call_method(pattern, "fullmatch", text).is_none(); },
                                 [](const Error &) { return false; });
    });
    py::object matcher = call_method(import("types"), "SimpleNamespace", "match"_a = matches);
    return py::make_tuple("ignore", matcher, builtin("UserWarning"), py::none(), 0);
}

void filters_changed(py::handle warnings) {
    py::object mutated = member_or(warnings, "_filters_mutated", py::none());
    if (!mutated.is_none()) mutated();
}

// Another thread's catch_warnings may put back, when it ends, a list that it
// copied while the entry stood: the entry is looked for by identity in
// whichever list stands, and never stands twice.
bool take_out_quiet_filter(const py::list &filters) {
    bool found = false;
    for (py::ssize_t i = length(filters) - 1; i >= 0; --i) {
        if (filters[i].ptr() == quiet_filter_entry) {
            call_method(filters, "pop", i);
            found = true;
        }
    }
    return found;
}

template <class Body>
auto with_parsed_field_warning_held_back(Body &&body) -> decltype(body()) {
    py::object warnings = import("warnings");
    if (structured_calls == 0) {
        py::list filters = member(warnings, "filters");
        take_out_quiet_filter(filters);
        call_method(filters, "insert", 0, py::handle(quiet_filter_entry));
        filters_changed(warnings);
    }
    ++structured_calls;
    ++structured_calls_on_thread;
    return finally(body, [&] {
        --structured_calls_on_thread;
        if (--structured_calls > 0) return;
        if (take_out_quiet_filter(member(warnings, "filters"))) filters_changed(warnings);
    });
}

py::object folder_classification(const Value &category, const Value &subcategory, const Value &confidence) {
    return attr("FolderClassification")("category"_a = category, "subcategory"_a = subcategory,
                                        "confidence"_a = confidence);
}

struct FolderRequest {
    py::object folder_name;
    py::object llm;
    py::object language;
    const FolderPromptTexts &texts;
};

py::str reference_info(py::handle reference_items, const FolderPromptTexts &texts) {
    if (reference_items.is_none()) return py::str();
    py::list active;
    for (auto [key, value] : py::dict(py::reinterpret_borrow<py::object>(reference_items))) {
        if (truthy(value) && !equals(key, "custom_prompt")) active.append(key);
    }
    if (length(active) == 0) return py::str();
    return concat(texts.reference_prefix, join(", ", active));
}

std::pair<py::str, py::str> folder_prompts(const Arguments &args, const FolderPromptTexts &texts) {
    py::str references = reference_info(args["reference_items"], texts);
    const py::object &custom_prompt = args["custom_prompt"];
    py::str custom_info =
        has_content(custom_prompt) ? concat(texts.custom_prefix, strip(custom_prompt)) : py::str();
    const py::object &relative_path = args["relative_path"];
    py::str path_info = has_text(relative_path) ? concat(texts.path_prefix, relative_path) : py::str();
    const py::object &folder_name = args["folder_name"];
    py::str system = concat(texts.head, references, custom_info, texts.name_lead_in, folder_name, path_info);
    py::str user = concat(texts.user_before_name, folder_name, texts.user_after_name);
    return {system, user};
}

// A null, empty or blank name is no answer for its field: it would become a
// directory named "null", or one that the host has to invent a name for.
bool is_no_name(py::handle value) { return value.is_none() || (is_text(value) && !has_content(value)); }

py::object answered(py::handle value, const Value &fallback) {
    if (is_no_name(value)) return fallback;
    return Value(value);
}

// A confidence that is no number leaves the rest of the answer good.
py::object confidence_of(const py::dict &object) {
    if (!object.contains("confidence")) return py::float_(0.5);
    py::object given = object["confidence"];
    bool is_number = PyFloat_Check(given.ptr()) || PyLong_Check(given.ptr()) || is_text(given);
    if (!is_number) return py::float_(0.5);
    return on_ordinary_error([&]() -> py::object { return builtin("float")(given); },
                             [](const Error &) { return py::float_(0.5); });
}

// The record for the fields of an answer, each field that gives no name
// replaced by its fallback.
py::object record_of(const FolderRequest &request, const py::dict &fields) {
    return folder_classification(answered(dict_get(fields, "category"), request.texts.fallback_category),
                                 answered(dict_get(fields, "subcategory"), request.folder_name),
                                 confidence_of(fields));
}

// A structured answer is taken as it came unless a name in it is blank; then
// its fields are read as those of a JSON answer.
py::object named(const FolderRequest &request, const py::object &answer) {
    py::object category = member(answer, "category");
    py::object subcategory = member(answer, "subcategory");
    if (!is_no_name(category) && !is_no_name(subcategory)) return answer;
    py::dict fields = make_dict({{"category", category}, {"subcategory", subcategory}});
    if (py::hasattr(answer, "confidence")) fields["confidence"] = member(answer, "confidence");
    return record_of(request, fields);
}

std::optional<py::object> structured_answer(const FolderRequest &request, const py::list &messages) {
    return on_ordinary_error(
        [&]() -> std::optional<py::object> {
            py::object structured =
                call_method(request.llm, "with_structured_output", attr("FolderClassification"));
            py::object answer =
                chat::with_rate_limit_retry(closure("call_with_parser", [structured, messages] {
                    return with_parsed_field_warning_held_back(
                        [&] { return call_method(structured, "invoke", messages); });
                }));
            if (truthy(answer) && py::hasattr(answer, "category") && py::hasattr(answer, "subcategory"))
                return named(request, answer);
            return std::nullopt;
        },
        [](const Error &error) {
            py::str text = error.text();
            if (contains_any(lower(text), {"response_format", "unavailable"})) {
                log_warning("结构化输出不支持，降级为手动解析: {}", text);
            } else {
                log_warning("结构化输出失败，尝试降级: {}", text);
            }
        });
}

std::optional<py::object> from_json(const FolderRequest &request, const py::str &reply) {
    return on_ordinary_error(
        [&]() -> std::optional<py::object> {
            std::optional<py::dict> object =
                chat::find_object(reply, {"category", "subcategory", "confidence"});
            if (!object) {
                py::object found = re_search(loose_object_pattern, reply);
                if (found.is_none()) return std::nullopt;
                object = py::dict(call_method(attr("json"), "loads", call_method(found, "group", 0)));
            }
            return record_of(request, *object);
        },
        [&](const Error &error) {
            log_warning("JSON解析失败: {}, 响应内容: {}", error.text(), head(reply, 200));
        });
}

std::optional<py::object> from_labels(const FolderRequest &request, const py::str &reply) {
    return on_ordinary_error(
        [&]() -> std::optional<py::object> {
            py::object category = re_search(category_label_pattern, reply);
            py::object subcategory = re_search(subcategory_label_pattern, reply);
            if (category.is_none()) return std::nullopt;
            return folder_classification(
                answered(strip(call_method(category, "group", 1)), request.texts.fallback_category),
                subcategory.is_none()
                    ? Value(request.folder_name)
                    : answered(strip(call_method(subcategory, "group", 1)), request.folder_name),
                0.5);
        },
        ignore_error);
}

py::object classify_folder(const Arguments &args) {
    const FolderPromptTexts &texts =
        is_chinese(args["language"]) ? chinese_folder_texts : english_folder_texts;
    FolderRequest request{args["folder_name"], args["llm"], args["language"], texts};
    std::pair<py::str, py::str> prompts = folder_prompts(args, texts);
    return on_ordinary_error(
        [&] {
            py::list messages = chat::messages(prompts.first, prompts.second);
            if (auto answer = structured_answer(request, messages)) return *answer;
            py::str reply = chat::reply_text(chat::ask(request.llm, messages));
            if (auto answer = from_json(request, reply)) return *answer;
            if (auto answer = from_labels(request, reply)) return *answer;
            return folder_classification(texts.fallback_category, request.folder_name, 0.5);
        },
        [&](const Error &error) {
            log_error("文件夹分类失败 {}: {}", request.folder_name, error.text());
            py::object fallback = folder_classification(texts.fallback_category, request.folder_name, 0.3);
            // No answer came: a run must not move the folder on this.
            return on_ordinary_error([&] { return mark_unanswered(fallback, error.text()); },
                                     [&](const Error &) { return fallback; });
        });
}

Parameters folder_classification_parameters() {
    return {{"folder_name", Kind::text},
            {"llm"},
            {"custom_prompt", Kind::text_or_none, none},
            {"relative_path", Kind::text_or_none, none},
            {"reference_items", Kind::dict_or_none, none},
            {"language", Kind::text, "Chinese"}};
}

}  // namespace

void define_classification() {
    quiet_filter_entry = make_quiet_filter_entry().release().ptr();
    def("classify_folder", "使用LLM根据文件夹名称对文件夹进行分类", folder_classification_parameters(),
        classify_folder);
    def_guarded(600, "safe_classify_folder", "安全的文件夹分类函数，带有超时保护",
                folder_classification_parameters(),
                [](const Arguments &args) { return attr("classify_folder")(*args.positional()); });
}

}  // namespace ai::folders
