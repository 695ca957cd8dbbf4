// Model access and classification: the chat-model factory with its per-model
// HTTP client, the reachability probe, the settings test, the rate-limit
// retry, reply cleaning, document classification and category matching.
//
// Everything here runs with the GIL held and talks to LangChain, httpx and the
// OpenAI client through the interpreter. Sibling operations are reached
// through module attributes, so a host or a test can replace any of them.

#include "ai/areas.hpp"
#include "ai/models/prompt_texts.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace ai {

namespace {

namespace t = models::texts;

// ---------------------------------------------------------------------------
// Small interpreter helpers.

py::object builtin(const char *name) { return py::module_::import("builtins").attr(name); }

bool truthy(py::handle value) {
    int answer = PyObject_IsTrue(value.ptr());
    if (answer < 0) throw py::error_already_set();
    return answer == 1;
}

bool is_english(py::handle language) { return py::str("English").equal(language); }

bool contains(py::handle text, const char *part) { return PySequence_Contains(text.ptr(), py::str(part).ptr()) == 1; }

bool nonempty_str(py::handle value) { return PyUnicode_Check(value.ptr()) && PyUnicode_GetLength(value.ptr()) > 0; }

py::str concat(std::initializer_list<py::object> parts) {
    py::list pieces;
    for (const py::object &part : parts) pieces.append(part);
    return py::str("").attr("join")(pieces);
}

py::object re_sub(const char *pattern, const char *replacement, py::handle text, int flags = 0) {
    return attr("re").attr("sub")(pattern, replacement, text, "flags"_a = flags);
}

int re_flag(const char *name) { return attr("re").attr(name).cast<int>(); }

// Template text for a literal user text: braces never become variables.
py::str literal_template_text(py::handle text) {
    return py::str(text).attr("replace")("{", "{{").attr("replace")("}", "}}");
}

py::str default_category(py::handle language) { return py::str(is_english(language) ? "Documents" : "文档资料"); }

py::object make_classification(py::handle category, py::handle subcategory, py::handle confidence) {
    return attr("FileClassification")("category"_a = category, "subcategory"_a = subcategory,
                                      "confidence"_a = confidence);
}

py::object default_classification(py::handle language) {
    return make_classification(default_category(language), py::str("general"), py::float_(0.3));
}

bool is_ollama(py::handle llm) { return py::str(py::type::of(llm).attr("__name__")).equal(py::str("Ollama")); }

// The reply text of one model call: the Ollama kind answers with the text
// itself, every other kind with a message carrying it in `content`.
py::object reply_text(py::handle llm, py::handle reply) {
    if (is_ollama(llm)) return py::reinterpret_borrow<py::object>(reply);
    return reply.attr("content");
}

py::object chat_prompt(std::initializer_list<std::pair<const char *, py::object>> messages) {
    py::list list;
    for (const auto &[role, text] : messages) list.append(py::make_tuple(role, text));
    return attr("ChatPromptTemplate").attr("from_messages")(list);
}

// ---------------------------------------------------------------------------
// Keeping keys out of log lines and returned messages.
//
// Error texts of model services may quote a key (a 401 usually echoes a masked
// form of it), and a base URL may carry user information. Every such text
// passes through `_mask_secrets` before it is logged or returned.

constexpr const char *secrets_attr = "_secrets_in_use";
constexpr const char *masked = "***";
// Shorter values ("ollama", "none") are placeholders rather than secrets, and
// replacing them would mangle ordinary words of the texts.
constexpr Py_ssize_t min_secret_length = 8;

void remember_secret(py::handle key) {
    if (!PyUnicode_Check(key.ptr()) || PyUnicode_GetLength(key.ptr()) < min_secret_length) return;
    attr(secrets_attr).attr("add")(key);
}

// The key a model object carries, when it carries one.
void collect_model_secrets(py::handle llm, py::list &keys) {
    if (llm.is_none()) return;
    for (const char *name : {"openai_api_key", "api_key"}) {
        py::object value = py::getattr(llm, name, py::none());
        if (value.is_none()) continue;
        if (py::hasattr(value, "get_secret_value")) value = value.attr("get_secret_value")();
        if (PyUnicode_Check(value.ptr())) keys.append(value);
    }
}

py::str mask_secrets(py::handle text, py::list keys) {
    py::object current = py::str(text);
    py::list all_keys = py::reinterpret_steal<py::list>(PySequence_List(attr(secrets_attr).ptr()));
    if (!all_keys) throw py::error_already_set();
    for (auto key : keys) all_keys.append(key);
    // Longest first, so a key that contains another is removed whole.
    all_keys.attr("sort")("key"_a = builtin("len"), "reverse"_a = true);
    for (auto key : all_keys) {
        if (!PyUnicode_Check(key.ptr()) || PyUnicode_GetLength(key.ptr()) < min_secret_length) continue;
        current = current.attr("replace")(key, masked);
    }
    int ignorecase = re_flag("IGNORECASE");
    // user:password@ in URLs.
    current = re_sub(R"((?<=://)[^\s/@]+@)", "***@", current);
    // Authorization values and key=value / "key": "value" pairs.
    current = re_sub(R"((bearer\s+)[^\s"',;]+)", R"(\1***)", current, ignorecase);
    current = re_sub(R"(((?:api[_-]?key|access[_-]?token|authorization)["']?\s*[:=]\s*["']?(?:(?:bearer|basic)\s+)?)[^\s"',;}]+)",
                     R"(\1***)", current, ignorecase);
    // Key-shaped tokens, and the masked echo services give of a key.
    current = re_sub(R"(\b(?:sk|pk|rk)-[A-Za-z0-9_\-\*]{6,})", masked, current);
    current = re_sub(R"([A-Za-z0-9_\-\.]*\*{4,}[A-Za-z0-9_\-]*)", masked, current);
    return py::str(current);
}

py::str mask_error(const py::error_already_set &error, py::handle llm = py::none()) {
    py::list keys;
    collect_model_secrets(llm, keys);
    return mask_secrets(error_text(error), keys);
}

void define_secret_masking(py::module_ &m) {
    m.attr(secrets_attr) = py::set();
    def(m, "_mask_secrets", "去除文本中的密钥和类似密钥的内容（用于日志和返回信息）",
        [](py::object text, py::args keys) {
            py::list list;
            for (auto key : keys) list.append(key);
            return mask_secrets(text, list);
        },
        py::arg("text"));
}

// ---------------------------------------------------------------------------
// Request settings of an OpenAI-compatible model.
//
// ChatOpenAI builds its OpenAI client once, at construction, from
// `request_timeout` and `max_retries`; writing those attributes later changes
// nothing on the wire. And when `request_timeout` is None the client sends
// every request with no time-out at all, overriding the HTTP client's own.
// This rebuilds the client view (sharing the same HTTP client, so the model
// keeps its single connection) from the attributes as they stand now.

py::object effective_timeout(py::handle request_timeout, py::handle http_client) {
    py::object client_timeout = http_client.is_none() ? py::none() : py::getattr(http_client, "timeout", py::none());
    if (request_timeout.is_none()) return client_timeout;
    bool is_number = (PyLong_Check(request_timeout.ptr()) || PyFloat_Check(request_timeout.ptr())) &&
                     !PyBool_Check(request_timeout.ptr());
    if (!is_number) return py::reinterpret_borrow<py::object>(request_timeout);
    double seconds = PyFloat_AsDouble(request_timeout.ptr());
    py::object httpx = import("httpx");
    py::object connect = client_timeout.is_none() ? py::none() : py::getattr(client_timeout, "connect", py::none());
    if (!connect.is_none() && connect.cast<double>() < seconds) {
        return httpx.attr("Timeout")(seconds, "connect"_a = connect);
    }
    return httpx.attr("Timeout")(seconds);
}

void apply_request_settings(py::handle llm) {
    py::object root = py::getattr(llm, "root_client", py::none());
    if (root.is_none() || !py::hasattr(root, "with_options")) return;
    py::object http_client = py::getattr(root, "_client", py::none());
    py::object timeout = effective_timeout(py::getattr(llm, "request_timeout", py::none()), http_client);
    py::object retries = py::getattr(llm, "max_retries", py::none());
    if (retries.is_none()) retries = import_from("openai", "DEFAULT_MAX_RETRIES");
    py::object updated = root.attr("with_options")("timeout"_a = timeout, "max_retries"_a = retries);
    py::setattr(llm, "root_client", updated);
    py::setattr(llm, "client", updated.attr("chat").attr("completions"));
}

void define_request_settings(py::module_ &m) {
    def(m, "_apply_request_settings", "让模型当前的 request_timeout 和 max_retries 作用于它的 HTTP 请求",
        [](py::object llm) { apply_request_settings(llm); }, py::arg("llm"));
}

// ---------------------------------------------------------------------------
// retry_on_rate_limit

bool is_rate_limit_text(py::handle lowered, bool with_quota) {
    for (const char *marker : {"429", "too many requests", "rate limit"}) {
        if (contains(lowered, marker)) return true;
    }
    return with_quota && contains(lowered, "quota exceeded");
}

void define_retry(py::module_ &m) {
    def(m, "retry_on_rate_limit", "处理速率限制的重试装饰器", [](py::args args, py::kwargs kwargs) -> py::object {
        py::object func;
        py::tuple func_args;
        if (!args.empty()) {
            func = args[0];
            func_args = args[py::slice(1, static_cast<py::ssize_t>(args.size()), 1)];
        } else if (kwargs.contains("func")) {
            func = kwargs["func"];
        } else {
            raise(PyExc_TypeError, std::string("retry_on_rate_limit() missing 1 required positional argument: 'func'"));
        }
        py::object max_retries = py::int_(3);
        py::object base_delay = py::int_(2);
        py::dict handed_on;
        for (auto item : kwargs) {
            py::str key(item.first);
            if (key.equal(py::str("max_retries"))) {
                max_retries = py::reinterpret_borrow<py::object>(item.second);
            } else if (key.equal(py::str("base_delay"))) {
                base_delay = py::reinterpret_borrow<py::object>(item.second);
            } else if (!(args.empty() && key.equal(py::str("func")))) {
                handed_on[item.first] = item.second;
            }
        }
        require_int(max_retries, "max_retries");
        double base = require_real(base_delay, "base_delay");
        long long retries = int_value(max_retries);

        for (long long attempt = 0; attempt <= retries; ++attempt) {
            py::object result;
            bool done = on_ordinary_error(
                [&] {
                    result = func(*func_args, **handed_on);
                    return true;
                },
                [&](py::error_already_set &error) {
                    py::str message = error_text(error);
                    bool rate_limited = is_rate_limit_text(message.attr("lower")(), true);
                    if (rate_limited && attempt < retries) {
                        double jitter = attr("random").attr("uniform")(0, 1).cast<double>();
                        double delay = base * std::pow(2.0, static_cast<double>(attempt)) + jitter;
                        log_warning(format("遇到速率限制错误，等待 {:.1f} 秒后重试 (尝试 {}/{})", delay, attempt + 1,
                                           max_retries));
                        log_warning(concat({py::str("错误详情: "), mask_secrets(message, py::list())}));
                        sleep(delay);
                        return false;
                    }
                    if (rate_limited) {
                        log_error(format("429错误重试 {} 次后仍然失败，放弃处理", max_retries));
                    }
                    raise_object(error.value());
                });
            if (done) return result;
        }
        raise(PyExc_Exception, std::string("重试逻辑异常"));
    });
}

// ---------------------------------------------------------------------------
// clean_llm_response

// What `text.split(sep)[index]` gives, or None when there is no such piece.
py::object split_piece(py::handle text, const char *sep, int index) {
    py::list pieces = py::str(text).attr("split")(sep);
    if (static_cast<int>(py::len(pieces)) <= index) return py::none();
    return pieces[index];
}

// The fence rule: the text after the first ```json up to the next fence, or
// else the text between the first two fences (or to the end), stripped.
py::str strip_code_fence(py::handle text) {
    py::str current(text);
    if (contains(current, "```json")) {
        py::object after = split_piece(current, "```json", 1);
        return py::str(split_piece(after, "```", 0)).attr("strip")();
    }
    if (contains(current, "```")) return py::str(split_piece(current, "```", 1)).attr("strip")();
    return current;
}

constexpr const char *answer_labels[] = {
    R"(^文件名[：:]\s*)",  R"(^新文件名[：:]\s*)", R"(^输出[：:]\s*)",      R"(^结果[：:]\s*)",
    R"(^命名[：:]\s*)",    R"(^建议[：:]\s*)",     R"(^生成[：:]\s*)",      R"(^答案[：:]\s*)",
    R"(^文件[：:]\s*)",    R"(^名称[：:]\s*)",     R"(^Filename[：:]\s*)",  R"(^New filename[：:]\s*)",
    R"(^Output[：:]\s*)",  R"(^Result[：:]\s*)",   R"(^Name[：:]\s*)",      R"(^File[：:]\s*)",
};

// List markers at the start of a one-line answer: numbering ("1.", "2)",
// "3、") and bullets. Digits that are part of the answer ("2024年度报告",
// "3D设计", "1.5倍") are not markers.
constexpr const char *list_marker = R"(^(?:\s*(?:\d+[\.\)、](?!\d)|[\-\+]+(?=\s)|[\*•·]+))+\s*)";

py::str clean_response(py::handle response) {
    require_str(response, "response");
    py::str text(response);
    if (py::len(text) == 0) return py::str("");
    int flags = re_flag("DOTALL") | re_flag("IGNORECASE");
    py::object current = re_sub("<think>.*?</think>", "", text, flags);
    current = re_sub("<thinking>.*?</thinking>", "", current, flags);
    current = current.attr("strip")();
    current = strip_code_fence(current);

    py::list lines;
    for (auto line : py::list(current.attr("split")("\n"))) {
        py::object stripped = line.attr("strip")();
        if (py::len(stripped) > 0) lines.append(stripped);
    }
    bool is_object = current.attr("startswith")("{").cast<bool>();
    if (py::len(lines) > 0 && !is_object) current = lines[0];

    if (!current.attr("startswith")("{").cast<bool>()) {
        int ignorecase = re_flag("IGNORECASE");
        current = current.attr("strip")("\"'");
        current = re_sub(list_marker, "", current);
        for (const char *label : answer_labels) current = re_sub(label, "", current, ignorecase);
        if (contains(current, "文件名：") || contains(current, "文件名:")) {
            py::list pieces = attr("re").attr("split")("文件名[：:]", current);
            current = pieces[py::len(pieces) - 1].attr("strip")();
        }
        if (contains(current, "Filename:") || contains(current, "Filename：")) {
            py::list pieces = attr("re").attr("split")("Filename[：:]", current, "flags"_a = ignorecase);
            current = pieces[py::len(pieces) - 1].attr("strip")();
        }
    }
    return py::str(current.attr("strip")());
}

// ---------------------------------------------------------------------------
// Classification prompts and analysis text.

struct Switches {
    bool content = true;
    bool filename = false;
    bool type = false;
};

Switches read_switches(py::handle reference_items) {
    Switches s;
    if (reference_items.is_none() || !truthy(reference_items)) return s;
    py::object get = reference_items.attr("get");
    s.content = truthy(get("content", true));
    s.filename = truthy(get("filename", false));
    s.type = truthy(get("type", false));
    return s;
}

py::str classification_analysis_text(py::handle content, py::handle filename, const Switches &s) {
    py::str analysis("");
    py::list hints;
    bool has_content = nonempty_str(content);
    bool has_filename = nonempty_str(filename);
    if (s.content && has_content) analysis = concat({py::str("【文件内容】（最重要参考）\n"), py::str(content), py::str("\n\n")});
    if (s.filename && has_filename) hints.append(concat({py::str("文件名："), py::str(filename)}));
    if (s.type && has_filename) {
        py::str extension = import("ntpath").attr("splitext")(filename).attr("__getitem__")(1).attr("lower")();
        if (py::len(extension) > 0) hints.append(concat({py::str("文件类型："), extension}));
    }
    if (py::len(hints) > 0) {
        analysis = concat({analysis, py::str("【辅助参考】（权重较低）\n"), py::str("\n").attr("join")(hints), py::str("\n")});
    }
    if (!s.content && s.filename && has_filename) {
        analysis = concat({py::str("【仅根据文件名分类】\n文件名："), py::str(filename)});
    } else if (py::len(analysis) == 0) {
        analysis = has_content ? py::str(content) : format("文件名：{}", filename);
    }
    return analysis;
}

py::str classification_system_text(py::handle custom_prompt, const Switches &s, bool english) {
    const char *note = "";
    if (!s.content && s.filename) {
        note = english ? t::en_filename_note : t::zh_filename_note;
    } else if (s.content && s.filename) {
        note = english ? t::en_both_note : t::zh_both_note;
    }
    const char *format_text = english ? t::en_format : t::zh_format;
    if (!nonempty_str(custom_prompt)) {
        return concat({py::str(english ? t::en_base : t::zh_base), py::str(note), py::str(format_text)});
    }
    return concat({py::str(english ? t::en_custom_header : t::zh_custom_header), literal_template_text(custom_prompt),
                   py::str(english ? t::en_custom_rules : t::zh_custom_rules), py::str(note), py::str("\n\n"),
                   py::str(format_text)});
}

// ---------------------------------------------------------------------------
// classify_document

// A decoded reply object, repaired and built into a FileClassification.
py::object classification_from_json(py::handle data, py::handle language) {
    if (!PyDict_Check(data.ptr())) {
        raise(PyExc_ValueError, format("JSON不是对象: {!r}", data));
    }
    py::dict d = py::reinterpret_borrow<py::dict>(data);
    auto has = [&](const char *key) { return d.contains(key); };
    if (has("Category") && !has("category")) d["category"] = d["Category"];
    if (has("Subcategory") && !has("subcategory")) d["subcategory"] = d["Subcategory"];
    if (has("Description") && !has("subcategory")) d["subcategory"] = "general";
    if (has("Confidence") && !has("confidence")) d["confidence"] = d["Confidence"];
    if (has("Description") && !has("confidence")) d["confidence"] = 0.8;
    if (!has("category") || !has("subcategory") || !has("confidence")) {
        log_warning(concat({py::str("JSON缺少必要字段，尝试从现有字段构建: "), py::str(d)}));
        if (!has("category")) d["category"] = default_category(language);
        if (!has("subcategory")) d["subcategory"] = "general";
        if (!has("confidence")) d["confidence"] = 0.7;
    }
    return make_classification(d["category"], d["subcategory"], builtin("float")(d["confidence"]));
}

// Stage 2 reads the fields out of free text. The category pattern must not
// match inside "subcategory", so a key directly preceded by a letter does not
// count.
py::object classification_from_text(py::handle reply, py::handle language) {
    py::object re = attr("re");
    int ignorecase = re_flag("IGNORECASE");
    py::object category = re.attr("search")(R"re("?(?<![A-Za-z_])category"?\s*:\s*"([^"]+)")re", reply, ignorecase);
    py::object subcategory = re.attr("search")(R"re("?(?<![A-Za-z_])subcategory"?\s*:\s*"([^"]+)")re", reply, ignorecase);
    py::object confidence = re.attr("search")(R"re("?confidence"?\s*:\s*([0-9.]+))re", reply, ignorecase);
    return make_classification(
        category.is_none() ? py::object(default_category(language)) : category.attr("group")(1),
        subcategory.is_none() ? py::object(py::str("general")) : subcategory.attr("group")(1),
        confidence.is_none() ? py::object(py::float_(0.5)) : builtin("float")(confidence.attr("group")(1)));
}

py::object retry_call(py::handle stage) {
    return attr("retry_on_rate_limit")(stage, "max_retries"_a = 3, "base_delay"_a = 2);
}

py::object classify_standard(py::object llm, py::object main_prompt, py::object simple_prompt, py::object parser,
                             py::str analysis, py::object language) {
    py::object remembered_timeout = py::getattr(llm, "request_timeout", py::int_(60));
    py::object remembered_retries = py::getattr(llm, "max_retries", py::int_(2));
    auto restore = [&] {
        py::setattr(llm, "request_timeout", remembered_timeout);
        py::setattr(llm, "max_retries", remembered_retries);
        apply_request_settings(llm);
    };

    auto guarded_region = [&]() -> py::object {
        size_t length = py::len(analysis);
        int timeout = length > 1500 ? 120 : (length > 800 ? 90 : 60);
        py::setattr(llm, "request_timeout", py::int_(timeout));
        py::setattr(llm, "max_retries", py::int_(3));
        apply_request_settings(llm);

        py::dict variables;
        variables["content"] = analysis;
        py::dict simple_variables;
        simple_variables["content"] = analysis[py::slice(0, 1000, 1)];

        py::object stages[3] = {
            py::cpp_function([main_prompt, llm, parser, variables] {
                return (main_prompt | llm | parser).attr("invoke")(variables);
            }),
            py::cpp_function([main_prompt, llm, variables, language] {
                py::object reply = (main_prompt | llm).attr("invoke")(variables);
                py::str text = strip_code_fence(reply_text(llm, reply));
                return classification_from_json(attr("json").attr("loads")(text), language);
            }),
            py::cpp_function([simple_prompt, llm, simple_variables, language] {
                py::object reply = (simple_prompt | llm).attr("invoke")(simple_variables);
                return classification_from_text(reply_text(llm, reply), language);
            }),
        };

        for (int attempt = 0; attempt < 3; ++attempt) {
            py::object result;
            bool done = on_ordinary_error(
                [&] {
                    result = retry_call(stages[attempt]);
                    return true;
                },
                [&](py::error_already_set &error) {
                    py::str message = mask_error(error, llm);
                    bool rate_limited = is_rate_limit_text(error_text(error).attr("lower")(), false);
                    log_warning(format(rate_limited ? "分类尝试 {} 遇到速率限制: {}" : "分类尝试 {} 失败: {}",
                                       attempt + 1, message));
                    if (attempt == 2) raise_object(error.value());
                    if (!rate_limited) sleep(attempt + 1);
                    return false;
                });
            if (done) return result;
        }
        return default_classification(language);
    };

    py::object result;
    try {
        result = on_ordinary_error(guarded_region, [&](py::error_already_set &error) {
            log_error(concat({py::str("分类过程出错: "), mask_error(error, llm)}));
            return default_classification(language);
        });
    } catch (py::error_already_set &) {
        restore();
        throw;
    }
    restore();
    return result;
}

py::object classify_ollama(py::object llm, py::object main_prompt, py::object parser, py::str analysis,
                           py::object language) {
    py::dict variables;
    variables["content"] = analysis;
    return on_ordinary_error(
        [&] { return (main_prompt | llm | parser).attr("invoke")(variables); },
        [&](py::error_already_set &chain_error) {
            log_error(concat({py::str("Ollama完整链式调用失败，尝试直接解析模型输出: "), mask_error(chain_error, llm)}));
            return on_ordinary_error(
                [&] {
                    return on_ordinary_error(
                        [&] {
                            py::object reply = (main_prompt | llm).attr("invoke")(variables);
                            py::str raw_text = strip_code_fence(attr("clean_llm_response")(reply));
                            return on_ordinary_error(
                                [&] { return classification_from_json(attr("json").attr("loads")(raw_text), language); },
                                [&](py::error_already_set &error) -> py::object {
                                    log_error(format("JSON解析失败: {}，原始文本: {}", mask_error(error, llm),
                                                     mask_secrets(raw_text, py::list())));
                                    raise_object(error.value());
                                });
                        },
                        [&](py::error_already_set &error) -> py::object {
                            log_error(concat({py::str("备用解析方法也失败: "), mask_error(error, llm)}));
                            raise_object(error.value());
                        });
                },
                [&](py::error_already_set &error) {
                    log_error(concat({py::str("Ollama分类过程出错: "), mask_error(error, llm)}));
                    return default_classification(language);
                });
        });
}

py::object classify(py::object content, py::object llm, py::object custom_prompt, py::object filename,
                    py::object reference_items, py::object language) {
    require_str(content, "content");
    require_str(custom_prompt, "custom_prompt", Absent::allowed);
    require_str(filename, "filename", Absent::allowed);
    require_dict(reference_items, "reference_items", Absent::allowed);
    require_str(language, "language");

    bool english = is_english(language);
    py::object parser = attr("PydanticOutputParser")("pydantic_object"_a = attr("FileClassification"));
    Switches s = read_switches(reference_items);
    py::str analysis = classification_analysis_text(content, filename, s);
    py::object main_prompt =
        chat_prompt({{"system", classification_system_text(custom_prompt, s, english)},
                     {"user", py::str(english ? t::en_user_template : t::zh_user_template)}});

    if (is_ollama(llm)) return classify_ollama(llm, main_prompt, parser, analysis, language);

    py::object simple_prompt = chat_prompt({{"system", py::str(english ? t::en_simple_system : t::zh_simple_system)},
                                            {"user", py::str(english ? t::en_simple_user : t::zh_simple_user)}});
    return classify_standard(llm, main_prompt, simple_prompt, parser, analysis, language);
}

void define_classification(py::module_ &m) {
    def(m, "classify_document", "使用LLM对文档进行分类（支持参考项和自定义提示词）", classify, py::arg("content"),
        py::arg("llm"), py::arg("custom_prompt") = py::none(), py::arg("filename") = py::none(),
        py::arg("reference_items") = py::none(), py::arg("language") = "Chinese");

    def(m, "classify_document_with_custom_prompt_priority", "支持自定义提示词优先级的文档分类",
        [](py::object content, py::object llm, py::object custom_prompt, py::object filename,
           py::object reference_items, py::object language) -> py::object {
            require_str(content, "content");
            require_str(custom_prompt, "custom_prompt", Absent::allowed);
            require_str(filename, "filename", Absent::allowed);
            require_dict(reference_items, "reference_items", Absent::allowed);
            require_str(language, "language");
            if (nonempty_str(custom_prompt) && py::len(custom_prompt.attr("strip")()) > 0) {
                py::object priority = import_from("lib.custom_prompt_priority", "classify_with_custom_prompt_priority");
                py::object file_path = nonempty_str(filename) ? filename : py::str("unknown_file");
                log_info(concat({py::str("🎯 使用自定义提示词优先级分类: "), py::str(custom_prompt)}));
                return priority("file_path"_a = file_path, "content"_a = content, "llm"_a = llm,
                                "custom_prompt"_a = custom_prompt, "reference_items"_a = reference_items,
                                "existing_categories"_a = py::none(), "context_analysis"_a = py::none(),
                                "language"_a = language);
            }
            return attr("classify_document")(content, llm, custom_prompt, filename, reference_items, language);
        },
        py::arg("content"), py::arg("llm"), py::arg("custom_prompt") = py::none(), py::arg("filename") = py::none(),
        py::arg("reference_items") = py::none(), py::arg("language") = "Chinese");
}

// ---------------------------------------------------------------------------
// match_existing_categories

// The text category matching shows the model as the document.
py::str matching_analysis_text(py::handle content, py::handle filename, bool use_content, bool use_filename) {
    py::str analysis("");
    bool has_filename = nonempty_str(filename);
    if (use_filename && has_filename) analysis = concat({py::str("文件名："), py::str(filename), py::str("\n\n")});
    if (use_content && nonempty_str(content)) {
        analysis = concat({analysis, py::str(content)});
    } else if (!use_content && use_filename && has_filename) {
        analysis = concat({py::str("文件名："), py::str(filename)});
    } else if (py::len(analysis) == 0) {
        analysis = py::str(content);
    }
    return analysis;
}

py::object match_categories(py::object content, py::object existing_categories, py::object llm,
                            py::object custom_prompt, py::object filename, py::object reference_items,
                            py::object language) {
    require_str(content, "content");
    require_list(existing_categories, "existing_categories");
    require_str(custom_prompt, "custom_prompt");
    require_str(filename, "filename", Absent::allowed);
    require_dict(reference_items, "reference_items", Absent::allowed);
    require_str(language, "language");

    bool english = is_english(language);
    py::str no_match(english ? "No Match" : "未匹配");
    Switches s = read_switches(reference_items);
    py::str analysis = matching_analysis_text(content, filename, s.content, s.filename);
    if (py::len(analysis) == 0) {
        log_info("警告：没有提供有效的分析内容，无法进行匹配");
        return std::move(no_match);
    }

    std::string system = english
        ? "You are a document classification expert. Please analyze the provided information and select the most "
          "appropriate classification name from the given classification list.\n\nCRITICAL REQUIREMENT: All output "
          "must be in English only, regardless of the document content language.\n\nIf there is no suitable "
          "classification, return \"No Match\". Only return one classification name, do not include any other text."
        : "你是一个文档分类专家。请分析提供的信息，并从给定的分类列表中选择最合适的分类名称。\n\n如果没有合适的分类，返回\"未匹配\"。只返回一个分类名称，不要有任何其他文本。";
    if (!s.content && s.filename) {
        system += english ? "\n\nNote: Currently classifying based on filename only, please focus on analyzing key "
                            "information in the filename to select the most suitable classification."
                          : "\n\n注意：当前仅根据文件名进行分类匹配，请重点分析文件名中的关键信息来选择最适合的分类。";
    } else if (s.content && s.filename) {
        system += english ? "\n\nNote: Currently referencing both filename and file content for classification "
                            "matching, the filename provides important classification clues, please focus on it."
                          : "\n\n注意：当前同时参考文件名和文件内容进行分类匹配，文件名提供了重要的分类线索，请重点考虑。";
    }
    py::str user(english ? "Analysis information:\n{content}\n\nAvailable classification list:\n{categories}"
                         : "分析信息：\n{content}\n\n可选的分类列表：\n{categories}");
    if (py::len(custom_prompt) > 0) {
        user = concat({py::str(english ? "Please classify according to the following requirements:\n" : "请按照以下要求进行分类：\n"),
                       literal_template_text(custom_prompt), py::str("\n\n"), user});
    }

    return on_ordinary_error(
        [&]() -> py::object {
            py::object prompt = chat_prompt({{"system", py::str(system)}, {"user", user}});
            py::dict variables;
            variables["content"] = analysis;
            variables["categories"] = py::str("\n").attr("join")(existing_categories);
            py::cpp_function call([prompt, llm, variables] { return (prompt | llm).attr("invoke")(variables); });
            py::object reply = retry_call(call);
            return attr("clean_llm_response")(reply_text(llm, reply));
        },
        [&](py::error_already_set &error) -> py::object {
            py::str message = mask_error(error, llm);
            if (is_rate_limit_text(error_text(error).attr("lower")(), false)) {
                log_error(concat({py::str("匹配分类时遇到速率限制错误，重试失败: "), message}));
            } else {
                log_error(concat({py::str("匹配分类时出错: "), message}));
            }
            return std::move(no_match);
        });
}

void define_matching(py::module_ &m) {
    def(m, "match_existing_categories", "将文档与现有分类进行匹配（支持参考项）", match_categories, py::arg("content"),
        py::arg("existing_categories"), py::arg("llm"), py::arg("custom_prompt") = "",
        py::arg("filename") = py::none(), py::arg("reference_items") = py::none(), py::arg("language") = "Chinese");
}

// ---------------------------------------------------------------------------
// HTTP client and model factory

// The verifying TLS context every transport uses. Building one loads the whole
// certificate bundle (tens of milliseconds of CPU per model); a context holds
// settings and trust anchors, not connections, and is safe to share between
// threads, so one serves the process. Created under the GIL on first use and
// kept for the life of the process.
py::object shared_ssl_context(py::handle httpx) {
    static PyObject *context = nullptr;
    if (context == nullptr) context = httpx.attr("create_ssl_context")().release().ptr();
    return py::reinterpret_borrow<py::object>(context);
}

py::object new_http_client() {
    py::object httpx = import("httpx");
    log_info("[HTTP] 创建新的线程安全 HTTP 客户端");
    py::object limits = httpx.attr("Limits")("max_connections"_a = 1, "max_keepalive_connections"_a = 0);
    // The client's own `limits` do not reach a transport given explicitly, so
    // the transport gets them too: one connection, never kept alive.
    py::object transport = httpx.attr("HTTPTransport")("retries"_a = 0, "http2"_a = false, "limits"_a = limits,
                                                       "verify"_a = shared_ssl_context(httpx));
    return httpx.attr("Client")("transport"_a = transport, "timeout"_a = httpx.attr("Timeout")(30.0, "connect"_a = 8.0),
                                "limits"_a = limits);
}

// A local endpoint on the Ollama port must be reached directly, even where a
// system proxy is set. The loopback names go into no_proxy; the proxies of the
// process stay as they are, so every other HTTPS user keeps working.
void bypass_proxy_for_local_endpoint(py::handle api_base) {
    py::str base(api_base);
    bool local = false;
    for (const char *endpoint : {"localhost:11434", "127.0.0.1:11434"}) {
        if (base.attr("find")(endpoint).cast<long long>() > 0) local = true;
    }
    if (!local) return;
    py::object environ = attr("os").attr("environ");
    for (const char *variable : {"no_proxy", "NO_PROXY"}) {
        py::str current = environ.attr("get")(variable, "");
        py::list entries;
        for (auto entry : py::list(current.attr("split")(","))) {
            py::object stripped = entry.attr("strip")();
            if (py::len(stripped) > 0) entries.append(stripped);
        }
        for (const char *name : {"localhost", "127.0.0.1"}) {
            if (!entries.contains(name)) entries.append(name);
        }
        environ[variable] = py::str(",").attr("join")(entries);
    }
}

py::object make_chat_openai(py::handle model_name, double temperature, py::handle api_key, py::handle base_url,
                            long long max_retries) {
    remember_secret(api_key);
    py::object http_client = attr("_create_thread_safe_http_client")();
    py::dict kwargs;
    kwargs["model_name"] = model_name;
    kwargs["temperature"] = py::float_(temperature);
    kwargs["api_key"] = api_key;
    if (!base_url.is_none()) kwargs["base_url"] = base_url;
    kwargs["http_client"] = http_client;
    kwargs["max_retries"] = py::int_(max_retries);
    py::object llm = attr("ChatOpenAI")(**kwargs);
    apply_request_settings(llm);
    return llm;
}

py::object make_builtin(double temperature) {
    return on_ordinary_error(
        [&] { return import_from("lib.local_model", "create_local_llm")("temperature"_a = py::float_(temperature)); },
        [&](py::error_already_set &error) -> py::object {
            py::str message = mask_secrets(error_text(error), py::list());
            log_error(concat({py::str("内置本地模型创建失败: "), message}));
            raise(PyExc_ValueError, concat({py::str("内置本地模型未加载或不可用: "), message}));
        });
}

py::object create_model(py::object llm_type, py::object model_name, py::object api_base, py::object api_key,
                        py::object temperature_value) {
    require_str(model_name, "model_name");
    require_str(api_base, "api_base", Absent::allowed);
    require_str(api_key, "api_key", Absent::allowed);
    double temperature = require_real(temperature_value, "temperature");

    auto is = [&](const char *kind) { return py::str(kind).equal(llm_type); };
    if (is("openai")) return make_chat_openai(model_name, temperature, api_key, py::none(), 2);
    if (is("ollama")) {
        log_info("使用Ollama本地模型");
        py::list handlers;
        handlers.append(attr("StreamingStdOutCallbackHandler")());
        return attr("Ollama")("model"_a = model_name, "temperature"_a = py::float_(temperature),
                              "callback_manager"_a = attr("CallbackManager")(handlers));
    }
    if (is("custom")) {
        if (!nonempty_str(api_base)) raise(PyExc_ValueError, std::string("使用custom类型时必须提供api_base"));
        if (py::str("builtin://local").equal(api_base)) {
            log_info("🤖 检测到内置本地模型标识，自动切换到 builtin 模式");
            return make_builtin(temperature);
        }
        bypass_proxy_for_local_endpoint(api_base);
        return make_chat_openai(model_name, temperature, api_key, api_base, 2);
    }
    if (is("builtin")) {
        log_info("🤖 使用内置本地模型 (llama-cpp-python)");
        return make_builtin(temperature);
    }
    raise(PyExc_ValueError, concat({py::str("不支持的LLM类型: "), py::str(llm_type)}));
}

void define_factory(py::module_ &m) {
    def(m, "_create_thread_safe_http_client", "创建线程安全的 HTTP 客户端（每个模型独立的连接池）", new_http_client);
    def(m, "create_llm", "创建LLM实例", create_model, py::arg("llm_type") = "openai",
        py::arg("model_name") = "gpt-3.5-turbo", py::arg("api_base") = py::none(), py::arg("api_key") = py::none(),
        py::arg("temperature") = 0.0);
}

// ---------------------------------------------------------------------------
// Connectivity check and robust factory

bool probe(py::object api_base, py::object timeout) {
    py::object host;
    return on_ordinary_error(
        [&] {
            py::object parsed = import_from("urllib.parse", "urlparse")(api_base);
            host = parsed.attr("hostname");
            if (host.is_none()) host = py::str("");
            return on_ordinary_error(
                [&] {
                    // A port named in the URL is the service's port; without
                    // one, the scheme's.
                    py::object port = parsed.attr("port");
                    if (port.is_none()) {
                        port = py::int_(py::str("https").equal(parsed.attr("scheme")) ? 443 : 80);
                    }
                    py::object socket = import("socket");
                    socket.attr("setdefaulttimeout")(timeout);
                    py::object sock = socket.attr("socket")(socket.attr("AF_INET"), socket.attr("SOCK_STREAM"));
                    on_ordinary_error([&] { sock.attr("connect")(py::make_tuple(host, port)); },
                                      [&](py::error_already_set &error) {
                                          sock.attr("close")();
                                          raise_object(error.value());
                                      });
                    sock.attr("close")();
                    log_info(concat({py::str("API服务器连接正常: "), py::str(host)}));
                    return true;
                },
                [&](py::error_already_set &error) {
                    log_warning(format("API服务器连接失败: {}, 错误: {}", host, mask_error(error)));
                    return false;
                });
        },
        [&](py::error_already_set &error) {
            log_warning(concat({py::str("网络连接检查失败: "), mask_error(error)}));
            return false;
        });
}

void define_connectivity(py::module_ &m) {
    // Any HTTPS site that is normally reachable will do.
    m.attr("_CONNECTIVITY_CHECK_URL") = "https://www.baidu.com";

    def(m, "check_network_connectivity", "检查网络连接",
        [](py::object api_base, py::object timeout) {
            require_str(api_base, "api_base", Absent::allowed);
            require_int(timeout, "timeout");
            if (nonempty_str(api_base)) return probe(api_base, timeout);
            return on_ordinary_error(
                [&] {
                    attr("requests").attr("get")(attr("_CONNECTIVITY_CHECK_URL"), "timeout"_a = timeout);
                    log_info("网络连接正常");
                    return true;
                },
                [&](py::error_already_set &error) {
                    log_warning(concat({py::str("网络连接检查失败: "), mask_error(error)}));
                    return false;
                });
        },
        py::arg("api_base") = py::none(), py::arg("timeout") = 10);

    def(m, "create_robust_llm", "创建健壮的LLM实例，带有网络检查和重试机制",
        [](py::object llm_type, py::object model_name, py::object api_base, py::object api_key,
           py::object temperature, py::object max_retries, py::object timeout) {
            require_str(model_name, "model_name");
            require_str(api_base, "api_base", Absent::allowed);
            require_str(api_key, "api_key", Absent::allowed);
            require_real(temperature, "temperature");
            require_int(max_retries, "max_retries");
            require_int(timeout, "timeout");
            if (nonempty_str(api_base)) {
                if (!truthy(attr("check_network_connectivity")(api_base))) {
                    log_warning("API服务器连接异常，可能会影响处理效果");
                }
            }
            py::object llm = attr("create_llm")(llm_type, model_name, api_base, api_key, temperature);
            if (py::hasattr(llm, "request_timeout")) py::setattr(llm, "request_timeout", timeout);
            if (py::hasattr(llm, "max_retries")) py::setattr(llm, "max_retries", max_retries);
            apply_request_settings(llm);
            return llm;
        },
        py::arg("llm_type") = "openai", py::arg("model_name") = "gpt-3.5-turbo", py::arg("api_base") = py::none(),
        py::arg("api_key") = py::none(), py::arg("temperature") = 0.0, py::arg("max_retries") = 3,
        py::arg("timeout") = 120);
}

// ---------------------------------------------------------------------------
// test_custom_api

void define_settings_test(py::module_ &m) {
    def(m, "test_custom_api", "测试自定义API连接",
        [](py::object api_base, py::object api_key, py::object model_name) -> py::object {
            require_str(api_base, "api_base");
            require_str(api_key, "api_key");
            require_str(model_name, "model_name");
            remember_secret(api_key);
            py::list keys;
            keys.append(api_key);
            return on_ordinary_error(
                [&]() -> py::object {
                    log_info("正在测试API连接...");
                    log_info(concat({py::str("API基础URL: "), mask_secrets(api_base, keys)}));
                    log_info(concat({py::str("模型名称: "), py::str(model_name)}));
                    if (py::str("builtin://local").equal(api_base)) {
                        log_info("🤖 检测到内置本地模型，使用内置测试");
                        return import_from("lib.local_model", "test_builtin_model")();
                    }
                    bypass_proxy_for_local_endpoint(api_base);
                    py::object llm = attr("ChatOpenAI")(
                        "model_name"_a = model_name, "temperature"_a = 0, "api_key"_a = api_key,
                        "base_url"_a = api_base, "http_client"_a = attr("_create_thread_safe_http_client")(),
                        "max_retries"_a = 2);
                    apply_request_settings(llm);
                    py::object prompt = chat_prompt({{"system", py::str("你是一个AI助手。")}, {"user", py::str("你好")}});
                    log_info("发送测试请求...");
                    py::object reply = (prompt | llm).attr("invoke")(py::dict());
                    log_info(concat({py::str("测试请求响应: "), mask_secrets(py::str(reply), keys)}));
                    py::object content = reply.is_none() ? py::none() : py::getattr(reply, "content", py::none());
                    if (!content.is_none() && truthy(content)) {
                        log_info("API响应成功！");
                        log_info(concat({py::str("响应内容: "), mask_secrets(py::str(content), keys)}));
                        return py::make_tuple(true, "连接测试成功");
                    }
                    attr("logger").attr("warn")("API响应为空");
                    return py::make_tuple(false, "API响应为空");
                },
                [&](py::error_already_set &error) -> py::object {
                    py::str message = mask_secrets(error_text(error), keys);
                    log_error(concat({py::str("API测试失败: "), message}));
                    return py::make_tuple(false, message);
                });
        },
        py::arg("api_base"), py::arg("api_key"), py::arg("model_name") = "gpt-3.5-turbo");
}

// ---------------------------------------------------------------------------
// test_reference_items_functionality

void define_reference_items_self_test(py::module_ &m) {
    def(m, "test_reference_items_functionality", "测试参考项功能", [] {
        py::str test_content("这是一个关于项目管理的文档，包含了项目计划和执行细节。");
        py::str test_filename("项目管理计划-2023年度");
        auto switches = [](bool content, bool filename) {
            py::dict d;
            d["content"] = content;
            d["filename"] = filename;
            d["type"] = false;
            d["size"] = false;
            d["date"] = false;
            d["custom_prompt"] = "";
            return d;
        };
        auto analysis = [&](py::dict items) {
            Switches s = read_switches(items);
            return matching_analysis_text(test_content, test_filename, s.content, s.filename);
        };
        py::dict filename_only = switches(false, true);
        py::dict both = switches(true, true);
        py::dict content_only = switches(true, false);
        py::str rule = py::str("=").attr("__mul__")(50);

        py::print("参考项功能测试");
        py::print(rule);
        py::print("\n测试用例1: 仅使用文件名");
        py::print(concat({py::str("文件名: "), test_filename}));
        py::print(concat({py::str("参考项设置: "), py::str(filename_only)}));
        py::print(concat({py::str("生成的分析内容: "), analysis(filename_only)}));
        py::print("\n测试用例2: 同时使用文件名和内容");
        py::print(concat({py::str("文件名: "), test_filename}));
        py::print(concat({py::str("文档内容: "), test_content}));
        py::print(concat({py::str("参考项设置: "), py::str(both)}));
        py::print(concat({py::str("生成的分析内容: "), analysis(both)}));
        py::print("\n测试用例3: 仅使用内容（传统方式）");
        py::print(concat({py::str("文档内容: "), test_content}));
        py::print(concat({py::str("参考项设置: "), py::str(content_only)}));
        py::print(concat({py::str("生成的分析内容: "), analysis(content_only)}));
        py::print(concat({py::str("\n"), rule}));
        py::print("测试完成！");
    });
}

}  // namespace

void register_models(py::module_ &m) {
    if (!has_attr("random")) m.attr("random") = import("random");
    define_secret_masking(m);
    define_request_settings(m);
    define_retry(m);
    def(m, "clean_llm_response", "清理LLM响应，去除思考过程和多余内容",
        [](py::object response) { return clean_response(response); }, py::arg("response"));
    define_classification(m);
    define_matching(m);
    define_factory(m);
    define_connectivity(m);
    define_settings_test(m);
    define_reference_items_self_test(m);
}

}  // namespace ai
