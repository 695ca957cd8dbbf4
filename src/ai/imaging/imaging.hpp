// Image recognition: one picture (for the Moonshot service, any file) as text.
#pragma once

#include "ai/bridge/bridge.hpp"

namespace ai::imaging {

void register_imaging();

void define_clients();
void define_moonshot();
void define_llava();
void define_compression();
void define_online_model();
void define_preprocessing();
void define_ocr();

inline const Parameter image_path_parameter{"image_path", Kind::text};
inline const Parameter max_chars_parameter{"max_chars", Kind::integer, 5000};

// Hands the call to `host_function` of the host's `lib.api_manager`, or, after
// an import error (also one from inside that function), to the module's `fallback`.
py::object host_or_fallback(const char *host_function, const char *fallback, const Arguments &args);

// The answer of `client`'s chat model to one user message, as it came. Raises
// for an answer without text.
py::str chat_answer(py::handle client, const Value &model, const Value &content, const py::dict &options);

py::str base64_text(py::handle bytes);

// `Image.open` of a regular file, and its own file: close the image, then the
// file. A named pipe or a device is refused at once, with OSError("不是普通文件").
struct OpenedPicture {
    py::object file;
    py::object image;
};
OpenedPicture open_picture(py::handle pillow, py::handle path);

// `body(image)` for the picture at `path`, opened by `pillow`'s `Image` and
// closed afterwards, however body ends.
template <class Body>
auto with_picture(py::handle pillow, py::handle path, Body &&body) -> decltype(body(py::object())) {
    OpenedPicture opened = open_picture(pillow, path);
    return closing(opened.file, [&] { return closing(opened.image, [&] { return body(opened.image); }); });
}

// Pillow work; the caller holds `_PIL_LOCK`.

// The image itself, or, when it has more than 8 bits a channel, its values
// scaled into an 8-bit grey image; the conversions below begin with this.
py::object in_eight_bits(py::handle image);

// The image itself when it is RGB, or else its plain conversion, which drops transparency.
py::object as_rgb(py::handle image);

// A new RGB image: this one as it looks on white paper.
py::object on_white(py::handle image);

// The bytes of the file that `image.save(..., **options)` would write.
py::bytes encoded(py::handle image, const py::dict &options);

}  // namespace ai::imaging
