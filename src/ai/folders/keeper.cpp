// select_file_to_keep: of files with one content, the one with the most
// meaningful name, then the shortest path, then the latest change.

#include "ai/folders/folders.hpp"

namespace ai::folders {

namespace {

// Names that a camera, a scanner or a copy gives say nothing of the content.
long long name_score(py::handle path) {
    py::str name = call_method(import("ntpath"), "basename", path);
    py::str lowered = lower(name);
    long long score = 0;
    if (re_match(R"(^\d+\.(jpg|jpeg|png|pdf|doc|docx)$)", lowered).is_none()) score += 10;
    if (!contains(lowered, "copy") && !contains(name, "副本")) score += 5;
    if (!contains(lowered, "temp") && !contains(name, "临时")) score += 5;
    return score;
}

double file_priority(py::handle file_info) {
    py::object path = record_path(file_info);
    double score = static_cast<double>(name_score(path));
    py::ssize_t path_score = std::max<py::ssize_t>(0, 100 - length(path));
    double time_score = on_ordinary_error([&] { return real_value(os_path("getmtime", path)) / 1000000.0; },
                                          [](const Error &) { return 0.0; });
    return (score + static_cast<double>(path_score) * 0.1) + time_score * 0.001;
}

py::object select_file_to_keep(const Arguments &args) {
    py::list files = args["duplicate_files"];
    py::ssize_t count = length(files);
    py::object chosen = py::none();
    if (count == 1) chosen = files[0];
    if (count > 1) {
        double best = 0.0;
        for (py::ssize_t index = 0; index < count; ++index) {
            double priority = file_priority(files[index]);
            if (index == 0 || priority > best) {
                best = priority;
                chosen = files[index];
            }
        }
    }
    if (!chosen.is_none() && !PyDict_CheckExact(chosen.ptr()))
        raise(PyExc_TypeError, format("select_file_to_keep 的结果必须是 dict 或 None，而不是 {}",
                                      member(py::type::handle_of(chosen), "__name__")));
    return chosen;
}

}  // namespace

void define_keeper() {
    def("select_file_to_keep", "从重复文件中选择要保留的文件（名称更有意义、路径更短、修改时间更新者优先）",
        {{"duplicate_files", Kind::list}}, select_file_to_keep);
}

}  // namespace ai::folders
