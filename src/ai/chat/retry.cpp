/*
 * Calls a Python callable again, after growing waits, while it fails for a rate limit or a used-up
 * quota. The loop is registered as a module function, and `with_rate_limit_retry` reaches it by
 * that name with the default numbers.
 */
#include "ai/chat/retry.hpp"

#include <cmath>

namespace ai::chat {

namespace {

constexpr int default_retries = 3;
constexpr int default_delay = 2;

py::object retry_on_rate_limit(const Arguments &args) {
    const py::object &max_retries = args["max_retries"];
    // `max_retries` counts the repeats, not the calls: 3 allows four calls.
    for (long long attempt = 0; attempt <= int_value(max_retries); ++attempt) {
        auto result = on_ordinary_error(
            [&]() -> std::optional<py::object> { return args["func"](*args["args"], **args["kwargs"]); },
            [&](const Error &error) {
                // An error of another kind goes to the caller at once, without a wait.
                if (!is_rate_limit(error) && !contains(lower(error.text()), "quota exceeded")) error.raise();
                if (attempt == int_value(max_retries)) {
                    log_error("429错误重试 {} 次后仍然失败，放弃处理", max_retries);
                    error.raise();
                }
                double jitter = real_value(call_method(attr("random"), "uniform", 0, 1));
                // With a base of 2 the waits are 2, 4 and 8 seconds, each with up to one second of
                // jitter on top.
                double delay =
                    real_value(args["base_delay"]) * std::pow(2.0, static_cast<double>(attempt)) + jitter;
                log_warning("遇到速率限制错误，等待 {:.1f} 秒后重试 (尝试 {}/{})", delay, attempt + 1,
                            max_retries);
                log_warning("错误详情: {}", error.text());
                sleep(delay);
            });
        if (result) return *result;
    }
    // Reached when `max_retries` is negative and `func` was never called; otherwise the last
    // attempt returns or raises.
    raise(PyExc_Exception, "重试逻辑异常");
}

}  // namespace

void register_retry() {
    def("retry_on_rate_limit", "处理速率限制的重试装饰器",
        {{"func"},
         {"args", Kind::rest},
         {"max_retries", Kind::integer, default_retries},
         {"base_delay", Kind::real, default_delay},
         {"kwargs", Kind::keywords}},
        retry_on_rate_limit);
}

py::object with_rate_limit_retry(py::handle call) {
    return attr("retry_on_rate_limit")(call, "max_retries"_a = default_retries,
                                       "base_delay"_a = default_delay);
}

bool is_rate_limit(const Error &error) {
    return contains_any(lower(error.text()), {"429", "too many requests", "rate limit"});
}

}  // namespace ai::chat
