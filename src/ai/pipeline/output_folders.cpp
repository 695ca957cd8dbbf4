// The pipeline's entry point, its shared helpers and the output-folder
// functions offered to the host.

#include "ai/areas.hpp"
#include "ai/pipeline/pipeline.hpp"

namespace ai {

namespace pipeline {

py::str sanitize_name(py::handle name) {
    py::object common = import_from("lib.common", "Common");
    return common.attr("sanitize_filename")(name);
}

py::object classification_record(py::handle classification) {
    if (!PyDict_Check(classification.ptr())) return py::reinterpret_borrow<py::object>(classification);
    return attr("FileClassification")(
        "category"_a = dict_get(classification, "category", py::str("文档资料")),
        "subcategory"_a = dict_get(classification, "subcategory", py::str("general")),
        "confidence"_a = dict_get(classification, "confidence", py::float_(0.5)));
}

void add_to_tree(py::handle tree, py::handle category, py::handle subcategory, py::handle entry) {
    py::object categories = tree["categories"];
    if (!categories.contains(category)) {
        py::dict node;
        node["subcategories"] = py::dict();
        categories[category] = node;
    }
    py::object subcategories = categories[category]["subcategories"];
    if (!subcategories.contains(subcategory)) {
        py::dict node;
        node["files"] = py::list();
        subcategories[subcategory] = node;
    }
    subcategories[subcategory]["files"].attr("append")(entry);
}

py::str lower_suffix(py::handle path) { return attr("Path")(path).attr("suffix").attr("lower")(); }

void define_output_folders(py::module_ &m) {
    def(
        m, "get_existing_categories", "获取输出目录下的所有分类目录",
        [](py::object output_dir) {
            require_str(output_dir, "output_dir");
            py::list categories;
            on_ordinary_error(
                [&] {
                    py::object os_path = attr("os").attr("path");
                    for (py::handle item : attr("os").attr("listdir")(output_dir)) {
                        py::object item_path = os_path.attr("join")(output_dir, item);
                        if (os_path.attr("isdir")(item_path).cast<bool>()) categories.append(item);
                    }
                },
                [](py::error_already_set &error) {
                    log_error(format("获取已有分类时出错: {}", error_text(error)));
                });
            return categories;
        },
        py::arg("output_dir"));

    def(
        m, "remove_empty_directories", "递归删除空目录",
        [](py::object directory) {
            require_str(directory, "directory");
            py::object os = attr("os");
            py::object join = os.attr("path").attr("join");
            // Bottom-up, so a chain of empty directories goes in one call,
            // deepest first; the directory itself is never in any `dirs`.
            for (py::handle step : os.attr("walk")(directory, "topdown"_a = false)) {
                py::tuple entry = py::reinterpret_borrow<py::tuple>(step);
                for (py::handle dir_name : entry[1]) {
                    py::object dir_path = join(entry[0], dir_name);
                    if (py::len(os.attr("listdir")(dir_path)) > 0) continue;
                    on_ordinary_error(
                        [&] {
                            os.attr("rmdir")(dir_path);
                            log_info(format("已删除空目录: {}", dir_path));
                        },
                        [&](py::error_already_set &error) {
                            log_error(format("删除目录 {} 时出错: {}", dir_path, error_text(error)));
                        });
                }
            }
        },
        py::arg("directory"));

    def(
        m, "get_file_info", "获取文件的基本信息",
        [](py::object file_path) {
            require_str(file_path, "file_path");
            py::object status = attr("os").attr("stat")(file_path);
            py::object path = attr("Path")(file_path);
            py::dict info;
            info["content"] = py::str("");
            info["filetype"] = path.attr("suffix").attr("lower")();
            info["filesize"] = status.attr("st_size");
            info["ctime"] = status.attr("st_ctime");
            info["filename"] = path.attr("stem");
            return info;
        },
        py::arg("file_path"));
}

}  // namespace pipeline

void register_pipeline(py::module_ &m) {
    pipeline::define_output_folders(m);
    pipeline::define_single_file(m);
    pipeline::define_directory_run(m);
    pipeline::define_priority_run(m);
}

}  // namespace ai
