// A function's parameters, declared once. From that one list come the binding
// of a call, the entry checks, the TypeError texts (which name parameters and
// never show a value), the signature that `inspect` sees and the type stub.
// Keys among the arguments are made known to the masking as they are bound.
#pragma once

#include <variant>
#include <vector>

#include "ai/bridge/python.hpp"
#include "ai/bridge/secrets.hpp"

namespace ai {

// What a parameter accepts. Texts, integers, lists, dicts and sets must be
// exactly of that type (so a bool is no integer).
enum class Kind {
    any,
    flag,  // anything, taken by its truth value
    text,
    text_or_none,
    integer,
    integer_or_none,
    real,  // any number; the function receives it as a float
    list,
    list_or_none,
    dict,
    dict_or_none,
    set,
    rest,      // *args; the parameters after it are keyword-only
    keywords,  // **kwargs; comes last
};

// The default `None`.
inline constexpr struct NoneDefault {
} none;

// {"file_path", Kind::text}, {"max_chars", Kind::integer, 5000}, {"api_base", Kind::text_or_none, none}
struct Parameter {
    const char *name;
    Kind kind = Kind::any;
    std::variant<std::monostate, NoneDefault, bool, int, double, const char *> default_value = {};
};

using Parameters = std::vector<Parameter>;

// Joins lists, for functions that share a run of parameters.
Parameters operator+(Parameters first, const Parameters &second);

// The entry check of one value: raises the TypeError that names the parameter,
// or returns what the function receives.
py::object checked_argument(const char *name, Kind kind, py::handle value);

class Arguments;

class Signature {
  public:
    Signature(py::str function_name, const Parameters &parameters);

    // Binds and checks one call, given in the vectorcall form.
    Arguments bind(py::handle function, PyObject *const *values, size_t positional_count,
                   PyObject *keyword_names) const;

    // The `inspect.Signature`, and each parameter's type as the stub writes it.
    py::object for_inspect() const;
    py::dict annotations() const;

  private:
    friend class Arguments;

    struct Slot {
        const char *name;
        py::str keyword;
        Kind kind;
        py::object default_value;  // null when the parameter is required
        KeyCollector collect_keys;
    };

    bool has(Kind kind) const;
    size_t slot_for_keyword(py::handle keyword) const;
    [[noreturn]] void refuse(const Value &reason) const;
    [[noreturn]] void refuse_surplus(size_t given) const;
    [[noreturn]] void refuse_missing(const py::list &names) const;

    py::str function_name_;
    std::vector<Slot> slots_;
    size_t positional_limit_ = 0;
};

// The checked arguments of one call, defaults filled in. Valid for that call
// only: what must outlive it is copied out, as into a settings struct.
class Arguments {
  public:
    // The argument for a declared parameter (a tuple for *args, a dict for **kwargs).
    const py::object &operator[](const char *name) const;

    // Likewise, or `fallback` when this function has no such parameter.
    py::object get(const char *name, const Value &fallback) const;

    // To hand a call on: all arguments in declared order, less those named;
    // or just those named, as keywords.
    py::tuple positional(std::initializer_list<const char *> without = {}) const;
    py::dict keywords(std::initializer_list<const char *> names) const;

    // The function object that was called.
    py::handle function() const { return function_; }

  private:
    friend class Signature;

    Arguments(const Signature &signature, py::handle function);
    const py::object *find(const char *name) const;

    const Signature &signature_;
    py::handle function_;
    std::vector<py::object> values_;
};

}  // namespace ai
