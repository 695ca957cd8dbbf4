// calculate_content_hash: the MD5 digest of a file's bytes, or "" when the file
// is too large, too slow or cannot be read.
//
// The time limit is a clock read after each chunk. An alarm signal would work
// on the main thread only, and would take the host's own alarm.

#include <algorithm>

#include "ai/folders/folders.hpp"

namespace ai::folders {

namespace {

constexpr long long largest_hashed_size = 500LL * 1024 * 1024;

// What hashlib.file_digest reads at a time: larger chunks gain nothing, and
// hashlib releases the GIL while it digests one.
constexpr long long hash_chunk_size = 256 * 1024;

py::str digest_of(py::handle file_path, py::handle timeout) {
    py::object status = call_method(attr("os"), "stat", file_path);
    long long size = int_value(member(status, "st_size"));
    if (size > largest_hashed_size) {
        log_warning("文件过大({:.1f}MB)，跳过哈希计算: {}", static_cast<double>(size) / 1024.0 / 1024.0,
                    file_path);
        return py::str();
    }
    refuse_special_file(int_value(member(status, "st_mode")));

    py::object digest = call_method(attr("hashlib"), "md5", "usedforsecurity"_a = false);
    double limit = real_value(timeout);
    double start_time = now();
    // What was tested above may be another file by now: a pipe put in its place
    // would block the open, and the read, for ever.
    py::object file = open_regular_file(file_path, 0);
    return closing(file, [&]() -> py::str {
        // A small file needs no more than its size; the read after it finds the end.
        auto buffer_size = static_cast<py::ssize_t>(std::clamp(size, 1LL, hash_chunk_size));
        py::bytearray buffer(nullptr, buffer_size);
        while (true) {
            py::ssize_t count = int_value(call_method(file, "readinto", buffer));
            if (count <= 0) break;
            call_method(digest, "update",
                        count == buffer_size ? py::object(buffer) : slice(py::memoryview(buffer), 0, count));
            if (now() - start_time > limit) {
                log_warning("文件哈希计算超时({}秒): {}", timeout, file_path);
                return py::str();
            }
        }
        return call_method(digest, "hexdigest");
    });
}

py::str calculate_content_hash(const Arguments &args) {
    const py::object &file_path = args["file_path"];
    const py::object &timeout = args["timeout"];
    return on_ordinary_error([&] { return digest_of(file_path, timeout); },
                             [&](const Error &error) {
                                 if (error.matches(PyExc_TimeoutError)) {
                                     log_warning("文件哈希计算超时({}秒): {}", timeout, file_path);
                                 } else {
                                     log_error("计算文件哈希值时出错 {}: {}", file_path, error.text());
                                 }
                                 return py::str();
                             });
}

}  // namespace

void define_hashing() {
    def("calculate_content_hash", "计算文件内容的MD5哈希值（用于去重）",
        {{"file_path", Kind::text}, {"timeout", Kind::integer, 30}}, calculate_content_hash);
}

}  // namespace ai::folders
