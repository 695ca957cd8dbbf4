// Per-file processing of a standard directory run: the host's result cache,
// the skip rules, guarded loading, up to two classification attempts under a
// watchdog, and the default category by extension.
//
// Ordinary failures never leave as errors: each becomes the failure form of
// the file result. Every way out except a skip advances the run's finished
// count exactly once.

#include <array>
#include <string>
#include <unordered_map>

#include "ai/pipeline/pipeline.hpp"

namespace ai::pipeline {

namespace {

constexpr long long large_file_bytes = 104857600;  // 100 MiB
constexpr int classify_attempts = 2;
constexpr int watchdog_seconds = 45;

// Default category names by extension: (English, Chinese).
const std::unordered_map<std::string, std::pair<const char *, const char *>> &default_categories() {
    static const auto *table = [] {
        auto *t = new std::unordered_map<std::string, std::pair<const char *, const char *>>;
        auto add = [t](std::initializer_list<const char *> extensions, const char *english,
                       const char *chinese) {
            for (const char *extension : extensions) (*t)[extension] = {english, chinese};
        };
        add({".jpg", ".jpeg", ".png", ".gif", ".webp", ".bmp", ".tiff"}, "Images", "图片素材");
        add({".pdf"}, "PDF Documents", "PDF文档");
        add({".doc", ".docx"}, "Word Documents", "Word文档");
        add({".xls", ".xlsx"}, "Excel Spreadsheets", "Excel表格");
        add({".ppt", ".pptx"}, "Presentations", "演示文稿");
        add({".txt", ".md"}, "Text Files", "文本文件");
        add({".mp4", ".avi", ".mov", ".mkv", ".wmv", ".flv"}, "Videos", "视频资料");
        add({".mp3", ".wav", ".flac", ".aac"}, "Audio Files", "音频文件");
        add({".zip", ".rar", ".7z", ".tar", ".gz"}, "Archives", "压缩文件");
        return t;
    }();
    return *table;
}

bool is_english(py::handle language) {
    return PyUnicode_Check(language.ptr()) && py::str(language).equal(py::str("English"));
}

py::object make_classification(py::handle category, const char *subcategory, double confidence) {
    return attr("FileClassification")("category"_a = category, "subcategory"_a = subcategory,
                                      "confidence"_a = confidence);
}

py::object default_classification_for(py::handle file, py::handle language) {
    bool english = is_english(language);
    std::string extension = lower_suffix(file).cast<std::string>();
    const auto &table = default_categories();
    auto found = table.find(extension);
    if (found != table.end()) {
        return make_classification(py::str(english ? found->second.first : found->second.second), "general",
                                   0.5);
    }
    return make_classification(py::str(english ? "Documents" : "文档资料"), "general", 0.3);
}

bool usable(py::handle classification) {
    if (classification.is_none() || !py::hasattr(classification, "category")) return false;
    py::object category = classification.attr("category");
    return PyUnicode_Check(category.ptr()) && PyUnicode_GET_LENGTH(category.ptr()) > 0;
}

struct Classified {
    py::object classification;  // a FileClassification, or None after a time-out
    py::object timeout_error;   // the TimeoutError that ended the step
};

// Up to two attempts, each watched by a watchdog that only logs. A time-out of
// a guarded call ends the step; anything else unusable falls back to the
// default category by extension.
Classified classify_with_attempts(py::handle file, py::handle content, py::handle filename, py::handle llm,
                                  py::handle custom_prompt, py::handle reference_items, py::handle language,
                                  bool match_existing, py::handle existing_categories, double retry_delay) {
    py::object classification = py::none();
    for (int attempt = 1; attempt <= classify_attempts; ++attempt) {
        py::object file_name = py::reinterpret_borrow<py::object>(file);
        py::cpp_function on_expiry(
            [file_name] { log_error(format("文件 {} 分类过程被看门狗监控到超时", file_name)); });
        py::object watchdog = attr("WatchdogTimer")(watchdog_seconds, on_expiry);
        watchdog.attr("start")();
        try {
            if (match_existing) {
                py::object matched = attr("safe_match_existing_categories")(
                    content, existing_categories, llm, custom_prompt, filename, reference_items, language);
                if (matched.equal(py::str("未匹配")) || matched.equal(py::str("No Match"))) {
                    log_info(format("警告：文件 {} 无法匹配到任何已有分类，将使用默认分类方式", file));
                    classification = attr("safe_classify_document")(content, llm, custom_prompt, filename,
                                                                    reference_items, language);
                } else {
                    classification = make_classification(matched, "general", 1.0);
                }
            } else {
                classification = attr("safe_classify_document")(content, llm, custom_prompt, filename,
                                                                reference_items, language);
            }
            watchdog.attr("stop")();
        } catch (py::error_already_set &error) {
            watchdog.attr("stop")();
            if (!is_ordinary(error)) throw;
            if (error.matches(PyExc_TimeoutError)) {
                log_error(format("文件 {} 分类超时，跳过此文件: {}", file, error_text(error)));
                return {py::none(), error.value()};
            }
            log_error(format("分类文件 {} 时出错 (尝试 {}/{}): {}", file, attempt, classify_attempts,
                             error_text(error)));
            if (attempt < classify_attempts) sleep(retry_delay * attempt);
            continue;
        }
        if (usable(classification)) return {classification, py::none()};
        log_warning(format("文件 {} 的分类结果无效 (尝试 {}/{})", file, attempt, classify_attempts));
        if (attempt < classify_attempts) sleep(retry_delay * attempt);
    }
    log_warning(format("文件 {} 的分类结果无效，根据文件类型设置默认分类", file));
    return {default_classification_for(file, language), py::none()};
}

py::dict failure(py::handle file_info, py::handle error) {
    py::dict result;
    result["file_info"] = file_info;
    result["error"] = error;
    return result;
}

py::dict failure(py::handle file_info, const char *error) { return failure(file_info, py::str(error)); }

struct SingleFile {
    py::object file_info, llm, api_key, is_local, match_existing, existing_categories, custom_prompt,
        image_recognition_method, processed_files, processed_files_lock, progress_callback, total_files,
        reference_items, retry_delay, language, enable_cache, online_model, api_base, model_name,
        moonshot_key, doubao_info;
    py::object file_path, file;
};

void advance_count() {
    py::object count = attr("processed_count") + py::int_(1);
    set_attr("processed_count", count);
}

// The run's finished count, advanced once per file; reported only when the
// run knows its total.
void progress_step(const SingleFile &a) {
    LockGuard hold(a.processed_files_lock);
    advance_count();
    if (truthy(a.progress_callback) && int_value(a.total_files) > 0) {
        on_ordinary_error(
            [&] {
                py::object count = attr("processed_count");
                a.progress_callback(count);
                log_info(format("进度更新: {}/{}", count, a.total_files));
            },
            [](py::error_already_set &error) { log_error(format("更新进度时出错: {}", error_text(error))); });
    }
}

py::dict skip_form(const SingleFile &a) {
    log_info(format("文件 {} 已经被分类到其他目录，跳过重复分类", a.file));
    py::dict skip;
    skip["file_info"] = a.file_info;
    skip["skip"] = true;
    skip["reason"] = "文件已经被分类到其他目录";
    return skip;
}

// True when this run has already classified the path (checked and recorded
// under the run's lock).
bool seen_before(const SingleFile &a, bool record) {
    if (PySet_Contains(a.processed_files.ptr(), a.file_path.ptr()) == 1) return true;
    if (record && PySet_Add(a.processed_files.ptr(), a.file_path.ptr()) < 0) throw py::error_already_set();
    return false;
}

struct RoadResult {
    py::object result;
    bool skipped = false;
};

// A cached result, or None. A failing cache only costs a warning. A path the
// run has already placed is skipped rather than served from the cache again,
// so a record listed twice is placed once.
RoadResult cached_result(const SingleFile &a) {
    return on_ordinary_error(
        [&]() -> RoadResult {
            py::object cache = import_from("lib.async_scanner", "cache_manager");
            py::object key = cache.attr("get_cache_key")(a.file_path);
            py::object cached = cache.attr("get_cached_result")(key);
            if (!truthy(cached)) return {py::none()};
            {
                LockGuard hold(a.processed_files_lock);
                if (seen_before(a, true)) {
                    hold.release();
                    return {skip_form(a), true};
                }
            }
            log_info(format("使用缓存结果: {}", a.file));
            if (PyDict_Check(cached.ptr())) {
                py::object classification = dict_get(cached, "classification", py::none());
                if (PyDict_Check(classification.ptr())) {
                    cached["classification"] = classification_record(classification);
                    log_debug("已将缓存字典转换为 FileClassification 对象");
                }
            }
            LockGuard hold(a.processed_files_lock);
            advance_count();
            if (truthy(a.progress_callback) && int_value(a.total_files) > 0) {
                a.progress_callback(attr("processed_count"));
            }
            return {cached};
        },
        [](py::error_already_set &error) -> RoadResult {
            log_warning(format("缓存检查失败: {}", error_text(error)));
            return {py::none()};
        });
}

void store_in_cache(const SingleFile &a, py::handle classification) {
    on_ordinary_error(
        [&] {
            py::object cache = import_from("lib.async_scanner", "cache_manager");
            py::object key = cache.attr("get_cache_key")(a.file_path);
            py::dict values;
            values["category"] = classification.attr("category");
            values["subcategory"] = classification.attr("subcategory");
            values["confidence"] = classification.attr("confidence");
            py::dict record;
            record["file_info"] = a.file_info;
            record["classification"] = values;
            cache.attr("save_result")(key, record);
        },
        [](py::error_already_set &error) { log_warning(format("保存缓存失败: {}", error_text(error))); });
}

// Steps after the cache: repeat check, existence, size note, temporary files,
// loading, classification, the record of classified paths, the cache store.
RoadResult road(const SingleFile &a) {
    // A path classified earlier in this run is skipped. The check keys on the
    // full path, so distinct files that share a name are each classified.
    {
        LockGuard hold(a.processed_files_lock);
        if (seen_before(a, false)) {
            hold.release();
            return {skip_form(a), true};
        }
    }

    py::object os_path = attr("os").attr("path");
    if (!os_path.attr("exists")(a.file_path).cast<bool>()) {
        log_warning(format("文件不存在: {}", a.file_path));
        return {failure(a.file_info, "文件不存在")};
    }

    on_ordinary_error(
        [&] {
            py::object size = os_path.attr("getsize")(a.file_path);
            if (size > py::int_(large_file_bytes)) {
                py::object megabytes = size / py::float_(1024.0) / py::float_(1024.0);
                log_info(format("📁 处理大文件: {} ({:.1f}MB)，将只读取前几页内容", a.file, megabytes));
            }
        },
        [&](py::error_already_set &error) {
            log_warning(format("无法获取文件大小: {}, 错误: {}", a.file, error_text(error)));
        });

    if (a.file.attr("startswith")(py::make_tuple("~$", ".~")).cast<bool>()) {
        log_info(format("警告：文件 {} 是临时文件，跳过处理", a.file));
        return {failure(a.file_info, "临时文件，跳过处理")};
    }

    bool use_content = true;
    bool use_filename = false;
    if (PyDict_Check(a.reference_items.ptr()) && py::len(a.reference_items) > 0) {
        use_content = truthy(dict_get(a.reference_items, "content", py::bool_(true)));
        use_filename = truthy(dict_get(a.reference_items, "filename", py::bool_(false)));
    }

    py::object content = py::str("");
    if (use_content) {
        try {
            py::object docs = attr("load_document_with_timeout")(
                "file_path"_a = a.file_path, "max_chars"_a = 5000, "api_key"_a = a.api_key,
                "is_local"_a = a.is_local, "image_recognition_method"_a = a.image_recognition_method,
                "timeout"_a = 30, "use_dynamic_timeout"_a = true, "online_model"_a = a.online_model,
                "api_base"_a = a.api_base, "model_name"_a = a.model_name, "moonshot_key"_a = a.moonshot_key,
                "doubao_info"_a = a.doubao_info);
            if (py::len(docs) > 0) {
                content = docs[py::int_(0)].attr("page_content");
            } else {
                log_info(format("警告：无法加载文件 {} 的内容 (尝试 {}/{})", a.file, 1, 1));
                if (!use_filename) return {failure(a.file_info, "无法加载文件内容且未启用文件名参考")};
            }
        } catch (py::error_already_set &error) {
            if (!is_ordinary(error)) throw;
            py::str text = error_text(error);
            if (error.matches(attr("FileLoadTimeoutException"))) {
                log_error(format("文件 {} 加载超时: {}", a.file, text));
                return {failure(a.file_info, format("文件加载超时：{}", text))};
            }
            log_error(format("加载文件 {} 内容失败 (尝试 {}/{}): {}", a.file, 1, 1, text));
            if (!use_filename)
                return {failure(a.file_info, format("加载文件内容失败且未启用文件名参考: {}", text))};
            content = py::str("");
        }
    }

    py::object filename =
        use_filename ? py::object(attr("Path")(a.file_path).attr("stem")) : py::object(py::none());

    Classified outcome = classify_with_attempts(
        a.file, content, filename, a.llm, a.custom_prompt, a.reference_items, a.language,
        truthy(a.match_existing), a.existing_categories, require_real(a.retry_delay, "retry_delay"));
    if (outcome.classification.is_none()) {
        return {failure(a.file_info, format("文件分类超时: {}", py::str(outcome.timeout_error)))};
    }

    {
        LockGuard hold(a.processed_files_lock);
        seen_before(a, true);
    }
    py::dict result;
    result["file_info"] = a.file_info;
    result["classification"] = outcome.classification;
    if (truthy(a.enable_cache)) store_in_cache(a, outcome.classification);
    return {result};
}

py::object process_single_file(SingleFile &a) {
    a.file_path = a.file_info["file_path"];
    a.file = a.file_info["file"];

    if (truthy(a.enable_cache)) {
        RoadResult cached = cached_result(a);
        if (!cached.result.is_none()) return cached.result;
    }

    RoadResult outcome;
    try {
        outcome = on_ordinary_error([&] { return road(a); },
                                    [&](py::error_already_set &error) {
                                        py::str text = error_text(error);
                                        log_error(format("处理文件 {} 时出现严重错误: {}", a.file, text));
                                        return RoadResult{failure(a.file_info, text)};
                                    });
    } catch (py::error_already_set &) {
        // An interrupt still counts the file before it reaches the caller.
        progress_step(a);
        throw;
    }
    if (!outcome.skipped) progress_step(a);
    return outcome.result;
}

}  // namespace

void define_single_file(py::module_ &m) {
    def(
        m, "process_single_file", "",
        [](py::object file_info, py::object llm, py::object api_key, py::object is_local,
           py::object match_existing, py::object existing_categories, py::object custom_prompt,
           py::object image_recognition_method, py::object processed_files, py::object processed_files_lock,
           py::object progress_callback, py::object total_files, py::object output_base_dir,
           py::object reference_items, py::object max_retries, py::object retry_delay, py::object language,
           py::object enable_cache, py::object online_model, py::object api_base, py::object model_name,
           py::object moonshot_key, py::object doubao_info) {
            require_dict(file_info, "file_info");
            require_str(api_key, "api_key");
            require_list(existing_categories, "existing_categories");
            require_str(custom_prompt, "custom_prompt");
            require_set(processed_files, "processed_files");
            require_int(total_files, "total_files");
            require_str(output_base_dir, "output_base_dir", Absent::allowed);
            require_dict(reference_items, "reference_items", Absent::allowed);
            require_int(max_retries, "max_retries");
            require_real(retry_delay, "retry_delay");
            require_str(language, "language");
            require_str(online_model, "online_model", Absent::allowed);
            require_str(api_base, "api_base", Absent::allowed);
            require_str(model_name, "model_name", Absent::allowed);
            require_str(moonshot_key, "moonshot_key", Absent::allowed);
            require_dict(doubao_info, "doubao_info", Absent::allowed);
            SingleFile call{file_info,         llm,
                            api_key,           is_local,
                            match_existing,    existing_categories,
                            custom_prompt,     image_recognition_method,
                            processed_files,   processed_files_lock,
                            progress_callback, total_files,
                            reference_items,   retry_delay,
                            language,          enable_cache,
                            online_model,      api_base,
                            model_name,        moonshot_key,
                            doubao_info,       py::none(),
                            py::none()};
            return process_single_file(call);
        },
        py::arg("file_info"), py::arg("llm"), py::arg("api_key"), py::arg("is_local"),
        py::arg("match_existing"), py::arg("existing_categories"), py::arg("custom_prompt"),
        py::arg("image_recognition_method"), py::arg("processed_files"), py::arg("processed_files_lock"),
        py::arg("progress_callback") = py::none(), py::arg("total_files") = 0,
        py::arg("output_base_dir") = py::none(), py::arg("reference_items") = py::none(),
        py::arg("max_retries") = 3, py::arg("retry_delay") = 1.0, py::arg("language") = "Chinese",
        py::arg("enable_cache") = true, py::arg("online_model") = py::none(),
        py::arg("api_base") = py::none(), py::arg("model_name") = py::none(),
        py::arg("moonshot_key") = py::none(), py::arg("doubao_info") = py::none());
}

}  // namespace ai::pipeline
