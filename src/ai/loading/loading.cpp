/*
 * Registers the module's Python functions by calling each definition in turn.
 */
#include "ai/loading/loading.hpp"

namespace ai::loading {

void register_loading() {
    define_loader();
    define_metadata();
}

}  // namespace ai::loading
