// Paths and plain file access, through the module's own `Path` and `os`.
#pragma once

#include "ai/bridge/python.hpp"

namespace ai {

// `Path(path).name`, `.stem` and `.suffix.lower()`.
py::str path_name(py::handle path);
py::str path_stem(py::handle path);
py::str lower_suffix(py::handle path);

// `os.path.<function>(arguments...)`.
template <class... Args>
py::object os_path(const char *function, const Args &...arguments) {
    return call_method(member(attr("os"), "path"), function, arguments...);
}

// `open(path, mode, arguments...)`, for `closing`.
template <class... Args>
py::object open_file(py::handle path, const char *mode, Args &&...arguments) {
    return call_method(import("io"), "open", path, mode, std::forward<Args>(arguments)...);
}

// Raises OSError("不是普通文件") unless `st_mode`, of `os.stat`, is that of a
// regular file or a directory. Reading a named pipe blocks until a writer
// comes, and a device may give bytes for ever or wait for a console; a
// directory passes, to fail at opening as any unreadable path does.
void refuse_special_file(long long st_mode);

// The first `count` bytes of a file, or all of them.
py::bytes read_bytes(py::handle path, const Value &count = -1);

// `open(path, "rb", buffering)`, for a regular file only: anything else raises
// OSError("不是普通文件") at once. A named pipe is opened without waiting for
// a writer, and a path that becomes a pipe after a test of it is refused too.
py::object open_regular_file(py::handle path, const Value &buffering = -1);

// The first `count` bytes of a regular file, or all of them.
py::bytes read_regular_file(py::handle path, const Value &count = -1);

}  // namespace ai
