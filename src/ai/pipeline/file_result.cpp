/*
 * Builds the dicts that carry a file from its processing to the tree: a file result first, then
 * the entry made from it. Readers such as Placement::settle and Collector::collect tell the
 * outcomes apart by which key is present, so a key renamed here must be renamed there.
 */
#include "ai/pipeline/file_result.hpp"

namespace ai::pipeline {

py::dict classified_result(py::handle file_info, py::handle classification) {
    return make_dict({{"file_info", file_info}, {"classification", classification}});
}

py::dict failed_result(py::handle file_info, const Value &error) {
    return make_dict({{"file_info", file_info}, {"error", error}});
}

py::dict skipped_result(py::handle file_info) {
    log_info("文件 {} 已经被分类到其他目录，跳过重复分类", file_info["file"]);
    return make_dict({{"file_info", file_info}, {"skip", true}, {"reason", "文件已经被分类到其他目录"}});
}

py::dict placed_entry(py::handle file_info, py::handle confidence) {
    return make_dict({{"original_path", file_info["file_path"]},
                      {"filename", file_info["file"]},
                      {"confidence", confidence}});
}

py::dict unclassified_entry(py::handle file_info, const Value &error) {
    return make_dict({{"original_path", dict_get(file_info, "file_path")},
                      {"filename", dict_get(file_info, "file", "unknown")},
                      {"error", error}});
}

bool PathClaims::claim(py::handle file_path) const {
    // Look-up and insertion share one hold of the lock; apart, two threads could both find the
    // path missing and both take it.
    LockGuard hold(lock_);
    if (contains(paths_, file_path)) return false;
    call_method(paths_, "add", file_path);
    return true;
}

}  // namespace ai::pipeline
