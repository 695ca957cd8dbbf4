// The one bridge between the module's C++ code and the interpreter.
//
// Every area reaches Python through these helpers: the module's own attributes
// (libraries bound at start-up, flags, counters), imports, the host logger,
// entry type checks with the interpreter's conventional message, ordinary-error
// handling and waits that release the GIL.
//
// GIL contract: unless a declaration says otherwise, every function here
// requires the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <utility>

namespace ai {

namespace py = pybind11;
using namespace pybind11::literals;

// ---------------------------------------------------------------------------
// The module object and its attributes.
//
// Operations look libraries, flags and their sibling operations up as module
// attributes when they run, so the host (and the tests) see and can replace the
// very objects the module uses.

// Records the module object. Called once from the module's init function.
void bind_module(py::module_ module);

// The `lib.ai` module. Requires GIL.
py::module_ module();

// `lib.ai.<name>`; raises AttributeError when it is not there. Requires GIL.
py::object attr(const char *name);

// `lib.ai.<name>` or `None` when the attribute is not there. Requires GIL.
py::object attr_or_none(const char *name);

bool has_attr(const char *name);
void set_attr(const char *name, py::handle value);

// ---------------------------------------------------------------------------
// Imports.

// `import name`, through the interpreter's import machinery (so sys.modules,
// meta-path hooks and patched modules all apply). Requires GIL.
py::module_ import(const char *name);

// `from module import name`, including the submodule fallback of the import
// statement; raises ImportError like the statement does. Requires GIL.
py::object import_from(const char *module, const char *name);

// True when the active Python error is an ImportError (ModuleNotFoundError
// included).
bool is_import_error(const py::error_already_set &error);

// ---------------------------------------------------------------------------
// Errors.
//
// An ordinary error is an `Exception`; `KeyboardInterrupt`, `SystemExit` and
// the other `BaseException` kinds always pass through the module's handlers.

bool is_ordinary(const py::error_already_set &error);

// The error's text, as `str(e)` gives it.
py::str error_text(const py::error_already_set &error);

// Raises `kind(message)` as a Python error.
[[noreturn]] void raise(PyObject *kind, py::handle message);
[[noreturn]] void raise(PyObject *kind, const std::string &message);

// Raises the given exception object itself (its kind, message and traceback
// stay as they are), as `raise error` does.
[[noreturn]] void raise_object(py::handle error);

// Runs `body`; an ordinary Python error it raises is handed to `on_error`
// (which sees it as an `error_already_set`), anything else passes through.
// pybind11's own C++ exceptions (cast failures and the like) are first turned
// into the Python errors they stand for, so they count as ordinary errors too.
template <class Body, class OnError>
auto on_ordinary_error(Body &&body, OnError &&on_error) -> decltype(body()) {
    try {
        return body();
    } catch (py::error_already_set &error) {
        if (!is_ordinary(error)) throw;
        return on_error(error);
    } catch (py::builtin_exception &cpp_error) {
        cpp_error.set_error();
        py::error_already_set error;
        return on_error(error);
    }
}

// ---------------------------------------------------------------------------
// Entry type checks.
//
// A declared text, list or mapping must be exactly `str`, `list` or `dict` (a
// subclass is refused); a whole number exactly `int` (so `bool` is refused); a
// real number is anything the interpreter converts to a float (a text is
// refused). The message is the conventional one:
//   "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)"

[[noreturn]] void raise_argument_type(const char *name, const char *expected, py::handle given);

enum class Absent { refused, allowed };

void require_str(py::handle value, const char *name, Absent absent = Absent::refused);
void require_int(py::handle value, const char *name, Absent absent = Absent::refused);
void require_list(py::handle value, const char *name, Absent absent = Absent::refused);
void require_dict(py::handle value, const char *name, Absent absent = Absent::refused);
void require_set(py::handle value, const char *name, Absent absent = Absent::refused);

// The value as a double, the way the interpreter converts a float argument.
double require_real(py::handle value, const char *name);

// The value of an `int` argument checked with `require_int`, as a C++ integer;
// values beyond the 64-bit range saturate.
long long int_value(py::handle value);

// ---------------------------------------------------------------------------
// Text through the interpreter, so Unicode and number formatting are
// Python's own.

// `format_string.format(*args)`.
template <class... Args>
py::str format(const char *format_string, Args &&...args) {
    return py::str(format_string).format(std::forward<Args>(args)...);
}

// `bool(value)`, raising what `__bool__` raises. Requires GIL.
bool truthy(py::handle value);

// `str(value)`.
inline py::str text(py::handle value) { return py::str(value); }

// ---------------------------------------------------------------------------
// Logging through the host logger (`lib.ai.logger`, looked up on each call).
// The logger may be called from any thread; an error it raises reaches the
// caller.

void log_debug(py::handle message);
void log_info(py::handle message);
void log_warning(py::handle message);
void log_error(py::handle message);
inline void log_debug(const char *message) { log_debug(py::str(message)); }
inline void log_info(const char *message) { log_info(py::str(message)); }
inline void log_warning(const char *message) { log_warning(py::str(message)); }
inline void log_error(const char *message) { log_error(py::str(message)); }

// ---------------------------------------------------------------------------
// Waiting. These call the interpreter's own blocking primitives, which release
// the GIL while they wait.

// `time.sleep(seconds)` through the module's bound `time`.
void sleep(double seconds);

// `threading.get_ident()`.
unsigned long long current_thread_ident();

// ---------------------------------------------------------------------------
// Holding a Python lock (a `threading.Lock`) for a C++ scope. Acquiring waits
// through the lock's own `acquire`, which releases the GIL while it blocks.
// Requires GIL, for construction and destruction alike.
class LockGuard {
  public:
    explicit LockGuard(py::object lock);
    ~LockGuard();
    LockGuard(const LockGuard &) = delete;
    LockGuard &operator=(const LockGuard &) = delete;
    // Releases early; the destructor then does nothing.
    void release();

  private:
    py::object lock_;
    bool held_ = false;
};

// `mapping.get(key, default)` for a dict. Requires GIL.
py::object dict_get(py::handle mapping, const char *key, py::handle fallback);

// ---------------------------------------------------------------------------
// Small helpers for building Python callables from C++.

// A `builtin` callable named `name` with the given docstring. The callable
// holds (and so owns) whatever the lambda captures by value.
template <class Fn, class... Extra>
py::cpp_function function(const char *name, const char *doc, Fn &&fn, Extra &&...extra) {
    return py::cpp_function(std::forward<Fn>(fn), py::name(name), py::doc(doc),
                            std::forward<Extra>(extra)...);
}

// Defines a module function `name`, with its docstring, on `m`.
template <class Fn, class... Extra>
void def(py::module_ &m, const char *name, const char *doc, Fn &&fn, Extra &&...extra) {
    m.def(name, std::forward<Fn>(fn), py::doc(doc), std::forward<Extra>(extra)...);
}

// A plain Python class of the module, as a class statement in `lib.ai` would
// make it: instances have a __dict__, take part in garbage collection and can
// be subclassed. `doc` may be null for a class without documentation.
py::object make_class(const char *name, const char *doc, py::tuple bases = py::tuple());

// Adds a method implemented in C++ to a class made by `make_class`. The first
// parameter of `fn` receives the instance.
template <class Fn, class... Extra>
void add_method(py::handle cls, const char *name, const char *doc, Fn &&fn, Extra &&...extra) {
    py::cpp_function method(std::forward<Fn>(fn), py::name(name), py::is_method(cls), py::doc(doc),
                            std::forward<Extra>(extra)...);
    py::setattr(cls, name, method);
}

}  // namespace ai
