// Text in the bytes of a legacy Word or PowerPoint file. Pure computation on a
// view of the bytes: nothing here touches a Python object, so all of it runs
// without the GIL, and every read is checked against the end of its input,
// whatever the input holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ai::office {

using Bytes = std::span<const std::uint8_t>;

// The decodings of the raw scan, each as Python's codec of that name with
// errors="ignore": a byte sequence that does not decode is dropped.
enum class Encoding { utf8, gbk, utf16le, latin1 };

// What the GBK codec makes of each two-byte sequence: index
// (lead - 0x81) * 192 + (trail - 0x40), zero where the pair does not decode.
// Taken from Python's own codec (see raw_text.cpp), so the two cannot differ.
inline constexpr std::size_t gbk_leads = 0xFE - 0x81 + 1;
inline constexpr std::size_t gbk_trails = 0xFF - 0x40 + 1;
using GbkTable = std::vector<char16_t>;

struct ScanFormat {
    std::vector<Encoding> encodings;  // in the order they are tried
    std::u32string_view
        extra_marks;  // allowed after the first character, beside letters, digits and white space
    std::size_t least_after_first;
    std::size_t kept;  // matches looked at
    bool cleaned;      // PPT: white-space runs to one blank, ends trimmed, only matches longer than 20 kept
    std::u32string_view separator;
    std::size_t least_length;  // the joined text, stripped, must be longer than this
};

extern const ScanFormat doc_scan;
extern const ScanFormat ppt_scan;

struct ScanResult {
    Encoding encoding;
    std::u32string text;  // unstripped
    std::size_t fragments;
};

// The runs of readable text in `bytes`, by the first encoding that gives
// enough of them. `is_space` is Python's `str.isspace` for one code point.
std::optional<ScanResult> scan_runs(Bytes bytes, const ScanFormat &format, const GbkTable &gbk,
                                    bool (*is_space)(char32_t));

// The text that a compound file stores, control characters as line breaks.
struct StoredText {
    std::u32string text;
    bool wide = false;  // some of it was stored in 16 bits
    std::size_t fragments = 0;
};

inline constexpr std::uint8_t compound_signature[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

// Which table stream a Word 97 or later document uses ("0Table" or "1Table"),
// or nothing for an encrypted document or one that is not of that format.
std::optional<int> word_table_stream(Bytes word_document);

// How much of a stored text its reader needs: `characters` for the cut, and
// enough to tell whether it is longer than `least_length` once stripped of
// the white space that `is_space` (Python's `str.isspace`) names.
struct TextNeeded {
    std::size_t characters;
    std::size_t least_length;
    bool (*is_space)(char32_t);
};

// The document's text by its piece table, field codes dropped; the text may
// end once it holds what `needed` asks for.
std::optional<StoredText> word_text(Bytes word_document, Bytes table, const TextNeeded &needed);

// The text records of the "PowerPoint Document" stream outside the masters,
// notes and handouts.
std::optional<StoredText> slide_text(Bytes document);

// The same texts from a compound file that cannot be read as a whole (cut
// short, or with damaged tables): the document's streams as far as the bytes
// hold them, found through what is left of the file's tables. Nothing when no
// such stream is left.
std::optional<StoredText> salvaged_word_text(Bytes file, const TextNeeded &needed);
std::optional<StoredText> salvaged_slide_text(Bytes file);

}  // namespace ai::office
