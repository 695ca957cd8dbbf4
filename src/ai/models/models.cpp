/*
 * Registers the model functions by calling each area's define function once, in turn.
 */
#include "ai/models/models.hpp"

namespace ai::models {

void register_models() {
    define_answer_cleaning();
    define_classification();
    define_matching();
    define_factory();
    define_connectivity();
    define_settings_test();
    define_self_test();
}

}  // namespace ai::models
