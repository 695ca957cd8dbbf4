// Values, module attributes, imports and calls.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <type_traits>
#include <utility>

namespace ai {

namespace py = pybind11;
using namespace pybind11::literals;

// The Python text of a UTF-8 literal, decoded once and kept.
py::str interned(const char *literal);

// A parameter type: a Python object, or a literal or number that stands for one.
class Value : public py::object {
  public:
    Value(const char *literal) : py::object(interned(literal)) {}
    Value(py::handle value) : py::object(py::reinterpret_borrow<py::object>(value)) {}
    template <class Policy>
    Value(const py::detail::accessor<Policy> &value) : py::object(value) {}
    template <class Number>
        requires std::is_arithmetic_v<Number>
    Value(Number value) : py::object(py::cast(value)) {}
};

// Takes over the new reference that a C API call returned, or raises its error.
py::object owned(PyObject *result);

// Operations look libraries, flags and their sibling operations up as module
// attributes when they run, so the host sees, and can replace, the very objects
// that the module uses.

// Records the module object. Called once, by the init function.
void bind_module(py::handle module);

// `lib.ai.<name>`.
py::object attr(const char *name);
void set_attr(const char *name, const Value &value);

// `import name` and `from module import name`, through the interpreter's own
// machinery and with the statements' errors.
py::object import(const char *name);
py::object import_from(const char *module, const char *name);

// `builtins.<name>`.
py::object builtin(const char *name);

// `value.<name>`, and `getattr(value, name, fallback)`.
py::object member(py::handle value, const char *name);
py::object member_or(py::handle value, const char *name, const Value &fallback);

namespace detail {
py::object call_method(const char *name, std::initializer_list<Value> self_and_arguments);
}

// `value.<name>(arguments...)`; keywords are written "name"_a = value.
template <class... Args>
py::object call_method(py::handle value, const char *name, Args &&...arguments) {
    if constexpr ((std::is_convertible_v<Args, Value> && ...)) {
        return detail::call_method(name, {value, Value(arguments)...});
    } else {
        return member(value, name)(std::forward<Args>(arguments)...);
    }
}

// `bool(value)` and `a == b`.
bool truthy(py::handle value);
bool equals(const Value &a, const Value &b);

// `item in container`, which for texts is the substring test.
bool contains(py::handle container, const Value &item);

// `len(value)`, signed like every other count.
py::ssize_t length(py::handle value);

// The value of an `int`; beyond the 64-bit range it saturates.
long long int_value(py::handle value);

// The value of a number, as `float()` gives it (a text is refused).
double real_value(py::handle value);

// `mapping.get(key, fallback)`.
py::object dict_get(py::handle mapping, const Value &key, const Value &fallback = py::none());

// `{key: value, ...}` and `[item, ...]`, in the order given.
py::dict make_dict(std::initializer_list<std::pair<const char *, Value>> entries);
py::list make_list(std::initializer_list<Value> items);

// `a, b, ... = value`: exactly `count` items, with the interpreter's errors
// for anything else.
py::tuple unpack(py::handle value, py::ssize_t count);

}  // namespace ai
