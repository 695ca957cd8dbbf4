/*
 * Turns a declared parameter list into call binding, entry checks, error texts and introspection.
 * The constructor lays the parameters out as slots once; `bind` then fills one value per slot, in
 * the order positional, keyword, default, check. Slots and values share their indices, and a null
 * object means "absent" in a default as in a bound value. The resulting `Arguments` refers back to
 * its `Signature`, which must therefore outlive it.
 */
#include "ai/bridge/arguments.hpp"

#include <cstring>

#include "ai/bridge/errors.hpp"
#include "ai/bridge/text.hpp"

namespace ai {

namespace {

struct Requirement {
    PyTypeObject *type;  // null when anything passes
    bool or_none;
    const char *annotation;
};

// The annotation may be narrower than the check: `flag` is announced as `bool` but has no type, so
// any object passes.
Requirement requirement_of(Kind kind) {
    switch (kind) {
        case Kind::flag:
            return {nullptr, false, "bool"};
        case Kind::text:
            return {&PyUnicode_Type, false, "str"};
        case Kind::text_or_none:
            return {&PyUnicode_Type, true, "str | None"};
        case Kind::integer:
            return {&PyLong_Type, false, "int"};
        case Kind::integer_or_none:
            return {&PyLong_Type, true, "int | None"};
        case Kind::real:
            return {&PyFloat_Type, false, "float"};
        case Kind::list:
            return {&PyList_Type, false, "list"};
        case Kind::list_or_none:
            return {&PyList_Type, true, "list | None"};
        case Kind::dict:
            return {&PyDict_Type, false, "dict"};
        case Kind::dict_or_none:
            return {&PyDict_Type, true, "dict | None"};
        case Kind::set:
            return {&PySet_Type, false, "set"};
        default:
            return {nullptr, false, "Any"};
    }
}

bool is_variadic(Kind kind) { return kind == Kind::rest || kind == Kind::keywords; }

// An empty variant gives a null object, which marks the parameter as required, while `NoneDefault`
// gives a real `None`.
struct DefaultObject {
    py::object operator()(std::monostate) const { return {}; }
    py::object operator()(NoneDefault) const { return py::none(); }
    py::object operator()(auto value) const { return Value(value); }
};

const char *plural(size_t count) { return count == 1 ? "" : "s"; }

}  // namespace

Parameters operator+(Parameters first, const Parameters &second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// The type test is exact, not an isinstance: `True` is refused for `integer`, and a str subclass
// for `text`.
py::object checked_argument(const char *name, Kind kind, py::handle value) {
    auto [type, or_none, annotation] = requirement_of(kind);
    if (type == nullptr || Py_IS_TYPE(value.ptr(), type) || (or_none && value.is_none())) return Value(value);
    // Exact floats have passed above. Other values are converted, so 5 arrives as 5.0; a TypeError
    // from the conversion gives way to the message below, which names the parameter, and other
    // errors go on to the caller.
    if (kind == Kind::real) {
        auto as_float = [&]() -> std::optional<double> { return real_value(value); };
        if (auto number = on_error(PyExc_TypeError, as_float, ignore_error)) return Value(*number);
    }
    raise(PyExc_TypeError, format("Argument '{}' has incorrect type (expected {}, got {})", name,
                                  type->tp_name, Py_TYPE(value.ptr())->tp_name));
}

Signature::Signature(py::str function_name, const Parameters &parameters)
    : function_name_(std::move(function_name)) {
    for (const Parameter &parameter : parameters) {
        // The limit grows only until the first variadic slot, after which `slots_` stays longer
        // than it. For a, b, *args, c it stops at 2, which leaves c keyword-only.
        if (positional_limit_ == slots_.size() && !is_variadic(parameter.kind)) ++positional_limit_;
        slots_.push_back({parameter.name, interned(parameter.name), parameter.kind,
                          std::visit(DefaultObject(), parameter.default_value),
                          key_collector_for(parameter.name)});
    }
}

Arguments Signature::bind(py::handle function, PyObject *const *values, size_t positional_count,
                          PyObject *keyword_names) const {
    Arguments arguments(*this, function);
    std::vector<py::object> &bound = arguments.values_;

    size_t taken = std::min(positional_count, positional_limit_);
    for (size_t index = 0; index < taken; ++index) bound[index] = Value(py::handle(values[index]));
    // With a limit of 2 and five positional values, two are taken and the tuple gets the other
    // three. With none left over it is empty, so this slot is not reported missing.
    if (has(Kind::rest)) {
        py::tuple rest(positional_count - taken);
        for (size_t index = taken; index < positional_count; ++index) {
            rest[index - taken] = py::handle(values[index]);
        }
        bound[positional_limit_] = rest;
    }
    if (has(Kind::keywords)) bound.back() = py::dict();

    for (py::ssize_t index = 0; keyword_names && index < PyTuple_GET_SIZE(keyword_names); ++index) {
        py::handle keyword = PyTuple_GET_ITEM(keyword_names, index);
        // In the vectorcall form the keyword values follow the positional ones in the same array,
        // in the order of `keyword_names`.
        py::handle value = values[positional_count + index];
        size_t slot = slot_for_keyword(keyword);
        if (slot < slots_.size()) {
            // Defaults are not in yet, so a filled slot was filled by the call itself.
            if (bound[slot]) refuse(format("got multiple values for argument '{}'", keyword));
            bound[slot] = Value(value);
        } else if (has(Kind::keywords)) {
            bound.back()[keyword] = value;
        } else {
            refuse(format("got an unexpected keyword argument '{}'", keyword));
        }
    }
    if (positional_count > taken && !has(Kind::rest)) refuse_surplus(positional_count);

    py::list missing;
    for (size_t index = 0; index < slots_.size(); ++index) {
        // Defaults must wait until the keywords are bound, or a keyword for a defaulted slot would
        // look like a duplicate. What is still null is gathered, to be reported in one error.
        if (!bound[index]) bound[index] = slots_[index].default_value;
        if (!bound[index]) missing.append(py::repr(slots_[index].keyword));
    }
    if (!missing.empty()) refuse_missing(missing);

    for (size_t index = 0; index < slots_.size(); ++index) {
        const Slot &slot = slots_[index];
        // Defaults are checked like given values: an integer default of a `real` parameter becomes
        // a float, and a `None` default of a `text` parameter would be refused.
        bound[index] = checked_argument(slot.name, slot.kind, bound[index]);
        if (slot.collect_keys != nullptr) slot.collect_keys(bound[index]);
    }
    return arguments;
}

// Looks only past the positional slots, so it serves for `rest` and `keywords`, not for the kind
// of a positional parameter.
bool Signature::has(Kind kind) const {
    return std::any_of(slots_.begin() + positional_limit_, slots_.end(),
                       [&](const Slot &slot) { return slot.kind == kind; });
}

// Returns `slots_.size()` when nothing matches. Variadic slots are skipped, so a keyword spelled
// like the **kwargs parameter itself counts as unknown and lands in that dict.
size_t Signature::slot_for_keyword(py::handle keyword) const {
    auto named = [&](const Slot &slot) {
        return !is_variadic(slot.kind) && PyUnicode_Compare(slot.keyword.ptr(), keyword.ptr()) == 0;
    };
    return std::ranges::find_if(slots_, named) - slots_.begin();
}

void Signature::refuse(const Value &reason) const {
    raise(PyExc_TypeError, format("{}() {}", function_name_, reason));
}

// For three positional parameters, one with a default, and four values the text reads "takes from
// 2 to 3 positional arguments but 4 were given".
void Signature::refuse_surplus(size_t given) const {
    size_t required = std::count_if(slots_.begin(), slots_.begin() + positional_limit_,
                                    [](const Slot &slot) { return !slot.default_value; });
    py::str takes = required == positional_limit_
                        ? format("{} positional argument{}", required, plural(required))
                        : format("from {} to {} positional arguments", required, positional_limit_);
    refuse(format("takes {} but {} {} given", takes, given, given == 1 ? "was" : "were"));
}

void Signature::refuse_missing(const py::list &names) const {
    size_t count = names.size();
    // `names` must not be empty. Two names become "'a' and 'b'", three "'a', 'b', and 'c'".
    py::str listed = names[count - 1];
    if (count > 1) listed = concat(join(", ", head(names, -1)), count > 2 ? ", and " : " and ", listed);
    refuse(format("missing {} required positional argument{}: {}", count, plural(count), listed));
}

py::object Signature::for_inspect() const {
    py::object parameter = import_from("inspect", "Parameter");
    py::list parameters;
    for (const Slot &slot : slots_) {
        const char *passing = slot.kind == Kind::rest                 ? "VAR_POSITIONAL"
                              : slot.kind == Kind::keywords           ? "VAR_KEYWORD"
                              : parameters.size() < positional_limit_ ? "POSITIONAL_OR_KEYWORD"
                                                                      : "KEYWORD_ONLY";
        // `Parameter.empty` tells `inspect` that there is no default; `None` would be shown as
        // one.
        py::object default_value = slot.default_value ? slot.default_value : member(parameter, "empty");
        parameters.append(parameter(slot.keyword, member(parameter, passing), "default"_a = default_value));
    }
    return import_from("inspect", "Signature")(parameters);
}

py::dict Signature::annotations() const {
    py::dict result;
    for (const Slot &slot : slots_) result[slot.keyword] = requirement_of(slot.kind).annotation;
    return result;
}

// The values start as null objects for `bind` to fill. The function handle is borrowed, so the
// caller keeps the function alive.
Arguments::Arguments(const Signature &signature, py::handle function)
    : signature_(signature), function_(function), values_(signature.slots_.size()) {}

const py::object *Arguments::find(const char *name) const {
    for (size_t index = 0; index < values_.size(); ++index) {
        if (std::strcmp(signature_.slots_[index].name, name) == 0) return &values_[index];
    }
    return nullptr;
}

// An undeclared name is a mistake in the C++ code, not in the call, hence SystemError.
const py::object &Arguments::operator[](const char *name) const {
    if (const py::object *value = find(name)) return *value;
    raise(PyExc_SystemError, format("{}() declares no parameter '{}'", signature_.function_name_, name));
}

// The fallback covers undeclared parameters only: a declared one holding `None` gives `None`.
py::object Arguments::get(const char *name, const Value &fallback) const {
    const py::object *value = find(name);
    return value != nullptr ? *value : fallback;
}

// The *args tuple goes in as one item and is not spread out.
py::tuple Arguments::positional(std::initializer_list<const char *> without) const {
    py::list result;
    for (size_t index = 0; index < values_.size(); ++index) {
        if (!is_one_of(signature_.slots_[index].keyword, without)) result.append(values_[index]);
    }
    return py::tuple(result);
}

py::dict Arguments::keywords(std::initializer_list<const char *> names) const {
    py::dict result;
    for (const char *name : names) result[interned(name)] = (*this)[name];
    return result;
}

}  // namespace ai
