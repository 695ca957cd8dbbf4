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

// `os.name == "nt"`: no change time, and renames onto nothing that exists.
bool is_windows();

// One copy of one tree, and for a move the deletion of its source after it.
// Requires the GIL throughout.
class TreeCopy {
  public:
    // Following links, a copy holds what they lead to, except a link to a
    // folder that holds the link (the copy would never end) or the target, and
    // a link that cannot be followed; such a link, and every link when not
    // following, is copied as a link.
    explicit TreeCopy(bool follow_links) : follow_links_(follow_links) {}

    // Claims the first free name of `name`, `name`_1, `name`_2, ... in
    // `directory` by creating it exclusively (an empty directory, or an empty
    // file), so that nothing that exists, not even a dangling link, is
    // replaced or merged into. `target` follows the search, so that a failure
    // names the candidate it struck at. The claimed entry is this copy's own:
    // a failed or interrupted copy removes it with the rest.
    void claim(py::handle directory, py::handle name, bool is_directory, py::object &target);

    // Claims `target` itself again, after `release`.
    void claim_again(py::handle target, bool is_directory);

    // Removes the claimed entry while it is still empty and still the one
    // claimed; Windows renames onto nothing that exists.
    void release();

    // After a rename replaced the claimed entry: nothing is left to clean up.
    void renamed() { made_.clear(); }

    // Copies `source` to the claimed `target`.
    //
    // The whole source is listed before anything is written, so that an entry
    // that is no regular file, directory or link (a device gives bytes without
    // end, a pipe blocks) refuses the copy before it starts. Files and
    // directories keep their times, permission bits and, where the system and
    // both volumes allow, extended attributes; a directory gets its
    // bits only once everything is copied, so that a read-only one can still
    // be cleaned up. A copy that fails, or is interrupted, removes what it
    // made, the claimed target included, and nothing else: a directory that
    // someone else has put something into stays.
    void into(py::handle source, py::handle target);

    // After a complete copy of a move: deletes, entry by entry, what was copied
    // and has not changed since (the same file, size, modification time and
    // permission bits as when it was read, and the same change time where the
    // system keeps one that no program can set back). Gives the text of what
    // stays at the source, if anything does: what appeared or changed there
    // meanwhile, or could not be deleted; the text says that the complete copy
    // is at the target. An interrupt before the first deletion removes the
    // copy, and leaves the source whole; once deleting has begun, the copy
    // stays.
    std::optional<py::str> delete_source();

    // The copy under way, if it is not complete, goes with everything it made;
    // for an interrupt or error between the claim and the end of the copy.
    void abandon();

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

    // An entry is recorded before it is made, so that an interrupt between
    // the two leaves it to the clean-up; `identity` is filled in once it is
    // made.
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
    template <class Create>
    void make(py::handle path, bool is_directory, Create &&create);
    bool is_ours(const Made &entry) const;

    bool follow_links_;
    py::object target_location_;
    std::vector<Item> items_;
    std::vector<Made> made_;
    bool made_directories_restricted_ = false;  // once directories have their own bits
    bool complete_ = false;                     // from the end of the copy until it is removed
};

}  // namespace ai::folders
