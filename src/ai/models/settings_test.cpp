// test_custom_api: one small request with the user's model settings.

#include "ai/chat/prompt.hpp"
#include "ai/models/models.hpp"

namespace ai::models {

namespace {

py::object try_settings(const ModelSettings &settings) {
    log_info("正在测试API连接...");
    log_info("API基础URL: {}", settings.api_base);
    log_info("模型名称: {}", settings.model_name);
    // Returns before any client is made: the key plays no part here, and the result is whatever
    // the local test returns.
    if (equals(settings.api_base, builtin_address)) {
        log_info("🤖 检测到内置本地模型，使用内置测试");
        return import_from("lib.local_model", "test_builtin_model")();
    }
    // Temperature 0 keeps the reply as steady as the model allows.
    py::object llm = make_chat_openai(settings, 0);
    py::object prompt = chat::prompt("你是一个AI助手。", "你好");
    log_info("发送测试请求...");
    // The dictionary is empty because neither prompt text has a variable.
    py::object reply = chat::ask(prompt, llm, py::dict());
    log_info("测试请求响应: {!s}", reply);
    // Any content proves the settings, reasoning too.
    py::object content = member_or(reply, "content", py::none());
    // A reply with missing or empty content counts as failure, although the request itself went
    // through.
    if (!truthy(content)) {
        log_at("warn", "API响应为空");
        return py::make_tuple(false, "API响应为空");
    }
    log_info("API响应成功！");
    log_info("响应内容: {}", content);
    return py::make_tuple(true, "连接测试成功");
}

// Returns a pair of success flag and message. The settings are read inside the guarded call, so an
// ordinary error there also becomes (false, error text).
py::object test_custom_api(const Arguments &args) {
    return on_ordinary_error([&] { return try_settings(ModelSettings::from(args)); },
                             [](const Error &error) {
                                 log_error("API测试失败: {}", error.text());
                                 return py::make_tuple(false, error.text());
                             });
}

}  // namespace

void define_settings_test() {
    def("test_custom_api", "测试自定义API连接",
        {{"api_base", Kind::text}, {"api_key", Kind::text}, {"model_name", Kind::text, "gpt-3.5-turbo"}},
        test_custom_api);
}

}  // namespace ai::models
