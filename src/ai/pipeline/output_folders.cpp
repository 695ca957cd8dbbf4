// The output-folder functions offered to the host.

#include "ai/pipeline/pipeline.hpp"

namespace ai::pipeline {

namespace {

// The list lives outside the guarded block, so the names gathered before an error are still
// returned. A folder that cannot be listed at all gives an empty list.
py::list get_existing_categories(const Arguments &args) {
    const py::object &output_dir = args["output_dir"];
    py::list categories;
    on_ordinary_error(
        [&] {
            for (py::handle name : call_method(attr("os"), "listdir", output_dir)) {
                if (truthy(os_path("isdir", os_path("join", output_dir, name)))) categories.append(name);
            }
        },
        [](const Error &error) { log_error("获取已有分类时出错: {}", error.text()); });
    return categories;
}

// Bottom-up, so a chain of empty directories goes in one call, deepest first;
// the directory itself stays.
void remove_empty_directories(const Arguments &args) {
    py::object os = attr("os");
    // With a/b/c all empty, c goes in the step of b, b in the step of a, and a in the step of the
    // starting directory, which is never among its own names.
    for (py::handle step : call_method(os, "walk", args["directory"], "topdown"_a = false)) {
        py::tuple root_dirs_files = unpack(step, 3);
        for (py::handle name : root_dirs_files[1]) {
            py::object path = os_path("join", root_dirs_files[0], name);
            // Lists the directory afresh, because os.walk collected its names before the deeper
            // steps removed anything.
            if (truthy(call_method(os, "listdir", path))) continue;
            on_ordinary_error(
                [&] {
                    call_method(os, "rmdir", path);
                    log_info("已删除空目录: {}", path);
                },
                [&](const Error &error) { log_error("删除目录 {} 时出错: {}", path, error.text()); });
        }
    }
}

// The file is never opened, so `content` is empty text. A path that os.stat refuses raises to the
// caller. On Unix st_ctime is the time of the last metadata change, not of creation.
py::dict get_file_info(const Arguments &args) {
    const py::object &path = args["file_path"];
    py::object status = call_method(attr("os"), "stat", path);
    return make_dict({{"content", ""},
                      {"filetype", lower_suffix(path)},
                      {"filesize", member(status, "st_size")},
                      {"ctime", member(status, "st_ctime")},
                      {"filename", path_stem(path)}});
}

}  // namespace

void define_output_folders() {
    def("get_existing_categories", "获取输出目录下的所有分类目录", {{"output_dir", Kind::text}},
        get_existing_categories);
    def("remove_empty_directories", "递归删除空目录", {{"directory", Kind::text}}, remove_empty_directories);
    def("get_file_info", "获取文件的基本信息", {{"file_path", Kind::text}}, get_file_info);
}

}  // namespace ai::pipeline
