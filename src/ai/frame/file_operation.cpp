// safe_file_operation: a file operation of the host's, repeated while the
// operating system refuses it.

#include "ai/frame/frame.hpp"

namespace ai::frame {

namespace {

py::object safe_file_operation(const Arguments &args) {
    const long long attempts = int_value(args["max_retries"]);
    std::optional<py::object> result;
    for (long long attempt = 1; !result && attempt <= attempts; ++attempt) {
        on_ordinary_error([&] { result = args["operation_func"](*args["args"], **args["kwargs"]); },
                          [&](const Error &error) {
                              if (!error.matches(PyExc_OSError)) {
                                  log_error("文件操作出现未预期错误: {}", error.text());
                                  result = py::none();
                                  return;
                              }
                              log_warning("文件操作失败 (尝试 {}/{}): {}", attempt, args["max_retries"],
                                          error.text());
                              if (attempt < attempts) {
                                  sleep(0.5 * static_cast<double>(attempt));
                              } else {
                                  log_error("文件操作最终失败: {}", error.text());
                              }
                          });
    }
    return result.value_or(py::none());
}

}  // namespace

void define_file_operation() {
    def("safe_file_operation", "安全的文件操作包装器，带重试机制",
        {{"operation_func"},
         {"args", Kind::rest},
         {"max_retries", Kind::integer, 3},
         {"kwargs", Kind::keywords}},
        safe_file_operation);
}

}  // namespace ai::frame
