// The conversions and encodings that several recognisers share.

#include <algorithm>

#include "ai/imaging/imaging.hpp"

namespace ai::imaging {

namespace {

// Pillow's conversions clip these at 255, so that a 16-bit scan, whose paper
// lies near 65535, would reach a model or the OCR as a blank white page.
constexpr const char *deep_modes[] = {"I;16", "I;16L", "I;16B", "I;16N", "I", "F"};

py::object in_mode(py::handle image, const char *mode) {
    py::object picture = in_eight_bits(image);
    if (equals(member(picture, "mode"), mode)) return picture;
    return call_method(picture, "convert", mode);
}

}  // namespace

py::object in_eight_bits(py::handle image) {
    py::object mode = member(image, "mode");
    if (!is_one_of(mode, deep_modes)) return Value(image);
    // "I" holds the values of every 16-bit mode, and "F" is scaled as it is.
    py::object wide = is_one_of(mode, {"I", "F"}) ? Value(image) : call_method(image, "convert", "I");
    // The range of the fewest bits, 8 at least, that hold the brightest value:
    // 65535 for most scanners, 4095 for a 12-bit camera or scanner.
    double brightest = real_value(unpack(call_method(wide, "getextrema"), 2)[1]);
    double full_range = 255;
    while (full_range < brightest) full_range = full_range * 2 + 1;
    double scale = 255 / full_range;
    // Pillow asks the function for its scale and offset, and applies them to every pixel.
    py::cpp_function scaled([scale](py::object value) {
        return call_method(call_method(value, "__mul__", scale), "__add__", 0.5);
    });
    py::object picture = call_method(call_method(wide, "point", scaled), "convert", "L");
    py::object info = member(picture, "info");
    py::object transparent = dict_get(info, "transparency");
    if (py::isinstance<py::int_>(transparent)) {
        info["transparency"] = std::min(255LL, static_cast<long long>(real_value(transparent) * scale + 0.5));
    }
    return picture;
}

py::object as_rgb(py::handle image) { return in_mode(image, "RGB"); }

py::object on_white(py::handle image) {
    py::object paper =
        call_method(attr("Image"), "new", "RGB", member(image, "size"), py::make_tuple(255, 255, 255));
    // The conversion turns a palette's transparency, or a transparent colour, into an alpha band.
    py::object layer = in_mode(image, "RGBA");
    call_method(paper, "paste", layer, "mask"_a = layer);
    return paper;
}

py::bytes encoded(py::handle image, const py::dict &options) {
    py::object buffer = call_method(import("io"), "BytesIO");
    member(image, "save")(buffer, **options);
    return call_method(buffer, "getvalue");
}

OpenedPicture open_picture(py::handle pillow, py::handle path) {
    py::object file = open_regular_file(path);
    py::object unidentified = member(pillow, "UnidentifiedImageError");
    py::object image = on_error(
        PyExc_BaseException, [&] { return call_method(pillow, "open", file); },
        [&](const Error &error) -> py::object {
            call_method(file, "close");
            // Named after the path, as when Pillow opens the file itself.
            if (error.matches(unidentified)) {
                raise(unidentified, format("cannot identify image file {}", builtin("repr")(path)));
            }
            error.raise();
        });
    return {file, image};
}

py::str base64_text(py::handle bytes) {
    return call_method(call_method(attr("base64"), "b64encode", bytes), "decode", "ascii");
}

}  // namespace ai::imaging
