#include "ai/pipeline/worker_count.hpp"

namespace ai::pipeline {

namespace {

struct FileKinds {
    long long total = 0;
    long long prose = 0;
    long long simple = 0;  // prose included
    long long images = 0;
};

FileKinds count_kinds(py::handle records) {
    FileKinds kinds;
    for (py::handle record : records) {
        py::str suffix = lower_suffix(record["file_path"]);
        bool prose = is_one_of(suffix, {".txt", ".md", ".rtf"});
        ++kinds.total;
        kinds.prose += prose;
        kinds.simple += prose || is_one_of(suffix, {".log", ".csv", ".json"});
        kinds.images += is_one_of(suffix, {".png", ".jpg", ".jpeg", ".bmp", ".tiff", ".webp", ".gif"});
    }
    return kinds;
}

py::object host_advice(const FileKinds &kinds, bool is_local) {
    py::object advise = member(import_from("lib.async_scanner", "thread_manager"), "get_workers_for_task");
    if (!is_local) return advise("online_model", kinds.total);
    if (kinds.images * 2 > kinds.total) return advise("image_processing", kinds.total, "complex");
    bool mostly_simple = static_cast<double>(kinds.simple) > static_cast<double>(kinds.total) * 0.7;
    return advise("local_model", kinds.total, mostly_simple ? "simple" : "medium");
}

}  // namespace

long long choose_worker_count(py::handle records, py::handle max_workers, py::handle is_local) {
    FileKinds kinds = count_kinds(records);
    py::object advice = host_advice(kinds, truthy(is_local));
    py::object least = builtin("min");
    py::object optimal = kinds.total <= 5    ? py::int_(1)
                         : kinds.total <= 10 ? least(advice, 2)
                         : kinds.total <= 50 ? least(advice, max_workers)
                                             : least(advice + py::int_(2), max_workers);
    log_info("文件分析: 简单文件 {} 个，复杂文件 {} 个，图片文件 {} 个", kinds.simple,
             kinds.total - kinds.simple - kinds.images, kinds.images);
    log_info("推荐线程数: {} (系统最大: {})", optimal, max_workers);

    long long count = std::max(1LL, int_value(py::int_(optimal)));
    log_info("🚀 使用 {} 线程并行处理文件（用户设置: {}）", count, max_workers);
    log_info("文件分析: 简单文件 {} 个，复杂文件 {} 个", kinds.prose, kinds.total - kinds.prose);
    return count;
}

}  // namespace ai::pipeline
