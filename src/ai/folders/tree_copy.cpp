#include "ai/folders/tree_copy.hpp"

namespace ai::folders {

py::object real_path(py::handle path) { return os_path("normcase", os_path("realpath", path)); }

bool lies_within(py::handle path, py::handle root) {
    // Paths on two drives have no common path.
    return on_ordinary_error([&] { return equals(os_path("commonpath", make_list({path, root})), root); },
                             ignore_error);
}

namespace {

void copy_link(py::handle link, py::handle target, bool is_directory) {
    py::object os = attr("os");
    call_method(os, "symlink", call_method(os, "readlink", link), target,
                "target_is_directory"_a = is_directory);
}

// What a failed copy made goes, and nothing else: the target was claimed
// empty, so all that is below it is the copy's own.
void remove_copy(py::handle target) {
    on_ordinary_error(
        [&] {
            if (truthy(os_path("isdir", target)) && !truthy(os_path("islink", target))) {
                call_method(import("shutil"), "rmtree", target);
            } else if (truthy(os_path("lexists", target))) {
                call_method(attr("os"), "unlink", target);
            }
        },
        ignore_error);
}

bool entry_is(py::handle entry, const char *test) {
    return on_ordinary_error([&] { return truthy(call_method(entry, test)); }, ignore_error);
}

}  // namespace

void TreeCopy::into(py::handle source, py::handle target) {
    target_location_ = real_path(target);
    py::object os = attr("os");
    on_error(
        PyExc_BaseException,
        [&] {
            bool is_link = truthy(os_path("islink", source));
            bool is_directory = follow_links_ ? truthy(os_path("isdir", source))
                                              : !is_link && truthy(os_path("isdir", source));
            if (is_directory) {
                copy_directory(source, target, make_list({real_path(source)}), false);
            } else if (is_link) {
                call_method(os, "unlink", target);
                copy_link(source, target, false);
            } else {
                call_method(import("shutil"), "copy2", source, target);
            }
        },
        [&](const Error &error) {
            remove_copy(target);
            error.raise();
        });
}

// A link leads back when it points at a folder that holds the folder being
// copied, or one that it was copied from, or the copy's own target.
bool TreeCopy::leads_back(py::handle link, const py::list &chain) const {
    if (!truthy(os_path("isdir", link))) return false;
    py::object leads_to = real_path(link);
    if (lies_within(target_location_, leads_to)) return true;
    for (py::handle folder : chain) {
        if (lies_within(folder, leads_to)) return true;
    }
    return false;
}

void TreeCopy::copy_directory(py::handle source, py::handle target, const py::list &chain, bool make_target) {
    py::object os = attr("os");
    py::object shutil = import("shutil");
    py::list entries;
    py::object listing = call_method(os, "scandir", source);
    closing(listing, [&] {
        for (py::handle entry : listing) entries.append(entry);
    });
    if (make_target) call_method(os, "mkdir", target);
    for (py::handle entry : entries) {
        py::object from = member(entry, "path");
        py::object to = os_path("join", target, member(entry, "name"));
        bool is_link = entry_is(entry, "is_symlink");
        if (is_link && (!follow_links_ || leads_back(from, chain))) {
            copy_link(from, to, truthy(os_path("isdir", from)));
        } else if (entry_is(entry, "is_dir")) {
            py::object location = real_path(from);
            // A junction or a bind mount can lead back as well, and cannot be
            // copied as a link.
            if (!is_link && leads_back(from, chain))
                raise(PyExc_OSError, format("文件夹指回其上层: {}", from));
            py::list deeper(chain + make_list({location}));
            copy_directory(from, to, deeper, true);
        } else {
            call_method(shutil, "copy2", from, to);
        }
    }
    call_method(shutil, "copystat", source, target);
}

}  // namespace ai::folders
