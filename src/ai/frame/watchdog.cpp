// WatchdogTimer. Its state lives in the instance __dict__, like any Python
// object's, so the cycle between the watchdog and its pending timer (which holds
// the bound handler) is visible to the garbage collector.

#include "ai/frame/frame.hpp"

namespace ai::frame {

namespace {

void initialise(const Arguments &args) {
    py::handle self = args["self"];
    self.attr("timeout") = args["timeout"];
    self.attr("callback") = args["callback"];
    self.attr("timer") = py::none();
    self.attr("is_active") = false;
}

void expire(const Arguments &args) {
    py::handle self = args["self"];
    self.attr("is_active") = false;
    py::object callback = member(self, "callback");
    if (callback.is_none()) {
        log_error("看门狗超时 ({!r}秒)", member(self, "timeout"));
    } else {
        callback();
    }
}

void cancel_timer(py::handle self) {
    py::object timer = member(self, "timer");
    if (!timer.is_none()) call_method(timer, "cancel");
}

void start(const Arguments &args) {
    py::handle self = args["self"];
    cancel_timer(self);
    self.attr("is_active") = true;
    // The timer takes the daemon state of the thread that starts it.
    py::object timer =
        call_method(attr("threading"), "Timer", member(self, "timeout"), member(self, "_timeout_handler"));
    self.attr("timer") = timer;
    call_method(timer, "start");
}

void stop(const Arguments &args) {
    py::handle self = args["self"];
    self.attr("is_active") = false;
    cancel_timer(self);
    self.attr("timer") = py::none();
}

}  // namespace

void define_watchdog() {
    py::object watchdog = def_class("WatchdogTimer", "看门狗定时器，用于监控函数执行时间");
    def_method(watchdog, "__init__", nullptr, {{"timeout", Kind::real}, {"callback", Kind::any, none}},
               initialise);
    def_method(watchdog, "_timeout_handler", "超时处理", {}, expire);
    def_method(watchdog, "start", "启动看门狗", {}, start);
    def_method(watchdog, "stop", "停止看门狗", {}, stop);
}

}  // namespace ai::frame
