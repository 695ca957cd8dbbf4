// Raising and catching. No code above the bridge writes `try` or `catch`.
//
// An ordinary error is an `Exception`; `KeyboardInterrupt`, `SystemExit` and
// the other `BaseException` kinds pass through `on_ordinary_error`.
#pragma once

#include <exception>
#include <optional>

#include "ai/bridge/python.hpp"

namespace ai {

// A caught Python error, with its traceback. It may be kept, and raised again
// on another thread.
class Error {
  public:
    explicit Error(py::object exception) : exception_(std::move(exception)) {}

    // The C++ exception being handled, as the Python error it stands for.
    // Call inside a catch block.
    static Error current();

    const py::object &exception() const { return exception_; }
    bool matches(py::handle kind) const;

    // `str(error)` with keys masked: fit to be logged or returned to the host.
    py::str text() const;

    // What `traceback.format_exc()` would give, masked likewise.
    py::str traceback_text() const;

    // Raises this very exception again; its traceback keeps the failing frames.
    [[noreturn]] void raise() const;

    // Makes it the interpreter's pending error, to return to Python with.
    void restore() const;

  private:
    py::object exception_;
};

// `raise kind(message)`.
[[noreturn]] void raise(py::handle kind, const Value &message);

namespace detail {
template <class T>
constexpr bool can_say_nothing = std::is_void_v<T> || std::is_same_v<T, bool>;
template <class T>
constexpr bool can_say_nothing<std::optional<T>> = true;
}  // namespace detail

// `try: return body()` / `except kind as error: return handler(error)`.
// pybind11's and the standard library's C++ exceptions count as the Python
// errors they stand for. Where `body` gives a bool or an optional, a handler
// that returns nothing gives false or the empty optional.
template <class Body, class Handler>
auto on_error(py::handle kind, Body &&body, Handler &&handler) -> decltype(body()) {
    using Result = decltype(body());
    std::optional<Error> error;
    try {
        return body();
    } catch (const std::exception &) {
        error = Error::current();
        if (!error->matches(kind)) throw;
    }
    if constexpr (std::is_void_v<decltype(handler(*error))>) {
        static_assert(detail::can_say_nothing<Result>, "this handler must return a value");
        handler(*error);
        return Result();
    } else {
        return handler(*error);
    }
}

template <class Body, class Handler>
auto on_ordinary_error(Body &&body, Handler &&handler) -> decltype(body()) {
    return on_error(PyExc_Exception, body, handler);
}

// A handler for `except ...: pass`.
inline void ignore_error(const Error &) {}

// `try: return body()` / `finally: cleanup()`. Unlike a destructor, `cleanup`
// may raise.
template <class Body, class Cleanup>
auto finally(Body &&body, Cleanup &&cleanup) -> decltype(body()) {
    using Result = decltype(body());
    auto clean_up_and_raise = [&](const Error &error) -> Result {
        cleanup();
        error.raise();
    };
    if constexpr (std::is_void_v<Result>) {
        on_error(PyExc_BaseException, body, clean_up_and_raise);
        cleanup();
    } else {
        Result result = on_error(PyExc_BaseException, body, clean_up_and_raise);
        cleanup();
        return result;
    }
}

// `with contextlib.closing(resource): return body()`.
template <class Body>
auto closing(py::handle resource, Body &&body) -> decltype(body()) {
    return finally(body, [&] { call_method(resource, "close"); });
}

// For destructors: an error of `body` is reported the way the interpreter
// reports one in `__del__`.
template <class Body>
void without_raising(Body &&body) noexcept {
    on_error(PyExc_BaseException, body, [](const Error &error) {
        error.restore();
        PyErr_WriteUnraisable(nullptr);
    });
}

}  // namespace ai
