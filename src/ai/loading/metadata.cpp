// get_file_metadata: a file described for the host.

#include "ai/loading/loading.hpp"

namespace ai::loading {

namespace {

// When the file cannot be examined, the answer shrinks to its name alone instead of raising.
py::str get_file_metadata(const Arguments &args) {
    const py::object &path = args["file_path"];
    return on_ordinary_error(
        [&] { return format("文件基本信息:\n文件名: {}\n{}", path_name(path), size_and_times(path)); },
        [&](const Error &) { return format("文件: {}", path_name(path)); });
}

}  // namespace

// Errors are left to the callers: get_file_metadata falls back to the name, the PDF route to its
// failure text. One stat call serves all three lines, so they describe the same moment.
py::str size_and_times(py::handle path) {
    py::object status = call_method(attr("os"), "stat", path);
    auto time_of = [&](const char *field) {
        return call_method(attr("time"), "ctime", member(status, field));
    };
    // A file of 1536 bytes shows as 1.50 KB.
    return format("大小: {:.2f} KB\n创建时间: {}\n修改时间: {}", real_value(member(status, "st_size")) / 1024,
                  time_of("st_ctime"), time_of("st_mtime"));
}

void define_metadata() {
    def("get_file_metadata", "获取文件基本元数据信息", {{"file_path", Kind::text}}, get_file_metadata);
}

}  // namespace ai::loading
