/*
 * Registers the recognisers and their helpers by running each part's define function in turn.
 */
#include "ai/imaging/imaging.hpp"

namespace ai::imaging {

void register_imaging() {
    define_clients();
    define_moonshot();
    define_llava();
    define_compression();
    define_online_model();
    define_preprocessing();
    define_ocr();
}

}  // namespace ai::imaging
