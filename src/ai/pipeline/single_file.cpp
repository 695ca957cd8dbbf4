// process_single_file: the road of one file in a standard directory run, from
// the host's result cache over the skip rules and loading to its classification.
//
// Ordinary failures never leave as errors: each becomes the failure form of
// the file result. Every way out except a skip advances the run's finished
// count exactly once.

#include "ai/pipeline/classification_attempts.hpp"
#include "ai/pipeline/file_result.hpp"
#include "ai/pipeline/pipeline.hpp"
#include "ai/records/records.hpp"

namespace ai::pipeline {

namespace {

constexpr double mebibyte = 1024 * 1024;

// Serves one call and is then dropped. What outlasts it lies with the host: the set of processed
// paths, the finished count and the result cache.
class SingleFile {
  public:
    // Expects a record with both its path and its name; they are read here, before the guards of
    // process are in place.
    explicit SingleFile(const Arguments &args)
        : args_(args),
          file_info_(args["file_info"]),
          file_path_(file_info_["file_path"]),
          file_(file_info_["file"]),
          references_(References::from(args["reference_items"])) {}

    py::object process() {
        // Keyed on the full path, so distinct files that share a name are each classified.
        if (was_classified()) return skipped_result(file_info_);
        // The cache look-up and the classification both lie inside, so the count advances even
        // when an error passes the ordinary guard. The skip has returned before this point and is
        // not counted.
        return finally(
            [&] {
                if (auto cached = cached_result()) return *cached;
                return on_ordinary_error([&] { return load_and_classify(); },
                                         [&](const Error &error) {
                                             log_error("处理文件 {} 时出现严重错误: {}", file_, error.text());
                                             return fail(error.text());
                                         });
            },
            [&] { count_as_finished(); });
    }

  private:
    py::object fail(const Value &error) const { return failed_result(file_info_, error); }

    // The lock comes from the host together with the set, because the files of a run share both.
    bool was_classified() const {
        LockGuard hold(args_["processed_files_lock"]);
        return contains(args_["processed_files"], file_path_);
    }

    void mark_classified() const {
        LockGuard hold(args_["processed_files_lock"]);
        call_method(args_["processed_files"], "add", file_path_);
    }

    void count_as_finished() const {
        // Guards the count as well as the set. Reading, adding and storing must be one step, or
        // two threads could both turn 4 into 5. The callback runs under the same hold, so it sees
        // the counts in rising order.
        LockGuard hold(args_["processed_files_lock"]);
        py::object count = attr("processed_count") + py::int_(1);
        set_attr("processed_count", count);
        // The count has already advanced here; a `total_files` of 0, the default, only turns the
        // reports off.
        if (!truthy(args_["progress_callback"]) || int_value(args_["total_files"]) <= 0) return;
        on_ordinary_error(
            [&] {
                args_["progress_callback"](count);
                // A cached file still reaches the callback but writes no progress line.
                if (!from_cache_) log_info("进度更新: {}/{}", count, args_["total_files"]);
            },
            [](const Error &error) { log_error("更新进度时出错: {}", error.text()); });
    }

    // A failing cache only costs a warning.
    std::optional<py::object> cached_result() {
        if (!truthy(args_["enable_cache"])) return std::nullopt;
        return on_ordinary_error(
            [&]() -> std::optional<py::object> {
                py::object cache = import_from("lib.async_scanner", "cache_manager");
                py::object cached =
                    call_method(cache, "get_cached_result", call_method(cache, "get_cache_key", file_path_));
                // Nothing returned means a miss, and process goes on to load the file. An ordinary
                // error in this block ends the same way, after its warning.
                if (!truthy(cached)) return std::nullopt;
                log_info("使用缓存结果: {}", file_);
                // An entry that cannot be placed is damaged, and so a miss: the
                // file must not be lost to it.
                py::object classification = cached["classification"];
                py::object usable = as_file_classification(classification);
                if (!is_text(member(usable, "category"))) raise(PyExc_TypeError, "缓存的分类无效");
                // This value and the next are read only to see that they exist: a missing field
                // raises and makes the entry a miss.
                member(usable, "subcategory");
                member(usable, "confidence");
                if (PyDict_Check(classification.ptr())) {
                    // store_in_cache saves plain values, so an entry may come back as a dict.
                    // Swapping in the object gives the caller the same form as a fresh
                    // classification.
                    cached["classification"] = usable;
                    log_debug("已将缓存字典转换为 FileClassification 对象");
                }
                // Comes after all the checks, so a damaged entry does not mark its path as
                // classified.
                mark_classified();
                // Read by count_as_finished, which runs after this as the closing step of process.
                from_cache_ = true;
                return cached;
            },
            [](const Error &error) { log_warning("缓存检查失败: {}", error.text()); });
    }

    // A default that stands in for a failed service is not an answer: a later
    // run, with the service well, must ask again.
    void store_in_cache(py::handle classification) const {
        if (!truthy(args_["enable_cache"]) || is_unanswered(classification)) return;
        on_ordinary_error(
            [&] {
                py::object cache = import_from("lib.async_scanner", "cache_manager");
                py::dict values;
                // Only these three fields are kept, as a plain dict; cached_result demands the
                // same three when it reads the entry back.
                for (const char *field : {"category", "subcategory", "confidence"}) {
                    values[field] = member(classification, field);
                }
                call_method(cache, "save_result", call_method(cache, "get_cache_key", file_path_),
                            classified_result(file_info_, values));
            },
            [](const Error &error) { log_warning("保存缓存失败: {}", error.text()); });
    }

    // Informs and decides nothing: a size that cannot be read costs a warning and the file goes
    // on.
    void note_large_file() const {
        on_ordinary_error(
            [&] {
                double size = real_value(os_path("getsize", file_path_)) / mebibyte;
                // 157286400 bytes make 150.0 and are logged; exactly 100 is not.
                if (size > 100) log_info("📁 处理大文件: {} ({:.1f}MB)，将只读取前几页内容", file_, size);
            },
            [&](const Error &error) { log_warning("无法获取文件大小: {}, 错误: {}", file_, error.text()); });
    }

    // Sets `content`, or gives the failure that ends the file's road. A file
    // without content goes on when its name may be used.
    std::optional<py::object> load(py::object &content) const {
        using Failure = std::optional<py::object>;
        // An empty Failure means "go on", not "failed". `content` then holds the loaded text, or
        // the empty text it came with when only the name is left to judge by.
        return on_ordinary_error(
            [&]() -> Failure {
                py::object docs = load_guarded(file_path_, LoaderSettings::from(args_), 30);
                if (length(docs) > 0) {
                    content = member(docs[py::int_(0)], "page_content");
                    return std::nullopt;
                }
                log_info("警告：无法加载文件 {} 的内容 (尝试 1/1)", file_);
                return references_.filename ? Failure() : fail("无法加载文件内容且未启用文件名参考");
            },
            [&](const Error &error) -> Failure {
                // A time-out ends the road even when the file name may be used. Other loading
                // errors go on with the name if that is allowed.
                if (error.matches(attr("FileLoadTimeoutException"))) {
                    log_error("文件 {} 加载超时: {}", file_, error.text());
                    return fail(format("文件加载超时：{}", error.text()));
                }
                log_error("加载文件 {} 内容失败 (尝试 1/1): {}", file_, error.text());
                return references_.filename
                           ? Failure()
                           : fail(format("加载文件内容失败且未启用文件名参考: {}", error.text()));
            });
    }

    py::object classify(const py::object &content) const {
        // A TimeoutError raised here passes the lines below, so a file that timed out is neither
        // marked nor cached.
        py::object classification = classify_with_attempts({
            .file = file_,
            .content = content,
            .filename = references_.filename ? py::object(path_stem(file_path_)) : py::none(),
            .llm = args_["llm"],
            .settings = ClassificationSettings::from(args_),
            .match_existing = truthy(args_["match_existing"]),
            .existing_categories = args_["existing_categories"],
            .retry_delay = real_value(args_["retry_delay"]),
        });
        mark_classified();
        // Given whatever the attempts produced; store_in_cache itself turns away a default that
        // stands for an unanswered service.
        store_in_cache(classification);
        return classified_result(file_info_, classification);
    }

    py::object load_and_classify() const {
        // Checked first, so a missing file gets its own message in place of a size warning
        // followed by a loading error.
        if (!truthy(os_path("exists", file_path_))) {
            log_warning("文件不存在: {}", file_path_);
            return fail("文件不存在");
        }
        note_large_file();
        // Decided by the start of the name alone, before anything is loaded: `~$plan.docx` ends
        // here as a failure without a model call.
        if (starts_with(file_, "~$") || starts_with(file_, ".~")) {
            log_info("警告：文件 {} 是临时文件，跳过处理", file_);
            return fail("临时文件，跳过处理");
        }
        // Stays empty when content is not to be referred to; the file is then never loaded.
        py::object content = py::str();
        if (references_.content) {
            if (auto failure = load(content)) return *failure;
        }
        // Takes only the time-out, to give it its own message. Other errors rise to the handler in
        // process, which turns them into the general failure.
        return on_error(
            PyExc_TimeoutError, [&] { return classify(content); },
            [&](const Error &error) {
                log_error("文件 {} 分类超时，跳过此文件: {}", file_, error.text());
                return fail(format("文件分类超时: {}", error.text()));
            });
    }

    // Borrowed, not copied: the arguments must outlive this object, as they do in the lambda that
    // define_single_file registers.
    const Arguments &args_;
    py::object file_info_;
    py::object file_path_;
    py::object file_;
    References references_;
    bool from_cache_ = false;
};

}  // namespace

void define_single_file() {
    def("process_single_file", nullptr,
        Parameters{{"file_info", Kind::dict},
                   {"llm"},
                   {"api_key", Kind::text},
                   {"is_local", Kind::flag},
                   {"match_existing", Kind::flag},
                   {"existing_categories", Kind::list},
                   {"custom_prompt", Kind::text},
                   {"image_recognition_method"},
                   {"processed_files", Kind::set},
                   {"processed_files_lock"},
                   {"progress_callback", Kind::any, none},
                   {"total_files", Kind::integer, 0},
                   {"output_base_dir", Kind::text_or_none, none},
                   {"reference_items", Kind::dict_or_none, none},
                   {"max_retries", Kind::integer, 3},
                   {"retry_delay", Kind::real, 1.0},
                   {"language", Kind::text, "Chinese"},
                   {"enable_cache", Kind::flag, true}} +
            LoaderSettings::service_parameters(),
        [](const Arguments &args) { return SingleFile(args).process(); });
}

}  // namespace ai::pipeline
