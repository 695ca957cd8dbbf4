// Tesseract reads a picture and its enhanced copy; the fuller reading counts.

#include "ai/imaging/imaging.hpp"

namespace ai::imaging {

namespace {

// pytesseract writes an image out again in the format it came in, and refuses
// all but these; a camera's JPEG, which Pillow often opens as MPO, is not among
// them. A new image has no format and goes as PNG.
constexpr const char *accepted_formats[] = {"BMP", "GIF", "JPEG", "JPEG2000", "PNG", "PPM", "TIFF", "WEBP"};

py::object read_text(py::handle path) {
    return with_picture(attr("Image"), path, [&](const py::object &image) {
        // Tesseract would read a picture of more than 8 bits a channel by its high byte only.
        py::object picture = in_eight_bits(image);
        py::object accepted =
            is_one_of(member(picture, "format"), accepted_formats) ? picture : on_white(picture);
        return call_method(attr("pytesseract"), "image_to_string", accepted, "lang"_a = "chi_sim+eng");
    });
}

struct Readings {
    py::object original;
    py::object enhanced;
};

Readings read_both(py::handle image_path, py::handle copy_path) {
    LockGuard hold(attr("_PIL_LOCK"));
    py::object original = read_text(image_path);
    return {original, read_text(copy_path)};
}

py::object better_of(const Readings &readings) {
    auto choose = [](const char *verdict, const py::object &text) {
        log_info("{}，内容长度: {} 字符", verdict, length(text));
        return text;
    };
    if (longer_than(readings.enhanced, length(strip(readings.original))))
        return choose("增强版OCR识别效果更好", readings.enhanced);
    if (has_content(readings.original)) return choose("原始OCR识别效果更好", readings.original);
    return choose("OCR识别有限", readings.enhanced);
}

py::str recognised_text(py::handle image_path, py::handle copy_path) {
    return on_ordinary_error(
        [&]() -> py::str {
            py::object text = better_of(read_both(image_path, copy_path));
            if (has_content(text)) return text;
            log_info("OCR未提取到有效文本");
            return py::str();
        },
        [](const Error &error) {
            if (error.matches(PyExc_ImportError)) {
                log_warning("pytesseract 未安装，无法使用OCR");
            } else {
                log_warning("OCR识别失败: {}", error.text());
            }
            return py::str();
        });
}

// Pre-processing that failed answers with the path of the user's own file.
void remove_copy(py::handle copy_path, py::handle image_path) {
    if (!truthy(copy_path) || equals(copy_path, image_path)) return;
    on_ordinary_error(
        [&] {
            if (truthy(os_path("exists", copy_path))) call_method(attr("os"), "remove", copy_path);
        },
        [](const Error &error) { log_warning("清理临时文件失败: {}", error.text()); });
}

py::str recognise(py::handle image_path) {
    log_info("使用增强版OCR方法处理图片");
    py::object copy_path = attr("preprocess_image_for_ocr")(image_path);
    return finally([&] { return recognised_text(image_path, copy_path); },
                   [&] { remove_copy(copy_path, image_path); });
}

py::str recognize_image_with_basic_ocr(const Arguments &args) {
    return on_ordinary_error(
        [&]() -> py::str { return head(recognise(args["image_path"]), args["max_chars"]); },
        [](const Error &error) {
            log_error("增强版OCR方法失败: {}", error.text());
            return py::str();
        });
}

}  // namespace

void define_ocr() {
    def("recognize_image_with_basic_ocr", "使用增强版OCR方法识别图片内容",
        {image_path_parameter, max_chars_parameter}, recognize_image_with_basic_ocr);
}

}  // namespace ai::imaging
