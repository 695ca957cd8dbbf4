// test_reference_items_functionality: prints what category matching would show
// the model for a sample under three settings of the reference switches.

#include "ai/models/models.hpp"

namespace ai::models {

namespace {

constexpr const char *sample_content = "这是一个关于项目管理的文档，包含了项目计划和执行细节。";
constexpr const char *sample_filename = "项目管理计划-2023年度";

// Python's own print, which does nothing in a windowed host without standard
// output. (Named apart from pybind11's `print`, which would be chosen for a C
// string and writes to `sys.stdout` whatever it is.)
void print_line(const Value &line) { builtin("print")(line); }

void print_case(const char *title, bool content, bool filename) {
    py::dict items = make_dict({{"content", content},
                                {"filename", filename},
                                {"type", false},
                                {"size", false},
                                {"date", false},
                                {"custom_prompt", ""}});
    print_line(title);
    if (filename) print_line(format("文件名: {}", sample_filename));
    if (content) print_line(format("文档内容: {}", sample_content));
    print_line(format("参考项设置: {}", items));
    print_line(format("生成的分析内容: {}", matching_text(interned(sample_content), interned(sample_filename),
                                                          References::from(items))));
}

void run_self_test(const Arguments &) {
    py::str rule = format("{:=<50}", "");
    print_line("参考项功能测试");
    print_line(rule);
    print_case("\n测试用例1: 仅使用文件名", false, true);
    print_case("\n测试用例2: 同时使用文件名和内容", true, true);
    print_case("\n测试用例3: 仅使用内容（传统方式）", true, false);
    print_line(concat("\n", rule));
    print_line("测试完成！");
}

}  // namespace

void define_self_test() { def("test_reference_items_functionality", "测试参考项功能", {}, run_self_test); }

}  // namespace ai::models
