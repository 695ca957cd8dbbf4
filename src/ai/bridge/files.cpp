#include "ai/bridge/files.hpp"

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

py::object open_regular_file(py::handle path) {
    py::object os = attr("os");
    // Opening a pipe for reading waits for a writer, unless it does not block.
    long long no_wait = int_value(member_or(os, "O_NONBLOCK", 0));
    py::object opener = py::none();
    if (no_wait) {
        opener = py::cpp_function([os, no_wait](py::object name, long long flags) {
            return call_method(os, "open", name, flags | no_wait);
        });
    }
    py::object file = call_method(import("io"), "open", path, "rb", "opener"_a = opener);
    bool checked = false;
    finally(
        [&] {
            py::object descriptor = call_method(file, "fileno");
            refuse_special_file(int_value(member(call_method(os, "fstat", descriptor), "st_mode")));
            if (no_wait) call_method(os, "set_blocking", descriptor, true);
            checked = true;
        },
        [&] {
            if (!checked) call_method(file, "close");
        });
    return file;
}

py::bytes read_regular_file(py::handle path, const Value &count) {
    py::object file = open_regular_file(path);
    return closing(file, [&] { return call_method(file, "read", count); });
}

}  // namespace ai
