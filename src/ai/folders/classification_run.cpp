// process_folder_classification: the folder records of a scan, classified by
// name on a thread pool, a small batch at a time, into the folder tree.
//
// The calling thread owns the tree: pool threads only classify, and every
// merge, count and progress report happens on the calling thread.

#include <algorithm>
#include <memory>

#include "ai/chat/model.hpp"
#include "ai/folders/folders.hpp"
#include "ai/records/records.hpp"
#include "ai/records/settings.hpp"
#include "ai/records/tree.hpp"

namespace ai::folders {

namespace {

// Gives the error shape that `FolderTree::merge` reads. The record's keys are read with a default
// of "", so a record that lacks its path or name still yields a result.
py::dict failure_result(py::handle folder_info, const Value &error) {
    return make_dict({{"status", "error"},
                      {"original_path", dict_get(folder_info, "folder_path", "")},
                      {"folder_name", dict_get(folder_info, "folder_name", "")},
                      {"error", error}});
}

// The pool's task, from one folder record to its result. The caller and the
// pool's tasks own it together: an interrupt can end the call first.
class FolderClassifier {
  public:
    // Holds its own references to what it needs from the arguments, because a pool task can still
    // be running after the call that owns `args` has ended.
    explicit FolderClassifier(const Arguments &args)
        : settings_(ModelSettings::from(args)),
          custom_prompt_(args["custom_prompt"]),
          reference_items_(args["reference_items"]),
          language_(args["language"]) {}

    // Turns an ordinary failure of one folder into an error result, so the other folders of the
    // batch go on.
    py::object operator()(py::handle folder_info) const {
        // Stands outside the handler below: a record that is no dict raises out of the task and
        // comes up at `future.result` in the merge step.
        checked_argument("folder_info", Kind::dict, folder_info);
        return on_ordinary_error([&]() -> py::object { return classify(folder_info); },
                                 [&](const Error &error) -> py::object {
                                     // A classification abandoned by its guard still talks through
                                     // this thread's model; the next folder gets a new one.
                                     if (error.matches(PyExc_TimeoutError)) models_.reset();
                                     log_error("处理文件夹 {} 时出错: {}",
                                               dict_get(folder_info, "folder_name", "未知"), error.text());
                                     return failure_result(folder_info, error.text());
                                 });
    }

  private:
    // The thread's own model, built on the first folder the thread takes and again after a timeout
    // has reset it.
    py::object model() const {
        return models_.get([&] {
            py::object model = chat::make_model(settings_);
            log_info("🔧 文件夹分类线程 {} 创建了独立的 LLM 实例", thread_name());
            return model;
        });
    }

    py::dict classify(py::handle folder_info) const {
        // Name and path are required: a missing key raises here and becomes an error result. Only
        // `relative_path` may be absent.
        py::object folder_name = folder_info["folder_name"];
        py::object folder_path = folder_info["folder_path"];
        py::object relative_path = dict_get(folder_info, "relative_path", "");
        // `model()` is evaluated on the pool thread before the guarded call begins, so the model
        // belongs to this thread's slot and building it does not count against the 600 seconds.
        py::object classification = attr("safe_classify_folder")(
            "folder_name"_a = folder_name, "llm"_a = model(), "custom_prompt"_a = custom_prompt_,
            "relative_path"_a = relative_path, "reference_items"_a = reference_items_,
            "language"_a = language_);
        // `classify_folder` does not raise when the model fails; it returns its fallback category
        // with confidence 0.3 and marks it unanswered. Raising here sends such a folder to the
        // unclassified ones; without it the fallback would be filed as a real category. It is a
        // RuntimeError, so the thread keeps its model.
        if (auto reason = unanswered_reason(classification)) raise(PyExc_RuntimeError, *reason);
        return make_dict({{"status", "success"},
                          {"original_path", folder_path},
                          {"folder_name", folder_name},
                          {"relative_path", relative_path},
                          {"category", member(classification, "category")},
                          {"subcategory", member(classification, "subcategory")},
                          {"confidence", member(classification, "confidence")}});
    }

    // The settings, prompt, reference items and language are read by several pool threads at once
    // and are not reassigned after construction.
    ModelSettings settings_;
    py::object custom_prompt_;
    py::object reference_items_;
    py::object language_;
    PerThread models_;
};

// Gathers results into the tree and counts them. It has no lock, so `merge` must not be called
// from a pool task.
class FolderTree {
  public:
    FolderTree(py::ssize_t total_folders, py::object progress_callback)
        : total_folders_(total_folders), progress_callback_(std::move(progress_callback)) {}

    // Counts before it places, so failed folders move the progress on too and the callback sees a
    // number that includes this result.
    void merge(py::handle result) {
        ++processed_count_;
        if (equals(dict_get(result, "status"), "success")) {
            py::str category = tree::directory_name(result["category"]);
            py::str subcategory = tree::directory_name(result["subcategory"]);
            tree::place(tree_, category, subcategory,
                        make_dict({{"original_path", result["original_path"]},
                                   {"folder_name", result["folder_name"]},
                                   {"relative_path", result["relative_path"]},
                                   {"confidence", result["confidence"]}}),
                        "folders");
        } else {
            // An exception without a message leaves an empty error text; the placeholder keeps the
            // entry from showing a blank reason.
            py::object error = dict_get(result, "error");
            tree::add_unclassified(tree_, make_dict({{"original_path", dict_get(result, "original_path", "")},
                                                     {"folder_name", dict_get(result, "folder_name", "")},
                                                     {"error", truthy(error) ? error : Value("未知错误")}}));
        }
        if (truthy(progress_callback_)) report();
    }

    py::ssize_t processed_count() const { return processed_count_; }
    const py::dict &tree() const { return tree_; }

  private:
    // An ordinary error of the callback is logged and the run goes on, so progress display cannot
    // cost the results already gathered.
    void report() const {
        on_ordinary_error(
            [&] {
                // The total is never zero, as an empty list returns before the tree is built. The
                // cast cuts the fraction off: 2 of 3 folders gives 66.
                auto percent = static_cast<long long>(static_cast<double>(processed_count_) /
                                                      static_cast<double>(total_folders_) * 100.0);
                // The callback receives the number of folders done, not the percentage.
                progress_callback_(processed_count_);
                log_info("文件夹分类进度: {}/{} ({}%)", processed_count_, total_folders_, percent);
                sleep(0.01);
            },
            [](const Error &error) { log_error("更新进度时出错: {}", error.text()); });
    }

    py::dict tree_ = tree::empty();
    py::ssize_t total_folders_;
    py::ssize_t processed_count_ = 0;
    py::object progress_callback_;
};

// Tries the settings once before any thread starts. Nothing is returned when a model can be built;
// otherwise the result is a finished tree with every folder unclassified for the same reason. The
// model built here is dropped, since each pool thread makes its own.
std::optional<py::dict> failed_model_check(const Arguments &args) {
    return on_ordinary_error(
        [&]() -> std::optional<py::dict> {
            chat::make_model(ModelSettings::from(args));
            log_info("LLM初始化成功: {}/{}", args["llm_type"], args["model_name"]);
            return std::nullopt;
        },
        [&](const Error &error) -> std::optional<py::dict> {
            log_error("LLM初始化失败: {}", error.text());
            py::dict folders = tree::empty();
            py::str reason = concat("LLM初始化失败: ", error.text());
            for (py::handle record : args["folders_to_process"]) {
                tree::add_unclassified(folders, make_dict({{"original_path", record["folder_path"]},
                                                           {"folder_name", record["folder_name"]},
                                                           {"error", reason}}));
            }
            return folders;
        });
}

py::dict process_folder_classification(const Arguments &args) {
    // A tuple of its own, so a callback that changes the caller's list cannot shift the batches.
    py::tuple records(args["folders_to_process"]);
    auto total_folders = static_cast<py::ssize_t>(records.size());
    if (total_folders == 0) {
        log_warning("没有文件夹需要处理");
        return tree::empty();
    }
    // Comes before the directory is made, so unusable model settings leave no output directory
    // behind.
    if (auto failed = failed_model_check(args)) return *failed;
    call_method(attr("os"), "makedirs", args["output_base_dir"], "exist_ok"_a = true);

    FolderTree folders(total_folders, args["progress_callback"]);
    // A quarter of the folders, held between 1 and 5: 3 folders give 1, 10 give 2, 50 give 5. As
    // batches do not overlap, more than 5 workers are never busy at once.
    py::ssize_t batch_size = std::min<py::ssize_t>(5, std::max<py::ssize_t>(1, total_folders / 4));
    // Division rounded up: 11 folders in batches of 2 make (11 + 1) / 2 = 6 batches.
    py::ssize_t batch_count = (total_folders + batch_size - 1) / batch_size;
    log_info("使用批处理模式，批次大小: {}", batch_size);
    log_info("🚀 使用 {} 线程并行处理文件夹分类", args["max_workers"]);

    auto classifier = std::make_shared<FolderClassifier>(args);
    // The task captures the shared pointer by value and so keeps the classifier alive. `merge` may
    // capture the local tree by reference because it runs on the calling thread, inside this
    // frame.
    auto task = [classifier](py::handle folder_info) { return (*classifier)(folder_info); };
    auto merge = [&](py::handle folder_info, py::handle future) {
        // `result` raises again whatever escaped the task. Making it an error result keeps the
        // folder in the tree and in the count.
        py::object result =
            on_ordinary_error([&]() -> py::object { return call_method(future, "result"); },
                              [&](const Error &error) -> py::object {
                                  log_error("文件夹 {} 处理异常: {}",
                                            dict_get(folder_info, "folder_name", "未知"), error.text());
                                  return failure_result(folder_info, error.text());
                              });
        folders.merge(result);
    };
    // A batch starts only when the one before it is merged, so the pool's
    // threads, and their models, serve the whole run.
    Pool pool(args["max_workers"]);
    pool.serve([&] {
        for (py::ssize_t start = 0; start < total_folders; start += batch_size) {
            // The last slice may be shorter: with 11 folders and batches of 2, it starts at 10 and
            // holds one record.
            pool.run(slice(records, start, start + batch_size), task, merge);
            sleep(0.05);
            log_info("完成批次 {}/{}", start / batch_size + 1, batch_count);
        }
    });

    log_info("文件夹分类完成，处理了 {} 个文件夹", folders.processed_count());
    return folders.tree();
}

}  // namespace

void define_classification_run() {
    // `llm_type`, `model_name` and the other model arguments come from
    // `ModelSettings::parameters`, which `ModelSettings::from` reads back.
    def("process_folder_classification", "多线程批量分类文件夹，返回文件夹分类树",
        Parameters{{"folders_to_process", Kind::list},
                   {"output_base_dir", Kind::text},
                   {"custom_prompt", Kind::text_or_none, none},
                   {"reference_items", Kind::dict_or_none, none}} +
            ModelSettings::parameters() +
            Parameters{{"max_workers", Kind::integer, 4},
                       {"progress_callback", Kind::any, none},
                       {"language", Kind::text, "Chinese"}},
        process_folder_classification);
}

}  // namespace ai::folders
