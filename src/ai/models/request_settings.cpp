// ChatOpenAI builds its OpenAI client once, at construction, from
// `request_timeout` and `max_retries`; writing those attributes later changes
// nothing on the wire. And when `request_timeout` is None the client sends
// every request with no time-out at all, overriding the HTTP client's own.
// So the client view is rebuilt (sharing the same HTTP client, so the model
// keeps its single connection) from the attributes as they stand now.

#include "ai/models/models.hpp"

namespace ai::models {

namespace {

py::object effective_timeout(const py::object &request_timeout, py::handle http_client) {
    py::object client_timeout = member_or(http_client, "timeout", py::none());
    if (request_timeout.is_none()) return client_timeout;
    if (!PyLong_CheckExact(request_timeout.ptr()) && !PyFloat_Check(request_timeout.ptr()))
        return request_timeout;
    double seconds = real_value(request_timeout);
    py::object connect = member_or(client_timeout, "connect", py::none());
    return call_method(import("httpx"), "Timeout", seconds,
                       "connect"_a = connect.is_none() ? seconds : std::min(real_value(connect), seconds));
}

}  // namespace

void apply_request_settings(py::handle llm) {
    py::object root = member_or(llm, "root_client", py::none());
    if (!py::hasattr(root, "with_options")) return;
    py::object timeout = effective_timeout(member_or(llm, "request_timeout", py::none()),
                                           member_or(root, "_client", py::none()));
    py::object retries = member_or(llm, "max_retries", py::none());
    if (retries.is_none()) retries = import_from("openai", "DEFAULT_MAX_RETRIES");
    py::object updated = call_method(root, "with_options", "timeout"_a = timeout, "max_retries"_a = retries);
    py::setattr(llm, "root_client", updated);
    py::setattr(llm, "client", member(member(updated, "chat"), "completions"));
}

}  // namespace ai::models
