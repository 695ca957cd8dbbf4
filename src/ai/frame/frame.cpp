#include "ai/frame/frame.hpp"

namespace ai::frame {

void register_frame() {
    start_up();
    define_noop_lock();
    define_com_probe();
    define_watchdog();
    define_timeout_decorator();
    define_load_guard();
    define_classification_guards();  // applies the time-out decorator
    define_file_operation();

    def("_mask_secrets", "去除文本中的密钥和类似密钥的内容（用于日志和返回信息）",
        {{"text"}, {"keys", Kind::rest}}, [](const Arguments &args) {
            for (py::handle key : args["keys"]) remember_key(key);
            return mask_secrets(py::str(args["text"]));
        });
}

}  // namespace ai::frame
