// Texts, by Python's own rules. File names may hold lone surrogates, so a text
// stays a Python string and is never passed through `std::string`.
#pragma once

#include <algorithm>
#include <string_view>

#include "ai/bridge/python.hpp"

namespace ai {

// `pattern.format(arguments...)`.
template <class... Args>
py::str format(const char *pattern, const Args &...arguments) {
    return call_method(interned(pattern), "format", arguments...);
}

// `separator.join(texts)`.
py::str join(const Value &separator, py::handle texts);

// `a + b + ...`; anything but a text is a TypeError.
template <class... Args>
py::str concat(const Args &...texts) {
    return join("", make_list({Value(texts)...}));
}

// `value[:stop]` and `value[start:stop]`, of any sequence.
py::object head(py::handle value, const Value &stop);
py::object slice(py::handle value, const Value &start, const Value &stop = py::none());

// The first `limit` characters, and "..." when there are more.
py::str preview(py::handle text, py::ssize_t limit = 100);

py::str strip(py::handle text);
py::str lower(py::handle text);
py::str replace(py::handle text, const Value &old_part, const Value &new_part);
py::list split(py::handle text, const Value &separator);
bool starts_with(py::handle text, const Value &prefix);

bool is_text(py::handle value);

// `value` itself, which must be a text or None: for what host code returns.
py::object text_or_none(py::handle value);

// A text with at least one character; `has_content`: one that is no white space.
bool has_text(py::handle value);
bool has_content(py::handle value);

// `value and len(value.strip()) > count`.
bool longer_than(py::handle value, py::ssize_t count);

// `value in (choice, ...)` and `any(part in text for part in parts)`, for a
// braced list or a table of literals.
template <class Literals = std::initializer_list<const char *>>
bool is_one_of(py::handle value, const Literals &choices) {
    return std::ranges::any_of(choices, [&](const char *choice) { return equals(value, choice); });
}
template <class Literals = std::initializer_list<const char *>>
bool contains_any(py::handle text, const Literals &parts) {
    return std::ranges::any_of(parts, [&](const char *part) { return contains(text, part); });
}

// The functions of `re`. Flags are written into the pattern: "(?i)...".
py::object re_search(const Value &pattern, py::handle text);
py::object re_match(const Value &pattern, py::handle text);
py::list re_findall(const Value &pattern, py::handle text);
py::list re_split(const Value &pattern, py::handle text);
py::str re_sub(const Value &pattern, const Value &replacement, py::handle text);

// Whether a text holds a lone surrogate, which no encoder takes: a file name
// with bytes that are not UTF-8 (POSIX) or unpaired UTF-16 (Windows).
bool has_lone_surrogate(py::handle text);

// The text with U+FFFD for each lone surrogate. Only for what goes over the
// wire: names and paths keep theirs everywhere else.
py::str valid_unicode(py::handle text);

// The code points of a text, for native scans. Construction and destruction
// require the GIL; reading does not.
class CodePoints {
  public:
    explicit CodePoints(py::handle text);

    py::ssize_t size() const { return size_; }

    // Zero outside the text, so a scan may look past either end.
    char32_t operator[](py::ssize_t index) const {
        return index >= 0 && index < size_ ? PyUnicode_READ(kind_, data_, index) : 0;
    }

    // Whether the lower-case ASCII `word` stands at `index`, in any case.
    bool has_at(py::ssize_t index, std::string_view word) const;

    // The first index from `index` on, or the size, whose character fails `test`.
    template <class Test>
    py::ssize_t skip(py::ssize_t index, Test test) const {
        while (index < size_ && test((*this)[index])) ++index;
        return index;
    }

    // The start of the run of characters before `index` that pass `test`.
    template <class Test>
    py::ssize_t skip_back(py::ssize_t index, Test test) const {
        while (index > 0 && test((*this)[index - 1])) --index;
        return index;
    }

  private:
    py::object text_;
    const void *data_;
    int kind_;
    py::ssize_t size_;
};

// Character classes for such scans; they need no GIL.
inline bool is_space(char32_t c) { return Py_UNICODE_ISSPACE(c); }
constexpr bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_alnum(char32_t c) { return is_ascii_digit(c) || is_ascii_letter(c); }
constexpr bool is_among(char32_t c, std::u32string_view choices) { return choices.find(c) != choices.npos; }

}  // namespace ai
