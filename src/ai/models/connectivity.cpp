// check_network_connectivity: is the model service, or the internet, there at all?

#include "ai/models/models.hpp"

namespace ai::models {

namespace {

// Opens and closes a bare TCP connection without sending a request, so success shows that the port
// accepts connections, not that the API answers.
void connect_to(py::handle host, py::handle url, py::handle timeout) {
    py::object port = member(url, "port");
    if (port.is_none()) port = py::int_(equals(member(url, "scheme"), "https") ? 443 : 80);
    py::object socket = import("socket");
    // A Python socket takes the default timeout when it is created, so this has to come before the
    // socket call.
    call_method(socket, "setdefaulttimeout", timeout);
    py::object connection =
        call_method(socket, "socket", member(socket, "AF_INET"), member(socket, "SOCK_STREAM"));
    closing(connection, [&] { call_method(connection, "connect", py::make_tuple(host, port)); });
}

bool reach_service(py::handle api_base, py::handle timeout) {
    py::object url = import_from("urllib.parse", "urlparse")(api_base);
    py::object host = member(url, "hostname");
    // urlparse finds no hostname in an address without "//", such as "example.com/v1".
    if (host.is_none()) host = py::str();
    return on_ordinary_error(
        [&] {
            connect_to(host, url, timeout);
            log_info("API服务器连接正常: {}", host);
            return true;
        },
        [&](const Error &error) { log_warning("API服务器连接失败: {}, 错误: {}", host, error.text()); });
}

// The status code is not looked at, so an error page also counts as a connection. Exceptions are
// left to the caller's handler.
bool reach_internet(py::handle timeout) {
    // Only the answer's head is waited for; the page is never read.
    py::object response = call_method(attr("requests"), "get", attr("_CONNECTIVITY_CHECK_URL"),
                                      "timeout"_a = timeout, "stream"_a = true);
    call_method(response, "close");
    log_info("网络连接正常");
    return true;
}

// Failure is logged and comes back as a false result, on which create_robust_llm only warns before
// building the model anyway.
bool check_network_connectivity(const Arguments &args) {
    return on_ordinary_error(
        [&] {
            return has_text(args["api_base"]) ? reach_service(args["api_base"], args["timeout"])
                                              : reach_internet(args["timeout"]);
        },
        [](const Error &error) { log_warning("网络连接检查失败: {}", error.text()); });
}

}  // namespace

void define_connectivity() {
    // Any HTTPS site that is normally reachable will do.
    set_attr("_CONNECTIVITY_CHECK_URL", "https://www.baidu.com");
    def("check_network_connectivity", "检查网络连接",
        {{"api_base", Kind::text_or_none, none}, {"timeout", Kind::integer, 10}}, check_network_connectivity);
}

}  // namespace ai::models
