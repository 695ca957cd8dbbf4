#include "ai/folders/tree_copy.hpp"

#include <algorithm>
#include <string_view>

namespace ai::folders {

py::object real_path(py::handle path) { return os_path("normcase", os_path("realpath", path)); }

bool is_windows() { return equals(member(attr("os"), "name"), "nt"); }

bool lies_within(py::handle path, py::handle root) {
    // Paths on two drives have no common path.
    return on_ordinary_error([&] { return equals(os_path("commonpath", make_list({path, root})), root); },
                             ignore_error);
}

namespace {

// `stat.S_IFMT` and its kinds, the same on every platform that Python runs on.
constexpr long long kind_mask = 0170000, regular_file = 0100000, directory_kind = 0040000,
                    link_kind = 0120000;
constexpr long long permission_bits = 07777;

// A small file is read in one call; a large one in pieces of this size.
constexpr long long copy_chunk_size = 1024 * 1024;

long long mode_of(py::handle status) { return int_value(member(status, "st_mode")); }

bool is_regular(long long mode) { return (mode & kind_mask) == regular_file; }
bool is_directory(long long mode) { return (mode & kind_mask) == directory_kind; }
bool is_link(long long mode) { return (mode & kind_mask) == link_kind; }

// Python raises the host's Ctrl-C only where it runs Python code, and a copy
// runs none for as long as its files take: it looks for a pending signal
// between entries and between pieces of a file, so that an interrupt takes
// effect at once and the copy under way is removed.
void take_interrupt() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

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

// What tells a file read for the copy from the same path changed since:
// another file put in its place, its size, modification time and bits, and
// its change time, which a program that rewrites a file in place and sets its
// modification time back cannot set back too. Windows keeps no change time
// (its st_ctime is the creation time). Last, the number of its names, which is
// not compared: deleting one name of a file changes the others' change time.
constexpr size_t change_time_field = 4;
py::object as_read(py::handle status) {
    py::object change_time = is_windows() ? py::object(py::none()) : member(status, "st_ctime_ns");
    return py::make_tuple(identity_of(status), member(status, "st_size"), member(status, "st_mtime_ns"),
                          member(status, "st_mode"), change_time, member(status, "st_nlink"));
}

bool unchanged(py::handle status, py::handle as_copied) {
    py::tuple now = as_read(status);
    py::tuple then = py::reinterpret_borrow<py::tuple>(as_copied);
    if (!same_identity(now[0], then[0])) return false;
    for (size_t field = 1; field <= change_time_field; ++field) {
        if (!equals(now[field], then[field])) return false;
    }
    return true;
}

bool has_other_names(py::handle as_copied) {
    return int_value(py::reinterpret_borrow<py::tuple>(as_copied)[5]) > 1;
}

// The `errno` of an OSError, as one of `names`.
bool errno_is_one_of(const Error &error, std::initializer_list<const char *> names) {
    py::object number = member_or(error.exception(), "errno", py::none());
    py::object errno_module = import("errno");
    for (const char *name : names) {
        py::object known = member_or(errno_module, name, py::none());
        if (!known.is_none() && equals(number, known)) return true;
    }
    return false;
}

// Extended attributes (a file manager's tags, where a download came from), as
// `shutil.copy2` keeps them: an attribute that the system or either volume
// does not support, or that this user may not set, is left out, and the copy
// goes on. `source` and `target` are open files, or paths for which
// `follow_links` says whether a final link is followed.
void keep_extended_attributes(py::handle os, py::handle source, py::handle target,
                              std::optional<bool> follow_links) {
    if (!py::hasattr(os, "listxattr")) return;
    auto call = [&](const char *function, auto &&...arguments) {
        if (follow_links) return call_method(os, function, arguments..., "follow_symlinks"_a = *follow_links);
        return call_method(os, function, arguments...);
    };
    py::object names = on_error(
        PyExc_OSError, [&] { return call("listxattr", source); },
        [&](const Error &error) -> py::object {
            if (!errno_is_one_of(error, {"ENOTSUP", "ENODATA", "EINVAL"})) error.raise();
            return py::list();
        });
    for (py::handle name : names) {
        on_error(
            PyExc_OSError, [&] { call("setxattr", target, name, call("getxattr", source, name)); },
            [&](const Error &error) {
                if (!errno_is_one_of(error, {"EPERM", "ENOTSUP", "ENODATA", "EINVAL", "EACCES"}))
                    error.raise();
            });
    }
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

template <class Create>
void TreeCopy::make(py::handle path, bool is_directory, Create &&create) {
    size_t index = made_.size();
    made_.push_back({Value(path), is_directory, py::none()});
    py::object identity = on_error(PyExc_FileExistsError, create, [&](const Error &error) -> py::object {
        // Someone else's, not this copy's to remove.
        made_.erase(made_.begin() + static_cast<std::ptrdiff_t>(index));
        error.raise();
    });
    made_[index].identity = identity;
}

void TreeCopy::into(py::handle source, py::handle target) {
    target_location_ = real_path(target);
    py::object os = attr("os");
    on_error(
        PyExc_BaseException,
        [&] {
            bool is_link = truthy(os_path("islink", source));
            bool is_folder = follow_links_ ? truthy(os_path("isdir", source))
                                           : !is_link && truthy(os_path("isdir", source));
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
            for (Item &item : items_) {
                take_interrupt();
                copy_item(item);
            }
            keep_directory_status();
            complete_ = true;
        },
        [&](const Error &error) {
            remove_what_was_made();
            error.raise();
        });
}

void TreeCopy::claim(py::handle directory, py::handle name, bool is_directory, py::object &target) {
    for (long long number = 0;; ++number) {
        target = number == 0 ? os_path("join", directory, name)
                             : os_path("join", directory, format("{}_{}", name, number));
        if (truthy(os_path("lexists", target))) continue;
        bool claimed = on_error(
            PyExc_FileExistsError,
            [&] {
                claim_again(target, is_directory);
                return true;
            },
            ignore_error);
        if (claimed) return;
    }
}

void TreeCopy::claim_again(py::handle target, bool is_directory) {
    py::object os = attr("os");
    make(target, is_directory, [&]() -> py::object {
        if (is_directory) {
            call_method(os, "mkdir", target);
            return identity_of(call_method(os, "lstat", target));
        }
        py::object flags = member(os, "O_WRONLY") | member(os, "O_CREAT") | member(os, "O_EXCL");
        py::object descriptor = call_method(os, "open", target, flags);
        return finally([&] { return identity_of(call_method(os, "fstat", descriptor)); },
                       [&] { call_method(os, "close", descriptor); });
    });
}

void TreeCopy::release() { remove_what_was_made(); }

void TreeCopy::abandon() {
    if (!complete_) remove_what_was_made();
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
                make(item.target, true, [&] {
                    call_method(os, "mkdir", item.target);
                    return identity_of(call_method(os, "lstat", item.target));
                });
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
            py::object writing;
            auto open_target = [&] {
                writing = call_method(os, "open", item.target, write_flags, 0600);
                return identity_of(call_method(os, "fstat", writing));
            };
            if (item.target_exists) {
                open_target();
            } else {
                make(item.target, false, open_target);
            }
            finally(
                [&] {
                    long long size = int_value(member(status, "st_size"));
                    long long chunk = std::clamp(size + 1, 1LL, copy_chunk_size);
                    long long copied = 0;
                    while (true) {
                        take_interrupt();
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
                    keep_extended_attributes(os, reading, writing, std::nullopt);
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
    make(item.target, false, [&] {
        call_method(os, "symlink", call_method(os, "readlink", item.source), item.target,
                    "target_is_directory"_a = item.link_to_directory);
        return identity_of(call_method(os, "lstat", item.target));
    });
    keep_extended_attributes(os, item.source, item.target, false);
}

// Deepest first, so that a directory's own bits never stop the work below it.
void TreeCopy::keep_directory_status() {
    py::object os = attr("os");
    for (auto item = items_.rbegin(); item != items_.rend(); ++item) {
        if (item->kind != Kind::directory) continue;
        take_interrupt();
        made_directories_restricted_ = true;
        keep_extended_attributes(os, item->source, item->target, true);
        keep_times_and_bits(os, item->target, item->status);
    }
}

bool TreeCopy::is_ours(const Made &entry) const {
    py::object os = attr("os");
    return on_ordinary_error(
        [&] {
            py::object status = call_method(os, "lstat", entry.path);
            if (!entry.identity.is_none()) return same_identity(identity_of(status), entry.identity);
            // Made just as an interrupt came: ours if it is what was being
            // made, and still as it was made (a directory goes only when empty).
            long long mode = mode_of(status);
            if (entry.is_directory) return is_directory(mode);
            return is_link(mode) || (is_regular(mode) && int_value(member(status, "st_size")) == 0);
        },
        ignore_error);
}

// Only what this copy made goes: each entry is checked to be the one it made,
// and a directory is removed only when it is empty.
void TreeCopy::remove_what_was_made() {
    py::object os = attr("os");
    auto still_ours = [&](const Made &entry) { return is_ours(entry); };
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
    made_.clear();
    made_directories_restricted_ = false;
    complete_ = false;
}

std::optional<py::str> TreeCopy::delete_source() {
    py::object os = attr("os");
    py::list stays;    // appeared or changed at the source meanwhile
    py::list refused;  // could not be deleted
    std::optional<Error> refusal;
    auto refuse = [&](py::handle path, const Error &error) {
        refused.append(path);
        if (!refusal) refusal = error;
    };
    py::set listed;
    auto was_listed = [&](py::handle path) {
        if (length(listed) == 0) {
            for (const Item &item : items_) listed.add(os_path("normcase", item.source));
        }
        return listed.contains(os_path("normcase", path));
    };
    // Deleting one name of a file changes the change time of its other names:
    // they are judged by the time that it gives them. The file was found
    // unchanged just before, under the name deleted.
    py::dict names_of_a_file;  // identity -> the items of a file with more than one name
    auto after_deleting_a_name = [&](const Item &deleted) {
        if (!has_other_names(deleted.as_copied)) return;
        py::object identity = py::reinterpret_borrow<py::tuple>(deleted.as_copied)[0];
        if (int_value(identity) == 0) return;
        if (length(names_of_a_file) == 0) {
            for (size_t index = 0; index < items_.size(); ++index) {
                const Item &item = items_[index];
                if (item.kind == Kind::directory || !item.as_copied || !has_other_names(item.as_copied))
                    continue;
                py::object key = py::reinterpret_borrow<py::tuple>(item.as_copied)[0];
                if (!names_of_a_file.contains(key)) names_of_a_file[key] = py::list();
                names_of_a_file[key].cast<py::list>().append(index);
            }
        }
        for (py::handle index : py::list(dict_get(names_of_a_file, identity, py::list()))) {
            Item &other = items_[index.cast<size_t>()];
            if (&other == &deleted) continue;
            on_ordinary_error(
                [&] {
                    py::object status = call_method(os, "lstat", other.source);
                    if (!equals(identity_of(status), identity)) return;
                    py::list fields(other.as_copied);
                    fields[change_time_field] = py::tuple(as_read(status))[change_time_field];
                    other.as_copied = py::tuple(fields);
                },
                ignore_error);
        }
    };
    bool deleted_any = false;
    on_error(
        PyExc_BaseException,
        [&] {
            for (auto item = items_.rbegin(); item != items_.rend(); ++item) {
                take_interrupt();
                const py::object &source = item->source;
                on_error(
                    PyExc_OSError,
                    [&] {
                        if (item->kind == Kind::directory) {
                            call_method(os, "rmdir", source);
                            deleted_any = true;
                            return;
                        }
                        py::object status = call_method(os, "lstat", source);
                        if (!unchanged(status, item->as_copied)) {
                            stays.append(source);
                            return;
                        }
                        call_method(os, "unlink", source);
                        deleted_any = true;
                        after_deleting_a_name(*item);
                    },
                    [&](const Error &error) {
                        if (error.matches(PyExc_FileNotFoundError)) return;  // the user deleted it meanwhile
                        if (item->kind == Kind::directory &&
                            errno_is_one_of(error, {"ENOTEMPTY", "EEXIST"})) {
                            // What is there and was not listed appeared during the copy.
                            on_ordinary_error(
                                [&] {
                                    for (py::handle name : call_method(os, "listdir", source)) {
                                        py::object path = os_path("join", source, name);
                                        if (!was_listed(path)) stays.append(path);
                                    }
                                },
                                [&](const Error &listing_error) { refuse(source, listing_error); });
                            return;
                        }
                        refuse(source, error);
                    });
            }
        },
        [&](const Error &error) {
            // Stopped before anything was deleted: the source is whole, and the
            // copy goes, as any copy under way does.
            if (!deleted_any) remove_what_was_made();
            error.raise();
        });
    if (length(stays) == 0 && length(refused) == 0) return std::nullopt;
    py::list parts;
    if (length(stays) > 0)
        parts.append(format("源文件夹在移动期间有新增或改动：{} 项留在原处，如 {}", length(stays), stays[0]));
    if (length(refused) > 0) {
        const char *pattern = length(stays) > 0 ? "另有 {} 项未能删除，如 {}（{}）"
                                                : "源文件夹有 {} 项未能删除，留在原处，如 {}（{}）";
        parts.append(format(pattern, length(refused), refused[0], refusal->text()));
    }
    parts.append(interned("完整的副本在目标处"));
    return join("；", parts);
}

}  // namespace ai::folders
