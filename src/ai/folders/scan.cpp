// scan_folder_structure: every folder below a root, at any depth, one record
// each; the records of one listing stand together, and each subtree follows in
// turn. It only lists directories, and raises nothing of its own.

#include <vector>

#include "ai/folders/folders.hpp"

namespace ai::folders {

namespace {

struct Listed {
    py::object path;
    py::object relative_path;  // None for the root
    py::list ancestors;        // (st_dev, st_ino) of the directories above, and of this one
};

// A directory as the file system knows it, or None when it cannot tell.
py::object identity_of(py::handle path) {
    return on_ordinary_error(
        [&]() -> py::object {
            py::object status = call_method(attr("os"), "stat", path);
            return py::make_tuple(member(status, "st_dev"), member(status, "st_ino"));
        },
        [](const Error &) { return py::none(); });
}

bool is_directory(py::handle entry) {
    return on_ordinary_error([&] { return truthy(call_method(entry, "is_dir")); }, ignore_error);
}

bool is_link(py::handle entry) {
    return on_ordinary_error([&] { return truthy(call_method(entry, "is_symlink")); }, ignore_error);
}

// The directory's sub-directories in listing order; none when the listing fails,
// even part way.
std::vector<py::object> sub_directories(py::handle path) {
    std::vector<py::object> found;
    on_ordinary_error(
        [&] {
            py::object listing = call_method(attr("os"), "scandir", path);
            closing(listing, [&] {
                for (py::handle entry : listing) {
                    if (is_directory(entry)) found.emplace_back(Value(entry));
                }
            });
        },
        [&](const Error &) { found.clear(); });
    return found;
}

py::list scan_folder_structure(const Arguments &args) {
    py::list folders;
    py::object separator = member(attr("os"), "sep");
    std::vector<Listed> to_list{{args["root_path"], py::none(), make_list({identity_of(args["root_path"])})}};
    while (!to_list.empty()) {
        Listed directory = std::move(to_list.back());
        to_list.pop_back();
        std::vector<Listed> below;
        for (const py::object &entry : sub_directories(directory.path)) {
            py::object name = member(entry, "name");
            py::object folder_path = os_path("join", directory.path, name);
            py::object relative_path =
                directory.relative_path.is_none() ? name : concat(directory.relative_path, separator, name);
            folders.append(make_dict({{"folder_path", folder_path},
                                      {"folder_name", name},
                                      {"relative_path", relative_path},
                                      {"parent_path", directory.path}}));
            if (is_link(entry)) continue;
            // A junction or a bind mount back to a folder above would never end.
            py::object identity = identity_of(folder_path);
            if (!identity.is_none() && contains(directory.ancestors, identity)) continue;
            py::list ancestors = directory.ancestors + make_list({identity});
            below.push_back({folder_path, relative_path, ancestors});
        }
        to_list.insert(to_list.end(), std::make_move_iterator(below.rbegin()),
                       std::make_move_iterator(below.rend()));
    }
    return folders;
}

}  // namespace

void define_scan() {
    def("scan_folder_structure", "扫描目录下所有层级的文件夹，每个文件夹一条记录",
        {{"root_path", Kind::text}}, scan_folder_structure);
}

}  // namespace ai::folders
