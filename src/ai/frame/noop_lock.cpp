// A lock's interface that never blocks and guards nothing: model calls take no
// process-wide lock, but callers written against a lock keep working.

#include "ai/frame/frame.hpp"

namespace ai::frame {

void define_noop_lock() {
    py::object lock = def_class("_NoOpLock", "空操作锁 - 保持接口兼容但不阻塞");
    def_method(lock, "acquire", nullptr, {{"timeout", Kind::any, none}},
               [](const Arguments &) { return true; });
    def_method(lock, "release", nullptr, {}, [](const Arguments &) {});
    def_method(lock, "__enter__", nullptr, {}, [](const Arguments &args) { return args["self"]; });
    def_method(lock, "__exit__", nullptr, {{"args", Kind::rest}}, [](const Arguments &) {});
    set_attr("_LLM_GLOBAL_LOCK", lock());
}

}  // namespace ai::frame
