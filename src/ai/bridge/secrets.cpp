#include "ai/bridge/secrets.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ai/bridge/errors.hpp"
#include "ai/bridge/text.hpp"

namespace ai {

namespace {

using Index = py::ssize_t;

struct Span {
    Index start, end;
    Index size() const { return end - start; }
};

// This much of a key's beginning gives it away, should a text be cut inside it.
constexpr Index telling_length = 12;

// One character as a search for keys sees it: ASCII and other letters in
// lower case.
char32_t folded(char32_t c) {
    if (c < 0x80) return is_ascii_letter(c) ? c | 0x20 : c;
    return Py_UNICODE_TOLOWER(c);
}

// A text as a key may be spelled in it. Services and libraries quote a key
// back escaped as in a repr or in JSON (a doubled backslash, an escaped quote,
// a character by its hexadecimal number), percent-encoded (%2F), or in another
// letter case. A reading undoes all of these at once, and keys are read the
// same way, so one search finds every spelling; it reads twice, for one
// spelling inside another (a repr of a quoted URL). Each character of the
// reading knows where it began in the text.
class Reading {
  public:
    explicit Reading(const CodePoints &text) {
        auto from_text = [&](Index at) { return text[at]; };
        if (text.skip(0, [](char32_t c) { return !is_escape(c); }) == text.size()) {
            chars_.reserve(text.size());
            for (Index at = 0; at < text.size(); ++at) chars_.push_back(folded(text[at]));
            return;
        }
        read_pass(from_text, text.size(), chars_, spans_, after_backslash_);
        if (std::ranges::none_of(chars_, is_escape)) return;
        std::u32string once = std::move(chars_);
        std::vector<Span> once_read = std::move(spans_);
        std::vector<bool> once_after_backslash = std::move(after_backslash_);
        read_pass([&](Index at) { return at < static_cast<Index>(once.size()) ? once[at] : 0; },
                  static_cast<Index>(once.size()), chars_, spans_, after_backslash_);
        for (size_t at = 0; at < spans_.size(); ++at) {
            Span &span = spans_[at];
            if (once_after_backslash[span.start]) after_backslash_[at] = true;
            span = {once_read[span.start].start, once_read[span.end - 1].end};
        }
    }

    Index size() const { return static_cast<Index>(chars_.size()); }
    const std::u32string &chars() const { return chars_; }

    // Zero outside the reading.
    char32_t operator[](Index at) const { return at >= 0 && at < size() ? chars_[at] : 0; }

    // Whether the characters at `at - 1` and `at` of the reading belong to one
    // run of letters and digits. Backslashes that escaped nothing vanish from
    // the reading, yet they part what stands on either side of them, in a path
    // as in a repr's "\\n", so they end a run.
    bool joins_run(Index at) const { return is_plain_alnum(at - 1) && is_plain_alnum(at); }

    // The part of the text that the characters from `start` to `end` of the
    // reading were read from.
    Span origin(Index start, Index end) const {
        if (spans_.empty()) return {start, end};
        return {spans_[start].start, spans_[end - 1].end};
    }

  private:
    static bool is_escape(char32_t c) { return c == '\\' || c == '%' || c == '+'; }

    bool is_plain_alnum(Index at) const {
        bool after_backslash =
            at >= 0 && at < static_cast<Index>(after_backslash_.size()) && after_backslash_[at];
        return is_ascii_alnum((*this)[at]) && !after_backslash;
    }

    template <class Source>
    static std::optional<char32_t> hex(const Source &source, Index at, int digits) {
        char32_t value = 0;
        for (int index = 0; index < digits; ++index) {
            char32_t c = folded(source(at + index));
            int digit = is_ascii_digit(c) ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0) return std::nullopt;
            value = value << 4 | static_cast<char32_t>(digit);
        }
        if (value > 0x10FFFF) return std::nullopt;
        return value;
    }

    struct Read {
        char32_t c;
        Index next;
    };

    // Where the escape of one byte begins its two hexadecimal digits: after
    // "%" in a URL, after backslashes and "x" in the repr of bytes.
    template <class Source>
    static Index after_percent(const Source &source, Index at) {
        return source(at) == '%' ? at + 1 : -1;
    }
    template <class Source>
    static Index after_backslash_x(const Source &source, Index at) {
        Index run = at;
        while (source(run) == '\\') ++run;
        return run > at && folded(source(run)) == 'x' ? run + 1 : -1;
    }

    // One UTF-8 character whose bytes are each escaped so.
    template <class Source, class Marker>
    static std::optional<Read> utf8_bytes(const Source &source, Index at, Marker marker) {
        Index next = at;
        auto byte = [&]() -> int {
            Index digits = marker(source, next);
            auto value = digits < 0 ? std::nullopt : hex(source, digits, 2);
            if (!value) return -1;
            next = digits + 2;
            return static_cast<int>(*value);
        };
        int lead = byte();
        int count = lead < 0                ? 0
                    : lead < 0x80           ? 1
                    : (lead & 0xE0) == 0xC0 ? 2
                    : (lead & 0xF0) == 0xE0 ? 3
                    : (lead & 0xF8) == 0xF0 ? 4
                                            : 0;
        if (count == 0) return std::nullopt;
        char32_t code = count == 1 ? lead : lead & (0x7F >> count);
        for (int index = 1; index < count; ++index) {
            int continuation = byte();
            if (continuation < 0 || (continuation & 0xC0) != 0x80) return std::nullopt;
            code = code << 6 | static_cast<char32_t>(continuation & 0x3F);
        }
        return Read{code, next};
    }

    // Backslashes vanish, however many escapes doubled them, so that the
    // character they escape reads the same at any depth; a character given by
    // its number after u (a JSON pair of surrogates too), U or x is read as
    // that character. Nothing when the backslashes escape nothing of that kind.
    template <class Source>
    static std::optional<Read> after_backslashes(const Source &source, Index at) {
        if (auto decoded = utf8_bytes(source, at, after_backslash_x<Source>)) return decoded;
        Index run = at;
        while (source(run) == '\\') ++run;
        char32_t kind = source(run);
        int digits = kind == 'u' ? 4 : kind == 'U' ? 8 : folded(kind) == 'x' ? 2 : 0;
        auto code = digits ? hex(source, run + 1, digits) : std::nullopt;
        if (!code) return std::nullopt;
        Index next = run + 1 + digits;
        if (*code >= 0xD800 && *code < 0xDC00) {
            Index low_run = next;
            while (source(low_run) == '\\') ++low_run;
            auto low = low_run > next && source(low_run) == 'u' ? hex(source, low_run + 1, 4) : std::nullopt;
            if (low && *low >= 0xDC00 && *low < 0xE000)
                return Read{0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00), low_run + 5};
        }
        return Read{*code, next};
    }

    template <class Source>
    static void read_pass(const Source &source, Index size, std::u32string &chars, std::vector<Span> &spans,
                          std::vector<bool> &after_backslash) {
        chars.reserve(size);
        spans.reserve(size);
        after_backslash.reserve(size);
        bool escaped = false;
        for (Index at = 0; at < size;) {
            char32_t c = source(at);
            Read read{folded(c), at + 1};
            if (c == '\\') {
                auto decoded = after_backslashes(source, at);
                if (!decoded) {
                    while (source(at) == '\\') ++at;
                    escaped = true;
                    continue;
                }
                read = {folded(decoded->c), decoded->next};
            } else if (c == '%') {
                if (auto decoded = utf8_bytes(source, at, after_percent<Source>))
                    read = {folded(decoded->c), decoded->next};
            } else if (c == '+') {
                read.c = ' ';
            }
            chars.push_back(read.c);
            spans.push_back({at, std::min(read.next, size)});
            after_backslash.push_back(std::exchange(escaped, false));
            at = spans.back().end;
        }
    }

    std::u32string chars_;
    std::vector<Span> spans_;  // empty where each character stands for itself
    // Which characters followed backslashes that escaped nothing; empty where
    // the text holds no escape.
    std::vector<bool> after_backslash_;
};

struct KnownKey {
    py::str text;
    std::u32string reading;
    // A short key could be part of an innocent word or number ("sk-1234" of
    // "TASK-1234", "12345678" of a telephone number), so it counts only where
    // it stands as a word of its own. A longer one is no accident anywhere.
    bool whole_word_only;
};

// Keys shorter than this are placeholders and passwords more often than keys
// that a service issues, and short enough to turn up inside ordinary words.
constexpr Index shortest_key_anywhere = 16;

// Guarded by the GIL; leaked, because threads may log while the process exits.
std::vector<KnownKey> &known_keys = *new std::vector<KnownKey>;

// What the guides of local model servers tell users to enter for a key.
constexpr const char *placeholders[] = {"lm-studio", "lmstudio", "not-needed", "placeholder",
                                        "anything",  "default",  "localhost"};

bool is_key_char(char32_t c) { return is_ascii_alnum(c) || c == '_' || c == '-'; }

bool is_value_char(char32_t c) { return c > ' ' && c < 0x7f && !is_among(c, U"\"',;}&"); }

// Finds the spans of one text that must not be shown. Each rule starts at a
// character that is rare in ordinary text and reads only the words beside it,
// which keeps the scan linear.
class Scanner {
  public:
    explicit Scanner(const py::str &text) : text_(text) {}

    std::vector<Span> scan() && {
        find_known_keys(false);
        for (Index at = 0; at < text_.size();) at = std::max(at + 1, apply_rule_at(at));
        return std::move(found_);
    }

    bool shows_a_known_key() && {
        find_known_keys(true);
        return !found_.empty();
    }

  private:
    // Each rule returns where the scan may go on.
    Index apply_rule_at(Index at) {
        switch (text_[at]) {
            case ':':
                return text_.has_at(at, "://") ? url_credentials(at + 3) : labelled_value(at);
            case '=':
                return is_query_key(at) ? hide({at + 1, text_.skip(at + 1, is_value_char)})
                                        : labelled_value(at);
            case ' ':
                return ends_with(at, "bearer") ? value_after(at, false) : at;
            case '-':
                return key_shaped_token(at);
            case '.':
                return text_[at + 1] == '.' ? partial_echo(at) : at;
            case '*':
            case U'…':
            case U'•':
                return partial_echo(at);
            default:
                return at;
        }
    }

    Index hide(Span span) {
        if (span.size() > 0) found_.push_back(span);
        return span.end;
    }

    bool ends_with(Index end, std::string_view word) const {
        return text_.has_at(end - static_cast<Index>(word.size()), word);
    }

    template <class Test>
    bool any_in(Span span, Test test) const {
        for (Index at = span.start; at < span.end; ++at) {
            if (test(text_[at])) return true;
        }
        return false;
    }

    // How many characters of `span` agree with `key` from `offset` on, in any case.
    template <class Text, class Key>
    static Index agreement(const Text &text, Span span, const Key &key, Index offset) {
        Index count = 0;
        Index key_size = static_cast<Index>(key.size());
        while (count < span.size() && offset >= 0 && offset + count < key_size &&
               folded(text[span.start + count]) == folded(key[offset + count])) {
            ++count;
        }
        return count;
    }

    // Each spelling of each known key, and the beginning of one that was cut short.
    void find_known_keys(bool first_only) {
        if (known_keys.empty()) return;
        Reading reading(text_);
        std::u32string_view read(reading.chars());
        for (const KnownKey &key : known_keys) {
            std::u32string_view beginning = std::u32string_view(key.reading).substr(0, telling_length);
            for (size_t at = read.find(beginning); at != read.npos; at = read.find(beginning, at)) {
                auto start = static_cast<Index>(at);
                Index end = start + agreement(reading, {start, reading.size()}, key.reading, 0);
                bool inside_word = reading.joins_run(start) || reading.joins_run(end);
                if (!key.whole_word_only || !inside_word) hide(reading.origin(start, end));
                if (first_only && !found_.empty()) return;
                at = static_cast<size_t>(end);
            }
        }
    }

    // scheme://user:password@host. The password may hold "@" itself.
    Index url_credentials(Index start) {
        Index end = text_.skip(start, [](char32_t c) { return !is_space(c) && !is_among(c, U"/\"<>"); });
        while (end > start && text_[end] != '@') --end;
        return hide({start, end});
    }

    // ?key=, &access_token= and the like, in a URL.
    bool is_query_key(Index equals_sign) const {
        if (!is_among(text_[text_.skip_back(equals_sign, is_key_char) - 1], U"?&")) return false;
        return ends_with(equals_sign, "key") || ends_with(equals_sign, "token") ||
               ends_with(equals_sign, "secret") || ends_with(equals_sign, "password");
    }

    // api_key=..., "api-key": "...", Authorization: ...
    Index labelled_value(Index separator) {
        Index end = text_.skip_back(separator, [](char32_t c) { return is_among(c, U" \"'"); });
        for (const char *label :
             {"api_key", "api-key", "apikey", "access_token", "access-token", "accesstoken"}) {
            if (ends_with(end, label)) return value_after(separator, true);
        }
        return ends_with(end, "authorization") ? value_after(separator, false) : separator;
    }

    // Where the label is an ordinary word too ("bearer bonds"), a value that is
    // just another word stays.
    Index value_after(Index separator, bool certain) {
        Index start = text_.skip(separator + 1, [](char32_t c) { return is_among(c, U" \t\"'"); });
        if (text_.has_at(start, "bearer ") || text_.has_at(start, "basic ")) {
            start = text_.skip(text_.skip(start, is_ascii_letter), is_space);
            certain = true;
        }
        Span value{start, text_.skip(start, is_value_char)};
        bool is_word = value.size() < telling_length && text_.skip(start, is_ascii_letter) >= value.end - 1;
        return certain || !is_word ? hide(value) : separator;
    }

    bool has_key_prefix(Index at) const {
        return is_among(text_[at], U"spr") && text_[at + 1] == 'k' && text_[at + 2] == '-' &&
               !is_key_char(text_[at - 1]);
    }

    // sk-..., where some piece of it is no word ("sk-learn-notes" is a file name).
    Index key_shaped_token(Index dash) {
        if (!has_key_prefix(dash - 2)) return dash;
        Index end = text_.skip(dash, is_key_char);
        for (Index at = dash + 1; at < end;) {
            Span piece{at, text_.skip(at, is_ascii_alnum)};
            bool mixed = any_in(piece, is_ascii_digit) && any_in(piece, is_ascii_letter);
            if (piece.size() >= (mixed ? 6 : telling_length)) return hide({dash - 2, end});
            at = piece.end + 1;
        }
        return end;
    }

    // How services quote a key that they refuse: "sk-...X9wv", "0a1b2c***X9wv", "****X9wv".
    Index partial_echo(Index at) {
        Span gap{at, text_.skip(at, [&](char32_t c) { return c == text_[at]; })};
        Span left{text_.skip_back(at, is_key_char), at};
        while (left.size() > 0 && text_[left.start - 1] == '.' && is_key_char(text_[left.start - 2])) {
            left.start = text_.skip_back(left.start - 1, is_key_char);
        }
        Span right{gap.end, text_.skip(gap.end, is_key_char)};
        bool two_sided = left.size() > 0 && right.size() > 0;
        bool starred = text_[at] == '*' && gap.size() >= 3;
        bool has_digit = any_in({left.start, right.end}, is_ascii_digit);
        if ((starred && (two_sided || (gap.size() > 3 && has_digit))) ||
            (has_key_prefix(left.start) && (starred || two_sided)) || frames_a_known_key(left, right)) {
            hide({left.start, right.end});
        }
        return gap.end;
    }

    bool frames_a_known_key(Span left, Span right) const {
        return std::ranges::any_of(known_keys, [&](const KnownKey &known) {
            CodePoints key(known.text);
            Index begins = agreement(text_, left, key, 0) == left.size() ? left.size() : 0;
            Index ends =
                agreement(text_, right, key, key.size() - right.size()) == right.size() ? right.size() : 0;
            return begins >= 6 || ends >= 4 || (begins >= 2 && ends >= 2);
        });
    }

    CodePoints text_;
    std::vector<Span> found_;
};

void remember_key_entry(py::handle settings) {
    if (PyDict_Check(settings.ptr())) remember_key(dict_get(settings, "key"));
}

// The password or query key of a base URL, which a service may echo on its own.
void remember_url_credentials(py::handle url) {
    if (!is_text(url) || !contains_any(url, {"@", "="})) return;
    for (Span span : Scanner(py::str(url)).scan()) {
        py::tuple user_and_password = call_method(slice(url, span.start, span.end), "rpartition", ":");
        remember_key(user_and_password[2]);
    }
}

// A chat model that the host made itself has a key that no argument names.
void remember_model_key(py::handle model) {
    on_ordinary_error(
        [&] {
            for (const char *name : {"openai_api_key", "api_key"}) {
                py::object key = member_or(model, name, py::none());
                if (key.is_none()) continue;
                return remember_key(is_text(key) ? key : call_method(key, "get_secret_value"));
            }
        },
        ignore_error);
}

}  // namespace

void remember_key(py::handle key) {
    if (!has_text(key)) return;
    // A key pasted with a line end is echoed without it.
    py::str text = strip(key);
    if (std::ranges::any_of(known_keys, [&](const KnownKey &known) { return equals(known.text, text); }))
        return;
    CodePoints points(text);
    bool word_like = points.skip(0, is_ascii_letter) == points.size();
    if (points.size() < (word_like ? 7 : 4) || is_one_of(lower(text), placeholders)) return;
    std::u32string reading = Reading(points).chars();
    // A "key" of escapes alone would read as a character or two of ordinary text.
    if (reading.size() < 4) return;
    known_keys.push_back({text, std::move(reading), points.size() < shortest_key_anywhere});
}

KeyCollector key_collector_for(std::string_view parameter) {
    if (parameter.ends_with("_key")) return remember_key;
    if (parameter == "doubao_info") return remember_key_entry;
    if (parameter == "api_base" || parameter == "base_url") return remember_url_credentials;
    if (parameter == "llm") return remember_model_key;
    return nullptr;
}

bool shows_a_known_key(const py::str &text) { return Scanner(text).shows_a_known_key(); }

py::str mask_secrets(const py::str &text) {
    std::vector<Span> spans = Scanner(text).scan();
    if (spans.empty()) return text;
    std::ranges::sort(spans, {}, &Span::start);
    py::list shown;
    Index hidden_to = -1;
    for (Span span : spans) {
        if (span.start > hidden_to) shown.append(slice(text, std::max<Index>(hidden_to, 0), span.start));
        hidden_to = std::max(hidden_to, span.end);
    }
    shown.append(slice(text, hidden_to));
    return join("***", shown);
}

}  // namespace ai
