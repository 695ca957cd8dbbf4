#pragma once

#include <vector>

namespace ai::consolidation {

struct KeywordGroup {
    const char *name;
    std::vector<const char *> keywords;
};

// The order of groups and of keywords matters: the first match decides.
using KeywordTable = std::vector<KeywordGroup>;

}  // namespace ai::consolidation
