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

std::optional<StoredText> word_text(Bytes word_document, Bytes table, const TextNeeded &needed) {
    if (!word_table_stream(word_document)) return std::nullopt;
    auto clx = clx_of(word_document);
    if (!clx) return std::nullopt;
    auto pieces = piece_table(table, *clx);
    if (!pieces || pieces->size() < 4 || (pieces->size() - 4) % 12 != 0) return std::nullopt;
    std::size_t count = (pieces->size() - 4) / 12;
    std::size_t descriptors = 4 * (count + 1);
    StoredText stored;
    FieldFilter fields;
    std::u32string piece;
    // A piece table may list one stretch again and again: no more characters
    // are read than the stream holds bytes, and none once the text is long
    // enough for the cut and its length test is decided.
    std::size_t budget = word_document.size();
    std::size_t first_visible = std::u32string::npos, last_visible = 0;
    auto enough = [&] {
        return stored.text.size() >= needed.characters && first_visible != std::u32string::npos &&
               last_visible - first_visible + 1 > needed.least_length;
    };
    for (std::size_t index = 0; index < count && budget > 0 && !enough(); ++index) {
        std::uint32_t start = u32_at(*pieces, 4 * index), end = u32_at(*pieces, 4 * index + 4);
        if (end <= start) continue;
        std::size_t characters = std::min<std::size_t>(end - start, budget);
        std::uint32_t fc = u32_at(*pieces, descriptors + 8 * index + 2);
        bool compressed = (fc & 0x40000000) != 0;
        std::size_t offset = fc & 0x3FFFFFFF;
        piece.clear();
        if (compressed) {
            offset /= 2;
            if (offset >= word_document.size()) continue;
            Bytes stored_bytes =
                word_document.subspan(offset, std::min(characters, word_document.size() - offset));
            for (std::uint8_t byte : stored_bytes) piece.push_back(compressed_character(byte));
        } else {
            if (offset >= word_document.size()) continue;
            std::size_t size = std::min(characters, (word_document.size() - offset) / 2) * 2;
            append_utf16(piece, word_document.subspan(offset, size));
        }
        budget -= std::min(budget, piece.size());
        for (char32_t c : piece) {
            if (!fields.keeps(c)) continue;
            char32_t kept = readable(c);
            if (!needed.is_space(kept)) {
                if (first_visible == std::u32string::npos) first_visible = stored.text.size();
                last_visible = stored.text.size();
            }
            stored.text.push_back(kept);
            if (!compressed) stored.wide = true;
            if (enough()) break;
        }
    }
    stored.fragments = count;
    return stored;
}

std::optional<StoredText> slide_text(Bytes document) {
    StoredText stored;
    std::size_t at = 0;
    // The records of a container follow its header, so one pass in file order
    // visits every record of the tree; a container left out is stepped over
    // whole. Each step moves on by at least a header, so damaged lengths end
    // the walk early but never hold it.
    while (at + 8 <= document.size()) {
        std::uint16_t version = u16_at(document, at) & 0x0F;
        std::uint16_t type = u16_at(document, at + 2);
        std::size_t size = u32_at(document, at + 4);
        std::size_t body = at + 8;
        std::size_t end = size > document.size() - body ? document.size() : body + size;
        if (version == container_version) {
            at = type == main_master || type == notes || type == handout ? end : body;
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

}  // namespace ai::office
