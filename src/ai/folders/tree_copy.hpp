// Copying a folder tree, for move_or_copy_folders.
#pragma once

#include <optional>
#include <vector>

#include "ai/bridge/bridge.hpp"

namespace ai::folders {

// `os.path.normcase(os.path.realpath(path))`: where a path really leads, in
// the form that compares.
py::object real_path(py::handle path);

// Whether `path` is `root` or lies below it; both as `real_path` gives them.
bool lies_within(py::handle path, py::handle root);

// One copy of one tree, and for a move the deletion of its source after it.
// Requires the GIL throughout.
class TreeCopy {
  public:
    // Following links, a copy holds what they lead to, except a link to a
    // folder that holds the link (the copy would never end) or the target, and
    // a link that cannot be followed; such a link, and every link when not
    // following, is copied as a link.
    explicit TreeCopy(bool follow_links) : follow_links_(follow_links) {}

    // Copies `source` to `target`, which the caller has claimed: an empty
    // directory, or an empty file for a source that is no directory.
    //
    // The whole source is listed before anything is written, so that an entry
    // that is no regular file, directory or link (a device gives bytes without
    // end, a pipe blocks) refuses the copy before it starts. Files and
    // directories keep their times and permission bits; a directory gets its
    // bits only once everything is copied, so that a read-only one can still
    // be cleaned up. A copy that fails, or is interrupted, removes what it
    // made, the claimed target included, and nothing else: a directory that
    // someone else has put something into stays.
    void into(py::handle source, py::handle target);

    // After a complete copy of a move: deletes, entry by entry, what was copied
    // and has not changed since (the same file, size and modification time as
    // when it was read). Gives the text of what stays at the source, if
    // anything does: what appeared or changed there meanwhile, or could not be
    // deleted.
    std::optional<py::str> delete_source();

  private:
    enum class Kind { directory, file, link };

    struct Item {
        Item(Kind kind, py::object source, py::object target, py::object status, bool target_exists = false)
            : kind(kind),
              source(std::move(source)),
              target(std::move(target)),
              status(std::move(status)),
              target_exists(target_exists) {}
        Kind kind;
        py::object source;
        py::object target;
        py::object status;               // a directory's, for its times and bits
        bool link_to_directory = false;  // for a link on Windows
        bool target_exists = false;      // the claimed target, which the item fills
        py::object as_copied;            // the source's identity, size and time when it was read
    };

    struct Made {
        py::object path;
        bool is_directory;
        py::object identity;
    };

    void list_directory(py::handle source, py::handle target, const py::list &chain, py::handle device);
    void add_entry(py::handle entry, py::handle target, const py::list &chain, py::handle device);
    bool leads_back(py::handle link, const py::list &chain) const;
    void copy_item(Item &item);
    void copy_file(Item &item);
    void copy_link(Item &item);
    void keep_directory_status();
    void remove_what_was_made();
    void made(py::handle path, bool is_directory, py::handle status);

    bool follow_links_;
    py::object target_location_;
    std::vector<Item> items_;
    std::vector<Made> made_;
    bool made_directories_restricted_ = false;  // once directories have their own bits
};

}  // namespace ai::folders
