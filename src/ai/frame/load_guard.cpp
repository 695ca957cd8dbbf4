// load_document_with_timeout: the loader on a one-worker pool of its own, so
// that a load that hangs cannot hold up a directory run. The caller waits for
// the file's time-out and a short grace period; after that it gets
// FileLoadTimeoutException and the load runs on in the background, its
// outcome dropped.

#include "ai/frame/frame.hpp"
#include "ai/records/settings.hpp"

namespace ai::frame {

namespace {

// The grace period after the first wait. A module attribute, read on each
// call, so a host (or a test) can shorten it.
constexpr const char *grace_period = "_LOAD_EXTENDED_TIMEOUT";

int base_timeout(py::handle suffix) {
    if (is_one_of(suffix, {".txt", ".md", ".rtf", ".svg"})) return 5;
    if (is_one_of(suffix, {".doc", ".xls", ".pptx"})) return 12;
    if (is_one_of(suffix, {".ppt", ".pdf", ".jpg", ".jpeg", ".png", ".bmp", ".tiff", ".webp"})) return 15;
    return 10;
}

int get_dynamic_timeout(const Arguments &args) {
    const py::object &file_path = args["file_path"];
    return on_ordinary_error(
        [&] {
            int base = base_timeout(lower_suffix(file_path));
            double mebibytes = real_value(os_path("getsize", file_path)) / 1048576;
            double factor = mebibytes > 50 ? 1.5 : mebibytes > 10 ? 1.3 : 1.0;
            return std::clamp(static_cast<int>(base * factor), 5, 30);
        },
        [&](const Error &error) {
            log_warning("计算文件 {} 超时时间失败: {}", file_path, error.text());
            return 15;
        });
}

bool is_done(py::handle future) { return truthy(call_method(future, "done")); }

// The load's result; nothing when the wait ran out, or the loader raised a
// TimeoutError of its own. Any other error of the loader is raised.
std::optional<py::object> wait_for(py::handle future, py::handle seconds) {
    using Result = std::optional<py::object>;
    return on_error(
        PyExc_TimeoutError, [&]() -> Result { return call_method(future, "result", "timeout"_a = seconds); },
        [&](const Error &) -> Result {
            // The load may have finished in the instant the wait ran out.
            if (!is_done(future) || truthy(call_method(future, "cancelled")) ||
                !call_method(future, "exception").is_none()) {
                return std::nullopt;
            }
            return call_method(future, "result");
        });
}

std::optional<py::object> wait_a_little_longer(py::handle future, py::handle file_path) {
    return on_ordinary_error(
        [&] {
            std::optional<py::object> docs = wait_for(future, attr(grace_period));
            if (docs) {
                log_info("延长等待后成功获取结果: {}", file_path);
            } else {
                log_error("文件 {} 最终超时，快速失败避免卡死", file_path);
                log_warning("注意：后台任务将继续完成（不会影响后续处理）");
            }
            return docs;
        },
        [&](const Error &error) {
            log_error("等待文件 {} 加载时发生异常: {}", file_path, error.text());
            log_warning("忽略该异常，继续处理");
        });
}

py::object load_document_with_timeout(const Arguments &args) {
    const py::object &file_path = args["file_path"];
    py::object timeout = args["timeout"];
    if (truthy(args["use_dynamic_timeout"])) {
        timeout = attr("get_dynamic_timeout")(file_path);
        log_debug("文件 {} 使用动态超时: {}秒", file_path, timeout);
    }

    py::object pool = attr("ThreadPoolExecutor")("max_workers"_a = 1);
    auto load = [&] {
        py::object future =
            submit(pool, attr("load_document"),
                   py::tuple(py::make_tuple(file_path) + LoaderSettings::from(args).positional()));
        log_info("开始识别文件 {}", file_path);
        if (auto docs = wait_for(future, timeout)) {
            log_info(*docs);
            return *docs;
        }
        if (!is_done(future)) {
            log_warning("文件 {} 加载超时（{}秒），短暂等待后跳过...", file_path, timeout);
            if (auto docs = wait_a_little_longer(future, file_path)) return *docs;
        }
        raise(attr("FileLoadTimeoutException"), format("文件加载超时：{}", file_path));
    };
    return finally(load, [&] { call_method(pool, "shutdown", "wait"_a = false); });
}

}  // namespace

void define_load_guard() {
    set_attr(grace_period, 5);
    def("get_dynamic_timeout", "根据文件类型和大小动态计算超时时间", {{"file_path", Kind::text}},
        get_dynamic_timeout);
    def("load_document_with_timeout", "带超时的文档加载函数",
        Parameters{{"file_path", Kind::text}} + LoaderSettings::leading_parameters() +
            Parameters{{"timeout", Kind::integer, 30}, {"use_dynamic_timeout", Kind::flag, true}} +
            LoaderSettings::service_parameters(),
        load_document_with_timeout);
}

}  // namespace ai::frame
