// The `language` setting. Most operations are English only for exactly
// "English"; a few are Chinese only for exactly "Chinese". They differ for
// every other value.
#pragma once

#include "ai/bridge/bridge.hpp"

namespace ai {

inline bool is_english(py::handle language) { return equals(language, "English"); }
inline bool is_chinese(py::handle language) { return equals(language, "Chinese"); }

struct TextPair {
    const char *chinese;
    const char *english;

    const char *in(py::handle language) const { return is_english(language) ? english : chinese; }
    const char *in_english_unless_chinese(py::handle language) const {
        return is_chinese(language) ? chinese : english;
    }
};

}  // namespace ai
