/*
 * Runs the define function of each part of the consolidation code, so that one call registers them
 * all.
 */
#include "ai/consolidation/consolidation.hpp"

#include "ai/consolidation/service_watch.hpp"

namespace ai::consolidation {

void register_consolidation() {
    define_service_watch();
    define_name_rules();
    define_similarity();
    define_merge();
    define_mapping();
    define_predefined();
    define_keyword_rules();
    define_aggregate();
}

}  // namespace ai::consolidation
