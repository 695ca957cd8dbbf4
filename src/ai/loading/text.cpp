// The text route. Universal newlines, a byte-order mark kept as U+FEFF. A file
// whose characters wanted are not all UTF-8 is read as UTF-16 when it starts
// with that byte-order mark (Notepad's "Unicode", PowerShell's `>`), else in the
// legacy encoding that charset-normalizer finds among all that it knows:
// Windows-1252 first where it reads as Western writing, and Chinese first where
// it reads about as well as the best; UTF-8 with a few damaged bytes, and
// anything that no encoding fits, is read as UTF-8 with the undecodable bytes
// dropped. Rules of thumb here would invent Chinese for Western, Japanese,
// Korean or truncated text.

#include <algorithm>
#include <span>
#include <string_view>
#include <vector>

#include "ai/loading/loading.hpp"

namespace ai::loading {

namespace {

using MaybeText = std::optional<py::str>;

py::str read_utf8(py::handle path, py::handle max_chars, const char *errors) {
    py::object file = open_file(path, "r", -1, "utf-8", errors);
    return closing(file, [&] { return call_method(file, "read", max_chars); });
}

py::str with_line_feeds(py::handle text) { return replace(replace(text, "\r\n", "\n"), "\r", "\n"); }

// `at_end` tells whether `raw` ends where the file ends.
py::str decode(py::handle raw, const Value &encoding, bool at_end, const char *errors = "strict") {
    py::object decoder = call_method(import("codecs"), "getincrementaldecoder", encoding)(errors);
    return with_line_feeds(call_method(decoder, "decode", raw, at_end));
}

// UTF-16 and UTF-32 are read by their byte-order marks; without one, text that
// is mostly ASCII passes for them. UTF-8 and ASCII have been tried already.
constexpr const char *not_legacy[] = {"utf_16",    "utf_16_be", "utf_16_le", "utf_32", "utf_32_be",
                                      "utf_32_le", "utf_7",     "utf_8",     "ascii"};

// The host's users write Chinese. A short Chinese line is also good Korean or
// Cyrillic to the detector, so Chinese wins wherever it is about as good as the
// best; Japanese and Korean text, read as Chinese, is clearly worse.
constexpr const char *chinese[] = {"gb18030", "gbk", "gb2312", "hz", "big5", "big5hkscs", "cp950"};
constexpr double chinese_margin = 0.06;
// Japanese read as Japanese is only a little worse than the same bytes read as Korean.
constexpr double japanese_margin = 0.05;
constexpr const char *kana = "[\u3040-\u30ff]";
constexpr const char *jamo = "[\u3130-\u318f]";
constexpr const char *japanese[] = {"cp932",  "shift_jis",    "shift_jis_2004", "shift_jisx0213",
                                    "euc_jp", "euc_jis_2004", "euc_jisx0213"};
// Within this the detector's measure of mess tells nothing.
constexpr double tie_margin = 0.01;
constexpr double coherence_margin = 0.02;

// The encodings that legacy text files are written in, more used first. Among
// equally good readings, one of these is taken before the others that the
// detector knows (HP Roman-8, the Mac and DOS code pages...), and the one that
// comes first here before the later ones. ISO-8859-2 goes before Windows-1250:
// only the latter has bytes 0x80 to 0x9F, so a tie means there were none.
constexpr const char *usual_encodings[] = {
    "gb18030",   "big5",   "cp932",     "shift_jis", "euc_jp", "cp949",     "euc_kr", "cp1254", "cp1252",
    "iso8859_2", "cp1250", "cp1255",    "iso8859_8", "cp1253", "iso8859_7", "cp1251", "koi8_r", "koi8_u",
    "iso8859_5", "cp866",  "iso8859_9", "cp1256",    "cp1257", "cp1258",    "cp874",  "latin_1"};

template <class Literals = std::initializer_list<const char *>>
py::list names(const Literals &encodings) {
    py::list list;
    for (const char *encoding : encodings) list.append(interned(encoding));
    return list;
}

// The encodings that give a match's text.
py::list readings(py::handle match) { return member(match, "could_be_from_charset"); }

template <class Literals = std::initializer_list<const char *>>
bool reads_as_one_of(py::handle match, const Literals &encodings) {
    for (py::handle encoding : readings(match)) {
        if (is_one_of(encoding, encodings)) return true;
    }
    return false;
}

double chaos(py::handle match) { return real_value(member(match, "chaos")); }

// The rank of a match's most used encoding, and that encoding.
std::pair<std::size_t, py::object> usual_rank(py::handle match) {
    std::pair<std::size_t, py::object> best{std::size(usual_encodings), member(match, "encoding")};
    for (py::handle encoding : readings(match)) {
        for (std::size_t rank = 0; rank < best.first; ++rank) {
            if (equals(encoding, usual_encodings[rank]))
                best = {rank, py::reinterpret_borrow<py::object>(encoding)};
        }
    }
    return best;
}

// Characters beyond ASCII that are no letters: a superscript three for the
// Polish ł, a combining accent where a Czech ě belongs.
py::ssize_t strange_characters(py::handle match) {
    return length(re_findall("(?![^\\W\\d_])[^\\x00-\\x7f]", builtin("str")(match)));
}

template <class Keep>
std::vector<py::object> only(const std::vector<py::object> &matches, Keep keep) {
    std::vector<py::object> kept;
    for (const py::object &match : matches) {
        if (keep(match)) kept.push_back(match);
    }
    return kept;
}

// Every match that the detector finds among the encodings of one kind and the
// other. Asked for all at once, it tries no single-byte encoding once a
// multi-byte one reads cleanly, and one Russian sentence in KOI8-R reads
// cleanly as Japanese half-width katakana.
std::vector<py::object> all_matches(py::handle detector, const py::bytes &sample) {
    py::list multi_byte, single_byte;
    py::object is_multi_byte = member(import("charset_normalizer.utils"), "is_multi_byte_encoding");
    for (py::handle encoding : member(import("charset_normalizer.constant"), "IANA_SUPPORTED")) {
        if (is_one_of(encoding, not_legacy)) continue;
        (truthy(is_multi_byte(encoding)) ? multi_byte : single_byte).append(encoding);
    }
    std::vector<py::object> matches;
    for (const py::list &kind : {multi_byte, single_byte}) {
        for (py::handle match : call_method(detector, "from_bytes", sample, "cp_isolation"_a = kind)) {
            matches.push_back(py::reinterpret_borrow<py::object>(match));
        }
    }
    return matches;
}

bool holds(py::handle match, const char *pattern) {
    return !re_search(pattern, builtin("str")(match)).is_none();
}

// A letter: `\w` takes the numbers ² ³ ¹ ¼ ½ ¾ of the Western code page for letters.
constexpr const char *letter = R"([^\W\d_\u00b2\u00b3\u00b9\u00bc-\u00be])";
// A character beyond ASCII, other than a letter or the apostrophe, between two letters.
constexpr const char *symbol_inside_word = R"((?<={0})(?!{0})[^\x00-\x7f\u2019](?={0}))";

py::str with_letter(const char *pattern) { return format(pattern, letter); }

// Windows-1252 ("ANSI"), the commonest legacy encoding of all. Short Western
// text gives the detector too little to measure: its accent and symbol counts
// then speak against "Hyvää päivää" or "£45", while its test of scripts mixed
// within a word, which rules out the Hebrew or Cyrillic readings of the same
// bytes, only starts after a dozen characters. So a reading in Windows-1252 that
// looks like Western writing competes only with other Latin readings, whatever
// the detector's measures say. Western writing puts its few characters beyond
// ASCII alone or in pairs, as a rule; its letters beyond ASCII are accented letters inside
// words of ASCII letters (or a word by themselves, as the French "à"), never a
// capital after a small letter; and no symbol sits between two letters, except
// the typographic apostrophe. Other alphabets, Chinese, Polish (ł read as ³) and
// Mac or DOS text read in this code page all break one of these.
//
// A longer run beyond ASCII is a word's last two letters and punctuation
// ("päivää…", "é—“"); its third letter, or a symbol in it, is no Western writing.
constexpr const char *western_punctuation =
    "[\u00a1\u00a7\u00ab\u00b6\u00b7\u00bb\u00bf\u2013\u2014\u2018-\u201e\u2020-\u2022\u2026\u2030\u2039\u203a]";

bool western_run(py::handle run) {
    return length(re_findall(letter, run)) <= 2 &&
           re_search(concat("(?!", letter, ")(?!", western_punctuation, ")."), run).is_none();
}

constexpr const char *western_implausible[] = {
    // a word of two letters or more, none of them ASCII
    R"((?<!{0})(?:(?![A-Za-z]){0}){{2,}}(?!{0}))",
    // a capital beyond ASCII after a small letter
    "[a-z\u00df-\u00f6\u00f8-\u00ff\u0153\u0161\u017e][\u00c0-\u00d6\u00d8-\u00de\u0152\u0160\u0178\u017d]",
    symbol_inside_word,
};

std::optional<py::str> western_reading(const py::bytes &sample) {
    std::optional<py::str> text = on_error(
        PyExc_UnicodeDecodeError,
        [&]() -> std::optional<py::str> { return py::str(call_method(sample, "decode", "cp1252")); },
        [](const Error &) -> std::optional<py::str> { return std::nullopt; });
    if (!text) return std::nullopt;
    for (py::handle run : re_findall(R"([^\x00-\x7f]{3,})", *text)) {
        if (!western_run(run)) return std::nullopt;
    }
    for (const char *pattern : western_implausible) {
        if (!re_search(with_letter(pattern), *text).is_none()) return std::nullopt;
    }
    return text;
}

// No letter of an alphabet other than the Latin one.
bool latin(py::handle text) {
    return re_search(with_letter(R"((?={0})[^\x00-\u036f\u1e00-\u1eff])"), text).is_none();
}

// Among Latin readings: symbols inside words, and the combining accents of
// Vietnamese where a Western accented letter belongs.
py::ssize_t strange_inside_words(py::handle text) {
    return length(re_findall(concat(with_letter(symbol_inside_word), R"(|[\u0300-\u036f])"), text));
}

// The languages that each Latin code page other than the Western one is
// written in. The detector's measure of a language is loose on a line or two:
// Portuguese read as Baltic looks more like Polish than the right reading looks
// like Portuguese. Such a reading outdoes the Western one only as a language
// that its code page serves.
constexpr const char *central_european[] = {"Polish",  "Czech",    "Slovak",  "Hungarian",
                                            "Slovene", "Croatian", "Romanian"};
constexpr const char *baltic[] = {"Lithuanian", "Latvian", "Estonian"};
constexpr const char *turkish[] = {"Turkish"};
constexpr const char *vietnamese[] = {"Vietnamese"};
struct CodePageLanguages {
    const char *encoding;
    std::span<const char *const> languages;
};
constexpr CodePageLanguages latin_code_pages[] = {
    {"cp1250", central_european}, {"iso8859_2", central_european},
    {"cp1254", turkish},          {"iso8859_9", turkish},
    {"cp1257", baltic},           {"iso8859_13", baltic},
    {"cp1258", vietnamese}};

bool written_in(py::handle encoding, py::handle language) {
    if (equals(encoding, "cp1252")) return true;
    for (const CodePageLanguages &page : latin_code_pages) {
        if (equals(encoding, page.encoding)) return is_one_of(language, page.languages);
    }
    return false;
}

// One reading that competes with a Western one.
struct LatinReading {
    py::str text;
    std::optional<double> coherence;  // none for a Western reading the detector did not make
    std::pair<std::size_t, py::object> rank;
    py::object language;
};

py::str western_choice(const std::vector<py::object> &matches, const py::str &western) {
    double lowest = 0;
    if (!matches.empty()) {
        lowest = chaos(matches.front());
        for (const py::object &match : matches) lowest = std::min(lowest, chaos(match));
    }
    std::vector<LatinReading> readings;
    bool made_by_detector = false;
    for (const py::object &match : matches) {
        bool is_western = reads_as_one_of(match, {"cp1252"});
        made_by_detector = made_by_detector || is_western;
        if (chaos(match) > lowest + tie_margin && !is_western) continue;
        std::pair<std::size_t, py::object> rank = usual_rank(match);
        if (rank.first == std::size(usual_encodings)) continue;
        py::str text = builtin("str")(match);
        if (latin(text))
            readings.push_back(
                {text, real_value(member(match, "coherence")), rank, member(match, "language")});
    }
    if (!made_by_detector) {
        std::size_t rank = 0;
        while (!equals(usual_encodings[rank], "cp1252")) ++rank;
        readings.push_back({western, std::nullopt, {rank, interned("cp1252")}, py::none()});
    }
    // The Western reading is always among them; should the detector's own one
    // have been dropped above, it still stands for itself.
    if (readings.empty()) return interned("cp1252");
    auto keep = [&](auto condition) {
        std::vector<LatinReading> kept;
        for (LatinReading &reading : readings) {
            if (condition(reading)) kept.push_back(std::move(reading));
        }
        readings = std::move(kept);
    };
    py::ssize_t fewest = strange_inside_words(readings.front().text);
    for (const LatinReading &reading : readings)
        fewest = std::min(fewest, strange_inside_words(reading.text));
    keep([&](const LatinReading &reading) { return strange_inside_words(reading.text) == fewest; });
    double most_coherent = 0;
    for (const LatinReading &reading : readings) {
        if (reading.coherence && written_in(reading.rank.second, reading.language))
            most_coherent = std::max(most_coherent, *reading.coherence);
    }
    keep([&](const LatinReading &reading) {
        return !reading.coherence || *reading.coherence >= most_coherent - coherence_margin;
    });
    const LatinReading *best = &readings.front();
    for (const LatinReading &reading : readings) {
        if (reading.rank.first < best->rank.first) best = &reading;
    }
    return py::str(best->rank.second);
}

std::optional<py::str> chosen_encoding(const py::bytes &sample) {
    py::object detector = import("charset_normalizer");
    std::vector<py::object> matches = all_matches(detector, sample);
    if (std::optional<py::str> western = western_reading(sample)) return western_choice(matches, *western);
    if (matches.empty()) return std::nullopt;
    double lowest = chaos(matches.front());
    for (const py::object &match : matches) lowest = std::min(lowest, chaos(match));

    // Chinese has no kana, and Japanese in EUC-JP keeps its kana when read as GB18030.
    auto chinese_reading = [&](py::handle m) {
        return chaos(m) <= lowest + chinese_margin && reads_as_one_of(m, chinese) && !holds(m, kana);
    };
    if (!only(matches, chinese_reading).empty()) {
        // Between the two, the detector's own choice is right even for short lines.
        py::object best = call_method(
            call_method(detector, "from_bytes", sample, "cp_isolation"_a = names({"gb18030", "big5"})),
            "best");
        if (!best.is_none()) return py::str(member(best, "encoding"));
    }

    std::vector<py::object> group =
        only(matches, [&](py::handle m) { return chaos(m) <= lowest + tie_margin; });
    // Japanese bytes read as Korean need the rare syllables beyond EUC-KR, or
    // give the loose letters (jamo) that Korean text writes as syllables.
    auto beyond_euc_kr = [](py::handle m) {
        return is_one_of(member(m, "encoding"), {"cp949", "johab", "euc_kr"}) &&
               (!reads_as_one_of(m, {"euc_kr"}) || holds(m, jamo));
    };
    if (!only(group, beyond_euc_kr).empty()) {
        std::vector<py::object> japanese_readings = only(matches, [&](py::handle m) {
            return chaos(m) <= lowest + japanese_margin && reads_as_one_of(m, japanese);
        });
        if (!japanese_readings.empty()) {
            group = only(group, [&](py::handle m) { return !beyond_euc_kr(m); });
            group.insert(group.begin(), japanese_readings.front());
        }
    }

    std::vector<py::object> usual =
        only(group, [](py::handle m) { return usual_rank(m).first < std::size(usual_encodings); });
    if (usual.empty()) return py::str(member(group.front(), "encoding"));
    py::ssize_t fewest = strange_characters(usual.front());
    for (const py::object &match : usual) fewest = std::min(fewest, strange_characters(match));
    usual = only(usual, [&](py::handle m) { return strange_characters(m) == fewest; });
    double most_coherent = 0;
    for (const py::object &match : usual)
        most_coherent = std::max(most_coherent, real_value(member(match, "coherence")));
    usual = only(usual, [&](py::handle m) {
        return real_value(member(m, "coherence")) >= most_coherent - coherence_margin;
    });
    std::pair<std::size_t, py::object> best = usual_rank(usual.front());
    for (const py::object &match : usual)
        best = std::min(best, usual_rank(match), [](auto &a, auto &b) { return a.first < b.first; });
    return py::str(best.second);
}

// The first megabyte tells the encoding of a whole file.
constexpr py::ssize_t most_sample_bytes = 1 << 20;

// The encoding's name as Python knows it, or nothing when none fits.
std::optional<py::str> detect_legacy_encoding(const py::bytes &raw, bool at_end) {
    py::ssize_t size = std::min(length(raw), most_sample_bytes);
    if (at_end && size == length(raw)) return chosen_encoding(raw);
    // A sample that stops inside the file may stop inside a character, which
    // rules out every encoding of two or more bytes. A line break, a tab or a
    // space is a whole character in every encoding tried.
    std::string_view bytes(PyBytes_AS_STRING(raw.ptr()), static_cast<std::size_t>(size));
    std::size_t last_blank = bytes.find_last_of("\n\r\t ");
    if (last_blank != std::string_view::npos && last_blank > 0) {
        return chosen_encoding(head(raw, static_cast<py::ssize_t>(last_blank) + 1));
    }
    std::optional<py::str> first;
    for (py::ssize_t cut = 0; cut <= 3 && cut < size; ++cut) {
        std::optional<py::str> encoding = chosen_encoding(head(raw, size - cut));
        if (!encoding) continue;
        if (truthy(call_method(import("charset_normalizer.utils"), "is_multi_byte_encoding", *encoding)))
            return encoding;
        if (!first) first = encoding;
    }
    return first;
}

// Whether bytes that are not UTF-8 all through still are UTF-8, damaged: more
// of their characters beyond ASCII are well formed than bytes are not. By
// chance, legacy text gives a few well-formed sequences among many stray bytes.
// A sequence cut short at the end is no damage: the read or the file stopped there.
bool damaged_utf8(std::string_view bytes) {
    std::size_t characters = 0, strays = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte < 0x80) {
            ++i;
            continue;
        }
        std::size_t size = byte >= 0xC2 && byte <= 0xDF   ? 2
                           : byte >= 0xE0 && byte <= 0xEF ? 3
                           : byte >= 0xF0 && byte <= 0xF4 ? 4
                                                          : 0;
        // The second byte's range, narrower after E0, ED, F0 and F4.
        unsigned char low = byte == 0xE0 ? 0xA0 : byte == 0xF0 ? 0x90 : 0x80;
        unsigned char high = byte == 0xED ? 0x9F : byte == 0xF4 ? 0x8F : 0xBF;
        std::size_t good = size ? 1 : 0;
        while (good && good < size && i + good < bytes.size()) {
            auto next = static_cast<unsigned char>(bytes[i + good]);
            if (next < (good == 1 ? low : 0x80) || next > (good == 1 ? high : 0xBF)) break;
            ++good;
        }
        if (size && good == size) {
            ++characters;
            i += size;
        } else if (size && i + good == bytes.size()) {
            break;
        } else {
            ++strays;
            ++i;
        }
    }
    return characters > strays;
}

MaybeText read_legacy(const py::bytes &raw, bool at_end) {
    std::optional<py::str> encoding = detect_legacy_encoding(raw, at_end);
    if (!encoding) return std::nullopt;
    return on_error(
        PyExc_UnicodeDecodeError, [&]() -> MaybeText { return decode(raw, *encoding, at_end); },
        ignore_error);
}

// Beyond this many characters the file's size bounds the bytes read: a reader
// would ask for a buffer of the size asked for, and fail without memory.
constexpr long long large_limit = 1 << 22;
// `read` takes no size beyond an index; this many characters are the whole file.
constexpr long long unbounded_limit = 1LL << 60;

long long file_size(py::handle path) {
    return int_value(member(call_method(attr("os"), "stat", path), "st_size"));
}

// As `read` does with a size beyond the file, a limit of any size reads the
// whole of it; asked for a size, a reader may make room for that many first.
py::object read_count(py::handle path, const Value &max_chars) {
    long long limit = int_value(max_chars);
    if (limit >= unbounded_limit || (limit > large_limit && limit >= file_size(path))) return py::int_(-1);
    return max_chars;
}

MaybeText read_other_bytes(py::handle path, long long limit) {
    // No character of these encodings takes more than four bytes; the spare
    // bytes show whether a final CR starts a CR LF.
    long long budget = limit < 0 ? -1 : limit * 4 + 4;
    if (limit > large_limit) {
        budget = std::min(budget, file_size(path) + 1);
    }
    py::bytes raw = read_bytes(path, budget);
    bool at_end = limit < 0 || length(raw) < budget;
    MaybeText text;
    if (starts_with(raw, py::bytes("\xff\xfe", 2))) {
        text = decode(raw, "utf-16-le", at_end, "ignore");
    } else if (starts_with(raw, py::bytes("\xfe\xff", 2))) {
        text = decode(raw, "utf-16-be", at_end, "ignore");
    } else {
        // UTF-8 as long as the characters handed on are whole.
        text = on_error(
            PyExc_UnicodeDecodeError, [&]() -> MaybeText { return decode(raw, "utf-8", at_end); },
            [&](const Error &error) {
                py::str good = decode(head(raw, member(error.exception(), "start")), "utf-8", true);
                if (limit >= 0 && length(good) >= limit) return MaybeText(good);
                // The Part's lossy reading, as for bytes that fit no encoding.
                if (damaged_utf8(std::string_view(PyBytes_AS_STRING(raw.ptr()),
                                                  static_cast<std::size_t>(length(raw)))))
                    return MaybeText();
                return read_legacy(raw, at_end);
            });
    }
    return text && limit >= 0 ? MaybeText(head(*text, limit)) : text;
}

}  // namespace

py::str read_text(py::handle path, const Value &max_chars) {
    py::object count = read_count(path, max_chars);
    // Almost every file is UTF-8 all through the characters wanted.
    MaybeText text = on_error(
        PyExc_UnicodeDecodeError, [&]() -> MaybeText { return read_utf8(path, count, "strict"); },
        [&](const Error &) { return read_other_bytes(path, int_value(count)); });
    return text ? *text : read_utf8(path, count, "ignore");
}

py::str text_route(const Load &load) {
    py::str text = read_text(load.file_path, load.settings.max_chars);
    log_info("文本文件识别完成 - 文件路径: {}, 识别方式: 内置open函数, 识别内容: {}", load.file_path,
             preview(text));
    return text;
}

}  // namespace ai::loading
