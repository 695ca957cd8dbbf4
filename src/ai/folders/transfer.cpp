// move_or_copy_folders: the classified folders moved, or copied, into
// <output>/<category>/<subcategory>/, one after another on the calling thread.
//
// This is the only code of the module that moves a user's data, and it keeps
// these invariants, whatever fails:
// - A target name is claimed by creating it exclusively, so nothing that
//   exists, not even a dangling link, is replaced or merged into.
// - A move is one rename. Only across volumes is it a copy and a delete: the
//   source is deleted after the copy is complete, entry by entry, and only
//   what was copied and has not changed since. A complete copy is never
//   removed.
// - A copy that fails removes what it made, and nothing else.
// - Nothing is made outside the output directory, and no folder goes into
//   itself or takes along a target that this call has reported.

#include <vector>

#include "ai/folders/folders.hpp"
#include "ai/folders/tree_copy.hpp"
#include "ai/records/tree.hpp"

namespace ai::folders {

namespace {

// The name of one directory entry: no separator, no drive, not "." or "..".
bool is_one_component(py::handle name) {
    if (!is_text(name) || !has_text(name) || is_one_of(name, {".", ".."})) return false;
    py::object os = attr("os");
    for (const char *separator : {"sep", "altsep"}) {
        py::object text = member(os, separator);
        if (!text.is_none() && contains(name, text)) return false;
    }
    return !truthy(os_path("splitdrive", name)[py::int_(0)]);
}

void require_one_component(py::handle name) {
    if (!is_one_component(name)) raise(PyExc_ValueError, format("不是单一目录名: {!r}", name));
}

// Where an entry itself stands, its final link not followed: a link is moved
// as a link, and what it leads to stays where it is.
py::object entry_location(py::handle path) {
    py::object absolute = os_path("abspath", path);
    return os_path("normcase", os_path("join", os_path("realpath", os_path("dirname", absolute)),
                                       os_path("basename", absolute)));
}

// The key of a listed entry: its path as given, made absolute, in the form
// that compares.
py::object listed_location(py::handle path) { return os_path("normcase", os_path("abspath", path)); }

// A directory below the output, made unless it is there: one that is a link
// out of the output is refused before anything is made inside it.
void make_directory_within(py::handle path, py::handle output) {
    on_error(
        PyExc_FileExistsError, [&] { call_method(attr("os"), "mkdir", path); },
        [&](const Error &error) {
            if (!truthy(os_path("isdir", path))) error.raise();
        });
    if (!lies_within(real_path(path), output)) raise(PyExc_OSError, format("目标不在输出目录内: {}", path));
}

struct Subcategory {
    py::object category;
    py::object name;
    py::list folders;
    py::object directory;          // once it has been made
    std::optional<Error> failure;  // why it could not be
};

struct Placement {
    py::object entry;
    size_t subcategory;
};

class Transfer {
  public:
    Transfer(const Arguments &args)
        : output_(args["output_base_dir"]),
          is_copy_(truthy(args["is_copy"])),
          progress_callback_(args["progress_callback"]) {}

    py::dict run(py::handle organized_folders) {
        collect(organized_folders);
        for (Subcategory &subcategory : subcategories_) prepare(subcategory);
        for (const Placement &placement : in_order()) {
            handle(placement.entry, subcategories_[placement.subcategory]);
            report_progress();
        }
        log_info("文件夹操作完成: 成功 {} 个，失败 {} 个", length(success_), length(failed_));
        return make_dict({{"success", success_}, {"failed", failed_}});
    }

  private:
    // The whole shape is read before the disk is touched: a tree without its
    // keys fails here.
    void collect(py::handle organized_folders) {
        for (py::handle category : call_method(organized_folders["categories"], "items")) {
            py::tuple category_and_node = unpack(category, 2);
            for (py::handle subcategory : call_method(category_and_node[1]["subcategories"], "items")) {
                py::tuple name_and_node = unpack(subcategory, 2);
                subcategories_.push_back(
                    {category_and_node[0], name_and_node[0], py::list(name_and_node[1]["folders"]), {}, {}});
            }
        }
    }

    void prepare(Subcategory &subcategory) {
        py::object directory;
        on_ordinary_error(
            [&] {
                py::object category = tree::directory_name(subcategory.category);
                py::object name = tree::directory_name(subcategory.name);
                require_one_component(category);
                require_one_component(name);
                if (has_text(output_)) call_method(attr("os"), "makedirs", output_, "exist_ok"_a = true);
                py::object output = real_path(has_text(output_) ? Value(output_) : Value("."));
                py::object category_directory = os_path("join", output_, category);
                directory = os_path("join", category_directory, name);
                make_directory_within(category_directory, output);
                make_directory_within(directory, output);
                subcategory.directory = directory;
                add_claimed(real_path(directory));
            },
            [&](const Error &error) {
                py::object shown = directory ? directory : py::object(interned("未知"));
                log_error("创建目录失败 {}: {}", shown, error.text());
                subcategory.failure = error;
            });
    }

    // A move takes an entry after every listed entry that holds it, so that
    // the outer folder goes whole; the inner one then finds its source gone.
    std::vector<Placement> in_order() const {
        std::vector<Placement> placements;
        for (size_t index = 0; index < subcategories_.size(); ++index) {
            for (py::handle entry : subcategories_[index].folders)
                placements.push_back({Value(entry), index});
        }
        if (is_copy_) return placements;
        py::set listed;
        std::vector<py::ssize_t> depths;
        auto location = [](py::handle entry) -> py::object {
            return on_ordinary_error(
                [&]() -> py::object {
                    return os_path("normcase", os_path("abspath", dict_get(entry, "original_path")));
                },
                [](const Error &) { return py::none(); });
        };
        for (const Placement &placement : placements) {
            py::object path = location(placement.entry);
            if (!path.is_none()) listed.add(path);
        }
        for (const Placement &placement : placements) {
            py::ssize_t depth = 0;
            py::object path = location(placement.entry);
            while (!path.is_none()) {
                py::object parent = os_path("dirname", path);
                if (equals(parent, path)) break;
                path = parent;
                if (listed.contains(path)) ++depth;
            }
            depths.push_back(depth);
        }
        std::vector<Placement> ordered;
        py::ssize_t deepest = depths.empty() ? 0 : *std::ranges::max_element(depths);
        for (py::ssize_t depth = 0; depth <= deepest; ++depth) {
            for (size_t index = 0; index < placements.size(); ++index) {
                if (depths[index] == depth) ordered.push_back(placements[index]);
            }
        }
        return ordered;
    }

    void handle(py::handle entry, const Subcategory &subcategory) {
        const char *verb = is_copy_ ? "复制" : "移动";
        py::object source = interned("未知");
        py::object target = interned("未知");
        on_ordinary_error(
            [&] {
                source = entry["original_path"];
                py::object name = entry["folder_name"];
                if (!is_copy_ && stays_with_outer(source, name, subcategory)) return;
                if (subcategory.failure) subcategory.failure->raise();
                require_one_component(name);
                target = os_path("join", subcategory.directory, name);
                if (!truthy(os_path("exists", source))) {
                    log_warning("源文件夹不存在: {}", source);
                    failed_.append(
                        make_dict({{"source", source}, {"target", target}, {"error", "源文件夹不存在"}}));
                    return;
                }
                if (!is_copy_ && is_at(source, target)) {
                    target = source;
                } else {
                    transfer(source, subcategory.directory, name, target);
                }
                add_claimed(target_location_ ? target_location_ : entry_location(target));
                remember_place(source, target, py::none());
                log_info("{}文件夹成功: {} -> {}", verb, source, target);
                success_.append(make_dict(
                    {{"source", source}, {"target", target}, {"operation", is_copy_ ? "copy" : "move"}}));
            },
            [&](const Error &error) {
                log_error("{}文件夹失败 {}: {}", verb, source, error.text());
                failed_.append(make_dict({{"source", source}, {"target", target}, {"error", error.text()}}));
                if (copy_is_complete_) {
                    add_claimed(target_location_);
                    remember_place(source, target, error.text());
                } else if (!equals(source, "未知")) {
                    remember_place(source, py::none(), error.text());
                }
            });
        copy_is_complete_ = false;
        target_location_ = py::object();
    }

    // Where a moved folder now is (or, with a complete copy that could not
    // replace its source, where that copy is; or none, for a folder that
    // could not be moved), for the entries inside it.
    void remember_place(py::handle source, const Value &target, const Value &error) {
        if (is_copy_) return;
        places_[listed_location(source)] = py::make_tuple(os_path("abspath", source), target, error);
    }

    // An entry inside a folder that this call has moved, or found at its
    // target, stays inside it: moving it out would tear the outer folder apart
    // (a repository without its .git). It is reported where it now is, inside
    // the outer folder's target, as that folder's success or failure, but a
    // success only where it stands: one renamed or deleted meanwhile is a
    // missing source. An entry inside a folder that this call could not move
    // stays where it is, and fails with that folder's reason.
    bool stays_with_outer(py::handle source, py::handle name, const Subcategory &subcategory) {
        if (length(places_) == 0) return false;
        py::object location = listed_location(source);
        py::object outer = py::none();
        for (py::object path = location;;) {
            py::object parent = os_path("dirname", path);
            if (equals(parent, path)) break;
            path = parent;
            if (places_.contains(path)) {
                outer = places_[path];
                break;
            }
        }
        if (outer.is_none()) return false;
        py::object outer_source = outer[py::int_(0)];
        py::object outer_target = outer[py::int_(1)];
        py::object error = outer[py::int_(2)];
        if (outer_target.is_none()) {
            if (!truthy(os_path("lexists", source))) return false;
            py::object target = interned("未知");
            if (subcategory.directory && is_one_component(name))
                target = os_path("join", subcategory.directory, name);
            py::str text = format("所在的文件夹 {} 未能移动，此文件夹随它留在原处：{}", outer_source, error);
            log_error("移动文件夹失败 {}: {}", source, text);
            failed_.append(make_dict({{"source", source}, {"target", target}, {"error", text}}));
            places_[location] = outer;
            return true;
        }
        py::object target =
            os_path("join", outer_target, os_path("relpath", os_path("abspath", source), outer_source));
        // After a copy that could not replace its whole source, what stays
        // at this entry's source shares the outer folder's failure.
        if (!error.is_none() && truthy(os_path("lexists", source))) {
            log_error("移动文件夹失败 {}: {}", source, error);
            failed_.append(make_dict({{"source", source}, {"target", target}, {"error", error}}));
        } else if (truthy(os_path("lexists", target))) {
            log_info("移动文件夹成功: {} -> {}", source, target);
            success_.append(make_dict({{"source", source}, {"target", target}, {"operation", "move"}}));
        } else {
            return false;
        }
        places_[location] = py::make_tuple(os_path("abspath", source), target, error);
        return true;
    }

    // A folder that an earlier run put at its place.
    static bool is_at(py::handle source, py::handle target) {
        if (!truthy(os_path("lexists", target))) return false;
        py::object os = attr("os");
        return truthy(
            os_path("samestat", call_method(os, "lstat", source), call_method(os, "lstat", target)));
    }

    void transfer(py::handle source, py::handle directory, py::handle name, py::object &target) {
        // A copy follows links, so its source is where they lead; a move takes
        // the entry itself.
        py::object from = is_copy_ ? real_path(source) : entry_location(source);
        py::object directory_location = real_path(directory);
        if (lies_within(directory_location, from))
            raise(PyExc_OSError, format("目标位于源文件夹之内: {}", target));
        if (!is_copy_) {
            py::object claimed = dict_get(claimed_within_, from);
            if (!claimed.is_none()) raise(PyExc_OSError, format("文件夹内含本次的目标: {}", claimed));
        }
        py::object os = attr("os");
        bool is_directory = is_copy_
                                ? true
                                : truthy(call_method(import("stat"), "S_ISDIR",
                                                     member(call_method(os, "lstat", source), "st_mode")));
        // A copy takes a folder; a file is refused before any name is claimed.
        if (is_copy_ && !truthy(os_path("isdir", source)))
            raise(PyExc_NotADirectoryError, format("不是文件夹: {}", source));
        // A copy follows links; a move copies them as links.
        TreeCopy copy(is_copy_);
        // Whatever stops the work, an interrupt included, the claimed target
        // goes with the copy under way, whatever became of the source (another
        // window may have moved it first).
        on_error(
            PyExc_BaseException,
            [&] {
                copy.claim(directory, name, is_directory, target);
                // Where the target really is, as `entry_location` gives it.
                target_location_ =
                    os_path("normcase", os_path("join", directory_location, os_path("basename", target)));
                if (is_copy_) {
                    copy.into(source, target);
                } else {
                    move(copy, source, target, is_directory);
                }
            },
            [&](const Error &error) {
                copy.abandon();
                error.raise();
            });
    }

    void move(TreeCopy &copy, py::handle source, py::handle target, bool is_directory) {
        py::object os = attr("os");
        on_error(
            PyExc_OSError,
            [&] {
                // Windows renames onto nothing that exists; elsewhere a rename
                // replaces the empty entry that claimed the name, in one step.
                if (is_windows()) copy.release();
                call_method(os, "rename", source, target);
                copy.renamed();
            },
            [&](const Error &error) {
                bool across_volumes = equals(member_or(error.exception(), "errno", py::none()),
                                             member(import("errno"), "EXDEV"));
                if (!across_volumes) error.raise();
                if (is_windows()) copy.claim_again(target, is_directory);
                copy.into(source, target);
                copy_is_complete_ = true;
                // What was saved into the folder, or changed, while it was
                // copied is not in the copy: it stays, and the move fails.
                if (std::optional<py::str> stays = copy.delete_source()) raise(PyExc_OSError, *stays);
            });
    }

    // A folder that holds a claimed place is found by its own path: every
    // folder above a claimed place names it, so each test costs the same
    // however many folders this call has placed.
    void add_claimed(py::handle place) {
        for (py::object path = py::reinterpret_borrow<py::object>(place);;) {
            if (claimed_within_.contains(path)) break;
            claimed_within_[path] = place;
            py::object parent = os_path("dirname", path);
            if (equals(parent, path)) break;
            path = parent;
        }
    }

    void report_progress() {
        ++folder_count_;
        if (!truthy(progress_callback_)) return;
        on_ordinary_error([&] { progress_callback_(folder_count_); },
                          [](const Error &error) { log_error("更新进度时出错: {}", error.text()); });
    }

    py::object output_;
    bool is_copy_;
    py::object progress_callback_;
    std::vector<Subcategory> subcategories_;
    py::list success_;
    py::list failed_;
    py::dict claimed_within_;  // each folder that holds a place this call claimed -> one such place
    py::dict places_;  // listed location -> (absolute source, where it now is or None, failure or None)
    bool copy_is_complete_ = false;
    py::object target_location_;  // of the folder being handled, once its target is claimed
    long long folder_count_ = 0;
};

py::dict move_or_copy_folders(const Arguments &args) {
    Transfer transfer(args);
    return transfer.run(args["organized_folders"]);
}

}  // namespace

void define_transfer() {
    def("move_or_copy_folders", "将已分类的文件夹移动或复制到输出目录的分类结构中",
        {{"organized_folders", Kind::dict},
         {"output_base_dir", Kind::text},
         {"is_copy", Kind::flag, false},
         {"progress_callback", Kind::any, none}},
        move_or_copy_folders);
}

}  // namespace ai::folders
