// Reaching an OpenAI-compatible service: through the host, or else with the
// calling thread's own client.

#include "ai/chat/http.hpp"
#include "ai/imaging/imaging.hpp"

namespace ai::imaging {

namespace {

// The 10 seconds cover connecting; 60 applies separately to each read, write and wait for a pooled
// connection. It is no limit on the whole request, so an answer that keeps trickling in can take
// longer than a minute.
py::object new_timeout(py::handle httpx) { return call_method(httpx, "Timeout", 60.0, "connect"_a = 10.0); }

// Every guarded load runs on a new thread and so makes a new client: without the
// shared context each of them would read the whole certificate bundle again.
py::object new_http_client(py::handle httpx) {
    return call_method(
        httpx, "Client", "timeout"_a = new_timeout(httpx),
        "limits"_a = call_method(httpx, "Limits", "max_connections"_a = 5, "max_keepalive_connections"_a = 2),
        "verify"_a = chat::shared_ssl_context());
}

// Keeps one client per thread for each distinct pair of key and base address. The store is a
// `threading.local`, so the check and the later write need no lock, and a second call on the same
// thread with the same pair gets the same client.
py::object thread_local_client(const Arguments &args) {
    py::object httpx = import("httpx");
    py::object client_class = import_from("openai", "OpenAI");
    py::object store = attr("_thread_local");
    py::str name = format("client_{}", py::hash(args.positional()));
    if (!py::hasattr(store, name)) {
        // One retry means a failing request is sent at most twice.
        py::setattr(store, name,
                    client_class("base_url"_a = args["api_base"], "api_key"_a = args["api_key"],
                                 "timeout"_a = new_timeout(httpx), "max_retries"_a = 1,
                                 "http_client"_a = new_http_client(httpx)));
        log_debug("🔧 为线程 {} 创建新的 OpenAI 客户端", thread_name());
    }
    return py::getattr(store, name);
}

}  // namespace

// The host function's call sits inside the guarded part too, so an ImportError raised while it
// runs also leads to the fallback, just as a missing module or name does. Any other error goes to
// the caller.
py::object host_or_fallback(const char *host_function, const char *fallback, const Arguments &args) {
    return on_error(
        PyExc_ImportError,
        [&] { return text_or_none(import_from("lib.api_manager", host_function)(*args.positional())); },
        [&](const Error &) {
            log_warning("⚠️ api_manager 导入失败，使用备用方案");
            // Looked up by name at call time, with the same arguments in the same order, so both
            // functions must accept the same positional signature.
            return attr(fallback)(*args.positional());
        });
}

// Sends one user message, without system prompt or history. `options` must not hold `model` or
// `messages`: a keyword given twice raises a TypeError.
py::str chat_answer(py::handle client, const Value &model, const Value &content, const py::dict &options) {
    py::object create = member(member(member(client, "chat"), "completions"), "create");
    py::list messages = make_list({make_dict({{"role", "user"}, {"content", content}})});
    py::object completion = create("model"_a = model, "messages"_a = messages, **options);
    // Further choices are ignored; an empty list raises an IndexError here.
    py::object choice = member(completion, "choices")[py::int_(0)];
    return checked_argument("content", Kind::text, member(member(choice, "message"), "content"));
}

void define_clients() {
    def("_get_thread_local_client",
        "🔧 获取线程本地的 OpenAI 客户端\n\n"
        "每个线程使用独立的客户端实例，避免多线程竞争连接池导致 Windows fatal exception: access violation",
        {{"api_key", Kind::text}, {"api_base", Kind::text}}, thread_local_client);
}

}  // namespace ai::imaging
