#include "ai/renaming/batch_models.hpp"

#include "ai/chat/model.hpp"

namespace ai::renaming {

BatchModels::BatchModels(const Arguments &args)
    : callers_model_(args["llm"]), is_local_(args["is_local"]), given_(ModelSettings::from(args)) {}

py::object BatchModels::for_this_thread() const {
    return models_.get([&] {
        return on_ordinary_error([&] { return make(); }, [&](const Error &) { return callers_model_; });
    });
}

namespace {

// The caller's own HTTP client may hold headers, a time-out or credentials that
// its server needs. A worker gets a client of its own with those settings, as
// a connection must not serve two threads.
py::object own_http_client(py::handle model) {
    py::object client = attr("_create_thread_safe_http_client")();
    py::object given = member_or(model, "http_client", py::none());
    if (given.is_none()) return client;
    for (const char *name : {"headers", "params", "cookies", "auth", "timeout", "event_hooks",
                             "follow_redirects", "max_redirects"})
        py::setattr(client, name, member(given, name));
    return client;
}

// The caller's model over again: every setting it was given (its key, model
// name, headers, query, time-out, retries, ...), read back from it, with
// clients of its own. What the caller left open takes the values that the
// module's own factory gives its models.
py::object copy_of(py::handle model) {
    py::dict settings;
    for (py::handle name : member(model, "model_fields_set")) {
        if (is_one_of(name, {"client", "async_client", "root_client", "root_async_client", "http_client"}))
            continue;
        settings[name] = py::getattr(model, name);
    }
    // A client's proxy setting and a client of one's own exclude each other.
    if (!truthy(dict_get(settings, "openai_proxy"))) settings["http_client"] = own_http_client(model);
    if (dict_get(settings, "request_timeout").is_none()) settings["request_timeout"] = 120;
    if (dict_get(settings, "max_retries").is_none()) settings["max_retries"] = 3;
    if (!settings.contains("temperature")) settings["temperature"] = 0.0;
    py::object address = dict_get(settings, "openai_api_base");
    if (!truthy(attr("check_network_connectivity")(address)))
        log_warning("API服务器连接异常，可能会影响处理效果");
    return py::type::handle_of(model)(**settings);
}

py::object announced(py::object model) {
    log_info("🔧 重命名线程 {} 创建了独立的 LLM 实例", thread_name());
    return model;
}

}  // namespace

py::object BatchModels::make() const {
    ModelSettings settings = given_;
    if (!has_text(settings.api_base)) {
        if (!py::isinstance(callers_model_, attr("ChatOpenAI"))) return callers_model_;
        // Without an address a new model talks to the public service, which must
        // never see the documents of a user whose client answers at an address
        // of its own, a local one above all; nor must that address see the
        // user's online key. The workers' models there are the caller's own.
        if (has_text(member_or(callers_model_, "openai_api_base", py::none())))
            return announced(copy_of(callers_model_));
        if (truthy(is_local_)) return callers_model_;
    }
    settings.llm_type = interned(has_text(settings.api_base) ? "custom" : "openai");
    if (!has_text(settings.model_name))
        settings.model_name = member_or(callers_model_, "model_name", "gpt-3.5-turbo");
    return announced(chat::make_model(settings));
}

}  // namespace ai::renaming
