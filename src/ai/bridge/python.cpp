#include "ai/bridge/python.hpp"

#include <climits>
#include <cstring>
#include <unordered_map>

#include "ai/bridge/errors.hpp"
#include "ai/bridge/text.hpp"

namespace ai {

namespace {

// Deliberately leaked: it must stay valid for threads that outlive their
// callers and for calls made while the interpreter tears down its modules.
PyObject *the_module = nullptr;

bool checked(int answer) {
    if (answer < 0) throw py::error_already_set();
    return answer == 1;
}

}  // namespace

py::str interned(const char *literal) {
    struct Entry {
        PyObject *text = nullptr;
        const char *utf8 = nullptr;
    };
    // Guarded by the GIL and leaked like the module. Found by address, which is
    // cheap; the comparison keeps a buffer that is no literal from going stale.
    static auto &entries = *new std::unordered_map<const char *, Entry>;
    Entry &entry = entries[literal];
    if (entry.text == nullptr || std::strcmp(entry.utf8, literal) != 0) {
        py::object text = owned(PyUnicode_InternFromString(literal));
        const char *utf8 = PyUnicode_AsUTF8(text.ptr());
        if (utf8 == nullptr) throw py::error_already_set();
        Py_XDECREF(entry.text);
        entry = {text.release().ptr(), utf8};
    }
    return py::reinterpret_borrow<py::str>(entry.text);
}

py::object owned(PyObject *result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

void bind_module(py::handle module) { the_module = module.inc_ref().ptr(); }

py::object attr(const char *name) { return member(the_module, name); }

void set_attr(const char *name, const Value &value) { py::setattr(the_module, interned(name), value); }

py::object import(const char *name) {
    auto loaded = py::reinterpret_steal<py::object>(PyImport_GetModule(interned(name).ptr()));
    if (loaded && !loaded.is_none()) return loaded;
    return owned(PyErr_Occurred() ? nullptr : PyImport_Import(interned(name).ptr()));
}

py::object import_from(const char *module, const char *name) {
    py::tuple names = py::make_tuple(interned(name));
    py::object imported =
        owned(PyImport_ImportModuleLevelObject(interned(module).ptr(), nullptr, nullptr, names.ptr(), 0));
    return on_error(
        PyExc_AttributeError, [&] { return member(imported, name); },
        [&](const Error &) -> py::object {
            py::str message = format("cannot import name {!r} from {!r}", name, module);
            return owned(PyErr_SetImportError(message.ptr(), interned(module).ptr(), nullptr));
        });
}

py::object builtin(const char *name) {
    return owned(PyObject_GetItem(PyEval_GetBuiltins(), interned(name).ptr()));
}

py::object member(py::handle value, const char *name) {
    return owned(PyObject_GetAttr(value.ptr(), interned(name).ptr()));
}

py::object member_or(py::handle value, const char *name, const Value &fallback) {
    PyObject *found = PyObject_GetAttr(value.ptr(), interned(name).ptr());
    if (found != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) return owned(found);
    PyErr_Clear();
    return fallback;
}

py::object detail::call_method(const char *name, std::initializer_list<Value> self_and_arguments) {
    static_assert(sizeof(Value) == sizeof(PyObject *), "a list of values is passed as a vector of objects");
    return owned(PyObject_VectorcallMethod(interned(name).ptr(),
                                           reinterpret_cast<PyObject *const *>(self_and_arguments.begin()),
                                           self_and_arguments.size(), nullptr));
}

bool truthy(py::handle value) { return checked(PyObject_IsTrue(value.ptr())); }

bool equals(const Value &a, const Value &b) {
    return checked(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ));
}

bool contains(py::handle container, const Value &item) {
    return checked(PySequence_Contains(container.ptr(), item.ptr()));
}

py::ssize_t length(py::handle value) { return static_cast<py::ssize_t>(py::len(value)); }

long long int_value(py::handle value) {
    int overflow = 0;
    long long result = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow != 0) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
    if (result == -1 && PyErr_Occurred()) throw py::error_already_set();
    return result;
}

double real_value(py::handle value) {
    double result = PyFloat_AsDouble(value.ptr());
    if (result == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return result;
}

py::object dict_get(py::handle mapping, const Value &key, const Value &fallback) {
    return call_method(mapping, "get", key, fallback);
}

py::dict make_dict(std::initializer_list<std::pair<const char *, Value>> entries) {
    py::dict result;
    for (const auto &[key, value] : entries) {
        checked(PyDict_SetItem(result.ptr(), interned(key).ptr(), value.ptr()));
    }
    return result;
}

py::list make_list(std::initializer_list<Value> items) {
    py::list result;
    for (const Value &item : items) checked(PyList_Append(result.ptr(), item.ptr()));
    return result;
}

py::tuple unpack(py::handle value, py::ssize_t count) {
    PyTypeObject *type = Py_TYPE(value.ptr());
    if (type->tp_iter == nullptr && !PySequence_Check(value.ptr())) {
        raise(PyExc_TypeError, format("cannot unpack non-iterable {} object", type->tp_name));
    }
    py::list items;
    for (py::handle item : value) {
        if (length(items) == count) {
            raise(PyExc_ValueError, format("too many values to unpack (expected {})", count));
        }
        items.append(item);
    }
    if (length(items) < count) {
        raise(PyExc_ValueError,
              format("not enough values to unpack (expected {}, got {})", count, length(items)));
    }
    return py::tuple(items);
}

}  // namespace ai
