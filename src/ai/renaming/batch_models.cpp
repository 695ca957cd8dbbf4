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

py::object own_key(py::handle model) {
    py::object key = member_or(model, "openai_api_key", py::none());
    return key.is_none() || is_text(key) ? key : call_method(key, "get_secret_value");
}

}  // namespace

py::object BatchModels::make() const {
    ModelSettings settings = given_;
    if (!has_text(settings.api_base)) {
        if (!py::isinstance(callers_model_, attr("ChatOpenAI"))) return callers_model_;
        // Without an address a new model talks to the public service, which must
        // never see the documents, or the key, of a user whose client answers at
        // an address of its own, a local one above all: the workers' models go
        // there too.
        py::object own_address = member_or(callers_model_, "openai_api_base", py::none());
        if (has_text(own_address)) {
            settings.api_base = own_address;
            // A local server needs no key, so a user may give none; the caller's
            // client holds the one it sends there.
            if (!has_text(settings.api_key)) settings.api_key = own_key(callers_model_);
        } else if (truthy(is_local_)) {
            return callers_model_;
        }
    }
    settings.llm_type = interned(has_text(settings.api_base) ? "custom" : "openai");
    if (!has_text(settings.model_name))
        settings.model_name = member_or(callers_model_, "model_name", "gpt-3.5-turbo");
    py::object model = chat::make_model(settings);
    log_info("🔧 重命名线程 {} 创建了独立的 LLM 实例", thread_name());
    return model;
}

}  // namespace ai::renaming
