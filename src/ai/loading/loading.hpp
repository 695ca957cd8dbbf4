// Shared pieces of the document loader: the values one load works with and
// the small text helpers its routes share. Internal to the loading area.
//
// GIL contract: everything here requires the GIL.
#pragma once

#include "ai/bridge/bridge.hpp"

#include <string>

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
    std::string extension;   // file_extension as UTF-8, for the route table
};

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
