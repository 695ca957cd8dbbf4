// Run-time guards: the watchdog timer, the time-out decorator, the dynamic
// load time-out and the retrying file operation.
//
// None of them ever stops the work it watches. A time-out ends only the
// caller's wait; the abandoned work runs on, on its own thread, to its own
// end, and whatever it produces then is dropped.

#include <algorithm>
#include <string>
#include <unordered_map>

#include "ai/areas.hpp"
#include "ai/frame/frame.hpp"

namespace ai {

namespace {

// ---------------------------------------------------------------------------
// WatchdogTimer
//
// Its state lives in the instance __dict__, like any Python object's, so the
// cycle between the watchdog and its pending timer (which holds the bound
// handler) is visible to the garbage collector.

void define_watchdog(py::module_ &m) {
    py::object cls = make_class("WatchdogTimer", "看门狗定时器，用于监控函数执行时间");

    // pybind11 reserves the name "__init__" for its own classes, so the
    // initialiser is registered under another name and bound as __init__.
    py::setattr(
        cls, "__init__",
        py::cpp_function(
            [](py::object self, py::object timeout, py::object callback) {
                double seconds = require_real(timeout, "timeout");
                self.attr("timeout") = py::float_(seconds);
                self.attr("callback") = callback;
                self.attr("timer") = py::none();
                self.attr("is_active") = py::bool_(false);
            },
            py::name("_init"), py::is_method(cls), py::arg("timeout"), py::arg("callback") = py::none()));

    add_method(cls, "_timeout_handler", "超时处理", [](py::object self) {
        self.attr("is_active") = py::bool_(false);
        py::object callback = self.attr("callback");
        if (!callback.is_none()) {
            callback();
        } else {
            // repr of a float: shortest exact form, always with a decimal point.
            log_error(format("看门狗超时 ({!r}秒)", self.attr("timeout")));
        }
    });

    add_method(cls, "start", "启动看门狗", [](py::object self) {
        py::object previous = self.attr("timer");
        if (!previous.is_none()) previous.attr("cancel")();
        self.attr("is_active") = py::bool_(true);
        // The timer takes the daemon state of the thread that starts it.
        py::object timer =
            attr("threading").attr("Timer")(self.attr("timeout"), self.attr("_timeout_handler"));
        self.attr("timer") = timer;
        timer.attr("start")();
    });

    add_method(cls, "stop", "停止看门狗", [](py::object self) {
        self.attr("is_active") = py::bool_(false);
        py::object timer = self.attr("timer");
        if (!timer.is_none()) {
            timer.attr("cancel")();
            self.attr("timer") = py::none();
        }
    });

    m.attr("WatchdogTimer") = cls;
}

// ---------------------------------------------------------------------------
// timeout_decorator
//
// The guarded variant is an object that behaves like the function it wraps:
// it carries the wrapped function's name, documentation and `__wrapped__`, and
// binds as a method when it sits in a class.

py::object wrapped_name(py::handle func) {
    py::object name = py::getattr(func, "__name__", py::none());
    return name.is_none() ? py::object(py::repr(func)) : name;
}

// One guarded call. The thread owns everything it touches (the function, the
// arguments and both queues), so a time-out can leave it running safely.
py::object call_guarded(py::object func, long long timeout_seconds, py::object timeout_value, py::args args,
                        py::kwargs kwargs) {
    py::object queue_type = import_from("queue", "Queue");
    py::object result_queue = queue_type();
    py::object exception_queue = queue_type();

    py::cpp_function target([func, args, kwargs, result_queue, exception_queue]() {
        try {
            py::object result = func(*args, **kwargs);
            result_queue.attr("put")(result);
        } catch (py::error_already_set &error) {
            // Interpreter exit and interrupt signals end the thread instead.
            if (!is_ordinary(error)) throw;
            exception_queue.attr("put")(error.value());
        }
    });

    py::object thread = attr("threading").attr("Thread")("target"_a = target);
    thread.attr("daemon") = true;
    thread.attr("start")();
    thread.attr("join")(timeout_value);

    if (thread.attr("is_alive")().cast<bool>()) {
        log_error(format("函数 {} 执行超时 ({}秒)", wrapped_name(func), timeout_seconds));
        attr("gc").attr("collect")();
        raise(PyExc_TimeoutError, format("函数执行超时 ({}秒)", timeout_seconds));
    }
    if (!exception_queue.attr("empty")().cast<bool>()) raise_object(exception_queue.attr("get_nowait")());
    if (!result_queue.attr("empty")().cast<bool>()) return result_queue.attr("get_nowait")();
    raise(PyExc_RuntimeError, format("函数 {} 未正常返回结果", wrapped_name(func)));
}

py::object define_guarded_function_class() {
    py::object cls = make_class("_TimeoutGuardedFunction", nullptr);
    add_method(cls, "__call__", nullptr, [](py::object self, py::args args, py::kwargs kwargs) {
        py::object timeout = self.attr("timeout_seconds");
        return call_guarded(self.attr("__wrapped__"), int_value(timeout), timeout, std::move(args),
                            std::move(kwargs));
    });
    add_method(
        cls, "__get__", nullptr,
        [](py::object self, py::object instance, py::object owner) -> py::object {
            if (instance.is_none()) return self;
            return import_from("types", "MethodType")(self, instance);
        },
        py::arg("instance"), py::arg("owner") = py::none());
    add_method(cls, "__repr__", nullptr, [](py::object self) {
        return format("<timeout-guarded function {}>",
                      py::getattr(self, "__qualname__", wrapped_name(self.attr("__wrapped__"))));
    });
    return cls;
}

void define_timeout_decorator(py::module_ &m) {
    // Leaked on purpose: the class must outlive every guarded function, and
    // those may be called while the interpreter tears modules down.
    PyObject *guarded_class = define_guarded_function_class().release().ptr();

    def(
        m, "timeout_decorator", "",
        [guarded_class](py::object timeout_seconds) {
            require_int(timeout_seconds, "timeout_seconds");
            return py::cpp_function(
                [guarded_class, timeout_seconds](py::object func) {
                    py::object guarded = py::handle(guarded_class)();
                    import_from("functools", "update_wrapper")(guarded, func);
                    guarded.attr("__wrapped__") = func;
                    guarded.attr("timeout_seconds") = timeout_seconds;
                    return guarded;
                },
                py::name("decorator"), py::arg("func"));
        },
        py::arg("timeout_seconds") = 30);
}

// ---------------------------------------------------------------------------
// get_dynamic_timeout

int dynamic_timeout_for(const std::string &extension, double size_mib) {
    static const std::unordered_map<std::string, int> base_timeout = {
        {".txt", 5},  {".md", 5},    {".rtf", 5},  {".svg", 5},   {".docx", 10}, {".xlsx", 10},
        {".gif", 10}, {".doc", 12},  {".xls", 12}, {".pptx", 12}, {".ppt", 15},  {".pdf", 15},
        {".jpg", 15}, {".jpeg", 15}, {".png", 15}, {".bmp", 15},  {".tiff", 15}, {".webp", 15},
    };
    constexpr int default_timeout = 10;
    constexpr int min_timeout = 5;
    constexpr int max_timeout = 30;

    auto found = base_timeout.find(extension);
    double timeout = found != base_timeout.end() ? found->second : default_timeout;
    if (size_mib > 50) {
        timeout *= 1.5;
    } else if (size_mib > 10) {
        timeout *= 1.3;
    }
    long long whole = static_cast<long long>(timeout);  // towards zero, as int() does
    return static_cast<int>(std::max<long long>(min_timeout, std::min<long long>(whole, max_timeout)));
}

void define_dynamic_timeout(py::module_ &m) {
    def(
        m, "get_dynamic_timeout", "根据文件类型和大小动态计算超时时间",
        [](py::object file_path) {
            require_str(file_path, "file_path");
            return on_ordinary_error(
                [&] {
                    py::str extension = attr("Path")(file_path).attr("suffix").attr("lower")();
                    double size_mib =
                        attr("os").attr("path").attr("getsize")(file_path).cast<double>() / 1048576.0;
                    return dynamic_timeout_for(extension.cast<std::string>(), size_mib);
                },
                [&](py::error_already_set &error) {
                    log_warning(format("计算文件 {} 超时时间失败: {}", file_path, error_text(error)));
                    return 15;
                });
        },
        py::arg("file_path"));
}

// ---------------------------------------------------------------------------
// safe_file_operation

void define_safe_file_operation(py::module_ &m) {
    def(m, "safe_file_operation", "安全的文件操作包装器，带重试机制",
        [](py::args args, py::kwargs kwargs) -> py::object {
            if (args.empty()) {
                raise(PyExc_TypeError,
                      std::string(
                          "safe_file_operation() missing 1 required positional argument: 'operation_func'"));
            }
            py::object max_retries = py::int_(3);
            py::dict handed_on;
            for (auto item : kwargs) {
                if (py::str(item.first).equal(py::str("max_retries"))) {
                    max_retries = py::reinterpret_borrow<py::object>(item.second);
                } else {
                    handed_on[item.first] = item.second;
                }
            }
            require_int(max_retries, "max_retries");

            py::object operation = args[0];
            py::tuple operation_args = args[py::slice(1, static_cast<py::ssize_t>(args.size()), 1)];
            long long attempts = int_value(max_retries);

            for (long long attempt = 0; attempt < attempts; ++attempt) {
                try {
                    return operation(*operation_args, **handed_on);
                } catch (py::error_already_set &error) {
                    if (!is_ordinary(error)) throw;
                    py::str message = error_text(error);
                    if (!error.matches(PyExc_OSError)) {
                        log_error(format("文件操作出现未预期错误: {}", message));
                        return py::none();
                    }
                    log_warning(format("文件操作失败 (尝试 {}/{}): {}", attempt + 1, max_retries, message));
                    if (attempt < attempts - 1) {
                        sleep(0.5 * static_cast<double>(attempt + 1));
                    } else {
                        log_error(format("文件操作最终失败: {}", message));
                        return py::none();
                    }
                }
            }
            return py::none();
        });
}

}  // namespace

void register_frame_guards(py::module_ &m) {
    define_watchdog(m);
    define_timeout_decorator(m);
    define_dynamic_timeout(m);
    define_safe_file_operation(m);
    // The guarded forms look their operations up as module attributes when
    // called, so they may be defined before the areas that provide them.
    frame::define_load_guard(m);
    frame::define_classification_guards(m);
}

}  // namespace ai
