#pragma once

#include <cstddef>
#include <string_view>

namespace ai::consolidation {

// The least number of insertions, deletions and substitutions of one code point
// that turn one text into the other. Needs no GIL.
std::size_t edit_distance(std::u32string_view first, std::u32string_view second);

}  // namespace ai::consolidation
