// The custom-prompt-priority run: the host's entry that chooses between it and
// the standard run, the driver that proves the model settings and classifies
// every file on a thread pool, and the per-file processing of that pool.
//
// The driver's calling thread owns the tree: pool threads only classify, and
// every placement and progress report happens on the calling thread.

#include "ai/chat/model.hpp"
#include "ai/pipeline/file_result.hpp"
#include "ai/pipeline/pipeline.hpp"
#include "ai/pipeline/run_settings.hpp"
#include "ai/records/records.hpp"
#include "ai/records/tree.hpp"

namespace ai::pipeline {

namespace {

// The pool's task: from one record to its file result.
class PriorityClassifier {
  public:
    explicit PriorityClassifier(const Arguments &args)
        : loader_(LoaderSettings::from(args)),
          settings_(ClassificationSettings::from(args)),
          threshold_(args["confidence_threshold"]),
          models_(ModelSettings::from(args)) {}

    // Both keys are read before the guard, so a malformed record raises out of the task and
    // reaches Collector::task_failed through its future. From then on an ordinary error becomes a
    // failure result.
    py::object operator()(py::handle file_info) const {
        checked_argument("file_info", Kind::dict, file_info);
        py::object file_path = file_info["file_path"];
        py::object file = file_info["file"];
        return on_ordinary_error(
            [&] {
                // The second listing of a path ends as a failure and is listed as unclassified,
                // unlike the standard run, where a path already classified is skipped.
                if (!claims_.claim(file_path)) return failed_result(file_info, "文件已被处理");
                return classify(file_info, load(file_path, file));
            },
            [&](const Error &error) {
                log_error("自定义提示词处理文件失败: {} - {}", file, error.text());
                return failed_result(file_info, error.text());
            });
    }

  private:
    // A file that cannot be loaded is not given up: empty text is returned, and the model has to
    // judge by the file name alone.
    py::object load(py::handle file_path, py::handle file) const {
        return on_ordinary_error(
            [&]() -> py::object {
                py::object docs = load_guarded(file_path, loader_, 120);
                // Only the first document's text is used. A loader that returns nothing counts as
                // empty text, not as an error.
                return truthy(docs) ? member(docs[py::int_(0)], "page_content") : py::str();
            },
            [&](const Error &) {
                log_warning("加载文件内容失败，仅使用文件名: {}", file);
                return py::str();
            });
    }

    py::dict classify(py::handle file_info, const py::object &content) const {
        py::object classification = attr("classify_document_with_custom_prompt_priority")(
            **make_dict({{"content", content},
                         {"llm", models_.for_this_thread()},
                         {"custom_prompt", settings_.custom_prompt},
                         {"filename", path_name(file_info["file_path"])},
                         {"reference_items", settings_.reference_items},
                         {"language", settings_.language}}));
        // An empty answer gets 0 here so that the log line and the error text have a number to
        // print.
        py::object confidence = truthy(classification) ? member(classification, "confidence") : py::int_(0);
        // An empty answer is refused even under a threshold of 0. The comparison is written as a
        // negated `>=` so that NaN, which compares false with everything, is refused too. With a
        // threshold of 0.8, a confidence of 0.8 passes and 0.75 fails with "(0.75)" in its error.
        if (!truthy(classification) || !(confidence >= threshold_)) {
            log_warning("自定义提示词分类置信度不足: {} (置信度: {:.2f})", file_info["file"], confidence);
            return failed_result(file_info, format("分类置信度不足 ({:.2f})", confidence));
        }
        py::dict result = classified_result(file_info, classification);
        // The excerpt belongs to the file result only; Collector::place does not carry it into the
        // tree.
        result["content"] = head(content, 500);
        result["custom_prompt_used"] = true;
        log_info("🎯 自定义提示词分类完成: {} -> {} (置信度: {:.2f})", file_info["file"],
                 member(classification, "category"), confidence);
        return result;
    }

    LoaderSettings loader_;
    ClassificationSettings settings_;
    // Kept as a Python object, so the comparison with the confidence follows Python's rules.
    py::object threshold_;
    // Asked from within classify, and so on the pool thread that is going to use the model.
    chat::WorkerModels models_;
    // Copies of the classifier still share one lock and one set, because copying a Python handle
    // does not copy the object behind it.
    PathClaims claims_;
};

// Takes the finished tasks on the calling thread.
class Collector {
  public:
    Collector(py::object progress_callback, py::ssize_t total)
        : progress_callback_(std::move(progress_callback)), total_(total) {}

    const py::dict &files() const { return files_; }

    // Ends each future in one of two ways: the task raised and task_failed does everything, or it
    // returned and the result is placed or set aside here.
    void collect(py::handle file_info, py::handle future) {
        // Asking the future for its result raises the task's own exception again, here on the
        // calling thread.
        auto result =
            on_ordinary_error([&]() -> std::optional<py::object> { return call_method(future, "result"); },
                              [&](const Error &error) { task_failed(file_info, error); });
        // task_failed has already counted and listed the file; going on would count it twice.
        if (!result) return;
        // Counted before placing, so a file whose placement fails still counts once.
        report_progress(true);
        if (contains(*result, "error")) return set_aside(file_info, (*result)["error"]);
        // place touches the tree in its last step, so an error in the steps before it leaves no
        // entry behind, and the file can be listed as unclassified instead.
        on_ordinary_error(
            [&] { place(*result); },
            [&](const Error &error) { set_aside(file_info, format("处理异常: {}", error.text())); });
    }

  private:
    void task_failed(py::handle file_info, const Error &error) {
        // An item of the input list need not be a dict. Such an item counts as done, but has no
        // path or name to make an entry from.
        bool is_record = PyDict_Check(file_info.ptr());
        py::object name = is_record ? dict_get(file_info, "file", "unknown") : interned("unknown");
        // The time-out changes only the log line; the file is counted and listed like any other
        // failure.
        if (error.matches(PyExc_TimeoutError)) {
            log_warning("文件处理超时，快速跳过: {}", name);
        } else {
            log_error("处理文件时出现异常 {}: {}", name, error.text());
        }
        report_progress(false);
        if (is_record) set_aside(file_info, format("处理异常: {}", error.text()));
    }

    void report_progress(bool with_line) {
        // Needs no lock, since only the calling thread collects. It advances even without a
        // callback or when the callback raises.
        ++done_;
        if (!truthy(progress_callback_)) return;
        on_ordinary_error(
            [&] {
                progress_callback_(done_);
                // The cast cuts off the fraction: 2 of 3 gives 66, and 100 appears only with the
                // last file.
                auto percent =
                    static_cast<int>(static_cast<double>(done_) / static_cast<double>(total_) * 100);
                if (with_line) log_info("🎯 进度更新: {}/{} ({}%)", done_, total_, percent);
            },
            [](const Error &error) { log_error("进度回调出错: {}", error.text()); });
    }

    void place(py::handle result) {
        py::object classification = as_file_classification(result["classification"]);
        py::object subcategory = member(classification, "subcategory");
        // None and empty text both become `general`, so the entry always has a second level to go
        // to.
        if (!truthy(subcategory)) subcategory = interned("general");
        py::str category = tree::directory_name(member(classification, "category"));
        py::dict entry = placed_entry(result["file_info"], member(classification, "confidence"));
        // Relies on PriorityClassifier::classify having set this key on every result it lets
        // through.
        entry["custom_prompt_used"] = result["custom_prompt_used"];
        tree::place(files_, category, tree::directory_name(subcategory), entry);
    }

    void set_aside(py::handle file_info, const Value &error) {
        tree::add_unclassified(files_, unclassified_entry(file_info, error));
    }

    py::object progress_callback_;
    py::ssize_t total_;
    py::ssize_t done_ = 0;
    py::dict files_ = tree::empty();
};

// A trial only: the model made here is dropped, and the pool threads get theirs from WorkerModels.
// It runs before any file is touched, so the caller can still fall back to the standard run.
bool model_can_be_made(const ModelSettings &model) {
    log_info("🎯 自定义提示词优先级模式 - 使用用户配置的LLM类型: {}", model.llm_type);
    return on_ordinary_error(
        [&] {
            log_info("🎯 API地址: {}", model.api_base);
            log_info("🎯 模型名称: {}", model.model_name);
            attr("create_llm")(**model.keywords());
            log_info("🎯 自定义提示词优先级模式LLM创建成功: {}/{}", model.llm_type, model.model_name);
            return true;
        },
        [](const Error &error) { log_error("🎯 自定义提示词优先级模式LLM创建失败: {}", error.text()); });
}

py::object run_with_priority(const Arguments &args) {
    if (!model_can_be_made(ModelSettings::from(args))) {
        log_info("回退到标准分类处理方式");
        // process_directory has no `online_model` parameter, so that value is left out; the others
        // go over by position.
        return import_from("lib.ai", "process_directory")(*args.positional({"online_model"}));
    }
    py::ssize_t total = length(args["files_to_process"]);
    log_info("🎯 开始使用自定义提示词优先级处理 {} 个文件", total);
    log_info("🚀 使用 {} 线程并行处理文件", args["max_workers"]);

    Collector collector(args["progress_callback"], total);
    // The lambda holds the collector by reference and the tree is read right after this call, so
    // the collector must stay in this frame until the pool is done.
    run_on_pool(args["max_workers"], args["files_to_process"], PriorityClassifier(args),
                [&](py::handle file_info, py::handle future) { collector.collect(file_info, future); });

    py::dict files = collector.files();
    log_info("🎯 自定义提示词优先级处理完成: {} 个分类", tree::category_count(files));
    // Added last, because this key sits in the same dict as the categories: the counts, here and
    // in the log line above, are taken while it is still absent.
    files["processing_info"] = make_dict({{"mode", "custom_prompt_priority"},
                                          {"custom_prompt", args["custom_prompt"]},
                                          {"total_files", total},
                                          {"classified_files", tree::placed_count(files)},
                                          {"unclassified_files", length(files["unclassified"])}});
    return files;
}

py::object choose_run(const Arguments &args) {
    // Both conditions are needed. The flag is on by default, so in practice the prompt decides:
    // without content in it, the run is a standard one.
    if (truthy(args["enable_custom_prompt_priority"]) && has_content(args["custom_prompt"])) {
        log_info("🎯 启用自定义提示词优先级模式: {}", args["custom_prompt"]);
        // The driver does not take the flag itself. Values are passed by position, so its
        // parameters have to keep the order of this entry's.
        return attr("_process_directory_with_priority")(*args.positional({"enable_custom_prompt_priority"}));
    }
    log_info("📋 使用标准分类模式");
    return attr("process_directory")(*args.positional({"enable_custom_prompt_priority", "online_model"}));
}

// The driver takes the same settings as the entry, but all of them must be given.
Parameters driver_parameters() {
    Parameters parameters = run_parameters();
    for (Parameter &parameter : parameters) {
        // The loop covers the run parameters only; the services appended in define_priority_run
        // keep their defaults.
        parameter.default_value = {};
        if (is_one_of(interned(parameter.name), {"custom_prompt", "image_recognition_method", "llm_type"})) {
            // None is no longer accepted for these. choose_run has already made sure of a prompt
            // before it calls the driver.
            parameter.kind = Kind::text;
        }
    }
    return parameters;
}

}  // namespace

void define_priority_run() {
    // Shared by both definitions and put last in each, so that dropping the flag from the entry's
    // values leaves exactly the driver's order.
    Parameters services = Parameters{{"online_model", Kind::text_or_none, none}} + vision_key_parameters();
    def("_process_directory_with_priority", nullptr, driver_parameters() + services, run_with_priority);
    def("process_directory_with_custom_prompt_priority", nullptr,
        run_parameters() + Parameters{{"enable_custom_prompt_priority", Kind::flag, true}} + services,
        choose_run);
}

}  // namespace ai::pipeline
