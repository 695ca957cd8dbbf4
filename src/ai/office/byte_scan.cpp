#include "ai/office/byte_scan.hpp"

#include <algorithm>

namespace ai::office {

namespace {

constexpr char32_t no_character = 0xFFFFFFFF;

std::uint16_t u16_at(Bytes bytes, std::size_t at) {
    return at + 2 <= bytes.size() ? static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8) : 0;
}

std::uint32_t u32_at(Bytes bytes, std::size_t at) {
    if (at + 4 > bytes.size()) return 0;
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

bool is_continuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

// One character from `at` on, and the position after it; a sequence that does
// not decode gives no character and moves on by one unit. Python's decoders
// drop an invalid sequence as a whole, but every byte of it would fail alone
// too, so the text that remains is the same.
struct Decoder {
    Bytes bytes;
    Encoding encoding;
    const GbkTable &gbk;

    template <Encoding fixed>
    char32_t next(std::size_t &at) const {
        if constexpr (fixed == Encoding::utf16le) {
            return next_utf16(at);
        } else {
            // Most bytes of any file are ASCII, which all three read alike.
            if (bytes[at] < 0x80 || fixed == Encoding::latin1) return bytes[at++];
            return fixed == Encoding::utf8 ? next_utf8(at) : next_gbk(at);
        }
    }

    char32_t next(std::size_t &at) const {
        switch (encoding) {
            case Encoding::latin1:
                return next<Encoding::latin1>(at);
            case Encoding::utf8:
                return next<Encoding::utf8>(at);
            case Encoding::gbk:
                return next<Encoding::gbk>(at);
            case Encoding::utf16le:
                return next<Encoding::utf16le>(at);
        }
        return bytes[at++];
    }

    char32_t next_utf8(std::size_t &at) const {
        std::uint8_t lead = bytes[at];
        if (lead < 0x80) {
            ++at;
            return lead;
        }
        std::size_t length;
        std::uint8_t low = 0x80, high = 0xBF;  // the range of the second byte
        char32_t value;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            value = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            value = lead & 0x0F;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;  // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            value = lead & 0x07;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            ++at;
            return no_character;
        }
        if (at + length > bytes.size() || bytes[at + 1] < low || bytes[at + 1] > high) {
            ++at;
            return no_character;
        }
        for (std::size_t index = 1; index < length; ++index) {
            if (!is_continuation(bytes[at + index])) {
                ++at;
                return no_character;
            }
            value = value << 6 | (bytes[at + index] & 0x3F);
        }
        at += length;
        return value;
    }

    char32_t next_gbk(std::size_t &at) const {
        std::uint8_t lead = bytes[at];
        if (lead < 0x80) {
            ++at;
            return lead;
        }
        if (lead >= 0x81 && lead <= 0xFE && at + 1 < bytes.size() && bytes[at + 1] >= 0x40) {
            char16_t value = gbk[(lead - 0x81) * gbk_trails + (bytes[at + 1] - 0x40)];
            if (value != 0) {
                at += 2;
                return value;
            }
        }
        ++at;
        return no_character;
    }

    char32_t next_utf16(std::size_t &at) const {
        if (at + 2 > bytes.size()) {
            at = bytes.size();
            return no_character;
        }
        char32_t unit = u16_at(bytes, at);
        if (unit < 0xD800 || unit > 0xDFFF) {
            at += 2;
            return unit;
        }
        char32_t low = at + 4 <= bytes.size() ? u16_at(bytes, at + 2) : 0;
        if (unit <= 0xDBFF && low >= 0xDC00 && low <= 0xDFFF) {
            at += 4;
            return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        at += 2;
        return no_character;
    }
};

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ideograph(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

// The pattern's two classes: the first character, and those after it.
class Classes {
  public:
    Classes(const ScanFormat &format, bool (*is_space)(char32_t)) : format_(format), is_space_(is_space) {
        for (char32_t c = 0; c < 0x80; ++c) {
            bool space = c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
            bool letter = is_ascii_letter(c);
            bool rest = letter || (c >= '0' && c <= '9') || space || c == '.' || c == ',' || c == ';' ||
                        c == '!' || c == '?' || format.extra_marks.find(c) != std::u32string_view::npos;
            ascii_[c] = static_cast<std::uint8_t>((letter ? first_bit : 0) | (rest ? rest_bit : 0) |
                                                  (space ? space_bit : 0));
        }
    }

    const ScanFormat &format() const { return format_; }

    bool space(char32_t c) const {
        if (c < 0x80) return (ascii_[c] & space_bit) != 0;
        // Python's own answer decides; this only spares asking it about the
        // code points far from any of its white space.
        return (c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x3000)) && is_space_(c);
    }
    bool first(char32_t c) const { return c < 0x80 ? (ascii_[c] & first_bit) != 0 : is_ideograph(c); }
    bool rest(char32_t c) const {
        if (c < 0x80) return (ascii_[c] & rest_bit) != 0;
        if (is_ideograph(c) || space(c)) return true;
        return c >= 0x3000 && format_.extra_marks.find(c) != std::u32string_view::npos;
    }

  private:
    static constexpr std::uint8_t first_bit = 1, rest_bit = 2, space_bit = 4;
    const ScanFormat &format_;
    bool (*is_space_)(char32_t);
    std::uint8_t ascii_[0x80];
};

// The first `format.kept` matches of the format's pattern, as `re.findall`
// would give them: the pattern's later characters include its first, so a
// match is the rest of a run of such characters from the run's first letter or
// ideograph on, when that rest is long enough.
template <Encoding encoding>
std::vector<std::u32string> first_matches(const Decoder &decoder, const Classes &classes) {
    const ScanFormat &format = classes.format();
    std::vector<std::u32string> matches;
    std::u32string current;
    bool started = false;
    auto close_run = [&] {
        if (started && current.size() > format.least_after_first) matches.push_back(current);
        started = false;
        current.clear();
    };
    std::size_t at = 0;
    const Bytes bytes = decoder.bytes;
    const std::size_t size = bytes.size();
    while (at < size && matches.size() < format.kept) {
        // Outside a run, ASCII that cannot start or continue one is passed over
        // in a tight loop: most bytes of a binary file are of that kind.
        if (!started) {
            if constexpr (encoding == Encoding::utf16le) {
                for (; at + 1 < size; at += 2) {
                    char32_t unit = bytes[at] | bytes[at + 1] << 8;
                    if ((unit >= 0xD800 && unit <= 0xDFFF) || classes.rest(unit)) break;
                }
            } else if constexpr (encoding == Encoding::latin1) {
                while (at < size && !classes.rest(bytes[at])) ++at;
            } else {
                while (at < size && bytes[at] < 0x80 && !classes.rest(bytes[at])) ++at;
            }
            if (at >= size) break;
        }
        char32_t c = decoder.next<encoding>(at);
        if (c == no_character) continue;
        if (!classes.rest(c)) {
            if (started) close_run();
        } else if (started) {
            current.push_back(c);
        } else if (classes.first(c)) {
            started = true;
            current.push_back(c);
        }
    }
    if (matches.size() < format.kept) close_run();
    return matches;
}

std::vector<std::u32string> first_matches(const Decoder &decoder, const Classes &classes) {
    switch (decoder.encoding) {
        case Encoding::utf8:
            return first_matches<Encoding::utf8>(decoder, classes);
        case Encoding::gbk:
            return first_matches<Encoding::gbk>(decoder, classes);
        case Encoding::utf16le:
            return first_matches<Encoding::utf16le>(decoder, classes);
        case Encoding::latin1:
            break;
    }
    return first_matches<Encoding::latin1>(decoder, classes);
}

std::size_t stripped_length(const std::u32string &text, const Classes &classes) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && classes.space(text[begin])) ++begin;
    while (end > begin && classes.space(text[end - 1])) --end;
    return end - begin;
}

std::u32string collapsed(const std::u32string &match, const Classes &classes) {
    std::u32string result;
    bool in_space = false;
    for (char32_t c : match) {
        if (classes.space(c)) {
            in_space = true;
            continue;
        }
        if (in_space && !result.empty()) result.push_back(' ');
        in_space = false;
        result.push_back(c);
    }
    return result;
}

std::u32string joined(const std::vector<std::u32string> &parts, std::u32string_view separator) {
    std::u32string result;
    for (std::size_t index = 0; index < parts.size(); ++index) {
        if (index > 0) result.append(separator);
        result.append(parts[index]);
    }
    return result;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Tabs stay; every other control character, the carriage return and Word's
// cell and paragraph marks included, becomes a line break.
char32_t readable(char32_t c) { return is_control(c) && c != '\t' ? U'\n' : c; }

// UTF-16 little-endian code units as code points, a lone surrogate dropped.
void append_utf16(std::u32string &text, Bytes bytes) {
    static const GbkTable no_table;
    Decoder decoder{bytes, Encoding::utf16le, no_table};
    for (std::size_t at = 0; at < bytes.size();) {
        char32_t c = decoder.next(at);
        if (c != no_character) text.push_back(c);
    }
}

// Word's 8-bit pieces: Windows-1252 where it differs from Latin-1.
char32_t compressed_character(std::uint8_t byte) {
    static constexpr char16_t high[32] = {0x80,   0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                          0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x8E,   0x8F,
                                          0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                          0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x9E,   0x0178};
    return byte >= 0x80 && byte <= 0x9F ? high[byte - 0x80] : byte;
}

// The fixed part of the file information block of Word 97 and later.
constexpr std::uint16_t word_identifier = 0xA5EC;
constexpr std::uint16_t first_word97_version = 0x00C0;
constexpr std::uint16_t encrypted_flag = 0x0100;
constexpr std::uint16_t table_stream_flag = 0x0200;
constexpr std::size_t fib_base_size = 32;
constexpr std::size_t clx_pair = 33;  // fcClx and lcbClx in the FibRgFcLcb97 pairs

struct Span {
    std::size_t offset, size;
};

std::optional<Span> clx_of(Bytes fib) {
    std::size_t at = fib_base_size;
    std::size_t words = u16_at(fib, at);
    at += 2 + 2 * words;
    std::size_t longs = u16_at(fib, at);
    at += 2 + 4 * longs;
    std::size_t pairs = u16_at(fib, at);
    at += 2;
    if (pairs <= clx_pair || at + 8 * (clx_pair + 1) > fib.size()) return std::nullopt;
    return Span{u32_at(fib, at + 8 * clx_pair), u32_at(fib, at + 8 * clx_pair + 4)};
}

// The piece descriptors of a Clx: first any property runs, then the table.
std::optional<Bytes> piece_table(Bytes table, Span clx) {
    if (clx.offset > table.size() || clx.size > table.size() - clx.offset) return std::nullopt;
    Bytes rest = table.subspan(clx.offset, clx.size);
    std::size_t at = 0;
    while (at < rest.size() && rest[at] == 0x01) {
        std::size_t grpprl = u16_at(rest, at + 1);
        at += 3 + grpprl;
    }
    if (at + 5 > rest.size() || rest[at] != 0x02) return std::nullopt;
    std::size_t size = u32_at(rest, at + 1);
    at += 5;
    if (size > rest.size() - at) return std::nullopt;
    return rest.subspan(at, size);
}

// Field codes sit between a field's begin mark and its separator; only the
// result after the separator is text. Fields nest. The open fields still in
// their code are counted, so each character costs the same however many
// fields a damaged file leaves open.
class FieldFilter {
  public:
    // Whether `c` is text to keep; the marks themselves never are.
    bool keeps(char32_t c) {
        switch (c) {
            case 0x13:
                in_code_.push_back(true);
                ++codes_;
                return false;
            case 0x14:
                if (!in_code_.empty() && in_code_.back()) {
                    in_code_.back() = false;
                    --codes_;
                }
                return false;
            case 0x15:
                if (!in_code_.empty()) {
                    if (in_code_.back()) --codes_;
                    in_code_.pop_back();
                }
                return false;
            default:
                return codes_ == 0;
        }
    }

  private:
    std::vector<bool> in_code_;
    std::size_t codes_ = 0;
};

// One stretch of a document's text in the WordDocument stream: `offset` in
// bytes, `characters` long, in 8 bits (Windows-1252) or 16.
struct Piece {
    std::size_t offset, characters;
    bool compressed;
};

// The text of `pieces`, in order, field codes dropped. A piece table may list
// one stretch again and again: no more characters are read than the stream
// holds bytes, and none kept once the text is long enough for the cut and its
// length test is decided. Whether any kept character is stored in 16 bits is
// a property of the whole document, not of how much of it the cut keeps, so
// the pieces are still walked for that alone (within the same bound).
StoredText pieces_text(Bytes word_document, const std::vector<Piece> &pieces, const TextNeeded &needed) {
    StoredText stored;
    FieldFilter fields;
    std::u32string piece;
    std::size_t budget = word_document.size();
    std::size_t first_visible = std::u32string::npos, last_visible = 0;
    bool full = false;
    auto enough = [&] {
        return stored.text.size() >= needed.characters && first_visible != std::u32string::npos &&
               last_visible - first_visible + 1 > needed.least_length;
    };
    // A piece is decoded a part at a time, so that a long one costs no more
    // memory than the text kept.
    constexpr std::size_t part_size = 1 << 16;
    // Past the last piece stored in 16 bits, a full text has nothing left to learn.
    std::size_t wide_pieces = 0;
    for (const Piece &listed : pieces) wide_pieces += listed.compressed ? 0 : 1;
    for (const Piece &listed : pieces) {
        if (budget == 0 || (full && (stored.wide || wide_pieces == 0))) break;
        if (!listed.compressed) --wide_pieces;
        std::size_t offset = listed.offset;
        if (offset >= word_document.size()) continue;
        std::size_t width = listed.compressed ? 1 : 2;
        std::size_t characters = std::min(listed.characters, budget);
        Bytes stretch = word_document.subspan(offset);
        stretch = stretch.first(std::min(characters, stretch.size() / width) * width);
        std::size_t decoded = 0;
        while (!stretch.empty() && !(full && (stored.wide || (listed.compressed && wide_pieces == 0)))) {
            std::size_t take = std::min(stretch.size(), part_size * width);
            // A surrogate pair stays in one part.
            if (!listed.compressed && take < stretch.size() && take >= 2) {
                std::uint16_t last = u16_at(stretch, take - 2);
                if (last >= 0xD800 && last <= 0xDBFF) take += 2;
            }
            piece.clear();
            if (listed.compressed) {
                for (std::uint8_t byte : stretch.first(take)) piece.push_back(compressed_character(byte));
            } else {
                append_utf16(piece, stretch.first(take));
            }
            stretch = stretch.subspan(take);
            decoded += piece.size();
            for (char32_t c : piece) {
                if (!fields.keeps(c)) continue;
                if (!listed.compressed) stored.wide = true;
                if (full) {
                    if (stored.wide) break;
                    continue;
                }
                char32_t kept = readable(c);
                if (!needed.is_space(kept)) {
                    if (first_visible == std::u32string::npos) first_visible = stored.text.size();
                    last_visible = stored.text.size();
                }
                stored.text.push_back(kept);
                full = enough();
            }
        }
        budget -= std::min(budget, decoded);
    }
    return stored;
}

// Record types of the PowerPoint binary format.
constexpr std::uint16_t text_chars_atom = 0x0FA0;
constexpr std::uint16_t text_bytes_atom = 0x0FA8;
constexpr std::uint16_t main_master = 0x03F8;
constexpr std::uint16_t notes = 0x03F0;
constexpr std::uint16_t handout = 0x0FC9;
constexpr std::uint16_t container_version = 0x0F;

bool has_visible(const std::u32string &text) {
    return std::ranges::any_of(text, [](char32_t c) { return c != '\n' && c != '\t' && c != ' '; });
}

}  // namespace

const ScanFormat doc_scan{
    {Encoding::utf8, Encoding::gbk, Encoding::utf16le, Encoding::latin1}, U"", 5, 20, false, U" ", 50};

const ScanFormat ppt_scan{{Encoding::utf16le, Encoding::utf8, Encoding::gbk, Encoding::latin1},
                          U"：；。，、？！\"（）()",
                          15,
                          30,
                          true,
                          U"\n\n",
                          100};

std::optional<ScanResult> scan_runs(Bytes bytes, const ScanFormat &format, const GbkTable &gbk,
                                    bool (*is_space)(char32_t)) {
    Classes classes{format, is_space};
    for (Encoding encoding : format.encodings) {
        std::vector<std::u32string> matches = first_matches(Decoder{bytes, encoding, gbk}, classes);
        if (matches.size() <= 3) continue;
        if (format.cleaned) {
            std::vector<std::u32string> kept;
            for (const std::u32string &match : matches) {
                std::u32string clean = collapsed(match, classes);
                if (clean.size() > 20) kept.push_back(std::move(clean));
            }
            matches = std::move(kept);
            if (matches.empty()) continue;
        }
        std::u32string text = joined(matches, format.separator);
        if (stripped_length(text, classes) > format.least_length)
            return ScanResult{encoding, text, matches.size()};
    }
    return std::nullopt;
}

std::optional<int> word_table_stream(Bytes word_document) {
    if (u16_at(word_document, 0) != word_identifier || u16_at(word_document, 2) < first_word97_version) {
        return std::nullopt;
    }
    std::uint16_t flags = u16_at(word_document, 0x0A);
    if ((flags & encrypted_flag) != 0) return std::nullopt;
    return (flags & table_stream_flag) != 0 ? 1 : 0;
}

namespace {

// The text by the piece descriptors `pieces` (a PlcPcd).
std::optional<StoredText> listed_text(Bytes word_document, Bytes pieces, const TextNeeded &needed) {
    if (pieces.size() < 4 || (pieces.size() - 4) % 12 != 0) return std::nullopt;
    std::size_t count = (pieces.size() - 4) / 12;
    std::size_t descriptors = 4 * (count + 1);
    std::vector<Piece> listed;
    listed.reserve(count);
    for (std::size_t index = 0; index < count; ++index) {
        std::uint32_t start = u32_at(pieces, 4 * index), end = u32_at(pieces, 4 * index + 4);
        if (end <= start) continue;
        std::uint32_t fc = u32_at(pieces, descriptors + 8 * index + 2);
        bool compressed = (fc & 0x40000000) != 0;
        std::size_t offset = fc & 0x3FFFFFFF;
        listed.push_back({compressed ? offset / 2 : offset, end - start, compressed});
    }
    StoredText stored = pieces_text(word_document, listed, needed);
    stored.fragments = count;
    return stored;
}

}  // namespace

std::optional<StoredText> word_text(Bytes word_document, Bytes table, const TextNeeded &needed) {
    if (!word_table_stream(word_document)) return std::nullopt;
    auto clx = clx_of(word_document);
    if (!clx) return std::nullopt;
    auto pieces = piece_table(table, *clx);
    if (!pieces) return std::nullopt;
    return listed_text(word_document, *pieces, needed);
}

std::optional<StoredText> slide_text(Bytes document) {
    StoredText stored;
    std::size_t at = 0;
    // The records of a container follow its header, so one pass in file order
    // visits every record of the tree; a container left out is stepped over
    // whole. A record ends where it says or where the container that holds it
    // ends, whichever comes first: one damaged length then costs only the rest
    // of its own container, not the slides after it. Each step moves on by at
    // least a header, so damaged lengths never hold the walk.
    std::vector<std::size_t> open_ends;
    while (true) {
        while (!open_ends.empty() && at >= open_ends.back()) open_ends.pop_back();
        std::size_t limit = open_ends.empty() ? document.size() : open_ends.back();
        if (at + 8 > limit) {
            if (open_ends.empty()) break;
            at = limit;
            continue;
        }
        std::uint16_t version = u16_at(document, at) & 0x0F;
        std::uint16_t type = u16_at(document, at + 2);
        std::size_t size = u32_at(document, at + 4);
        std::size_t body = at + 8;
        std::size_t end = size > limit - body ? limit : body + size;
        if (version == container_version) {
            if (type == main_master || type == notes || type == handout) {
                at = end;
            } else {
                open_ends.push_back(end);
                at = body;
            }
            continue;
        }
        if (type == text_chars_atom || type == text_bytes_atom) {
            std::u32string fragment;
            Bytes stored_bytes = document.subspan(body, end - body);
            if (type == text_chars_atom) {
                append_utf16(fragment, stored_bytes);
            } else {
                for (std::uint8_t byte : stored_bytes) fragment.push_back(byte);
            }
            for (char32_t &c : fragment) c = readable(c);
            if (has_visible(fragment)) {
                if (!stored.text.empty()) stored.text.push_back('\n');
                stored.text.append(fragment);
                stored.wide = stored.wide || type == text_chars_atom;
                ++stored.fragments;
            }
        }
        at = end;
    }
    return stored;
}

// ---------------------------------------------------------------------------
// A compound file that cannot be read as a whole: cut short, or with damaged
// tables. Its header, allocation table and directory are taken as far as the
// bytes hold them, and a stream is followed sector by sector until its chain
// leaves what is there. Where an allocation-table sector is lost, the next
// sector is taken to follow (writers lay streams out in order); where the
// directory is lost, the stream is found by how it begins. Only the streams
// that hold the document are read: the directory, the class and stream names
// and the property sets are the container's, not the document's text.

namespace {

constexpr std::uint32_t end_of_chain = 0xFFFFFFFE;
constexpr std::uint32_t last_regular_sector = 0xFFFFFFFA;
constexpr std::size_t header_difat_entries = 109;
constexpr std::size_t directory_entry_size = 128;
constexpr std::uint8_t stream_entry = 2;
constexpr std::uint8_t root_entry = 5;

struct Entry {
    std::u16string name;
    std::uint8_t type;
    std::uint32_t left, right, child;  // the directory's tree, by entry number
    std::uint32_t start;
    std::size_t size;
};

class DamagedCompound {
  public:
    explicit DamagedCompound(Bytes file) : file_(file) {
        if (file.size() < 512 ||
            !std::equal(std::begin(compound_signature), std::end(compound_signature), file.begin())) {
            return;
        }
        std::uint16_t sector_shift = u16_at(file, 0x1E), mini_shift = u16_at(file, 0x20);
        if ((sector_shift != 9 && sector_shift != 12) || mini_shift >= sector_shift) return;
        sector_ = std::size_t{1} << sector_shift;
        mini_ = std::size_t{1} << mini_shift;
        mini_cutoff_ = u32_at(file, 0x38);
        sectors_ = file.size() / sector_ + (file.size() % sector_ != 0);  // the header's sector included
        read_allocation_table();
        read_directory();
        valid_ = true;
    }

    bool valid() const { return valid_; }

    // The stream of that name as far as the file holds it; nothing when the
    // directory is whole and has no such stream, or when the entry is lost.
    std::optional<std::vector<std::uint8_t>> stream(std::u16string_view name) const {
        // The document's streams hang off the root; a stream of the same name
        // inside a storage (an embedded object) is another document's. Where
        // the tree is lost, any entry of that name is the best there is.
        const Entry *found = nullptr;
        for (std::size_t index : top_level_) {
            const Entry &entry = entries_[index];
            if (entry.type == stream_entry && entry.name == name) {
                found = &entry;
                break;
            }
        }
        if (found == nullptr && !tree_whole_) {
            for (const Entry &entry : entries_) {
                if (entry.type == stream_entry && entry.name == name) {
                    found = &entry;
                    break;
                }
            }
        }
        if (found != nullptr) {
            const Entry &entry = *found;
            if (entry.size < mini_cutoff_) {
                if (!root_) return std::nullopt;
                std::vector<std::uint8_t> mini = chain(root_->start, 0, root_->size);
                return mini_chain(mini, entry.start, entry.size);
            }
            return chain(entry.start, 0, entry.size);
        }
        return std::nullopt;
    }

    // Whether every sector of the directory was there to read.
    bool directory_whole() const { return directory_whole_; }

    // The bytes from file offset `at` on, following the chain of the sector
    // that holds it: a stream found by its beginning, without its entry.
    std::vector<std::uint8_t> from(std::size_t at, std::size_t most) const {
        std::size_t sector = at / sector_ - 1;
        return chain(static_cast<std::uint32_t>(sector), at % sector_, most);
    }

    // The first file offset after the header where `begins` holds: a stream
    // starts at a sector, and a small one at any mini sector of the mini stream.
    template <typename Test>
    std::optional<std::size_t> find(Test begins) const {
        for (std::size_t at = sector_; at < file_.size(); at += mini_) {
            if (begins(file_.subspan(at))) return at;
        }
        return std::nullopt;
    }

  private:
    bool present(std::uint32_t sector) const {
        return sector <= last_regular_sector && std::size_t{sector} + 1 < sectors_;
    }

    Bytes sector_bytes(std::uint32_t sector) const {
        std::size_t at = (std::size_t{sector} + 1) * sector_;
        return file_.subspan(at, std::min(sector_, file_.size() - at));
    }

    std::uint32_t next(std::uint32_t sector) const {
        if (sector < known_.size() && known_[sector]) return fat_[sector];
        return sector + 1;  // lost: the writer's order is the best guess
    }

    void read_allocation_table() {
        std::size_t fat_sectors = u32_at(file_, 0x2C);
        std::size_t per_sector = sector_ / 4;
        // Never more than the file can hold.
        fat_sectors = std::min(fat_sectors, sectors_);
        std::vector<std::uint32_t> listed;
        for (std::size_t index = 0; index < header_difat_entries && listed.size() < fat_sectors; ++index) {
            listed.push_back(u32_at(file_, 0x4C + 4 * index));
        }
        std::uint32_t difat = u32_at(file_, 0x44);
        std::size_t steps = 0;
        while (listed.size() < fat_sectors && present(difat) && steps++ < sectors_) {
            Bytes block = sector_bytes(difat);
            for (std::size_t index = 0; index + 1 < per_sector && listed.size() < fat_sectors; ++index) {
                listed.push_back(u32_at(block, 4 * index));
            }
            difat = u32_at(block, 4 * (per_sector - 1));
        }
        std::size_t covered = std::min(listed.size() * per_sector, sectors_);
        fat_.assign(covered, 0);
        known_.assign(covered, false);
        for (std::size_t index = 0; index < listed.size(); ++index) {
            if (!present(listed[index])) continue;
            Bytes block = sector_bytes(listed[index]);
            for (std::size_t slot = 0; slot < per_sector; ++slot) {
                std::size_t sector = index * per_sector + slot;
                if (sector >= covered || 4 * slot + 4 > block.size()) break;
                fat_[sector] = u32_at(block, 4 * slot);
                known_[sector] = true;
            }
        }
    }

    // The bytes of the chain from `sector`, starting `skip` bytes into it, at
    // most `most` of them, as far as the file holds the chain.
    std::vector<std::uint8_t> chain(std::uint32_t sector, std::size_t skip, std::size_t most) const {
        std::vector<std::uint8_t> bytes;
        for (std::size_t steps = 0; steps < sectors_ && bytes.size() < most && present(sector); ++steps) {
            Bytes block = sector_bytes(sector);
            if (skip < block.size()) {
                block = block.subspan(skip, std::min(block.size() - skip, most - bytes.size()));
                bytes.insert(bytes.end(), block.begin(), block.end());
            }
            skip = 0;
            if (sector_bytes(sector).size() < sector_) break;  // the file ends inside it
            sector = next(sector);
        }
        return bytes;
    }

    std::vector<std::uint8_t> mini_chain(const std::vector<std::uint8_t> &mini, std::uint32_t sector,
                                         std::size_t most) const {
        std::vector<std::uint8_t> bytes;
        // The last mini sector may be there only in part.
        std::size_t count = (mini.size() + mini_ - 1) / mini_;
        for (std::size_t steps = 0; steps < count && bytes.size() < most && sector < count; ++steps) {
            auto at = mini.begin() + static_cast<std::ptrdiff_t>(sector * mini_);
            std::size_t take = std::min({mini_, most - bytes.size(), mini.size() - sector * mini_});
            bytes.insert(bytes.end(), at, at + static_cast<std::ptrdiff_t>(take));
            if (sector < mini_known_.size() && mini_known_[sector]) {
                std::uint32_t following = mini_fat_[sector];
                if (following == end_of_chain) break;
                sector = following;
            } else {
                ++sector;
            }
        }
        return bytes;
    }

    void read_directory() {
        std::uint32_t sector = u32_at(file_, 0x30);
        for (std::size_t steps = 0; steps < sectors_; ++steps) {
            if (!present(sector) || sector_bytes(sector).size() < sector_) break;
            Bytes block = sector_bytes(sector);
            for (std::size_t at = 0; at + directory_entry_size <= block.size(); at += directory_entry_size) {
                entries_.push_back(entry_at(block.subspan(at, directory_entry_size)));
            }
            if (sector >= known_.size() || !known_[sector]) break;
            sector = fat_[sector];
            if (sector == end_of_chain) {
                directory_whole_ = true;
                break;
            }
        }
        if (entries_.empty() || entries_.front().type != root_entry) {
            directory_whole_ = false;
            return;
        }
        root_ = entries_.front();
        find_top_level();
        std::vector<std::uint8_t> table = chain(u32_at(file_, 0x3C), 0, sector_ * u32_at(file_, 0x40));
        for (std::size_t at = 0; at + 4 <= table.size(); at += 4) {
            mini_fat_.push_back(u32_at(Bytes(table), at));
            mini_known_.push_back(true);
        }
    }

    // The entries that hang off the root: its child and that child's
    // siblings, each visited once.
    void find_top_level() {
        constexpr std::uint32_t no_entry = 0xFFFFFFFF;
        std::vector<bool> seen(entries_.size(), false);
        std::vector<std::uint32_t> pending{root_->child};
        tree_whole_ = true;
        while (!pending.empty()) {
            std::uint32_t index = pending.back();
            pending.pop_back();
            if (index == no_entry) continue;
            if (index >= entries_.size()) {
                tree_whole_ = false;  // in a directory sector that is lost
                continue;
            }
            if (seen[index]) continue;
            seen[index] = true;
            top_level_.push_back(index);
            pending.push_back(entries_[index].left);
            pending.push_back(entries_[index].right);
        }
        // In the directory's order, as the writer laid the streams out.
        std::ranges::sort(top_level_);
    }

    Entry entry_at(Bytes raw) const {
        Entry entry{};
        std::size_t length = std::min<std::size_t>(u16_at(raw, 0x40), 64);
        for (std::size_t at = 0; at + 2 <= length; at += 2) {
            char16_t c = static_cast<char16_t>(u16_at(raw, at));
            if (c == 0) break;
            entry.name.push_back(c);
        }
        entry.type = raw[0x42];
        entry.left = u32_at(raw, 0x44);
        entry.right = u32_at(raw, 0x48);
        entry.child = u32_at(raw, 0x4C);
        entry.start = u32_at(raw, 0x74);
        entry.size = u32_at(raw, 0x78);
        return entry;
    }

    Bytes file_;
    bool valid_ = false;
    std::size_t sector_ = 512, mini_ = 64, mini_cutoff_ = 4096, sectors_ = 0;
    std::vector<std::uint32_t> fat_;
    std::vector<bool> known_;
    std::vector<std::uint32_t> mini_fat_;
    std::vector<bool> mini_known_;
    std::vector<Entry> entries_;
    std::optional<Entry> root_;
    std::vector<std::size_t> top_level_;
    bool tree_whole_ = false;
    bool directory_whole_ = false;
};

// What a Word 97 or later document's stream begins with: its identifier, a
// version of that format, and the counts of the two fixed arrays that follow.
bool begins_word_document(Bytes at) {
    return u16_at(at, 0) == word_identifier && u16_at(at, 2) >= first_word97_version &&
           u16_at(at, 32) == 14 && u16_at(at, 62) == 22;
}

// The PowerPoint stream begins with the document container, whose first
// record is the document atom of fixed size.
bool begins_slide_document(Bytes at) {
    return u16_at(at, 0) == container_version && u16_at(at, 2) == 0x03E8 && u16_at(at, 8) == 0x0001 &&
           u16_at(at, 10) == 0x03E9 && u32_at(at, 12) == 40;
}

// The characters of all the stories that the header counts (ccpText to
// ccpHdrTxbx), or nothing when the header is too short to hold them.
std::optional<std::size_t> story_characters(Bytes document) {
    std::size_t at = fib_base_size;
    at += 2 + 2 * std::size_t{u16_at(document, at)};
    std::size_t longs = u16_at(document, at);
    at += 2;
    constexpr std::size_t first_count = 3, last_count = 10;
    if (longs <= last_count || at + 4 * (last_count + 1) > document.size()) return std::nullopt;
    std::size_t characters = 0;
    for (std::size_t index = first_count; index <= last_count; ++index) {
        characters += u32_at(document, at + 4 * index);
    }
    return characters;
}

// The piece table of a document whose table stream cannot be found by name:
// where the file holds a table of the size that the header gives, starting
// at character 0 and ending at the character count of its stories.
std::optional<Bytes> found_piece_table(Bytes file, Bytes document) {
    auto clx = clx_of(document);
    auto characters = story_characters(document);
    if (!clx || !characters || clx->size < 5 + 16) return std::nullopt;
    std::size_t size = clx->size - 5;  // a Clx of the piece table alone, as Word writes it
    if ((size - 4) % 12 != 0) return std::nullopt;
    std::size_t count = (size - 4) / 12;
    const std::uint8_t head[9] = {0x02,
                                  static_cast<std::uint8_t>(size),
                                  static_cast<std::uint8_t>(size >> 8),
                                  static_cast<std::uint8_t>(size >> 16),
                                  static_cast<std::uint8_t>(size >> 24),
                                  0,
                                  0,
                                  0,
                                  0};
    // Candidates are checked for no more, in all, than the file has bytes, so
    // that a file made of near-tables still costs one pass.
    std::size_t checked = 0;
    for (auto at = file.begin(); file.end() - at >= static_cast<std::ptrdiff_t>(5 + size);) {
        at = std::search(at, file.end(), std::begin(head), std::end(head));
        if (file.end() - at < static_cast<std::ptrdiff_t>(5 + size)) break;
        Bytes pieces = file.subspan(static_cast<std::size_t>(at - file.begin()) + 5, size);
        std::size_t last = u32_at(pieces, 4 * count);
        if (last == *characters || last == *characters + 1) {
            bool ordered = true;
            for (std::size_t index = 0; index < count && ordered; ++index, ++checked) {
                ordered = u32_at(pieces, 4 * index) <= u32_at(pieces, 4 * index + 4);
            }
            if (ordered) return pieces;
            if (checked > file.size()) break;
        }
        ++at;
    }
    return std::nullopt;
}

// Where the document's header says its text lies, for a document whose piece
// table is lost: a document saved whole (not fast-saved) keeps its text in
// one stretch, from its first text byte to its last, 8 or 16 bits to a
// character by how the stretch's length compares with the character count of
// its stories.
std::optional<StoredText> header_text(Bytes document, const TextNeeded &needed) {
    constexpr std::uint16_t fast_saved_flag = 0x0004;
    if (!word_table_stream(document) || (u16_at(document, 0x0A) & fast_saved_flag) != 0) return std::nullopt;
    std::size_t first = u32_at(document, 0x18), last = u32_at(document, 0x1C);
    auto characters = story_characters(document);
    if (!characters || last <= first) return std::nullopt;
    std::size_t span = last - first;
    bool compressed;
    if (span == 2 * *characters || span == 2 * (*characters + 1)) {
        compressed = false;
    } else if (span == *characters || span == *characters + 1) {
        compressed = true;
    } else {
        return std::nullopt;
    }
    StoredText stored = pieces_text(document, {{first, compressed ? span : span / 2, compressed}}, needed);
    stored.fragments = 1;
    return stored;
}

}  // namespace

std::optional<StoredText> salvaged_word_text(Bytes file, const TextNeeded &needed) {
    DamagedCompound compound(file);
    if (!compound.valid()) return std::nullopt;
    std::vector<std::uint8_t> document;
    if (auto found = compound.stream(u"WordDocument")) {
        document = std::move(*found);
    } else if (auto at = compound.directory_whole() ? std::nullopt : compound.find(begins_word_document)) {
        document = compound.from(*at, file.size());
    } else {
        return std::nullopt;
    }
    auto number = word_table_stream(document);
    if (!number) return std::nullopt;
    std::optional<StoredText> by_pieces;
    if (auto table = compound.stream(*number == 1 ? u"1Table" : u"0Table")) {
        by_pieces = word_text(document, *table, needed);
    } else if (auto pieces = compound.directory_whole() ? std::nullopt : found_piece_table(file, document)) {
        by_pieces = listed_text(document, *pieces, needed);
    }
    if (by_pieces && has_visible(by_pieces->text)) return by_pieces;
    auto by_header = header_text(document, needed);
    return by_header && has_visible(by_header->text) ? by_header : by_pieces;
}

std::optional<StoredText> salvaged_slide_text(Bytes file) {
    DamagedCompound compound(file);
    if (!compound.valid()) return std::nullopt;
    if (auto found = compound.stream(u"PowerPoint Document")) return slide_text(*found);
    if (compound.directory_whole()) return std::nullopt;
    auto at = compound.find(begins_slide_document);
    if (!at) return std::nullopt;
    return slide_text(compound.from(*at, file.size()));
}

}  // namespace ai::office
