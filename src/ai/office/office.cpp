/*
 * Registers the Word, Excel and PowerPoint extractors by running each format's definitions.
 */
#include "ai/office/office.hpp"

namespace ai::office {

void register_office() {
    define_word();
    define_excel();
    define_powerpoint();
}

}  // namespace ai::office
