#include "ai/bridge/function.hpp"

#include <structmember.h>

#include <cstddef>

#include "ai/bridge/errors.hpp"
#include "ai/bridge/text.hpp"

namespace ai {

namespace {

struct Definition {
    Signature signature;
    const char *result_annotation;
    detail::Body body;
};

// The name and the documentation text live in `dict`, where
// `functools.update_wrapper` can replace them.
struct FunctionObject {
    PyObject base;
    vectorcallfunc vectorcall;
    PyObject *dict;
    PyObject *weak_references;
    Definition *definition;
};

FunctionObject &fields(PyObject *self) { return *reinterpret_cast<FunctionObject *>(self); }

// The way back into the interpreter: an exception becomes its pending error.
template <class Body>
PyObject *to_interpreter(Body body) {
    return on_error(
        PyExc_BaseException, [&] { return body().release().ptr(); },
        [](const Error &error) -> PyObject * {
            error.restore();
            return nullptr;
        });
}

PyObject *call(PyObject *self, PyObject *const *values, size_t count, PyObject *keyword_names) {
    const Definition &definition = *fields(self).definition;
    return to_interpreter([&] {
        return definition.body(
            definition.signature.bind(self, values, PyVectorcall_NARGS(count), keyword_names));
    });
}

PyObject *bind_to_instance(PyObject *self, PyObject *instance, PyObject *) {
    return instance == nullptr || instance == Py_None ? Py_NewRef(self) : PyMethod_New(self, instance);
}

PyObject *get_signature(PyObject *self, void *) {
    return to_interpreter([&] {
        py::object wrapped = member_or(self, "__wrapped__", py::none());
        if (!wrapped.is_none()) return import_from("inspect", "signature")(wrapped);
        return fields(self).definition->signature.for_inspect();
    });
}

PyObject *get_annotations(PyObject *self, void *) {
    return to_interpreter([&]() -> py::object {
        py::object assigned = dict_get(member(self, "__dict__"), "__annotations__");
        if (!assigned.is_none()) return assigned;
        py::dict annotations = fields(self).definition->signature.annotations();
        annotations["return"] = fields(self).definition->result_annotation;
        return annotations;
    });
}

int set_annotations(PyObject *self, PyObject *value, void *) {
    return PyDict_SetItemString(fields(self).dict, "__annotations__", value != nullptr ? value : Py_None);
}

PyObject *represent(PyObject *self) {
    return to_interpreter([&] { return format("<function {}>", member(self, "__qualname__")); });
}

// Pickled and copied by name, like any function.
PyObject *reduce(PyObject *self, PyObject *) { return PyObject_GetAttrString(self, "__qualname__"); }

int traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(fields(self).dict);
    return 0;
}

void destroy(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (fields(self).weak_references != nullptr) PyObject_ClearWeakRefs(self);
    Py_CLEAR(fields(self).dict);
    delete fields(self).definition;
    type->tp_free(self);
    Py_DECREF(type);
}

// Made on first use and leaked: functions may be called while the interpreter
// tears the module down.
PyTypeObject *function_type() {
    static PyMemberDef members[] = {
        {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
        {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
        {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weak_references), READONLY, nullptr},
        {},
    };
    static PyGetSetDef properties[] = {
        {"__dict__", PyObject_GenericGetDict, nullptr, nullptr, nullptr},
        {"__signature__", get_signature, nullptr, nullptr, nullptr},
        {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
        {},
    };
    static PyMethodDef methods[] = {{"__reduce__", reduce, METH_NOARGS, nullptr}, {}};
    static PyType_Slot slots[] = {
        {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
        {Py_tp_descr_get, reinterpret_cast<void *>(bind_to_instance)},
        {Py_tp_repr, reinterpret_cast<void *>(represent)},
        {Py_tp_traverse, reinterpret_cast<void *>(traverse)},
        {Py_tp_dealloc, reinterpret_cast<void *>(destroy)},
        {Py_tp_members, members},
        {Py_tp_getset, properties},
        {Py_tp_methods, methods},
        {},
    };
    static PyType_Spec description = {"lib.ai.function", sizeof(FunctionObject), 0,
                                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                                          Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                      slots};
    static PyObject *type = owned(PyType_FromSpec(&description)).release().ptr();
    return reinterpret_cast<PyTypeObject *>(type);
}

py::dict identity(const Value &qualified_name, const char *doc) {
    return make_dict({{"__module__", "lib.ai"},
                      {"__qualname__", qualified_name},
                      {"__doc__", doc != nullptr ? Value(doc) : Value(py::none())}});
}

}  // namespace

py::object detail::make_function(py::handle owner, const char *name, const char *doc,
                                 const Parameters &parameters, const char *result_annotation, Body body) {
    py::str qualified_name = owner ? format("{}.{}", member(owner, "__qualname__"), name) : interned(name);
    py::dict attributes = identity(qualified_name, doc);
    attributes["__name__"] = interned(name);
    py::object self = owned(PyType_GenericAlloc(function_type(), 0));
    fields(self.ptr()).vectorcall = call;
    fields(self.ptr()).dict = attributes.release().ptr();
    fields(self.ptr()).definition =
        new Definition{Signature(qualified_name, parameters), result_annotation, std::move(body)};
    return self;
}

py::object def_class(const char *name, const char *doc) {
    py::object made = builtin("type")(name, py::tuple(), identity(name, doc));
    set_attr(name, made);
    return made;
}

}  // namespace ai
