#include "ai/bridge/files.hpp"

#include <pybind11/gil_safe_call_once.h>

#include "ai/bridge/errors.hpp"
#include "ai/bridge/text.hpp"

namespace ai {

py::str path_name(py::handle path) { return member(attr("Path")(path), "name"); }

py::str path_stem(py::handle path) { return member(attr("Path")(path), "stem"); }

py::str lower_suffix(py::handle path) { return lower(member(attr("Path")(path), "suffix")); }

void refuse_special_file(long long st_mode) {
    // `stat.S_IFMT`, `S_IFREG` and `S_IFDIR`, the same on every platform that Python runs on.
    constexpr long long kind_mask = 0170000, regular_file = 0100000, directory = 0040000;
    long long kind = st_mode & kind_mask;
    if (kind != regular_file && kind != directory) raise(PyExc_OSError, "不是普通文件");
}

py::bytes read_bytes(py::handle path, const Value &count) {
    py::object file = open_file(path, "rb");
    return closing(file, [&] { return call_method(file, "read", count); });
}

// The opener of `open_regular_file`, made once, since files are opened by the
// thousand. It tests the descriptor it opened before any file object is made of
// it: the path may have become a pipe or a device since a test of it. Opening a
// pipe for reading waits for a writer, unless it does not block; the flag is
// left on what passes, since it changes nothing for a regular file.
py::handle regular_file_opener() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage
        .call_once_and_store_result([] {
            return py::cpp_function([](py::object name, long long flags) {
                py::object os = attr("os");
                long long no_wait = int_value(member_or(os, "O_NONBLOCK", 0));
                py::object descriptor = call_method(os, "open", name, flags | no_wait);
                on_error(
                    PyExc_BaseException,
                    [&] {
                        refuse_special_file(
                            int_value(member(call_method(os, "fstat", descriptor), "st_mode")));
                    },
                    [&](const Error &error) {
                        call_method(os, "close", descriptor);
                        error.raise();
                    });
                return descriptor;
            });
        })
        .get_stored();
}

py::object open_regular_file(py::handle path, const Value &buffering) {
    return call_method(import("io"), "open", path, "rb", "buffering"_a = buffering,
                       "opener"_a = regular_file_opener());
}

py::bytes read_regular_file(py::handle path, const Value &count) {
    py::object file = open_regular_file(path);
    return closing(file, [&] { return call_method(file, "read", count); });
}

}  // namespace ai
