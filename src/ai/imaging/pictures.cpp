// The conversions and encodings that several recognisers share.

#include "ai/imaging/imaging.hpp"

namespace ai::imaging {

namespace {

py::object in_mode(py::handle image, const char *mode) {
    if (equals(member(image, "mode"), mode)) return Value(image);
    return call_method(image, "convert", mode);
}

}  // namespace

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

py::str base64_text(py::handle bytes) {
    return call_method(call_method(attr("base64"), "b64encode", bytes), "decode", "ascii");
}

}  // namespace ai::imaging
