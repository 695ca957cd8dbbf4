// compress_image_for_api: a picture as a small JPEG, to spare a vision model's tokens.

#include <cmath>

#include "ai/imaging/imaging.hpp"

namespace ai::imaging {

namespace {

// Transparent pixels are usually black underneath, and would swallow black text.
py::object without_transparency(py::handle image) {
    // JPEG has no alpha channel, so both branches must leave an image without one.
    return truthy(member(image, "has_transparency_data")) ? on_white(image) : as_rgb(image);
}

// Fits the picture into a square of `max_size` and keeps its proportions. With a limit of 1024,
// 4096x3072 gives ratios 0.25 and 0.333; the smaller one wins and the result is 1024x768. A
// picture already within the limit is returned as it is, never enlarged.
py::object shrunk(const py::object &image, double max_size) {
    py::tuple size = member(image, "size");
    double width = real_value(size[0]), height = real_value(size[1]);
    if (width <= max_size && height <= max_size) return image;
    double ratio = std::fmin(max_size / width, max_size / height);
    // Pillow wants whole pixels; Python's `int` drops the fraction.
    auto scaled = [&](double side) { return builtin("int")(side * ratio); };
    py::tuple new_size = py::make_tuple(scaled(width), scaled(height));
    py::object result =
        call_method(image, "resize", new_size, member(member(attr("Image"), "Resampling"), "LANCZOS"));
    log_info("🗜️ 图片压缩: {} -> {}", size, new_size);
    return result;
}

// 200 KB reduced to 50 KB logs a saving of 75%. The figure turns negative when the JPEG is larger
// than the source file.
void log_saving(double file_size, double compressed_size) {
    log_info("🗜️ 图片压缩完成: {:.1f}KB -> {:.1f}KB (节省 {:.1f}%)", file_size / 1024, compressed_size / 1024,
             (1 - compressed_size / file_size) * 100);
}

py::bytes compress(const Arguments &args) {
    py::object pillow = import_from("PIL", "Image");
    // Held until the function returns, so decoding, resizing and encoding all happen under the one
    // lock.
    LockGuard hold(attr("_PIL_LOCK"));
    return with_picture(pillow, args["image_path"], [&](const py::object &image) {
        // Conversion comes before resizing because Pillow resizes palette images with
        // nearest-neighbour whatever filter is asked for, which would roughen small text.
        py::bytes jpeg =
            encoded(shrunk(without_transparency(image), static_cast<double>(int_value(args["max_size"]))),
                    make_dict({{"format", "JPEG"}, {"quality", args["quality"]}, {"optimize", true}}));
        log_saving(real_value(os_path("getsize", args["image_path"])), static_cast<double>(length(jpeg)));
        return jpeg;
    });
}

// Callers can't rely on getting a JPEG: after a failure they receive the file's own bytes, in its
// own format and full size.
py::bytes compress_image_for_api(const Arguments &args) {
    return on_ordinary_error([&] { return compress(args); },
                             [&](const Error &error) {
                                 log_warning("⚠️ 图片压缩失败，使用原始图片: {}", error.text());
                                 // The lock is already released here, since `compress` has
                                 // unwound. An error from this read reaches the caller.
                                 return read_regular_file(args["image_path"]);
                             });
}

}  // namespace

void define_compression() {
    def("compress_image_for_api",
        "🚀 Token优化：压缩图片后再发送给API，大幅减少base64编码的token消耗\n\n"
        "Args:\n"
        "    image_path: 图片路径\n"
        "    max_size: 最大尺寸（宽高的最大值），默认1024像素\n"
        "    quality: JPEG质量，默认75\n\n"
        "Returns:\n"
        "    压缩后的图片字节",
        {image_path_parameter, {"max_size", Kind::integer, 1024}, {"quality", Kind::integer, 75}},
        compress_image_for_api);
}

}  // namespace ai::imaging
