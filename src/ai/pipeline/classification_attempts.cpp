/*
 * Gets a category for one file by asking the model up to twice, and falls back to the file's
 * suffix when neither answer is usable. classify_with_attempts drives the retries,
 * ask_under_watchdog puts a timer around each try, and ask_model picks between matching existing
 * categories and classifying afresh. A TimeoutError goes straight to the caller, with no retry and
 * no fallback.
 */
#include "ai/pipeline/classification_attempts.hpp"

#include "ai/records/records.hpp"

namespace ai::pipeline {

namespace {

constexpr int attempts = 2;
constexpr int watchdog_seconds = 45;

struct TypeCategory {
    std::initializer_list<const char *> suffixes;
    TextPair category;
};

// Suffixes must be written in lower case with their dot, since they are compared with what
// lower_suffix returns.
const TypeCategory type_categories[] = {
    {{".jpg", ".jpeg", ".png", ".gif", ".webp", ".bmp", ".tiff"}, {"图片素材", "Images"}},
    {{".pdf"}, {"PDF文档", "PDF Documents"}},
    {{".doc", ".docx"}, {"Word文档", "Word Documents"}},
    {{".xls", ".xlsx"}, {"Excel表格", "Excel Spreadsheets"}},
    {{".ppt", ".pptx"}, {"演示文稿", "Presentations"}},
    {{".txt", ".md"}, {"文本文件", "Text Files"}},
    {{".mp4", ".avi", ".mov", ".mkv", ".wmv", ".flv"}, {"视频资料", "Videos"}},
    {{".mp3", ".wav", ".flac", ".aac"}, {"音频文件", "Audio Files"}},
    {{".zip", ".rar", ".7z", ".tar", ".gz"}, {"压缩文件", "Archives"}},
};

py::object classification_by_type(py::handle file, py::handle language) {
    py::str suffix = lower_suffix(file);
    for (const TypeCategory &type : type_categories) {
        if (is_one_of(suffix, type.suffixes))
            return file_classification(type.category.in(language), "general", 0.5);
    }
    return default_classification(language);
}

py::object ask_model(const ClassificationJob &job) {
    const auto &[custom_prompt, reference_items, language] = job.settings;
    // When nothing matches, the ordinary classification follows within the same attempt, so both
    // requests share one watchdog period.
    if (job.match_existing) {
        py::object matched =
            attr("safe_match_existing_categories")(job.content, job.existing_categories, job.llm,
                                                   custom_prompt, job.filename, reference_items, language);
        // The no-match answer is recognised in either language, whatever language the job asks
        // for.
        if (!is_one_of(matched, {no_match.chinese, no_match.english})) {
            return file_classification(matched, "general", 1.0);
        }
        log_info("警告：文件 {} 无法匹配到任何已有分类，将使用默认分类方式", job.file);
    }
    return attr("safe_classify_document")(job.content, job.llm, custom_prompt, job.filename, reference_items,
                                          language);
}

py::object ask_under_watchdog(const ClassificationJob &job) {
    // Expiry only writes a log line; it does not interrupt the model call. The callback captures
    // just the file, not the job.
    py::object watchdog =
        attr("WatchdogTimer")(watchdog_seconds, closure("watchdog_callback", [file = job.file] {
                                  log_error("文件 {} 分类过程被看门狗监控到超时", file);
                              }));
    call_method(watchdog, "start");
    // The timer is stopped when ask_model throws too, so a failed attempt does not leave it
    // running into the next.
    return finally([&] { return ask_model(job); }, [&] { call_method(watchdog, "stop"); });
}

}  // namespace

py::object classify_with_attempts(const ClassificationJob &job) {
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        auto classification = on_ordinary_error(
            [&]() -> std::optional<py::object> { return ask_under_watchdog(job); },
            [&](const Error &error) {
                if (error.matches(PyExc_TimeoutError)) error.raise();
                // After any other error classification stays empty, and the loop goes on as it
                // does for an answer without a category.
                log_error("分类文件 {} 时出错 (尝试 {}/{}): {}", job.file, attempt, attempts, error.text());
            });
        if (classification) {
            if (has_text(member_or(*classification, "category", py::none()))) return *classification;
            log_warning("文件 {} 的分类结果无效 (尝试 {}/{})", job.file, attempt, attempts);
        }
        // With two attempts there is one wait, of retry_delay * 1; after the last attempt the
        // fallback follows at once.
        if (attempt < attempts) sleep(job.retry_delay * attempt);
    }
    log_warning("文件 {} 的分类结果无效，根据文件类型设置默认分类", job.file);
    return classification_by_type(job.file, job.settings.language);
}

}  // namespace ai::pipeline
