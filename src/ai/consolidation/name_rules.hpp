// Comparing category names without a model.
#pragma once

#include <string>

#include "ai/bridge/bridge.hpp"

namespace ai::consolidation {

// A name as the rules see it: its letters and digits, each lower-cased.
// Construction requires the GIL; comparing does not.
class NormalisedName {
  public:
    explicit NormalisedName(py::handle name);

    // Nothing is left of the name. The empty text occurs in every text, so such
    // a name is alike only to itself, in any case: else one emoji would swallow
    // the tree.
    bool is_blank() const { return letters_.empty(); }

    // The rule for one pair, where the distance counts relative to the length.
    bool is_similar_to(const NormalisedName &other) const;

    // The rule for merging a tree, where the distance counts as it is and short
    // names merge by containment only.
    bool merges_with(const NormalisedName &other) const;

  private:
    bool overlaps(const NormalisedName &other) const;
    bool begins_like(const NormalisedName &other) const;

    std::u32string letters_;
    std::u32string symbols_;  // the whole lower-cased name, of a blank name only
};

}  // namespace ai::consolidation
