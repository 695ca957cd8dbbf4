// The vision model that the user configured: any OpenAI-compatible chat service.

#include "ai/imaging/imaging.hpp"

namespace ai::imaging {

namespace {

// One user message in two parts, the question first and then the picture. The picture travels
// inside the request as a base64 data URL whose type is fixed, so callers must pass JPEG bytes.
py::list question_about(py::handle jpeg) {
    py::dict address = make_dict({{"url", concat("data:image/jpeg;base64,", base64_text(jpeg))}});
    return make_list(
        {make_dict({{"type", "text"}, {"text", "简要描述图片：1.文字内容 2.类型 3.主题（限50字）"}}),
         make_dict({{"type", "image_url"}, {"image_url", address}})});
}

// Lets errors through; describe_with_own_client turns them into empty text.
py::str describe(const Arguments &args) {
    const py::object &model = args["model_name"];
    log_info("🤖 [备用模式] 开始使用在线模型识别图片: {}, 图片: {}", model,
             os_path("basename", args["image_path"]));
    // Compressing comes before the client is fetched, so a picture that cannot be read fails
    // without a request.
    py::object jpeg =
        attr("compress_image_for_api")(args["image_path"], "max_size"_a = 1024, "quality"_a = 70);
    py::object client = attr("_get_thread_local_client")(args["api_key"], args["api_base"]);
    py::str text = chat_answer(client, model, question_about(jpeg), make_dict({{"max_tokens", 200}}));
    log_info("🤖 在线模型 {} 识别成功，内容长度: {} 字符", model, length(text));
    // Two limits apply: 200 tokens bound what the model writes, max_chars what is returned. With
    // max_chars 50, an answer of 120 characters is logged as 120 and cut here.
    return head(text, args["max_chars"]);
}

// An ordinary error becomes an empty string, so callers learn of a failure only from the log.
py::str describe_with_own_client(const Arguments &args) {
    return on_ordinary_error([&] { return describe(args); },
                             [&](const Error &error) {
                                 log_error("❌ 在线模型 {} 识别失败: {}", args["model_name"], error.text());
                                 return py::str();
                             });
}

}  // namespace

void define_online_model() {
    Parameters parameters{image_path_parameter,
                          {"api_key", Kind::text},
                          {"api_base", Kind::text},
                          {"model_name", Kind::text},
                          max_chars_parameter};
    def("recognize_image_with_online_model", "使用用户配置的在线模型识别图片内容（ChatGPT/DeepSeek/豆包等）",
        parameters, [](const Arguments &args) {
            // The fallback is found by its name, which must match the definition below, and it
            // takes the same parameters because the arguments are handed on as they are.
            return host_or_fallback("safe_online_model_recognize",
                                    "_recognize_image_with_online_model_fallback", args);
        });
    def("_recognize_image_with_online_model_fallback",
        "在线模型识别备用方案 - 每个线程使用独立客户端，无需全局锁", parameters, describe_with_own_client);
}

}  // namespace ai::imaging
