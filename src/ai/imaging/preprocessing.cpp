// preprocess_image_for_ocr: an enhanced copy of a picture, in a temporary file.
//
// The copy stays in memory until it is finished, so OpenCV never gets a path: on
// Windows it cannot open one that is not ASCII, as a user's temporary directory may be.

#include "ai/imaging/imaging.hpp"

namespace ai::imaging {

namespace {

struct Enhancement {
    const char *enhancer;
    double factor;
};

// Applied in this order, each to the result of the one before. A factor of 1.0 would change
// nothing; brightness 1.1 lifts a value of 200 to 220, while 240 would pass the top and stays at
// 255.
constexpr Enhancement enhancements[] = {{"Contrast", 1.5}, {"Sharpness", 1.2}, {"Brightness", 1.1}};

// The lock covers everything from opening to encoding. The result is plain bytes, so the OpenCV
// work that follows needs neither the lock nor the open picture.
py::bytes enhanced_png(py::handle image_path) {
    LockGuard hold(attr("_PIL_LOCK"));
    return with_picture(attr("Image"), image_path, [&](const py::object &original) {
        py::object image = as_rgb(original);
        for (const auto &[enhancer, factor] : enhancements) {
            image = call_method(call_method(attr("ImageEnhance"), enhancer, image), "enhance", factor);
        }
        return encoded(image, make_dict({{"format", "PNG"}}));
    });
}

// Nothing when OpenCV cannot read the picture.
std::optional<py::object> black_and_white_png(py::handle png) {
    py::object cv2 = attr("cv2"), np = attr("np");
    py::object byte = member(np, "uint8");
    py::object pixels =
        call_method(cv2, "imdecode", call_method(np, "frombuffer", png, byte), member(cv2, "IMREAD_COLOR"));
    // imdecode reports unreadable data by returning None, not by raising.
    if (pixels.is_none()) return std::nullopt;
    pixels = call_method(cv2, "cvtColor", pixels, member(cv2, "COLOR_BGR2GRAY"));
    pixels = call_method(cv2, "GaussianBlur", pixels, py::make_tuple(3, 3), 0);
    // Each pixel is compared with the weighted mean of its own 11 by 11 neighbourhood, less 2:
    // where the mean is 180, values above 178 turn white and the rest black. A shadow across the
    // page therefore does not blacken it, as one global threshold might. The blur comes first so
    // that single noisy pixels count for less.
    pixels = call_method(cv2, "adaptiveThreshold", pixels, 255, member(cv2, "ADAPTIVE_THRESH_GAUSSIAN_C"),
                         member(cv2, "THRESH_BINARY"), 11, 2);
    // White is the foreground here, so closing fills dark specks smaller than the 2 by 2 kernel.
    pixels = call_method(cv2, "morphologyEx", pixels, member(cv2, "MORPH_CLOSE"),
                         call_method(np, "ones", py::make_tuple(2, 2), byte));
    py::tuple written = unpack(call_method(cv2, "imencode", ".png", pixels), 2);
    // This error ends in try_opencv, which falls back to the colour picture.
    if (!truthy(written[0])) raise(PyExc_ValueError, "the PNG encoder failed");
    return call_method(written[1], "tobytes");
}

// Empty when OpenCV is absent, cannot decode the picture or fails; make_copy then writes the
// colour PNG instead.
std::optional<py::object> try_opencv(py::handle png) {
    if (!truthy(attr("HAS_OPENCV"))) return std::nullopt;
    return on_ordinary_error(
        [&] { return black_and_white_png(png); },
        [](const Error &error) { log_warning("OpenCV处理失败，使用PIL结果: {}", error.text()); });
}

py::str make_copy(py::handle image_path) {
    py::object colour = enhanced_png(image_path);
    std::optional<py::object> black_and_white = try_opencv(colour);
    TempFile copy("enhanced_", ".png", black_and_white.value_or(colour));
    if (black_and_white) log_info("OpenCV高级预处理完成: {}", image_path);
    log_info("图片预处理完成: {} -> {}", image_path, copy.path());
    // From here the file belongs to the caller, who has to delete it.
    return copy.release();
}

// After a failure the answer is the input path itself, so a caller must compare the two paths
// before deleting the copy.
py::str preprocess_image_for_ocr(const Arguments &args) {
    return on_ordinary_error([&] { return make_copy(args["image_path"]); },
                             [&](const Error &error) -> py::str {
                                 log_warning("图片预处理失败，使用原始图片: {}", error.text());
                                 return args["image_path"];
                             });
}

}  // namespace

void define_preprocessing() {
    def("preprocess_image_for_ocr", "增强版图片预处理以提高OCR识别率", {image_path_parameter},
        preprocess_image_for_ocr);
}

}  // namespace ai::imaging
