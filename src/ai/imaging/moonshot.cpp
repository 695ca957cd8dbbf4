// The Moonshot file-extraction service, which reads whole documents as well as images.

#include "ai/imaging/imaging.hpp"

namespace ai::imaging {

namespace {

// What goes to the service. The file's name travels with it, and a name that is
// not valid Unicode cannot be sent. Only a regular file is read: a named pipe
// would wait for a writer for ever.
struct Sent {
    py::str name;
    py::bytes data;
    double started = 0.0;  // the module's clock, just before the upload request
};

Sent file_to_upload(py::handle path) { return {valid_unicode(path_name(path)), read_regular_file(path)}; }

bool is_usable_id(py::handle id) { return py::isinstance<py::str>(id) && length(id) > 0; }

// The ids of the uploads that calls of this process are using, which a search
// for a lost upload must leave alone. The lock guards the set only, never a request.
void mark_in_use(py::handle id, bool in_use) {
    if (!is_usable_id(id)) return;
    LockGuard hold(attr("_MOONSHOT_UPLOADS_LOCK"));
    call_method(attr("_moonshot_uploads_in_use"), in_use ? "add" : "discard", id);
}

bool is_in_use(py::handle id) {
    LockGuard hold(attr("_MOONSHOT_UPLOADS_LOCK"));
    return contains(attr("_moonshot_uploads_in_use"), id);
}

// The service stamps its own clock, which may run a little behind ours.
constexpr double clock_difference = 5.0;

bool may_be(py::handle file, const Sent &sent) {
    py::object purpose = member_or(file, "purpose", py::none());
    return equals(member(file, "filename"), sent.name) && equals(member(file, "bytes"), length(sent.data)) &&
           real_value(member(file, "created_at")) >= sent.started - clock_difference &&
           (purpose.is_none() || equals(purpose, "file-extract"));
}

// An upload whose answer never came may still have been stored, under an id we
// never learned: every stored file that may be it goes, unless another call is
// using it. One list request and at most one deletion per such file, none of
// them retried; nothing of this may hide the upload's own error.
void remove_unanswered(py::handle sent_once, const Sent &sent) {
    on_ordinary_error(
        [&] {
            for (py::handle file : member(call_method(sent_once, "list"), "data")) {
                on_ordinary_error(
                    [&] {
                        py::object id = member(file, "id");
                        if (may_be(file, sent) && !is_in_use(id))
                            call_method(sent_once, "delete", "file_id"_a = id);
                    },
                    ignore_error);
            }
        },
        ignore_error);
}

// The id of the stored upload. A service that stores the upload but answers
// after the time-out would get a second copy from a retry, so it is sent once.
py::object upload(py::handle sent_once, Sent &sent) {
    py::object status_error = import_from("openai", "APIStatusError");
    sent.started = now();
    py::object id = on_ordinary_error(
        [&] {
            return member(call_method(sent_once, "create", "file"_a = py::make_tuple(sent.name, sent.data),
                                      "purpose"_a = "file-extract"),
                          "id");
        },
        [&](const Error &error) -> py::object {
            // An error status means that nothing was stored.
            if (!error.matches(status_error)) remove_unanswered(sent_once, sent);
            error.raise();
        });
    // An answer without an id loses the upload as surely as no answer; the
    // reading then fails with the client's own error.
    if (!is_usable_id(id)) remove_unanswered(sent_once, sent);
    mark_in_use(id, true);
    return id;
}

// The user's document must not stay on the service, whatever becomes of the reading.
py::str upload_and_read(py::handle client, py::handle path) {
    py::object files = member(client, "files");
    Sent sent = file_to_upload(path);
    py::object id = upload(member(call_method(client, "with_options", "max_retries"_a = 0), "files"), sent);
    return finally([&] { return member(call_method(files, "content", "file_id"_a = id), "text"); },
                   [&] {
                       finally(
                           [&] {
                               on_ordinary_error([&] { call_method(files, "delete", "file_id"_a = id); },
                                                 ignore_error);
                           },
                           [&] { mark_in_use(id, false); });
                   });
}

// A text, or None.
py::object extracted_text(const py::str &body) {
    py::object json = attr("json");
    return on_error(
        member(json, "JSONDecodeError"),
        [&] { return text_or_none(dict_get(call_method(json, "loads", body), "content")); },
        [&](const Error &) -> py::object {
            if (longer_than(body, 10)) return strip(body);
            return py::none();
        });
}

py::str guess_from_name(py::handle client, py::handle name) {
    py::str prompt =
        format("图片文件 {} 无法直接提取文字。请简要描述：1.可能的图片类型 2.建议的分类。限50字内。",
               valid_unicode(name));
    return chat_answer(client, "moonshot-v1-8k", prompt,
                       make_dict({{"max_tokens", 100}, {"temperature", 0.1}}));
}

py::str recognise(const Arguments &args) {
    py::object name = os_path("basename", args["image_path"]);
    log_info("🌙 [备用模式] 开始使用Moonshot API识别图片: {}", name);
    py::object client = attr("_get_thread_local_client")(args["api_key"], attr("MOONSHOT_BASE_URL"));
    py::object text = extracted_text(upload_and_read(client, args["image_path"]));
    if (!longer_than(text, 5)) return guess_from_name(client, name);
    log_info("✅ Moonshot API 识别成功，内容长度: {} 字符", length(text));
    return text;
}

py::str report_failure(const Error &error) {
    py::str message = error.text();
    if (contains_any(message, {"400", "text extract error", "没有解析出内容"})) {
        log_warning("⚠️ Moonshot API无法解析此图片内容: {}", message);
    } else {
        log_error("❌ Moonshot API识别失败: {}", message);
    }
    return py::str();
}

py::str recognise_with_own_client(const Arguments &args) {
    return head(on_ordinary_error([&] { return recognise(args); }, report_failure), args["max_chars"]);
}

}  // namespace

void define_moonshot() {
    set_attr("MOONSHOT_BASE_URL", "https://api.moonshot.cn/v1");
    set_attr("_MOONSHOT_UPLOADS_LOCK", new_lock());
    set_attr("_moonshot_uploads_in_use", py::set());
    Parameters parameters{image_path_parameter, {"api_key", Kind::text}, max_chars_parameter};
    def("recognize_image_with_moonshot",
        "使用Moonshot API识别图片内容\n\n"
        "🔧 彻底重构版本：使用全局 API 锁串行化所有调用，彻底解决多线程崩溃问题",
        parameters, [](const Arguments &args) {
            return host_or_fallback("safe_moonshot_recognize", "_recognize_image_with_moonshot_fallback",
                                    args);
        });
    def("_recognize_image_with_moonshot_fallback",
        "Moonshot API 备用方案 - 每个线程使用独立客户端，无需全局锁", parameters, recognise_with_own_client);
}

}  // namespace ai::imaging
