// The LLaVA vision model of the local Ollama server.

#include "ai/imaging/imaging.hpp"

namespace ai::imaging {

namespace {

constexpr int connect_seconds = 10;
// Nothing arrives until the model has been loaded and has written its whole answer.
constexpr int answer_seconds = 120;

constexpr const char *prompt =
    "请详细描述这张图片的内容，包括文字、场景、物体等所有可见信息。将返回的结果控制在100个文字以内";

// The picture is for a model on this machine: no proxy, be it named by the
// environment or by the Windows settings, may get to see it.
py::object post_directly(py::handle url, const py::dict &body) {
    py::object session = call_method(attr("requests"), "Session");
    session.attr("trust_env") = false;
    return closing(session, [&] {
        return call_method(session, "post", url, "json"_a = body,
                           "timeout"_a = py::make_tuple(connect_seconds, answer_seconds));
    });
}

py::str describe(py::handle image_path) {
    py::list images = make_list({attr("encode_image_to_base64")(image_path)});
    py::object answer = post_directly(
        attr("OLLAMA_GENERATE_URL"),
        make_dict({{"model", "llava"}, {"prompt", prompt}, {"images", images}, {"stream", false}}));
    call_method(answer, "raise_for_status");
    return checked_argument("response", Kind::text, dict_get(call_method(answer, "json"), "response", ""));
}

py::str recognize_image_with_llava(const Arguments &args) {
    return on_ordinary_error(
        [&]() -> py::str { return head(describe(args["image_path"]), args["max_chars"]); },
        [](const Error &error) {
            log_error("使用LLaVA模型识别图片失败: {}", error.text());
            return py::str();
        });
}

}  // namespace

void define_llava() {
    set_attr("OLLAMA_GENERATE_URL", "http://127.0.0.1:11434/api/generate");
    def("encode_image_to_base64", "将图片编码为base64字符串", {image_path_parameter},
        [](const Arguments &args) { return base64_text(read_bytes(args["image_path"])); });
    def("recognize_image_with_llava", "使用Ollama的LLaVA模型识别图片内容",
        {image_path_parameter, max_chars_parameter}, recognize_image_with_llava);
}

}  // namespace ai::imaging
