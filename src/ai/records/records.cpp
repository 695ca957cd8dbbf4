#include "ai/records/records.hpp"

namespace ai {

namespace {

// Built through pydantic's own metaclass exactly as a class statement would
// build it, so the output parser and the structured-output call see an ordinary
// model class with its field descriptions as the schema.
void def_classification(const char *name, const char *category, const char *subcategory) {
    auto field = [](const char *description) { return attr("Field")("description"_a = description); };
    py::dict members = make_dict({
        {"__module__", "lib.ai"},
        {"__qualname__", name},
        {"__annotations__", make_dict({{"category", builtin("str")},
                                       {"subcategory", builtin("str")},
                                       {"confidence", builtin("float")}})},
        {"category", field(category)},
        {"subcategory", field(subcategory)},
        {"confidence", field("分类的置信度，范围在0到1之间")},
    });
    py::object base = attr("BaseModel");
    set_attr(name, py::type::of(base)(name, py::make_tuple(base), members));
}

}  // namespace

void register_records() {
    set_attr("FileLoadTimeoutException",
             owned(PyErr_NewExceptionWithDoc("lib.ai.FileLoadTimeoutException", "文件加载超时异常",
                                             PyExc_Exception, nullptr)));
    def_classification("FileClassification", "文档的主要分类类别，应该是一个具体且具有概括性的类别名称",
                       "文档的详细子类别，应该是一个具体的分类名称，必须与文档内容高度相关");
    def_classification("FolderClassification", "文件夹的主要分类类别，应该是一个具体且具有概括性的类别名称",
                       "文件夹的详细子类别，应该是一个具体的分类名称，必须与文件夹名称高度相关");
}

py::object file_classification(const Value &category, const Value &subcategory, const Value &confidence) {
    return attr("FileClassification")("category"_a = category, "subcategory"_a = subcategory,
                                      "confidence"_a = confidence);
}

const char *default_category(py::handle language) { return TextPair{"文档资料", "Documents"}.in(language); }

py::object default_classification(py::handle language) {
    return file_classification(default_category(language), "general", 0.3);
}

// Marked by a private attribute, which pydantic keeps out of the fields, the
// schema, comparisons and dumps.
constexpr const char *unanswered_attribute = "_service_error";

py::object mark_unanswered(py::object classification, const Value &reason) {
    py::setattr(classification, unanswered_attribute, reason);
    return classification;
}

py::object unanswered_classification(py::handle language, const Value &reason) {
    return mark_unanswered(default_classification(language), reason);
}

std::optional<py::str> unanswered_reason(py::handle classification) {
    py::object reason = member_or(classification, unanswered_attribute, py::none());
    if (!PyUnicode_Check(reason.ptr())) return std::nullopt;
    return py::reinterpret_borrow<py::str>(reason);
}

bool is_unanswered(py::handle classification) { return unanswered_reason(classification).has_value(); }

py::object as_file_classification(py::handle classification) {
    if (!PyDict_Check(classification.ptr())) return Value(classification);
    return file_classification(dict_get(classification, "category", "文档资料"),
                               dict_get(classification, "subcategory", "general"),
                               dict_get(classification, "confidence", 0.5));
}

}  // namespace ai
