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
    // The module's monotonic clock, just before the upload request and once it has ended.
    double started = 0.0;
    double ended = 0.0;
};

Sent file_to_upload(py::handle path) { return {valid_unicode(path_name(path)), read_regular_file(path)}; }

bool is_usable_id(py::handle id) { return py::isinstance<py::str>(id) && length(id) > 0; }

double monotonic() { return real_value(call_method(import("time"), "monotonic")); }

// What calls of this process are using, which a search for a lost upload must
// leave alone: the ids of the uploads they have stored, and, for each upload
// request still waiting for its answer, its file's name and size, since its id
// is not known yet. Both change under `_MOONSHOT_UPLOADS_LOCK`, together when
// an answer brings the id, so that an upload is never unmarked in between; the
// condition over the lock is told of every answer. The lock guards the marks
// only, never a request.
void mark_in_use(py::handle id, bool in_use) {
    if (!is_usable_id(id)) return;
    LockGuard hold(attr("_MOONSHOT_UPLOADS_LOCK"));
    call_method(attr("_moonshot_uploads_in_use"), in_use ? "add" : "discard", id);
}

py::tuple signature(const Sent &sent) { return py::make_tuple(sent.name, length(sent.data)); }

// Marks the upload request `token` as sent and not yet answered.
void mark_sending(py::handle token, const Sent &sent) {
    LockGuard hold(attr("_MOONSHOT_UPLOADS_LOCK"));
    py::dict(attr("_moonshot_uploads_sending"))[token] = signature(sent);
}

// The request `token` has ended, with the upload's id or without one.
void mark_answered(py::handle token, py::handle id) {
    LockGuard hold(attr("_MOONSHOT_UPLOADS_LOCK"));
    call_method(attr("_moonshot_uploads_sending"), "pop", token, py::none());
    if (is_usable_id(id)) call_method(attr("_moonshot_uploads_in_use"), "add", id);
    call_method(attr("_MOONSHOT_UPLOADS_CHANGED"), "notify_all");
}

// The requests of other calls that are sending a file of the same name and
// size; the caller holds the lock.
py::list sending_the_same(const Sent &sent) {
    py::list tokens;
    py::tuple same = signature(sent);
    for (auto [token, sending] : py::dict(attr("_moonshot_uploads_sending"))) {
        if (equals(sending, same)) tokens.append(token);
    }
    return tokens;
}

// Waits at most `_MOONSHOT_SEARCH_WAIT` seconds until none of `tokens` is still
// waiting for its answer; true when none is.
bool answered(const py::list &tokens) {
    py::object changed = attr("_MOONSHOT_UPLOADS_CHANGED");
    double deadline = monotonic() + real_value(attr("_MOONSHOT_SEARCH_WAIT"));
    LockGuard hold(attr("_MOONSHOT_UPLOADS_LOCK"));
    for (;;) {
        py::dict sending(attr("_moonshot_uploads_sending"));
        bool waiting = false;
        for (py::handle token : tokens) waiting = waiting || contains(sending, token);
        if (!waiting) return true;
        double left = deadline - monotonic();
        if (left <= 0) return false;
        call_method(changed, "wait", left);
    }
}

// The service's clock at the moment of its answer, from the answer's `Date`, in
// whole seconds; none without a date that can be read.
std::optional<double> service_time(py::handle answer) {
    py::object date = call_method(member(answer, "headers"), "get", "date");
    if (!py::isinstance<py::str>(date)) return std::nullopt;
    py::object parts = call_method(import("email.utils"), "parsedate_tz", date);
    if (parts.is_none()) return std::nullopt;
    py::object offset = py::tuple(parts)[9];
    return real_value(call_method(import("calendar"), "timegm", slice(parts, 0, 6))) -
           (offset.is_none() ? 0.0 : real_value(offset));
}

// The service stamps `created_at` and `Date` in whole seconds, and perhaps on
// machines whose clocks differ a little.
constexpr double service_clock_spread = 2.0;

// The times, on the service's clock, within which it may have stored the upload:
// while the upload request ran, as seen from the list's answer, which came
// between `asked` and `listed` on the module's clock.
struct Window {
    double from, to;
};

Window upload_window(const Sent &sent, double asked, double listed, double date) {
    return {date - (listed - sent.started) - 1.0 - service_clock_spread,
            date + 1.0 - (asked - sent.ended) + service_clock_spread};
}

bool may_be(py::handle file, const Sent &sent, const Window &window) {
    double stored = real_value(member(file, "created_at"));
    return equals(member(file, "filename"), sent.name) && equals(member(file, "bytes"), length(sent.data)) &&
           equals(member_or(file, "purpose", py::none()), "file-extract") && stored >= window.from &&
           stored <= window.to;
}

// An upload whose answer never came may still have been stored, under an id we
// never learned: each stored file that may be it goes, unless a call of this
// process is using it or may be. Which file belongs to whom is known only once
// every other request that sent a file of the same name and size has been
// answered, so the search waits for them, for a while; without their answers,
// or without the service's clock, it deletes nothing. One list request and at
// most one deletion per such file, none of them retried; nothing of this may
// hide the upload's own error.
void remove_unanswered(py::handle sent_once, const Sent &sent) {
    on_ordinary_error(
        [&] {
            double asked = monotonic();
            py::object answer = call_method(member(sent_once, "with_raw_response"), "list");
            double listed = monotonic();
            py::list others;
            {
                LockGuard hold(attr("_MOONSHOT_UPLOADS_LOCK"));
                others = sending_the_same(sent);
            }
            std::optional<double> date = service_time(answer);
            if (!date) return;
            Window window = upload_window(sent, asked, listed, *date);
            py::list lost;
            for (py::handle file : member(call_method(answer, "parse"), "data")) {
                on_ordinary_error(
                    [&] {
                        if (may_be(file, sent, window)) lost.append(member(file, "id"));
                    },
                    ignore_error);
            }
            if (length(lost) == 0 || !answered(others)) return;
            py::list unused;
            {
                LockGuard hold(attr("_MOONSHOT_UPLOADS_LOCK"));
                for (py::handle id : lost) {
                    if (!contains(attr("_moonshot_uploads_in_use"), id)) unused.append(id);
                }
            }
            for (py::handle id : unused) {
                on_ordinary_error([&] { call_method(sent_once, "delete", "file_id"_a = id); }, ignore_error);
            }
        },
        ignore_error);
}

// A gateway may have handed the upload on to the service, which stored it,
// before it gave up waiting for the service's answer.
bool gateway_failure(const Error &error) {
    py::object status = member_or(error.exception(), "status_code", py::none());
    return !status.is_none() && is_one_of(py::str(status), {"502", "503", "504"});
}

// The id of the stored upload. A service that stores the upload but answers
// after the time-out would get a second copy from a retry, so it is sent once.
py::object upload(py::handle sent_once, Sent &sent) {
    py::object status_error = import_from("openai", "APIStatusError");
    py::object token = call_method(import("builtins"), "object");
    mark_sending(token, sent);
    sent.started = monotonic();
    py::object id = on_error(
        PyExc_BaseException,
        [&] {
            return member(call_method(sent_once, "create", "file"_a = py::make_tuple(sent.name, sent.data),
                                      "purpose"_a = "file-extract"),
                          "id");
        },
        [&](const Error &error) -> py::object {
            sent.ended = monotonic();
            mark_answered(token, py::none());
            // Any other error status means that nothing was stored.
            if (error.matches(PyExc_Exception) && (!error.matches(status_error) || gateway_failure(error)))
                remove_unanswered(sent_once, sent);
            error.raise();
        });
    sent.ended = monotonic();
    mark_answered(token, id);
    // An answer without an id loses the upload as surely as no answer; the
    // reading then fails with the client's own error.
    if (!is_usable_id(id)) remove_unanswered(sent_once, sent);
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
    set_attr("_moonshot_uploads_sending", py::dict());
    set_attr("_MOONSHOT_UPLOADS_CHANGED",
             call_method(attr("threading"), "Condition", attr("_MOONSHOT_UPLOADS_LOCK")));
    set_attr("_MOONSHOT_SEARCH_WAIT", 60.0);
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
