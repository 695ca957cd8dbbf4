/*
 * Computes the Levenshtein distance of two texts row by row, in memory proportional to the shorter
 * one.
 */
#include "ai/consolidation/edit_distance.hpp"

#include <algorithm>
#include <numeric>
#include <utility>
#include <vector>

namespace ai::consolidation {

std::size_t edit_distance(std::u32string_view first, std::u32string_view second) {
    if (first.size() < second.size()) std::swap(first, second);
    // One row, overwritten in place: `diagonal` keeps the one old entry still needed.
    std::vector<std::size_t> row(second.size() + 1);
    std::iota(row.begin(), row.end(), std::size_t{0});
    for (char32_t c : first) {
        // `row[0]` counts the characters of `first` read so far, the cost of deleting them all.
        // With an empty `second` it is the result.
        std::size_t diagonal = row[0]++;
        for (std::size_t j = 0; j < second.size(); ++j) {
            std::size_t substitution = diagonal + (c == second[j] ? 0 : 1);
            diagonal = row[j + 1];
            row[j + 1] = std::min(std::min(diagonal, row[j]) + 1, substitution);
        }
    }
    return row.back();
}

}  // namespace ai::consolidation
