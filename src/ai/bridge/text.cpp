/*
 * Wraps Python's own string, slice and `re` operations, so results follow Python's rules, and adds
 * a raw view of code points for scans in C++. Most helpers forward to a method of the object, and
 * a Python error leaves them as an exception. `CodePoints` reads the string's storage directly and
 * therefore checks the type first.
 */
#include "ai/bridge/text.hpp"

#include "ai/bridge/errors.hpp"

namespace ai {

namespace {

void require_text(py::handle value) {
    if (!is_text(value))
        raise(PyExc_TypeError, format("Expected str, got {}", Py_TYPE(value.ptr())->tp_name));
}

}  // namespace

py::str join(const Value &separator, py::handle texts) {
    return owned(PyUnicode_Join(separator.ptr(), texts.ptr()));
}

py::object head(py::handle value, const Value &stop) { return slice(value, py::none(), stop); }

py::object slice(py::handle value, const Value &start, const Value &stop) {
    py::object range = owned(PySlice_New(start.ptr(), stop.ptr(), nullptr));
    return owned(PyObject_GetItem(value.ptr(), range.ptr()));
}

// The dots come on top of the limit: with 100, a text of 101 characters yields 103, while one of
// exactly 100 is returned without dots.
py::str preview(py::handle text, py::ssize_t limit) {
    py::str shown = head(text, limit);
    return length(text) > limit ? concat(shown, "...") : shown;
}

py::str strip(py::handle text) { return call_method(text, "strip"); }

py::str lower(py::handle text) { return call_method(text, "lower"); }

py::str replace(py::handle text, const Value &old_part, const Value &new_part) {
    return call_method(text, "replace", old_part, new_part);
}

py::list split(py::handle text, const Value &separator) { return call_method(text, "split", separator); }

bool starts_with(py::handle text, const Value &prefix) {
    return truthy(call_method(text, "startswith", prefix));
}

bool is_text(py::handle value) { return PyUnicode_Check(value.ptr()); }

py::object text_or_none(py::handle value) {
    if (!value.is_none()) require_text(value);
    return Value(value);
}

bool has_text(py::handle value) { return is_text(value) && length(value) > 0; }

bool has_content(py::handle value) { return is_text(value) && longer_than(value, 0); }

// The truth test comes first, so None gives false before `strip` is called on it. "  ab " with a
// count of 2 is false, as 2 > 2 fails.
bool longer_than(py::handle value, py::ssize_t count) {
    return truthy(value) && length(strip(value)) > count;
}

py::object re_search(const Value &pattern, py::handle text) {
    return call_method(attr("re"), "search", pattern, text);
}

py::object re_match(const Value &pattern, py::handle text) {
    return call_method(attr("re"), "match", pattern, text);
}

py::list re_findall(const Value &pattern, py::handle text) {
    return call_method(attr("re"), "findall", pattern, text);
}

py::list re_split(const Value &pattern, py::handle text) {
    return call_method(attr("re"), "split", pattern, text);
}

py::str re_sub(const Value &pattern, const Value &replacement, py::handle text) {
    return call_method(attr("re"), "sub", pattern, replacement, text);
}

// Python stores a character beyond U+FFFF as one code point, so a surrogate found here is never
// half of a valid pair.
bool has_lone_surrogate(py::handle text) {
    CodePoints points(text);
    return points.skip(0, [](char32_t c) { return !Py_UNICODE_IS_SURROGATE(c); }) != points.size();
}

py::str valid_unicode(py::handle text) {
    if (!has_lone_surrogate(text)) return Value(text);
    return re_sub(R"([\ud800-\udfff])", "\xEF\xBF\xBD", text);
}

// `text_` holds a reference that keeps `data_` valid. The type check must precede the macros,
// which read the object's memory unchecked.
CodePoints::CodePoints(py::handle text) : text_(Value(text)) {
    require_text(text);
    size_ = PyUnicode_GetLength(text.ptr());
    kind_ = PyUnicode_KIND(text.ptr());
    data_ = PyUnicode_DATA(text.ptr());
}

bool CodePoints::has_at(py::ssize_t index, std::string_view word) const {
    for (char wanted : word) {
        char32_t c = (*this)[index++];
        // Only letters are folded, since setting 0x20 would also turn '[' into '{'. Past the end
        // the zero matches no letter, so a word cut short fails.
        if ((is_ascii_letter(c) ? c | 0x20 : c) != static_cast<char32_t>(wanted)) return false;
    }
    return true;
}

}  // namespace ai
