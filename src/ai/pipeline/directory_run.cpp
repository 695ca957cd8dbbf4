// process_directory: the standard run, from its set-up to its finished tree.

#include "ai/pipeline/completion.hpp"
#include "ai/pipeline/pipeline.hpp"
#include "ai/pipeline/stall_monitor.hpp"
#include "ai/pipeline/worker_count.hpp"
#include "ai/records/tree.hpp"

namespace ai::pipeline {

namespace {

py::object records_of(const Arguments &args) {
    if (!truthy(args["enable_deduplication"])) {
        log_info("文件去重功能已禁用");
        return args["files_to_process"];
    }
    log_info("启用文件去重功能");
    return attr("deduplicate_files_by_content")(args["files_to_process"], args["progress_callback"]);
}

// Without a path pytesseract keeps the command it has. With one, the change is made in the module
// itself and so outlasts the run.
void use_tesseract_at(py::handle path) {
    if (!has_text(path)) return;
    log_info("存在tesseract_path {}", path);
    member(attr("pytesseract"), "pytesseract").attr("tesseract_cmd") = path;
}

// The list is empty both when matching is off and when the folder could not be read, since
// get_existing_categories logs its error and returns what it has.
py::object categories_to_match(const Arguments &args) {
    if (!truthy(args["match_existing"])) return py::list();
    py::object categories = attr("get_existing_categories")(args["output_base_dir"]);
    if (!truthy(categories)) log_info("警告：输出目录下没有找到任何分类目录，将使用默认分类方式");
    return categories;
}

FileSettings file_settings(const Arguments &args) {
    FileSettings settings{LoaderSettings::from(args), ClassificationSettings::from(args),
                          args["output_base_dir"], categories_to_match(args), args["progress_callback"]};
    // process_single_file declares its prompt as text, without None, so a missing prompt becomes
    // an empty string here.
    if (settings.classification.custom_prompt.is_none()) settings.classification.custom_prompt = py::str();
    return settings;
}

// Gives a run that cannot start the same shape of result as a finished one: each record is listed
// with the one shared error, so the host loses sight of no file.
py::dict all_unclassified(py::handle records, const py::str &error) {
    log_error(error);
    py::dict files = tree::empty();
    for (py::handle record : records) tree::add_unclassified(files, unclassified_entry(record, error));
    return files;
}

py::object run_workers(py::handle records, py::handle llm, const Arguments &args) {
    auto workers = std::make_shared<Workers>(records, ModelSettings::from(args), file_settings(args));
    py::ssize_t total = workers->total_files();
    log_info("\n共找到 {} 个文件需要处理", total);

    double start_time = now();
    long long count = choose_worker_count(records, args["max_workers"], args["is_local"]);
    log_info("启动 {} 个工作线程处理 {} 个文件", count, total);
    finally(
        [&] {
            for (long long number = 1; number <= count; ++number) workers->start(format("Worker-{}", number));
            StallMonitor(*workers, start_time).watch();
            workers->join_briefly();
        },
        [&] { workers->close(); });

    // Closing comes before the statistics and the consolidation: it lists the unsettled records
    // and shuts out late workers, so the tree no longer changes while it is counted and merged.
    py::object files = workers->placement().close();
    log_statistics(now() - start_time, total, tree::placed_count(files), workers->breaker());
    // The merge runs first, as the inner call, and `total` is only what the progress callback is
    // told.
    return aggregate_categories(merge_categories(files, llm), llm, total, args);
}

py::object process_directory(const Arguments &args) {
    // process_single_file adds to this module-wide count, so it has to be reset before any worker
    // starts.
    set_attr("processed_count", 0);
    py::object records = records_of(args);
    if (length(records) == 0) {
        log_warning("没有文件需要处理");
        return tree::empty();
    }
    use_tesseract_at(args["tesseract_path"]);

    // This model proves the settings and later serves consolidation; each
    // worker makes its own.
    py::object llm;
    // Stays a null handle unless the error handler fills it. The test below asks for null, not for
    // emptiness, so any tree counts as a failed run.
    py::object failed_run;
    on_ordinary_error(
        [&] {
            llm = chat::make_model(ModelSettings::from(args));
            log_info("LLM初始化成功: {}/{}", args["llm_type"], args["model_name"]);
        },
        [&](const Error &error) {
            failed_run = all_unclassified(records, format("LLM初始化失败: {}", error.text()));
        });
    if (failed_run) return failed_run;

    // Made only after the model has proved itself, so a failed set-up creates no folder, and
    // before run_workers, which may list this folder for existing categories.
    call_method(attr("os"), "makedirs", args["output_base_dir"], "exist_ok"_a = true);
    return run_workers(records, llm, args);
}

}  // namespace

void define_directory_run() {
    def("process_directory", nullptr, run_parameters() + vision_key_parameters(), process_directory);
}

}  // namespace ai::pipeline
