// timeout_decorator: each call of the guarded variant runs the function on a
// daemon thread of its own and waits for it only so long.

#include <memory>

#include "ai/frame/frame.hpp"

namespace ai::frame {

namespace {

// Written by the guard's thread, and read by the caller once that has ended.
struct Outcome {
    std::optional<py::object> result;
    std::optional<Error> error;
};

py::object name_of(py::handle func) {
    py::object name = member_or(func, "__name__", py::none());
    return name.is_none() ? py::repr(func) : name;
}

py::object call_guarded(const Arguments &args) {
    py::object func = member(args.function(), "__wrapped__");
    py::object seconds = member(args.function(), "timeout_seconds");
    auto outcome = std::make_shared<Outcome>();

    // An exit or interrupt signal ends the thread without an outcome.
    py::object thread =
        start_daemon(closure("target", [func, outcome, positional = args["args"], keywords = args["kwargs"]] {
            on_ordinary_error([&] { outcome->result = func(*positional, **keywords); },
                              [&](const Error &error) { outcome->error = error; });
        }));

    if (!join_thread(thread, seconds)) {
        log_error("函数 {} 执行超时 ({}秒)", name_of(func), seconds);
        call_method(attr("gc"), "collect");
        raise(PyExc_TimeoutError, format("函数执行超时 ({}秒)", seconds));
    }
    if (outcome->error) outcome->error->raise();
    if (outcome->result) return *outcome->result;
    raise(PyExc_RuntimeError, format("函数 {} 未正常返回结果", name_of(func)));
}

py::object timeout_decorator(const Arguments &args) {
    return function(
        "decorator", nullptr, {{"func"}}, [seconds = args["timeout_seconds"]](const Arguments &given) {
            py::object guarded = function("wrapper", nullptr,
                                          {{"args", Kind::rest}, {"kwargs", Kind::keywords}}, call_guarded);
            import_from("functools", "update_wrapper")(guarded, given["func"]);
            guarded.attr("timeout_seconds") = seconds;
            return guarded;
        });
}

}  // namespace

void define_timeout_decorator() {
    def("timeout_decorator", nullptr, {{"timeout_seconds", Kind::integer, 30}}, timeout_decorator);
}

}  // namespace ai::frame
