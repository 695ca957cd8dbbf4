#include "ai/bridge/errors.hpp"

#include "ai/bridge/secrets.hpp"
#include "ai/bridge/text.hpp"

namespace ai {

namespace {

// The interpreter hands the traceback over beside the exception and joins the
// two only in an `except` clause, so that is done here.
Error with_traceback(const py::error_already_set &error) {
    if (error.trace()) PyException_SetTraceback(error.value().ptr(), error.trace().ptr());
    return Error(error.value());
}

}  // namespace

Error Error::current() {
    try {
        throw;
    } catch (const py::error_already_set &error) {
        return with_traceback(error);
    } catch (const py::builtin_exception &error) {
        error.set_error();
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    return with_traceback(py::error_already_set());
}

bool Error::matches(py::handle kind) const {
    return PyErr_GivenExceptionMatches(exception_.ptr(), kind.ptr());
}

py::str Error::text() const { return mask_secrets(py::str(exception_)); }

py::str Error::traceback_text() const {
    return mask_secrets(join("", call_method(attr("traceback"), "format_exception", exception_)));
}

void Error::restore() const {
    PyObject *exception = exception_.ptr();
    PyErr_Restore(Py_NewRef(Py_TYPE(exception)), Py_NewRef(exception), PyException_GetTraceback(exception));
}

void Error::raise() const {
    restore();
    throw py::error_already_set();
}

// A message may quote an argument, and an argument may be a key given in the
// wrong place.
void raise(py::handle kind, const Value &message) {
    Error(is_text(message) ? kind(mask_secrets(py::reinterpret_borrow<py::str>(message))) : kind(message))
        .raise();
}

}  // namespace ai
