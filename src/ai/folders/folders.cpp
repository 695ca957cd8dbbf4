#include "ai/folders/folders.hpp"

namespace ai::folders {

void register_folders() {
    define_hashing();
    define_duplicates();
    define_keeper();
    define_scan();
    define_classification();  // safe_classify_folder needs the frame's timeout_decorator
    define_classification_run();
    define_transfer();
}

}  // namespace ai::folders
