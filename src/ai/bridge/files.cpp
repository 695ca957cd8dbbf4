#include "ai/bridge/files.hpp"

#include "ai/bridge/errors.hpp"
#include "ai/bridge/text.hpp"

namespace ai {

py::str path_name(py::handle path) { return member(attr("Path")(path), "name"); }

py::str path_stem(py::handle path) { return member(attr("Path")(path), "stem"); }

py::str lower_suffix(py::handle path) { return lower(member(attr("Path")(path), "suffix")); }

py::bytes read_bytes(py::handle path, const Value &count) {
    py::object file = open_file(path, "rb");
    return closing(file, [&] { return call_method(file, "read", count); });
}

}  // namespace ai
