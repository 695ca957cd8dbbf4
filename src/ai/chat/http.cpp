#include "ai/chat/http.hpp"

namespace ai::chat {

py::object shared_ssl_context() {
    // Guarded by the GIL, and leaked: requests may outlive the module.
    static py::handle context;
    if (!context) context = call_method(import("httpx"), "create_ssl_context").release();
    return Value(context);
}

}  // namespace ai::chat
