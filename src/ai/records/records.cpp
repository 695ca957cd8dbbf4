// The record classes that several areas exchange.
//
// The two classification records are genuine pydantic models, built through
// pydantic's own metaclass exactly as a class statement would build them, so
// the output parser and the structured-output call see ordinary model classes
// with their field descriptions as the schema.

#include "ai/areas.hpp"

namespace ai {

namespace {

struct FieldSpec {
    const char *name;
    PyTypeObject *type;
    const char *description;
};

py::object make_model(const char *name, std::initializer_list<FieldSpec> fields) {
    py::object base_model = attr("BaseModel");
    py::object field = attr("Field");
    py::dict annotations;
    py::dict namespace_;
    namespace_["__module__"] = "lib.ai";
    namespace_["__qualname__"] = name;
    for (const FieldSpec &spec : fields) {
        annotations[spec.name] = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(spec.type));
        namespace_[spec.name] = field("description"_a = spec.description);
    }
    namespace_["__annotations__"] = annotations;
    py::object metaclass = py::type::of(base_model);
    return metaclass(name, py::make_tuple(base_model), namespace_);
}

}  // namespace

void register_records(py::module_ &m) {
    m.attr("FileLoadTimeoutException") = py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(
        "lib.ai.FileLoadTimeoutException", "文件加载超时异常", PyExc_Exception, nullptr));

    m.attr("FileClassification") = make_model(
        "FileClassification",
        {
            {"category", &PyUnicode_Type, "文档的主要分类类别，应该是一个具体且具有概括性的类别名称"},
            {"subcategory", &PyUnicode_Type,
             "文档的详细子类别，应该是一个具体的分类名称，必须与文档内容高度相关"},
            {"confidence", &PyFloat_Type, "分类的置信度，范围在0到1之间"},
        });

    m.attr("FolderClassification") = make_model(
        "FolderClassification",
        {
            {"category", &PyUnicode_Type, "文件夹的主要分类类别，应该是一个具体且具有概括性的类别名称"},
            {"subcategory", &PyUnicode_Type,
             "文件夹的详细子类别，应该是一个具体的分类名称，必须与文件夹名称高度相关"},
            {"confidence", &PyFloat_Type, "分类的置信度，范围在0到1之间"},
        });
}

}  // namespace ai
