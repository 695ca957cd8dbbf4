// What the document loader and its routes share: the values one load works
// with and the small text helpers. Internal to the loading area.
//
// GIL contract: everything here requires the GIL.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "ai/bridge/bridge.hpp"

namespace ai::loading {

// One call of load_document: the caller's arguments as the caller gave them,
// and what the loader derives from them before it picks a route.
struct Load {
    py::object file_path;
    py::object max_chars;
    py::object api_key;
    py::object is_local;
    py::object image_recognition_method;
    py::object online_model;
    py::object api_base;
    py::object model_name;
    py::object moonshot_key;
    py::object doubao_info;

    py::str file_extension;  // last suffix, dot included, lower-cased
    py::str file_name;       // final component without that suffix
    py::object file_parse_key;
    std::string extension;  // file_extension as UTF-8, for the route table
};

// Loading runs once per file of a directory run, often on small files, so
// its names and texts are made into interned Python texts once, not decoded
// on every call. These helpers stand in for the bridge's attribute, log and
// format helpers within the area and behave exactly like them.

// The interned Python text of a literal (static storage), made on first use.
py::str interned(const char *literal);

// `value.<name>` and `lib.ai.<name>`.
py::object member(py::handle value, const char *name);
py::object attr(const char *name);

// `callable(*arguments)` through vectorcall; with `keyword_names`, a tuple
// naming the last arguments, those are passed by keyword. At most 8.
py::object call(py::handle callable, std::initializer_list<py::handle> arguments,
                py::handle keyword_names = {});

// `value.<name>()` and `value.<name>(argument)`.
py::object call_method(py::handle value, const char *name);
py::object call_method(py::handle value, const char *name, py::handle argument);

void log_debug(py::handle message);
void log_info(py::handle message);
void log_warning(py::handle message);
void log_error(py::handle message);
inline void log_debug(const char *message) { log_debug(interned(message)); }
inline void log_info(const char *message) { log_info(interned(message)); }
inline void log_warning(const char *message) { log_warning(interned(message)); }
inline void log_error(const char *message) { log_error(interned(message)); }

// `format_string.format(*args)`.
template <class... Args>
py::str format(const char *format_string, Args &&...args) {
    return py::str(member(interned(format_string), "format")(std::forward<Args>(args)...));
}

// The loader's result: [Document(page_content="文件名：<name>\n\n" + text)].
py::list make_docs(const Load &load, py::handle text);

// `bool(value)`.
bool truthy(py::handle value);

// `a + b`, the interpreter's own operator.
py::object concat(py::handle a, py::handle b);

// `a * b`, `a // b` and `a / b`, the interpreter's own operators.
py::object multiply(py::handle a, py::handle b);
py::object floor_divide(py::handle a, py::handle b);
py::object true_divide(py::handle a, py::handle b);

// `value[:stop]`.
py::object head(py::handle value, py::handle stop);

// `value[:100]`, plus "..." when `value` is longer than 100.
py::object preview(py::handle value);

// `len(value.strip())`.
py::ssize_t stripped_length(py::handle value);

// `a, b, ... = value`: exactly `count` items, with the interpreter's errors
// for anything else.
py::tuple unpack(py::handle value, py::ssize_t count);

// Holds `lock` (a threading lock) for the life of the object. Acquiring
// waits without the GIL; the lock is released on every way out of the scope.
class LockHold {
  public:
    explicit LockHold(py::object lock);
    ~LockHold();
    LockHold(const LockHold &) = delete;
    LockHold &operator=(const LockHold &) = delete;

  private:
    py::object lock_;
};

// The PDF route: text layer, page recognition and the fallback texts.
py::list pdf_route(const Load &load);

}  // namespace ai::loading
