#include "ai/folders/tree_copy.hpp"

#include <algorithm>
#include <string_view>

namespace ai::folders {

py::object real_path(py::handle path) { return os_path("normcase", os_path("realpath", path)); }

bool lies_within(py::handle path, py::handle root) {
    // Paths on two drives have no common path.
    return on_ordinary_error([&] { return equals(os_path("commonpath", make_list({path, root})), root); },
                             ignore_error);
}

namespace {

// `stat.S_IFMT` and its kinds, the same on every platform that Python runs on.
constexpr long long kind_mask = 0170000, regular_file = 0100000, directory_kind = 0040000;
constexpr long long permission_bits = 07777;

// A small file is read in one call; a large one in pieces of this size.
constexpr long long copy_chunk_size = 1024 * 1024;

long long mode_of(py::handle status) { return int_value(member(status, "st_mode")); }

bool is_regular(long long mode) { return (mode & kind_mask) == regular_file; }
bool is_directory(long long mode) { return (mode & kind_mask) == directory_kind; }

// The refusal of an entry that is no regular file, directory or link, with
// its path, so that the failed folder says which entry it was.
[[noreturn]] void refuse_entry(py::handle path, long long mode) {
    on_error(
        PyExc_OSError, [&] { refuse_special_file(mode); },
        [&](const Error &error) { raise(PyExc_OSError, format("{}: {}", error.text(), path)); });
    raise(PyExc_OSError, format("不是普通文件: {}", path));
}

// A file's number on its volume, 0 where the file system gives none.
py::object identity_of(py::handle status) { return member(status, "st_ino"); }

bool same_identity(py::handle a, py::handle b) {
    return equals(a, b) || int_value(a) == 0 || int_value(b) == 0;
}

// What tells a file read for the copy from the same path changed since: its
// size and modification time, and another file put in its place.
py::object as_read(py::handle status) {
    return py::make_tuple(identity_of(status), member(status, "st_size"), member(status, "st_mtime_ns"));
}

bool unchanged(py::handle status, py::handle as_copied) {
    py::tuple now = as_read(status);
    py::tuple then = py::reinterpret_borrow<py::tuple>(as_copied);
    return same_identity(now[0], then[0]) && equals(now[1], then[1]) && equals(now[2], then[2]);
}

// A move that copies takes the folder's own entries only. Behind a junction or
// a mount point lies another folder, which deleting the copied source entry by
// entry would empty, so such a folder is not moved across volumes.
void refuse_mount_point(py::handle path, py::handle status, py::handle parent_device) {
    // `stat.IO_REPARSE_TAG_MOUNT_POINT`, which Windows gives a junction; a
    // cloud file's folder has a tag of its own, and is copied as a folder.
    constexpr long long junction_tag = 0xA0000003;
    bool is_junction = int_value(member_or(status, "st_reparse_tag", 0)) == junction_tag;
    // A listing on Windows gives no device number (0): there the tag tells.
    long long device = int_value(member(status, "st_dev"));
    bool is_mount_point = device != 0 && int_value(parent_device) != 0 && device != int_value(parent_device);
    if (is_junction || is_mount_point)
        raise(PyExc_OSError, format("文件夹内有挂载点或目录联接，不能跨卷移动: {}", path));
}

// What a listing says an entry itself is, its link not followed.
bool entry_is(py::handle entry, const char *test) {
    return on_ordinary_error(
        [&] {
            if (std::string_view(test) == "is_symlink") return truthy(call_method(entry, test));
            return truthy(call_method(entry, test, "follow_symlinks"_a = false));
        },
        ignore_error);
}

long long os_flag(py::handle os, const char *name) { return int_value(member_or(os, name, 0)); }

void keep_times_and_bits(py::handle os, py::handle path, py::handle status) {
    call_method(os, "utime", path,
                "ns"_a = py::make_tuple(member(status, "st_atime_ns"), member(status, "st_mtime_ns")));
    call_method(os, "chmod", path, mode_of(status) & permission_bits);
}

}  // namespace

void TreeCopy::into(py::handle source, py::handle target) {
    target_location_ = real_path(target);
    py::object os = attr("os");
    on_error(
        PyExc_BaseException,
        [&] {
            bool is_link = truthy(os_path("islink", source));
            bool is_folder = follow_links_ ? truthy(os_path("isdir", source))
                                           : !is_link && truthy(os_path("isdir", source));
            made(target, is_folder, call_method(os, "lstat", target));
            if (is_folder) {
                py::object status = call_method(os, follow_links_ ? "stat" : "lstat", source);
                items_.emplace_back(Kind::directory, Value(source), Value(target), status, true);
                if (!follow_links_) refuse_mount_point(source, status, member(status, "st_dev"));
                list_directory(source, target, make_list({real_path(source)}), member(status, "st_dev"));
            } else {
                Kind kind = is_link ? Kind::link : Kind::file;
                if (!is_link) {
                    long long mode = mode_of(call_method(os, "lstat", source));
                    if (!is_regular(mode)) refuse_entry(source, mode);
                }
                items_.emplace_back(kind, Value(source), Value(target), py::none(), true);
            }
            for (Item &item : items_) copy_item(item);
            keep_directory_status();
        },
        [&](const Error &error) {
            remove_what_was_made();
            error.raise();
        });
}

void TreeCopy::list_directory(py::handle source, py::handle target, const py::list &chain,
                              py::handle device) {
    py::list entries;
    py::object listing = call_method(attr("os"), "scandir", source);
    closing(listing, [&] {
        for (py::handle entry : listing) entries.append(entry);
    });
    for (py::handle entry : entries) add_entry(entry, target, chain, device);
}

void TreeCopy::add_entry(py::handle entry, py::handle target, const py::list &chain, py::handle device) {
    py::object os = attr("os");
    py::object from = member(entry, "path");
    py::object to = os_path("join", target, member(entry, "name"));
    auto add_directory = [&](const py::object &status) {
        items_.emplace_back(Kind::directory, from, to, status);
        py::list deeper(chain + make_list({real_path(from)}));
        list_directory(from, to, deeper, member(status, "st_dev"));
    };
    if (entry_is(entry, "is_symlink")) {
        if (follow_links_ && !leads_back(from, chain)) {
            // A link that leads nowhere, or round in a loop, is kept as it is.
            py::object status = on_ordinary_error([&] { return call_method(os, "stat", from); },
                                                  [](const Error &) { return py::object(py::none()); });
            if (!status.is_none()) {
                long long mode = mode_of(status);
                if (is_directory(mode)) return add_directory(status);
                if (!is_regular(mode)) refuse_entry(from, mode);
                items_.emplace_back(Kind::file, from, to, py::none());
                return;
            }
        }
        items_.emplace_back(Kind::link, from, to, py::none());
        items_.back().link_to_directory = truthy(os_path("isdir", from));
    } else if (entry_is(entry, "is_dir")) {
        // A junction or a bind mount can lead back as well, and cannot be
        // copied as a link.
        if (leads_back(from, chain)) raise(PyExc_OSError, format("文件夹指回其上层: {}", from));
        py::object status = call_method(entry, "stat", "follow_symlinks"_a = false);
        if (!follow_links_) refuse_mount_point(from, status, device);
        add_directory(status);
    } else if (entry_is(entry, "is_file")) {
        items_.emplace_back(Kind::file, from, to, py::none());
    } else {
        refuse_entry(from, mode_of(call_method(entry, "stat", "follow_symlinks"_a = false)));
    }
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

void TreeCopy::copy_item(Item &item) {
    switch (item.kind) {
        case Kind::directory:
            if (!item.target_exists) {
                py::object os = attr("os");
                call_method(os, "mkdir", item.target);
                made(item.target, true, call_method(os, "lstat", item.target));
            }
            break;
        case Kind::file:
            copy_file(item);
            break;
        case Kind::link:
            copy_link(item);
            break;
    }
}

void TreeCopy::copy_file(Item &item) {
    py::object os = attr("os");
    long long binary = os_flag(os, "O_BINARY");
    // Not blocking: should a pipe have taken the file's place since it was
    // listed, it is refused below rather than waited on.
    long long read_flags = os_flag(os, "O_RDONLY") | binary | os_flag(os, "O_NONBLOCK") |
                           (follow_links_ ? 0 : os_flag(os, "O_NOFOLLOW"));
    long long write_flags =
        os_flag(os, "O_WRONLY") | binary |
        (item.target_exists ? os_flag(os, "O_TRUNC") : os_flag(os, "O_CREAT") | os_flag(os, "O_EXCL"));
    py::object status;
    py::object reading = call_method(os, "open", item.source, read_flags);
    finally(
        [&] {
            status = call_method(os, "fstat", reading);
            if (!is_regular(mode_of(status))) refuse_entry(item.source, mode_of(status));
            item.as_copied = as_read(status);
            // Created exclusively: a name that someone else took meanwhile
            // fails the copy rather than being written over.
            py::object writing = call_method(os, "open", item.target, write_flags, 0600);
            finally(
                [&] {
                    made(item.target, false, call_method(os, "fstat", writing));
                    long long size = int_value(member(status, "st_size"));
                    long long chunk = std::clamp(size + 1, 1LL, copy_chunk_size);
                    long long copied = 0;
                    while (true) {
                        py::object data = call_method(os, "read", reading, chunk);
                        py::ssize_t count = length(data);
                        if (count == 0) break;
                        py::ssize_t written = int_value(call_method(os, "write", writing, data));
                        if (written < count) {
                            py::memoryview view(data);
                            while (written < count)
                                written += int_value(call_method(os, "write", writing, slice(view, written)));
                        }
                        copied += count;
                        // A short read at the size that the file had is its end.
                        if (count < chunk && copied >= size) break;
                    }
                },
                [&] { call_method(os, "close", writing); });
        },
        [&] { call_method(os, "close", reading); });
    keep_times_and_bits(os, item.target, status);
}

void TreeCopy::copy_link(Item &item) {
    py::object os = attr("os");
    if (item.target_exists) call_method(os, "unlink", item.target);
    item.as_copied = as_read(call_method(os, "lstat", item.source));
    call_method(os, "symlink", call_method(os, "readlink", item.source), item.target,
                "target_is_directory"_a = item.link_to_directory);
    made(item.target, false, call_method(os, "lstat", item.target));
}

// Deepest first, so that a directory's own bits never stop the work below it.
void TreeCopy::keep_directory_status() {
    py::object os = attr("os");
    for (auto item = items_.rbegin(); item != items_.rend(); ++item) {
        if (item->kind != Kind::directory) continue;
        made_directories_restricted_ = true;
        keep_times_and_bits(os, item->target, item->status);
    }
}

void TreeCopy::made(py::handle path, bool is_directory, py::handle status) {
    made_.push_back({Value(path), is_directory, identity_of(status)});
}

// Only what this copy made goes: each entry is checked to be the one it made,
// and a directory is removed only when it is empty.
void TreeCopy::remove_what_was_made() {
    py::object os = attr("os");
    auto still_ours = [&](const Made &entry) {
        return on_ordinary_error(
            [&] { return same_identity(identity_of(call_method(os, "lstat", entry.path)), entry.identity); },
            ignore_error);
    };
    if (made_directories_restricted_) {
        for (const Made &entry : made_) {
            if (entry.is_directory && still_ours(entry))
                on_ordinary_error([&] { call_method(os, "chmod", entry.path, 0700); }, ignore_error);
        }
    }
    for (auto entry = made_.rbegin(); entry != made_.rend(); ++entry) {
        if (!still_ours(*entry)) continue;
        on_ordinary_error(
            [&] {
                if (entry->is_directory) {
                    call_method(os, "rmdir", entry->path);
                    return;
                }
                // Windows deletes no read-only file.
                on_error(
                    PyExc_PermissionError, [&] { call_method(os, "unlink", entry->path); },
                    [&](const Error &) {
                        call_method(os, "chmod", entry->path, 0600);
                        call_method(os, "unlink", entry->path);
                    });
            },
            ignore_error);
    }
}

std::optional<py::str> TreeCopy::delete_source() {
    py::object os = attr("os");
    py::object not_empty =
        py::make_tuple(member(import("errno"), "ENOTEMPTY"), member(import("errno"), "EEXIST"));
    py::list stays;
    std::optional<Error> refused;
    py::set listed;
    auto was_listed = [&](py::handle path) {
        if (length(listed) == 0) {
            for (const Item &item : items_) listed.add(os_path("normcase", item.source));
        }
        return listed.contains(os_path("normcase", path));
    };
    for (auto item = items_.rbegin(); item != items_.rend(); ++item) {
        const py::object &source = item->source;
        on_error(
            PyExc_OSError,
            [&] {
                if (item->kind == Kind::directory) {
                    call_method(os, "rmdir", source);
                    return;
                }
                py::object status = call_method(os, "lstat", source);
                if (!unchanged(status, item->as_copied)) {
                    stays.append(source);
                    return;
                }
                call_method(os, "unlink", source);
            },
            [&](const Error &error) {
                if (error.matches(PyExc_FileNotFoundError)) return;  // the user deleted it meanwhile
                if (item->kind == Kind::directory &&
                    contains(not_empty, member_or(error.exception(), "errno", py::none()))) {
                    // What is there and was not listed appeared during the copy.
                    on_ordinary_error(
                        [&] {
                            for (py::handle name : call_method(os, "listdir", source)) {
                                py::object path = os_path("join", source, name);
                                if (!was_listed(path)) stays.append(path);
                            }
                        },
                        [&](const Error &listing_error) {
                            if (!refused) refused = listing_error;
                        });
                    return;
                }
                if (!refused) refused = error;
            });
    }
    if (length(stays) == 0) {
        if (refused) return refused->text();
        return std::nullopt;
    }
    py::str text = format("源文件夹在移动期间有新增或改动：{} 项留在原处，如 {}；完整的副本在目标处",
                          length(stays), stays[0]);
    if (refused) text = concat(text, "；", refused->text());
    return text;
}

}  // namespace ai::folders
