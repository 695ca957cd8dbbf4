// The chat-model factories, and the HTTP client that each model gets.

#include "ai/chat/http.hpp"
#include "ai/models/models.hpp"

namespace ai::models {

namespace {

py::object new_http_client(const Arguments &) {
    py::object httpx = import("httpx");
    log_info("[HTTP] 创建新的线程安全 HTTP 客户端");
    py::object limits =
        call_method(httpx, "Limits", "max_connections"_a = 1, "max_keepalive_connections"_a = 0);
    // The client's own `limits` do not reach a transport given explicitly, so
    // the transport gets them too: one connection, never kept alive.
    py::object transport = call_method(httpx, "HTTPTransport", "retries"_a = 0, "http2"_a = false,
                                       "limits"_a = limits, "verify"_a = chat::shared_ssl_context());
    return call_method(httpx, "Client", "transport"_a = transport, "limits"_a = limits,
                       "timeout"_a = call_method(httpx, "Timeout", 30.0, "connect"_a = 8.0));
}

bool names_a_proxy(py::handle environment) {
    for (py::handle name : environment) {
        if (is_one_of(lower(name), {"http_proxy", "https_proxy", "all_proxy"}) &&
            has_content(environment[name]))
            return true;
    }
    return false;
}

// A local endpoint on the Ollama port must be reached directly, even where a
// proxy is set. The environment is touched only when it names a proxy: on
// Windows a lone no_proxy would hide the system's proxy settings from every
// library of the process. The loopback names join the exemptions already
// there, of either spelling, and "*" exempts everything already.
void bypass_proxy_for_local_endpoint(py::handle api_base) {
    if (!contains_any(slice(api_base, 1), {"localhost:11434", "127.0.0.1:11434"})) return;
    py::object environment = member(attr("os"), "environ");
    if (!names_a_proxy(environment)) return;
    py::list entries;
    for (const char *variable : {"no_proxy", "NO_PROXY"}) {
        for (py::handle entry : split(dict_get(environment, variable, ""), ",")) {
            py::str name = strip(entry);
            if (has_content(name) && !contains(entries, name)) entries.append(name);
        }
    }
    if (contains(entries, "*")) return;
    bool added = false;
    for (const char *name : {"localhost", "127.0.0.1"}) {
        if (contains(entries, name)) continue;
        entries.append(name);
        added = true;
    }
    if (!added) return;
    for (const char *variable : {"no_proxy", "NO_PROXY"}) environment[variable] = join(",", entries);
}

py::object make_ollama(py::handle model_name, py::handle temperature) {
    log_info("使用Ollama本地模型");
    py::object callbacks = attr("CallbackManager")(make_list({attr("StreamingStdOutCallbackHandler")()}));
    py::object llm = attr("Ollama")("model"_a = model_name, "temperature"_a = temperature,
                                    "callback_manager"_a = callbacks);
    // Its requests go through `requests`, which honours the environment's proxies.
    bypass_proxy_for_local_endpoint(member_or(llm, "base_url", py::str()));
    return llm;
}

py::object make_builtin(py::handle temperature) {
    return on_ordinary_error(
        [&] { return import_from("lib.local_model", "create_local_llm")("temperature"_a = temperature); },
        [](const Error &error) -> py::object {
            log_error("内置本地模型创建失败: {}", error.text());
            raise(PyExc_ValueError, format("内置本地模型未加载或不可用: {}", error.text()));
        });
}

py::object create_llm(const Arguments &args) {
    ModelSettings settings = ModelSettings::from(args);
    const py::object &temperature = args["temperature"];
    if (equals(settings.llm_type, "openai")) {
        settings.api_base = py::none();
        return make_chat_openai(settings, temperature);
    }
    if (equals(settings.llm_type, "ollama")) return make_ollama(settings.model_name, temperature);
    if (equals(settings.llm_type, "custom")) {
        if (!has_text(settings.api_base)) raise(PyExc_ValueError, "使用custom类型时必须提供api_base");
        if (!equals(settings.api_base, builtin_address)) return make_chat_openai(settings, temperature);
        log_info("🤖 检测到内置本地模型标识，自动切换到 builtin 模式");
        return make_builtin(temperature);
    }
    if (equals(settings.llm_type, "builtin")) {
        log_info("🤖 使用内置本地模型 (llama-cpp-python)");
        return make_builtin(temperature);
    }
    raise(PyExc_ValueError, format("不支持的LLM类型: {}", settings.llm_type));
}

py::object create_robust_llm(const Arguments &args) {
    if (has_text(args["api_base"]) && !truthy(attr("check_network_connectivity")(args["api_base"]))) {
        log_warning("API服务器连接异常，可能会影响处理效果");
    }
    py::object llm = attr("create_llm")(*args.positional({"max_retries", "timeout"}));
    if (py::hasattr(llm, "request_timeout")) py::setattr(llm, "request_timeout", args["timeout"]);
    if (py::hasattr(llm, "max_retries")) py::setattr(llm, "max_retries", args["max_retries"]);
    apply_request_settings(llm);
    return llm;
}

// ChatOpenAI builds an async client too, and the one it builds by default reads
// the proxies of the environment at once: a SOCKS proxy without its package,
// or an IPv6 address in no_proxy, would then refuse the whole model. Like the
// sync client, this one takes nothing from the environment.
py::object unused_async_client() {
    py::object httpx = import("httpx");
    py::object limits =
        call_method(httpx, "Limits", "max_connections"_a = 1, "max_keepalive_connections"_a = 0);
    return call_method(httpx, "AsyncClient", "limits"_a = limits, "trust_env"_a = false,
                       "verify"_a = chat::shared_ssl_context(),
                       "timeout"_a = call_method(httpx, "Timeout", 30.0, "connect"_a = 8.0));
}

}  // namespace

py::object make_chat_openai(const ModelSettings &settings, const Value &temperature) {
    py::dict options = make_dict({{"model_name", settings.model_name},
                                  {"temperature", temperature},
                                  {"api_key", settings.api_key},
                                  {"http_client", attr("_create_thread_safe_http_client")()},
                                  {"http_async_client", unused_async_client()},
                                  {"max_retries", 2}});
    if (!settings.api_base.is_none()) {
        bypass_proxy_for_local_endpoint(settings.api_base);
        options["base_url"] = settings.api_base;
    }
    py::object llm = attr("ChatOpenAI")(**options);
    apply_request_settings(llm);
    return llm;
}

void define_factory() {
    Parameters model = ModelSettings::parameters() + Parameters{{"temperature", Kind::real, 0.0}};
    def("_create_thread_safe_http_client", "创建线程安全的 HTTP 客户端（每个模型独立的连接池）", {},
        new_http_client);
    def("create_llm", "创建LLM实例", model, create_llm);
    def("create_robust_llm", "创建健壮的LLM实例，带有网络检查和重试机制",
        model + Parameters{{"max_retries", Kind::integer, 3}, {"timeout", Kind::integer, 120}},
        create_robust_llm);
}

}  // namespace ai::models
