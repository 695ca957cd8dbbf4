// COM automation is probed on first use, not at import: loading pywin32 is slow
// and only the Office readers need it. Concurrent first calls may each probe;
// they all store the same answer.

#include "ai/frame/frame.hpp"

namespace ai::frame {

namespace {

bool check_win32com(const Arguments &) {
    if (attr("HAS_WIN32COM").is_none()) {
        auto load = [] {
            import("win32com.client");
            import("pythoncom");
            return true;
        };
        set_attr("HAS_WIN32COM", on_error(PyExc_ImportError, load, ignore_error));
    }
    return truthy(attr("HAS_WIN32COM"));
}

}  // namespace

void define_com_probe() {
    set_attr("HAS_WIN32COM", py::none());
    def("_check_win32com", "延迟检测 win32com 是否可用", {}, check_win32com);
}

}  // namespace ai::frame
