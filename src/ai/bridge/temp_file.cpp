/*
 * Writes content to a freshly named file that lives as long as its owner object. The constructor
 * creates and fills it, and the destructor deletes it unless `release` has cleared `owned_`.
 */
#include "ai/bridge/temp_file.hpp"

#include "ai/bridge/errors.hpp"
#include "ai/bridge/files.hpp"
#include "ai/bridge/text.hpp"

namespace ai {

namespace {

py::str new_path(const char *prefix, const char *suffix) {
    py::object digits = head(member(call_method(import("uuid"), "uuid4"), "hex"), 8);
    return os_path("join", call_method(attr("tempfile"), "gettempdir"), concat(prefix, digits, suffix));
}

}  // namespace

TempFile::TempFile(const char *prefix, const char *suffix, py::handle content)
    : path_(new_path(prefix, suffix)) {
    py::object owner_only = import_from("functools", "partial")(member(attr("os"), "open"), "mode"_a = 0600);
    py::object file = open_file(path_, "xb", "opener"_a = owner_only);
    // A constructor that throws gets no destructor call, so a failed write must delete the file
    // here. Opening stays outside: when "xb" finds the name taken, that file is not ours to
    // remove.
    on_error(
        PyExc_BaseException, [&] { closing(file, [&] { call_method(file, "write", content); }); },
        [&](const Error &error) {
            remove();
            error.raise();
        });
}

TempFile::~TempFile() {
    if (owned_) remove();
}

py::str TempFile::release() {
    owned_ = false;
    return path_;
}

void TempFile::remove() noexcept {
    without_raising(
        [&] { on_error(PyExc_OSError, [&] { call_method(attr("os"), "remove", path_); }, ignore_error); });
}

}  // namespace ai
