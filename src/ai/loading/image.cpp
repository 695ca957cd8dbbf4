// The image route: the host's OCR service, or else what the picture's header says.

#include "ai/loading/loading.hpp"

namespace ai::loading {

namespace {

// Both the recognised and the fallback text leave through here, so the completion log names the
// method that really produced the returned text. The text itself passes through unchanged.
py::str finished(const Load &load, const Value &method, const py::str &text) {
    log_info("图片文件识别完成 - 文件路径: {}, 识别方式: {}, 识别内容: {}", load.file_path, method,
             preview(text));
    return text;
}

// An empty result means "use the fallback": it comes from an empty recognition and from either
// kind of error, so no ordinary failure of the service ends the image route.
std::optional<py::str> recognised_text(const Load &load) {
    return on_ordinary_error(
        [&]() -> std::optional<py::str> {
            // The service gets the character limit itself, so its text is not cut again here. Only
            // this call adds doubao_info; the pages of a PDF go without it.
            py::tuple result = recognise_with_host(load, load.file_path, load.settings.max_chars,
                                                   make_dict({{"doubao_info", load.settings.doubao_info}}));
            if (!longer_than(result[0], 0)) {
                log_warning("⚠️ OCR优化器未能识别图片，将使用降级方案");
                return std::nullopt;
            }
            log_info("✅ OCR优化器识别成功: {}", result[1]);
            return finished(load, result[1], result[0]);
        },
        [](const Error &error) {
            if (error.matches(PyExc_ImportError)) {
                log_warning("⚠️ OCR优化器导入失败: {}，将使用降级方案", error.text());
            } else {
                log_error("❌ OCR优化器调用失败: {}，将使用降级方案", error.text());
            }
        });
}

// The lock is taken before the image is opened and released after it is closed, as `hold` outlives
// `closing`. Pillow's open reads the header and leaves the pixels undecoded, which is enough for
// these fields.
py::str basic_information(const Load &load) {
    LockGuard hold(attr("_PIL_LOCK"));
    py::object image = call_method(attr("Image"), "open", load.file_path);
    return closing(image, [&] {
        py::tuple size = unpack(member(image, "size"), 2);
        return format("图片信息:\n- 文件名: {}{}\n- 尺寸: {}x{}像素\n- 格式: {}\n- 颜色模式: {}",
                      load.file_name, load.file_extension, size[0], size[1], member(image, "format"),
                      member(image, "mode"));
    });
}

}  // namespace

py::tuple recognise_with_host(const Load &load, py::handle image_path, py::handle max_chars,
                              const py::dict &more_keywords) {
    const LoaderSettings &settings = load.settings;
    py::dict keywords = make_dict({{"image_path", image_path},
                                   {"max_chars", max_chars},
                                   {"api_key", settings.file_parse_key()},
                                   {"is_local", settings.is_local},
                                   {"image_recognition_method", settings.image_recognition_method},
                                   {"online_model", settings.online_model},
                                   {"api_base", settings.api_base},
                                   {"model_name", settings.model_name}});
    // Imported at each call, so an absent module raises ImportError to the caller, which chooses
    // its own fallback.
    py::object service = import_from("lib.ocr_optimizer", "ocr_optimizer");
    // The two dictionaries must share no key: a keyword given twice is a TypeError.
    return unpack(member(service, "recognize_image_with_priority")(**keywords, **more_keywords), 2);
}

py::str image_route(const Load &load) {
    log_info("开始处理图片文件: {}", load.file_path);
    if (auto text = recognised_text(load)) return *text;
    // The error handler changes this through its reference capture, so it must be settled before
    // `finished` reads it.
    const char *method = "基本图片信息提取";
    py::str text =
        on_ordinary_error([&] { return basic_information(load); },
                          [&](const Error &error) {
                              log_error("提取图片基本信息也失败: {}", error.text());
                              method = "默认描述";
                              return format("这是一个图片文件: {}{}", load.file_name, load.file_extension);
                          });
    return finished(load, method, head(text, load.settings.max_chars));
}

}  // namespace ai::loading
