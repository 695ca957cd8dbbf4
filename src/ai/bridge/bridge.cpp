/*
 * Gives C++ code access to the module's attributes and wraps the interpreter's C API so that its
 * error returns become C++ exceptions. `bind_module` must run first, since attribute access,
 * logging and sleeping all go through the one stored module pointer. Attributes are looked up anew
 * at each call, so rebinding one, such as `logger`, takes effect at once. The other helpers raise,
 * check argument types, convert numbers, hold locks and build classes.
 */
#include "ai/bridge/bridge.hpp"

#include <climits>

namespace ai {

namespace {

// The module object, owned for the life of the process. Deliberately leaked:
// it must stay valid for guard threads that outlive their callers and for
// calls made while the interpreter tears down its modules.
PyObject *the_module = nullptr;

}  // namespace

// Takes over the reference that `module` holds. Binding again drops the reference to the module
// bound before.
void bind_module(py::module_ module) {
    Py_XDECREF(the_module);
    the_module = module.release().ptr();
}

py::module_ module() { return py::reinterpret_borrow<py::module_>(the_module); }

py::object attr(const char *name) { return module().attr(name); }

// Reads the module's dict directly, so a module-level `__getattr__` is not consulted. A name bound
// to `None` looks the same as an absent one.
py::object attr_or_none(const char *name) {
    py::object dict = module().attr("__dict__");
    PyObject *value = PyDict_GetItemString(dict.ptr(), name);  // borrowed
    if (value == nullptr) return py::none();
    return py::reinterpret_borrow<py::object>(value);
}

bool has_attr(const char *name) { return py::hasattr(module(), name); }

void set_attr(const char *name, py::handle value) { module().attr(name) = value; }

bool truthy(py::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

py::module_ import(const char *name) { return py::module_::import(name); }

py::object import_from(const char *module_name, const char *name) {
    py::tuple fromlist = py::make_tuple(py::str(name));
    // The non-empty fromlist makes a dotted name give the submodule itself: for "os.path" the
    // result is `os.path`, where an empty list would give `os`.
    PyObject *raw = PyImport_ImportModuleLevel(module_name, nullptr, nullptr, fromlist.ptr(), 0);
    if (raw == nullptr) throw py::error_already_set();
    auto imported = py::reinterpret_steal<py::object>(raw);
    PyObject *value = PyObject_GetAttrString(imported.ptr(), name);
    if (value != nullptr) return py::reinterpret_steal<py::object>(value);
    // Only a missing name turns into ImportError, as in Python's own `from` import, so that
    // `is_import_error` recognises it. Other errors from the lookup pass unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    py::str message = format("cannot import name {!r} from {!r}", name, module_name);
    PyErr_SetImportError(message.ptr(), py::str(module_name).ptr(), nullptr);
    throw py::error_already_set();
}

bool is_import_error(const py::error_already_set &error) { return error.matches(PyExc_ImportError); }

bool is_ordinary(const py::error_already_set &error) { return error.matches(PyExc_Exception); }

py::str error_text(const py::error_already_set &error) { return py::str(error.value()); }

void raise(PyObject *kind, py::handle message) {
    PyErr_SetObject(kind, message.ptr());
    throw py::error_already_set();
}

void raise(PyObject *kind, const std::string &message) { raise(kind, py::str(message)); }

// `PyErr_Restore` takes over all three references. The type and the error are borrowed here and
// need an extra one each; the traceback already comes as a new reference.
void raise_object(py::handle error) {
    PyObject *kind = reinterpret_cast<PyObject *>(Py_TYPE(error.ptr()));
    PyObject *traceback = PyException_GetTraceback(error.ptr());  // new reference or null
    Py_INCREF(kind);
    Py_INCREF(error.ptr());
    PyErr_Restore(kind, error.ptr(), traceback);
    throw py::error_already_set();
}

void raise_argument_type(const char *name, const char *expected, py::handle given) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
                 expected, Py_TYPE(given.ptr())->tp_name);
    throw py::error_already_set();
}

namespace {

// Subclasses are refused too, so `True` does not pass as an int.
void require_exact(py::handle value, PyTypeObject *type, const char *name, Absent absent) {
    if (Py_IS_TYPE(value.ptr(), type)) return;
    if (absent == Absent::allowed && value.is_none()) return;
    raise_argument_type(name, type->tp_name, value);
}

}  // namespace

void require_str(py::handle value, const char *name, Absent absent) {
    require_exact(value, &PyUnicode_Type, name, absent);
}

void require_int(py::handle value, const char *name, Absent absent) {
    require_exact(value, &PyLong_Type, name, absent);
}

void require_list(py::handle value, const char *name, Absent absent) {
    require_exact(value, &PyList_Type, name, absent);
}

void require_dict(py::handle value, const char *name, Absent absent) {
    require_exact(value, &PyDict_Type, name, absent);
}

void require_set(py::handle value, const char *name, Absent absent) {
    require_exact(value, &PySet_Type, name, absent);
}

double require_real(py::handle value, const char *name) {
    double result = PyFloat_AsDouble(value.ptr());
    // -1.0 is also a valid result, so only a pending error tells failure from a real -1.0.
    if (result == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return result;
}

// Values out of range are clamped: 2**70 gives `LLONG_MAX` and -2**70 gives `LLONG_MIN`. Overflow
// sets no Python error and also returns -1, so it is tested before the error check.
long long int_value(py::handle value) {
    int overflow = 0;
    long long result = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow > 0) return LLONG_MAX;
    if (overflow < 0) return LLONG_MIN;
    if (result == -1 && PyErr_Occurred()) throw py::error_already_set();
    return result;
}

namespace {

void log_at(const char *level, py::handle message) { attr("logger").attr(level)(message); }

}  // namespace

void log_debug(py::handle message) { log_at("debug", message); }
void log_info(py::handle message) { log_at("info", message); }
void log_warning(py::handle message) { log_at("warning", message); }
void log_error(py::handle message) { log_at("error", message); }

void sleep(double seconds) { attr("time").attr("sleep")(seconds); }

LockGuard::LockGuard(py::object lock) : lock_(std::move(lock)) {
    lock_.attr("acquire")();
    // Set only once `acquire` has returned, so the guard never counts a lock as held that it
    // failed to get.
    held_ = true;
}

LockGuard::~LockGuard() {
    if (!held_) return;
    try {
        lock_.attr("release")();
    } catch (py::error_already_set &error) {
        // A destructor must not throw; a failed release is reported as an
        // unraisable error, the way the interpreter reports errors in __del__.
        error.discard_as_unraisable("releasing a lock");
    }
}

// Releases early and lets an error reach the caller, unlike the destructor. The flag is cleared
// first, so neither a second call nor the destructor releases again, even if this release raises.
void LockGuard::release() {
    if (!held_) return;
    held_ = false;
    lock_.attr("release")();
}

// Dicts and their subclasses are read directly, so a subclass's own `get` is bypassed; other
// mappings are asked through `get`. A key stored with `None` gives `None`, not the fallback.
py::object dict_get(py::handle mapping, const char *key, py::handle fallback) {
    if (!PyDict_Check(mapping.ptr())) return mapping.attr("get")(key, fallback);
    PyObject *value = PyDict_GetItemString(mapping.ptr(), key);  // borrowed
    if (value == nullptr) return py::reinterpret_borrow<py::object>(fallback);
    return py::reinterpret_borrow<py::object>(value);
}

py::object make_class(const char *name, const char *doc, py::tuple bases) {
    py::dict namespace_;
    // Without an explicit `__module__`, `type` would take the name from the globals of whichever
    // Python frame is running.
    namespace_["__module__"] = "lib.ai";
    namespace_["__qualname__"] = name;
    if (doc != nullptr) namespace_["__doc__"] = doc;
    auto type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type));
    return type(name, bases, namespace_);
}

// The same number that Python's `threading.get_ident()` returns, so the two can be compared.
unsigned long long current_thread_ident() { return PyThread_get_thread_ident(); }

}  // namespace ai
