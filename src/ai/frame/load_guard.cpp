// load_document_with_timeout: the loader on a one-worker pool of its own, so
// that a load that hangs cannot hold up a directory run. The caller waits for
// the file's time-out and a short grace period; after that it gets
// FileLoadTimeoutException and the load runs on in the background, its
// outcome dropped.

#include <optional>

#include "ai/frame/frame.hpp"

namespace ai::frame {

namespace {

// The grace period after the first wait. A module attribute, read on each
// call, so a host (or a test) can shorten it.
constexpr const char *extended_timeout_name = "_LOAD_EXTENDED_TIMEOUT";
constexpr int default_extended_timeout = 5;

py::object extended_timeout() {
    py::object value = attr_or_none(extended_timeout_name);
    return value.is_none() ? py::int_(default_extended_timeout) : value;
}

// A future that has finished with a result rather than an error.
bool has_result(const py::object &future) {
    return future.attr("done")().cast<bool>() && !future.attr("cancelled")().cast<bool>() &&
           future.attr("exception")().is_none();
}

// Waits up to `seconds` for the future. Its result; none when the wait ran
// out (or the loader raised a TimeoutError of its own) and no result is
// there. Any other error of the loader is raised.
std::optional<py::object> wait_for(const py::object &future, py::handle seconds) {
    try {
        return future.attr("result")("timeout"_a = seconds);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_TimeoutError)) throw;
    }
    // The load may have finished in the instant the wait ran out.
    if (has_result(future)) return future.attr("result")();
    return std::nullopt;
}

py::object load_with_timeout(py::object file_path, py::object max_chars, py::object api_key,
                             py::object is_local, py::object image_recognition_method, py::object timeout,
                             py::object use_dynamic_timeout, py::object online_model, py::object api_base,
                             py::object model_name, py::object moonshot_key, py::object doubao_info) {
    require_str(file_path, "file_path");
    require_int(max_chars, "max_chars");
    require_str(api_key, "api_key");
    require_int(timeout, "timeout");
    require_str(online_model, "online_model", Absent::allowed);
    require_str(api_base, "api_base", Absent::allowed);
    require_str(model_name, "model_name", Absent::allowed);
    require_str(moonshot_key, "moonshot_key", Absent::allowed);
    require_dict(doubao_info, "doubao_info", Absent::allowed);

    if (PyObject_IsTrue(use_dynamic_timeout.ptr()) == 1) {
        timeout = attr("get_dynamic_timeout")(file_path);
        log_debug(format("文件 {} 使用动态超时: {}秒", file_path, timeout));
    } else if (PyErr_Occurred()) {
        throw py::error_already_set();
    }

    py::object executor = attr("ThreadPoolExecutor")("max_workers"_a = 1);
    // Released without waiting on every way out: after a time-out the worker
    // finishes the load on its own; otherwise it has finished already.
    auto release = [&] { executor.attr("shutdown")("wait"_a = false); };

    std::optional<py::object> result;
    try {
        py::object future = executor.attr("submit")(attr("load_document"), file_path, max_chars, api_key,
                                                    is_local, image_recognition_method, online_model,
                                                    api_base, model_name, moonshot_key, doubao_info);
        log_info(format("开始识别文件 {0}", file_path));

        result = wait_for(future, timeout);
        if (result) {
            log_info(*result);
        } else if (!future.attr("done")().cast<bool>()) {
            log_warning(format("文件 {} 加载超时（{}秒），短暂等待后跳过...", file_path, timeout));
            on_ordinary_error(
                [&] {
                    result = wait_for(future, extended_timeout());
                    if (result) {
                        log_info(format("延长等待后成功获取结果: {}", file_path));
                    } else {
                        log_error(format("文件 {} 最终超时，快速失败避免卡死", file_path));
                        log_warning("注意：后台任务将继续完成（不会影响后续处理）");
                    }
                },
                [&](py::error_already_set &error) {
                    log_error(format("等待文件 {} 加载时发生异常: {}", file_path, error_text(error)));
                    log_warning("忽略该异常，继续处理");
                });
        }
    } catch (py::error_already_set &) {
        release();
        throw;
    } catch (py::builtin_exception &) {
        release();
        throw;
    }
    release();
    if (result) return *result;
    raise(attr("FileLoadTimeoutException").ptr(), format("文件加载超时：{}", file_path));
}

}  // namespace

void define_load_guard(py::module_ &m) {
    m.attr(extended_timeout_name) = py::int_(default_extended_timeout);
    def(m, "load_document_with_timeout", "带超时的文档加载函数", &load_with_timeout, py::arg("file_path"),
        py::arg("max_chars") = 5000, py::arg("api_key") = "", py::arg("is_local") = false,
        py::arg("image_recognition_method") = "tesseract", py::arg("timeout") = 30,
        py::arg("use_dynamic_timeout") = true, py::arg("online_model") = py::none(),
        py::arg("api_base") = py::none(), py::arg("model_name") = py::none(),
        py::arg("moonshot_key") = py::none(), py::arg("doubao_info") = py::none());
}

}  // namespace ai::frame
