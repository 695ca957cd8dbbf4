// Copying a folder tree, for move_or_copy_folders.
#pragma once

#include "ai/bridge/bridge.hpp"

namespace ai::folders {

// `os.path.normcase(os.path.realpath(path))`: where a path really leads, in
// the form that compares.
py::object real_path(py::handle path);

// Whether `path` is `root` or lies below it; both as `real_path` gives them.
bool lies_within(py::handle path, py::handle root);

class TreeCopy {
  public:
    // Following links, a copy holds what they lead to, except a link to a
    // folder that holds the link (the copy would never end) or the target;
    // such a link, and every link when not following, is copied as a link.
    explicit TreeCopy(bool follow_links) : follow_links_(follow_links) {}

    // Copies `source` to `target`, which the caller has claimed: an empty
    // directory, or an empty file for a source that is no directory. Files and
    // directories keep their times and permission bits. A copy that fails, or
    // is interrupted, removes what it made, the target included.
    void into(py::handle source, py::handle target);

  private:
    void copy_directory(py::handle source, py::handle target, const py::list &chain, bool make_target);
    bool leads_back(py::handle link, const py::list &chain) const;

    bool follow_links_;
    py::object target_location_;
};

}  // namespace ai::folders
