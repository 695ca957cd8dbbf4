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

// Pillow work; the caller holds `_PIL_LOCK`.

// The image itself when it is RGB, or else its plain conversion, which drops transparency.
py::object as_rgb(py::handle image);

// A new RGB image: this one as it looks on white paper.
py::object on_white(py::handle image);

// The bytes of the file that `image.save(..., **options)` would write.
py::bytes encoded(py::handle image, const py::dict &options);

}  // namespace ai::imaging
