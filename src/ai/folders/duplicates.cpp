// deduplicate_files_by_content: the records whose file content was not seen
// earlier in the list. Nothing on disk changes; a duplicate only leaves the list.

#include "ai/folders/folders.hpp"

namespace ai::folders {

// An empty `file_path` counts as absent: a record with `file_path` "" and `path` "a.txt" gives
// "a.txt".
py::object record_path(py::handle record) {
    py::object file_path = dict_get(record, "file_path", "");
    return truthy(file_path) ? file_path : dict_get(record, "path", "");
}

namespace {

// The callback gets a step from 1 to 6, not a percentage: 5 of 10 files gives 1 + 2.5, cut to 3,
// and 10 of 10 gives 6.
void report_progress(py::ssize_t counted, py::ssize_t total_files, py::handle progress_callback) {
    double percentage = static_cast<double>(counted) / static_cast<double>(total_files) * 100.0;
    log_info("文件去重进度: {}/{} ({:.1f}%)", counted, total_files, percentage);
    // An error of the callback ends the call: the caller asked to be told.
    if (truthy(progress_callback)) progress_callback(static_cast<long long>(1.0 + percentage / 100.0 * 5.0));
}

// The first record of a group is the one kept, because groups are filled in list order.
void log_groups(const py::dict &hash_to_files) {
    for (auto [digest, records] : hash_to_files) {
        if (length(records) < 2) continue;
        log_info("发现重复文件组 (哈希: {}...):", head(digest, 8));
        bool first = true;
        for (py::handle record : records) {
            py::object path = record_path(record);
            log_info("  {}: {}", std::exchange(first, false) ? "保留" : "移除",
                     truthy(path) ? path : Value("未知路径"));
        }
    }
}

py::object deduplicate_files_by_content(const Arguments &args) {
    const py::object &files = args["files_to_process"];
    py::ssize_t total_files = length(files);
    // An empty list is handed back as the same object; otherwise the result is a new list.
    if (total_files == 0) return files;
    log_info("开始文件去重，原始文件数量: {}", total_files);

    // Maps each digest to all records that share it, the kept one first.
    py::dict hash_to_files;
    py::list unique_files;
    py::ssize_t counted = 0;
    for (py::handle record : py::tuple(files)) {
        py::object path = record_path(record);
        if (!truthy(path)) {
            log_warning("文件信息中缺少路径信息: {}", record);
            unique_files.append(record);
            continue;
        }
        if (!truthy(os_path("exists", path))) {
            log_warning("文件不存在，跳过去重: {}", path);
            unique_files.append(record);
            continue;
        }
        // Counts only records whose file exists. With 12 such files, progress is reported at 5, 10
        // and 12.
        ++counted;
        if (counted % 5 == 0 || counted == total_files)
            report_progress(counted, total_files, args["progress_callback"]);
        // A file that fails here stays in the list: only a digest that matches an earlier one
        // removes a record.
        on_ordinary_error(
            [&] {
                py::object digest = attr("calculate_content_hash")(path, "timeout"_a = 15);
                // An empty digest means too large, too slow or unreadable. Used as a key, it would
                // make all such files duplicates of one another.
                if (!truthy(digest)) {
                    log_debug("无法计算哈希值，保留文件: {}", path);
                    unique_files.append(record);
                    return;
                }
                // For A, B and C where B equals A, A and C are kept, while B only joins A's group
                // for the log.
                if (!hash_to_files.contains(digest)) {
                    hash_to_files[digest] = py::list();
                    unique_files.append(record);
                }
                call_method(hash_to_files[digest], "append", record);
            },
            [&](const Error &error) {
                log_error("处理文件时出错 {}: {}", path, error.text());
                unique_files.append(record);
            });
    }

    py::ssize_t removed_count = total_files - length(unique_files);
    if (removed_count > 0) {
        log_info("文件去重完成，移除了 {} 个重复文件", removed_count);
        log_groups(hash_to_files);
    } else {
        log_info("未发现重复文件");
    }
    return unique_files;
}

}  // namespace

void define_duplicates() {
    def("deduplicate_files_by_content", "基于文件内容哈希去除重复文件，保留每组中最先出现的文件",
        {{"files_to_process", Kind::list}, {"progress_callback", Kind::any, none}},
        deduplicate_files_by_content);
}

}  // namespace ai::folders
