/*
 * Builds chat models with fixed retry and time-out settings, and keeps one per thread.
 */
#include "ai/chat/model.hpp"

namespace ai::chat {

bool is_ollama(py::handle llm) { return equals(member(py::type::handle_of(llm), "__name__"), "Ollama"); }

py::object make_model(const ModelSettings &settings) {
    return attr("create_robust_llm")(**settings.keywords(), "max_retries"_a = 3, "timeout"_a = 120);
}

py::object WorkerModels::for_this_thread() const {
    // Runs only when this thread holds no model; if creation throws, nothing is stored.
    return models_.get([&] {
        py::object model = make_model(settings_);
        log_info("🔧 线程 {} 创建了独立的 LLM 实例", thread_name());
        return model;
    });
}

}  // namespace ai::chat
