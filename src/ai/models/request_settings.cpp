// ChatOpenAI builds its OpenAI client once, at construction, from
// `request_timeout` and `max_retries`; writing those attributes later changes
// nothing on the wire. And when `request_timeout` is None the client sends
// every request with no time-out at all, overriding the HTTP client's own.
// So the client view is rebuilt (sharing the same HTTP client, so the model
// keeps its single connection) from the attributes as they stand now.
//
// A view is a whole new client with its resources, and a classification sets
// the attributes and puts them back for every file. So the views made from a
// client are kept with it, and a view already made is used wherever it is the
// very view that would be built.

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

struct Options {
    py::object timeout;
    py::object retries;
};

Options wanted_options(py::handle llm, py::handle root) {
    py::object retries = member_or(llm, "max_retries", py::none());
    if (retries.is_none()) retries = import_from("openai", "DEFAULT_MAX_RETRIES");
    return {effective_timeout(member_or(llm, "request_timeout", py::none()),
                              member_or(root, "_client", py::none())),
            retries};
}

bool same_member(py::handle a, py::handle b, const char *name) {
    return member_or(a, name, py::none()).equal(member_or(b, name, py::none()));
}

// A view that `root.with_options` made for the same HTTP client, service,
// key, time-out and retries differs from a new one in nothing that is sent.
bool is_view_for(py::handle view, py::handle root, const Options &options) {
    if (!py::hasattr(view, "with_options")) return false;
    py::object http_client = member_or(root, "_client", py::none());
    return !http_client.is_none() && member_or(view, "_client", py::none()).is(http_client) &&
           same_member(view, root, "base_url") && same_member(view, root, "api_key") &&
           member_or(view, "timeout", py::none()).equal(options.timeout) &&
           member_or(view, "max_retries", py::none()).equal(options.retries);
}

// The views made from `root`, newest last, held no longer than `root` itself;
// None for a client that cannot be referred to weakly.
py::object views_made_from(py::handle root) {
    // Guarded by the GIL, and leaked: models may outlive the module.
    static py::handle made;
    if (!made) made = import_from("weakref", "WeakKeyDictionary")().release();
    return on_error(
        PyExc_TypeError,
        [&] {
            py::object views = call_method(made, "get", root);
            if (views.is_none()) {
                views = py::list();
                made[root] = views;
            }
            return views;
        },
        [](const Error &) { return py::object(py::none()); });
}

void use_view(py::handle llm, py::handle view) {
    py::setattr(llm, "root_client", view);
    py::setattr(llm, "client", member(member(view, "chat"), "completions"));
}

}  // namespace

void apply_request_settings(py::handle llm, py::handle earlier) {
    py::object root = member_or(llm, "root_client", py::none());
    if (!py::hasattr(root, "with_options")) return;
    Options options = wanted_options(llm, root);
    if (earlier && is_view_for(earlier, root, options)) return use_view(llm, earlier);
    py::object views = views_made_from(root);
    if (!views.is_none()) {
        for (py::handle view : views) {
            if (is_view_for(view, root, options)) return use_view(llm, view);
        }
    }
    py::object view =
        call_method(root, "with_options", "timeout"_a = options.timeout, "max_retries"_a = options.retries);
    if (!views.is_none()) {
        // A run asks for a few settings only; a host that keeps changing them
        // keeps no more than these.
        constexpr py::ssize_t kept = 4;
        if (length(views) >= kept) call_method(views, "pop", 0);
        call_method(views, "append", view);
    }
    use_view(llm, view);
}

}  // namespace ai::models
