// The two runs of parameters that all three renaming entry points declare.
#pragma once

#include "ai/bridge/bridge.hpp"

namespace ai::renaming {

inline Parameters leading_parameters() {
    return {{"llm"},
            {"api_key", Kind::text},
            {"is_local", Kind::flag},
            {"custom_prompt", Kind::text, ""},
            {"max_chars", Kind::integer, 5000},
            {"keep_extension", Kind::flag, true},
            {"image_recognition_method", Kind::any, "tesseract"}};
}

inline Parameters trailing_parameters() {
    return {{"language", Kind::text, "Chinese"},
            {"online_model", Kind::text_or_none, none},
            {"api_base", Kind::text_or_none, none},
            {"model_name", Kind::text_or_none, none}};
}

// Their arguments but for `llm`, to hand on as keywords.
inline py::dict shared_keywords(const Arguments &args) {
    return args.keywords({"api_key", "is_local", "custom_prompt", "max_chars", "keep_extension",
                          "image_recognition_method", "language", "online_model", "api_base", "model_name"});
}

}  // namespace ai::renaming
