// The LLaVA vision model of the local Ollama server.

#include "ai/imaging/imaging.hpp"

namespace ai::imaging {

namespace {

constexpr double connect_seconds = 10;
// The whole request, connection and answer. Nothing arrives until the model has
// been loaded and has written its whole answer.
constexpr int request_seconds = 120;

constexpr const char *prompt =
    "请详细描述这张图片的内容，包括文字、场景、物体等所有可见信息。将返回的结果控制在100个文字以内";

// A blocked read returns at once when its socket is shut down, also on another thread.
void end_connections(const py::list &opened) {
    py::object socket = import("socket");
    for (py::handle connected : opened) {
        on_ordinary_error([&] { call_method(connected, "shutdown", member(socket, "SHUT_RDWR")); },
                          ignore_error);
    }
}

// requests bounds each read of a socket, not the answer: a server that sends a
// byte now and then would hold the call for as long as it liked. So that the
// request can be ended wherever it waits, the session's pools note the socket
// of every connection they open, once it is connected. The socket, not the
// connection: for an answer that ends with the connection (`Connection: close`,
// or no length), the connection hands its socket to the answer and forgets it.
// A socket connected after the time has run out is shut down at once.
void note_sockets(py::handle session, py::list opened, py::list expired) {
    py::object method_type = import_from("types", "MethodType");
    // Called as the connection's `connect`; the connection comes as its argument,
    // so that nothing outside Python's collector keeps it alive.
    py::object connect_noted = py::cpp_function([opened, expired](py::object connection) mutable {
        call_method(py::type::of(connection), "connect", connection);
        py::object socket = member_or(connection, "sock", py::none());
        if (socket.is_none()) return;
        opened.append(socket);
        if (truthy(expired)) end_connections(opened);
    });
    for (py::handle adapter : call_method(member(session, "adapters"), "values")) {
        py::object manager = member(adapter, "poolmanager");
        py::dict pool_classes;
        for (auto [scheme, pool_class] : py::dict(member(manager, "pool_classes_by_scheme"))) {
            pool_classes[scheme] =
                py::cpp_function([pool_class = py::reinterpret_borrow<py::object>(pool_class), method_type,
                                  connect_noted](py::args args, py::kwargs kwargs) mutable {
                    py::object pool = pool_class(*args, **kwargs);
                    py::object connection_class = member(pool, "ConnectionCls");
                    pool.attr("ConnectionCls") =
                        py::cpp_function([connection_class, method_type, connect_noted](
                                             py::args args, py::kwargs kwargs) mutable {
                            py::object connection = connection_class(*args, **kwargs);
                            connection.attr("connect") = method_type(connect_noted, connection);
                            return connection;
                        });
                    return pool;
                });
        }
        manager.attr("pool_classes_by_scheme") = pool_classes;
    }
}

// The picture is for a model on this machine: no proxy, be it named by the
// environment or by the Windows settings, may get to see it.
py::object post_directly(py::handle url, const py::dict &body) {
    py::object seconds = attr("OLLAMA_GENERATE_TIMEOUT");
    double limit = real_value(seconds);
    py::object session = call_method(attr("requests"), "Session");
    session.attr("trust_env") = false;
    py::list opened, expired;
    note_sockets(session, opened, expired);
    py::object timer =
        call_method(import("threading"), "Timer", limit, py::cpp_function([opened, expired]() mutable {
                        expired.append(true);
                        end_connections(opened);
                    }));
    timer.attr("daemon") = true;
    return closing(session, [&] {
        call_method(timer, "start");
        return finally(
            [&] {
                return on_ordinary_error(
                    [&] {
                        py::object answer = call_method(
                            session, "post", url, "json"_a = body,
                            "timeout"_a = py::make_tuple(std::min(connect_seconds, limit), limit));
                        // A shut-down socket ends an answer without a length as
                        // if it were complete: it is cut, whatever it says.
                        if (truthy(expired))
                            raise(PyExc_TimeoutError, format("LLaVA请求超时 ({}秒)", seconds));
                        return answer;
                    },
                    [&](const Error &error) -> py::object {
                        if (truthy(expired))
                            raise(PyExc_TimeoutError, format("LLaVA请求超时 ({}秒)", seconds));
                        error.raise();
                    });
            },
            [&] {
                call_method(timer, "cancel");
                call_method(timer, "join");
            });
    });
}

py::str describe(py::handle image_path) {
    py::list images = make_list({attr("encode_image_to_base64")(image_path)});
    py::object answer = post_directly(
        attr("OLLAMA_GENERATE_URL"),
        make_dict({{"model", "llava"}, {"prompt", prompt}, {"images", images}, {"stream", false}}));
    call_method(answer, "raise_for_status");
    return checked_argument("response", Kind::text, dict_get(call_method(answer, "json"), "response", ""));
}

py::str recognize_image_with_llava(const Arguments &args) {
    return on_ordinary_error(
        [&]() -> py::str { return head(describe(args["image_path"]), args["max_chars"]); },
        [](const Error &error) {
            log_error("使用LLaVA模型识别图片失败: {}", error.text());
            return py::str();
        });
}

}  // namespace

void define_llava() {
    set_attr("OLLAMA_GENERATE_URL", "http://127.0.0.1:11434/api/generate");
    set_attr("OLLAMA_GENERATE_TIMEOUT", request_seconds);
    def("encode_image_to_base64", "将图片编码为base64字符串", {image_path_parameter},
        [](const Arguments &args) { return base64_text(read_regular_file(args["image_path"])); });
    def("recognize_image_with_llava", "使用Ollama的LLaVA模型识别图片内容",
        {image_path_parameter, max_chars_parameter}, recognize_image_with_llava);
}

}  // namespace ai::imaging
