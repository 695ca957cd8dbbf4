/*
 * Registers the functions of renaming by calling each definer once.
 */
#include "ai/renaming/renaming.hpp"

namespace ai::renaming {

void register_renaming() {
    define_name_structure();
    define_content_name();
    define_single_file();
    define_batch();
}

}  // namespace ai::renaming
