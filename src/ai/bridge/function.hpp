// C++ code as Python functions and classes.
//
// A function made here behaves like one written with `def`: it has a name, a
// documentation text, a signature and attributes, and binds as a method. It
// owns whatever its body captures.
#pragma once

#include <functional>

#include "ai/bridge/arguments.hpp"

namespace ai {

namespace detail {

using Body = std::function<py::object(const Arguments &)>;

py::object make_function(py::handle owner, const char *name, const char *doc, const Parameters &parameters,
                         const char *result_annotation, Body body);

template <class T>
constexpr const char *annotation_of = std::is_void_v<T>              ? "None"
                                      : std::is_same_v<T, bool>      ? "bool"
                                      : std::is_integral_v<T>        ? "int"
                                      : std::is_floating_point_v<T>  ? "float"
                                      : std::is_same_v<T, py::str>   ? "str"
                                      : std::is_same_v<T, py::list>  ? "list"
                                      : std::is_same_v<T, py::dict>  ? "dict"
                                      : std::is_same_v<T, py::tuple> ? "tuple"
                                                                     : "Any";

template <class Fn>
py::object wrap(py::handle owner, const char *name, const char *doc, const Parameters &parameters, Fn body) {
    using Result = std::invoke_result_t<Fn, const Arguments &>;
    return make_function(owner, name, doc, parameters, annotation_of<Result>,
                         [body = std::move(body)](const Arguments &arguments) -> py::object {
                             if constexpr (std::is_void_v<Result>) {
                                 body(arguments);
                                 return py::none();
                             } else {
                                 return Value(body(arguments));
                             }
                         });
}

}  // namespace detail

// A function whose `body` takes `const Arguments &` and returns nothing, a
// number or a Python object; the stub takes its result type from there. `doc`
// may be null.
template <class Fn>
py::object function(const char *name, const char *doc, const Parameters &parameters, Fn body) {
    return detail::wrap({}, name, doc, parameters, std::move(body));
}

// The same as a module function.
template <class Fn>
void def(const char *name, const char *doc, const Parameters &parameters, Fn body) {
    set_attr(name, function(name, doc, parameters, std::move(body)));
}

// The same under the module's `timeout_decorator(seconds)`.
template <class Fn>
void def_guarded(int seconds, const char *name, const char *doc, const Parameters &parameters, Fn body) {
    set_attr(name, attr("timeout_decorator")(seconds)(function(name, doc, parameters, std::move(body))));
}

// A function without parameters, to hand to Python code. That code may keep
// it, so `body` captures by value.
template <class Fn>
py::object closure(const char *name, Fn body) {
    return function(name, nullptr, {}, [body = std::move(body)](const Arguments &) { return body(); });
}

// A module class, as a class statement would make it.
py::object def_class(const char *name, const char *doc);

// A method of such a class; `parameters` are those after "self".
template <class Fn>
void def_method(py::handle owner, const char *name, const char *doc, const Parameters &parameters, Fn body) {
    owner.attr(name) = detail::wrap(owner, name, doc, Parameters{{"self"}} + parameters, std::move(body));
}

}  // namespace ai
