// The standard directory run: set-up, the worker threads with their own chat
// models, result placement, the circuit breaker and error statistics, the
// stall monitor and run completion.
//
// One call owns one Run. The worker threads share it (each thread body holds
// a reference), so it lives until the call has returned and the last worker
// has ended. Three Python locks guard it, never nested: processed_files_lock
// (the classified paths and the module's finished count), results_lock (the
// tree) and stats_lock (error statistics and circuit breaker).

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <unordered_map>

#include "ai/pipeline/pipeline.hpp"

namespace ai::pipeline {

namespace {

constexpr double join_timeout = 2.0;
constexpr int monitor_interval = 3;
constexpr int max_stuck_cycles = 20;

// Error statistics, in the order of their keys. The four class counters are
// the keys ending in "_errors".
enum Stat {
    network_errors,
    file_errors,
    ai_errors,
    other_errors,
    consecutive_failures,
    max_consecutive_failures
};
constexpr std::array<const char *, 6> stat_names = {
    "network_errors", "file_errors",          "ai_errors",
    "other_errors",   "consecutive_failures", "max_consecutive_failures"};

struct ErrorClass {
    const char *key;
    std::initializer_list<const char *> keywords;
};

const ErrorClass error_classes[] = {
    {"network_errors", {"network", "timeout", "connection", "api"}},
    {"file_errors", {"file", "permission", "not found"}},
    {"ai_errors", {"ai", "model", "classification"}},
};

struct Run : std::enable_shared_from_this<Run> {
    // Settings.
    py::object output_base_dir, is_local, reference_items, custom_prompt, image_recognition_method, llm_type,
        model_name, api_base, api_key, progress_callback, language, moonshot_key, doubao_info;
    bool match_existing = false;

    // Shared state.
    py::object processed_files, processed_files_lock, organized_files, results_lock, existing_categories;
    py::object total_files;
    py::object file_queue;
    std::array<long long, 6> error_stats = {0, 0, 0, 0, 0, 15};
    py::object stats_lock;
    bool breaker_open = false;
    long long breaker_failures = 0;
    double breaker_last_failure = 0;
    double breaker_timeout = 20;
    py::object thread_local_pd;

    // Calling thread only.
    py::object llm;
    double start_time = 0;
    py::list threads;

    // Accounting that keeps every record in the result: each record is
    // placed once (classified, unclassified or skipped). Once completion has
    // begun the tree is closed to late workers, and records never placed are
    // listed as unclassified.
    std::unordered_map<PyObject *, long> unplaced;  // keys owned by `records`
    py::list records;
    bool closed = false;
    long long classified = 0;
    int recoveries = 0;
    py::object last_worker_error = py::none();

    long long total_errors() const {
        return error_stats[network_errors] + error_stats[file_errors] + error_stats[ai_errors] +
               error_stats[other_errors];
    }

    double now() const { return attr("time").attr("time")().cast<double>(); }

    // ------------------------------------------------------------ placement

    void mark_placed(py::handle file_info) {
        auto found = unplaced.find(file_info.ptr());
        if (found != unplaced.end() && found->second > 0) --found->second;
    }

    void append_unclassified(py::handle file_info, py::handle error) {
        py::dict entry;
        entry["original_path"] = file_info["file_path"];
        entry["filename"] = file_info["file"];
        entry["error"] = error;
        organized_files["unclassified"].attr("append")(entry);
    }

    // Places one file result; `taken` is the queue record it stands for.
    void handle_result(py::object result, py::handle taken) {
        if (!truthy(result)) {
            log_warning("处理文件时返回了空结果");
            return;
        }
        LockGuard hold(results_lock);
        if (closed) return;
        py::object file_info = result["file_info"];
        py::object file_path = file_info["file_path"];
        py::object file_name = file_info["file"];

        if (truthy(dict_get(result, "skip", py::bool_(false)))) {
            log_debug(format("跳过文件 {}: {}", file_name, dict_get(result, "reason", py::str("未知原因"))));
            mark_placed(taken);
            return;
        }
        if (result.contains("classification")) {
            py::object classification = classification_record(result["classification"]);
            py::object category = classification.attr("category");
            py::object subcategory = classification.attr("subcategory");
            py::object confidence = classification.attr("confidence");
            category = sanitize_name(category);
            subcategory = sanitize_name(subcategory);
            if (!truthy(subcategory) || !truthy(subcategory.attr("strip")())) {
                subcategory = py::str("general");
                log_info("子类别名称为空，已标准化为'general'");
            }
            py::dict entry;
            entry["original_path"] = file_path;
            entry["filename"] = file_name;
            entry["confidence"] = confidence;
            add_to_tree(organized_files, category, subcategory, entry);
            log_info(format("已将文件 {} 分类到 {}/{} 类别 (置信度: {:.2f})", file_name, category,
                            subcategory, confidence));
            mark_placed(taken);
            ++classified;
            return;
        }
        py::object error = dict_get(result, "error", py::str("未知错误"));
        append_unclassified(file_info, error);
        log_info(format("处理文件 {} 时出错: {}", file_name, error));
        mark_placed(taken);
    }

    // ------------------------------------------- circuit breaker, statistics

    bool should_skip_due_to_circuit_breaker() {
        LockGuard hold(stats_lock);
        if (!breaker_open) return false;
        if (now() - breaker_last_failure > breaker_timeout) {
            breaker_open = false;
            breaker_failures = 0;
            log_info("断路器已重置，恢复处理");
            return false;
        }
        return true;
    }

    void update_error_stats(const py::str &error_type, bool is_success) {
        LockGuard hold(stats_lock);
        if (is_success) {
            error_stats[consecutive_failures] = 0;
            if (breaker_failures > 0) breaker_failures = std::max<long long>(0, breaker_failures - 2);
            if (breaker_open && breaker_failures <= 5) {
                breaker_open = false;
                breaker_failures = 0;
                log_info("断路器提前重置，因为最近处理成功且失败次数较少");
            }
            return;
        }
        std::string key = error_type.cast<std::string>();
        auto named = std::find(stat_names.begin(), stat_names.end(), key);
        if (named == stat_names.end()) raise(PyExc_KeyError, py::str(error_type));
        ++error_stats[named - stat_names.begin()];
        ++error_stats[consecutive_failures];
        ++breaker_failures;
        breaker_last_failure = now();

        long long errors = total_errors();
        long long processed = int_value(attr("processed_count"));
        long long total_processed = errors + (processed - errors);
        double error_rate =
            total_processed > 0 ? static_cast<double>(breaker_failures) / total_processed : 0.0;

        py::object reason = py::none();
        if (error_stats[consecutive_failures] >= error_stats[max_consecutive_failures]) {
            reason = format("连续失败次数过多: {}", error_stats[consecutive_failures]);
        } else if (breaker_failures >= 30 && error_rate > 0.8) {
            reason =
                format("总失败次数过多且错误率过高: {} 次失败, 错误率: {:.1%}", breaker_failures, error_rate);
        } else if (breaker_failures >= 80) {
            reason = format("总失败次数过多: {} (阈值: 80)", breaker_failures);
        }
        if (!reason.is_none()) {
            breaker_open = true;
            log_warning(format("断路器已打开，暂停处理。原因: {}", reason));
        }
    }

    // --------------------------------------------------------------- worker

    py::object thread_local_llm() {
        if (!py::hasattr(thread_local_pd, "llm")) {
            py::object model = attr("create_robust_llm")("llm_type"_a = llm_type, "model_name"_a = model_name,
                                                         "api_base"_a = api_base, "api_key"_a = api_key,
                                                         "max_retries"_a = 3, "timeout"_a = 120);
            thread_local_pd.attr("llm") = model;
            log_info(format("🔧 线程 {} 创建了独立的 LLM 实例",
                            attr("threading").attr("current_thread")().attr("name")));
        }
        return thread_local_pd.attr("llm");
    }

    static const char *error_class(const py::str &error_msg) {
        for (const ErrorClass &candidate : error_classes) {
            for (const char *keyword : candidate.keywords) {
                if (error_msg.contains(py::str(keyword))) return candidate.key;
            }
        }
        return "other_errors";
    }

    py::object process(py::handle file_info, py::handle thread_llm) {
        // Absent keys and prompts are handed on as empty texts, so a run with
        // default arguments can classify its files.
        py::object key = api_key.is_none() ? py::object(py::str("")) : api_key;
        py::object prompt = custom_prompt.is_none() ? py::object(py::str("")) : custom_prompt;
        return attr("process_single_file")(
            file_info, thread_llm, key, is_local, py::bool_(match_existing), existing_categories, prompt,
            image_recognition_method, processed_files, processed_files_lock, progress_callback, total_files,
            output_base_dir, reference_items, "max_retries"_a = 3, "retry_delay"_a = 1.0,
            "language"_a = language, "enable_cache"_a = true, "online_model"_a = model_name,
            "api_base"_a = api_base, "moonshot_key"_a = moonshot_key, "model_name"_a = model_name,
            "doubao_info"_a = doubao_info);
    }

    void worker() {
        py::object current = attr("threading").attr("current_thread")();
        unsigned long long thread_id = current_thread_ident();
        py::object thread_name = current.attr("name");
        log_info(format("工作线程 {}({}) 启动", thread_name, thread_id));

        py::object thread_llm;
        try {
            thread_llm = thread_local_llm();
        } catch (py::error_already_set &error) {
            // The thread ends with the error (the interpreter reports it);
            // the run keeps its text for the records it cannot reach.
            last_worker_error = error_text(error);
            throw;
        }

        while (!file_queue.attr("empty")().cast<bool>()) {
            try {
                if (should_skip_due_to_circuit_breaker()) {
                    {
                        LockGuard hold(stats_lock);
                        double remaining = breaker_timeout - (now() - breaker_last_failure);
                        log_warning(format("线程 {}: 断路器已打开，跳过处理。剩余等待时间: {:.1f}秒",
                                           thread_name, remaining));
                    }
                    sleep(1.0);
                    continue;
                }
                py::object file_info;
                try {
                    file_info = file_queue.attr("get")("block"_a = false);
                } catch (py::error_already_set &) {
                    break;  // another worker took the last record
                }
                handle_record(file_info, thread_llm, thread_id);
            } catch (py::error_already_set &error) {
                if (!is_ordinary(error)) throw;
                log_error(format("工作线程 {} 出现严重错误: {}", thread_id, error_text(error)));
                update_error_stats(py::str("other_errors"), false);
                sleep(0.5);
            }
        }
        log_info(format("工作线程 {} 结束", thread_id));
    }

    // One taken record: process, count, place; marked done exactly once
    // whatever happens.
    void handle_record(py::object file_info, py::handle thread_llm, unsigned long long thread_id) {
        auto mark_done = [&] {
            try {
                file_queue.attr("task_done")();
            } catch (py::error_already_set &) {
                // A failed task_done changes nothing a caller could act on.
            }
        };
        try {
            try {
                py::object result = process(file_info, thread_llm);
                if (result.contains("error")) {
                    py::str error_msg = result["error"].attr("lower")();
                    update_error_stats(py::str(error_class(error_msg)), false);
                } else {
                    update_error_stats(py::str(""), true);
                }
                handle_result(result, file_info);
            } catch (py::error_already_set &error) {
                if (!is_ordinary(error)) throw;
                py::str text = error_text(error);
                log_error(format("线程 {} 处理文件时出错: {}", thread_id, text));
                update_error_stats(py::str("other_errors"), false);
                py::dict error_result;
                error_result["file_info"] = file_info;
                error_result["error"] = format("处理异常: {}", text);
                handle_result(error_result, file_info);
            }
        } catch (py::error_already_set &) {
            mark_done();
            throw;
        }
        mark_done();
    }

    py::object start_thread(const std::string &name) {
        auto self = shared_from_this();
        py::cpp_function body([self] { self->worker(); });
        py::object thread = attr("threading").attr("Thread")("target"_a = body, "name"_a = name);
        thread.attr("daemon") = true;
        thread.attr("start")();
        threads.append(thread);
        return thread;
    }

    // ---------------------------------------------------------- monitoring

    // All records left in the queue become unclassified entries: used when a
    // recovery worker has ended too, so the run still ends.
    void give_up_on_queue() {
        py::object reason =
            last_worker_error.is_none()
                ? py::object(py::str("所有工作线程已停止，文件未被处理"))
                : py::object(format("所有工作线程已停止，文件未被处理: {}", last_worker_error));
        log_error(format("恢复线程也已停止，{} 个剩余文件标记为未分类", file_queue.attr("qsize")()));
        while (true) {
            py::object file_info;
            try {
                file_info = file_queue.attr("get")("block"_a = false);
            } catch (py::error_already_set &) {
                break;
            }
            py::dict result;
            result["file_info"] = file_info;
            result["error"] = reason;
            {
                LockGuard hold(stats_lock);
                ++error_stats[other_errors];
            }
            handle_result(result, file_info);
            file_queue.attr("task_done")();
        }
    }

    void monitor() {
        double last_check_time = start_time;
        long long last_processed_count = 0;
        int stuck_count = 0;

        try {
            while (!file_queue.attr("empty")().cast<bool>()) {
                try {
                    sleep(std::min(static_cast<double>(monitor_interval), 1.0));
                    double current_time = now();
                    if (current_time - last_check_time < monitor_interval) continue;
                    check(current_time, last_check_time, last_processed_count, stuck_count);
                } catch (py::error_already_set &error) {
                    if (!error.matches(PyExc_KeyboardInterrupt)) throw;
                    log_info("收到中断信号，正在停止处理...");
                    break;
                }
            }
            file_queue.attr("join")();
        } catch (py::error_already_set &error) {
            if (!is_ordinary(error)) throw;
            log_error(format("监控过程中出错: {}", error_text(error)));
        }

        log_info("等待所有工作线程完成...");
        for (py::handle thread : threads) {
            if (!thread.attr("is_alive")().cast<bool>()) continue;
            thread.attr("join")("timeout"_a = join_timeout);
            if (thread.attr("is_alive")().cast<bool>()) {
                log_warning(format("线程 {} 未能在2秒内完成，强制继续避免卡死", thread.attr("name")));
            }
        }
    }

    void check(double current_time, double &last_check_time, long long &last_processed_count,
               int &stuck_count) {
        long long current_processed = int_value(attr("processed_count"));
        double processing_rate =
            static_cast<double>(current_processed - last_processed_count) / monitor_interval;

        if (current_processed == last_processed_count && !file_queue.attr("empty")().cast<bool>()) {
            ++stuck_count;
            py::list alive_threads;
            for (py::handle thread : threads) {
                if (thread.attr("is_alive")().cast<bool>()) alive_threads.append(thread);
            }
            if (alive_threads.empty()) {
                log_warning(format("检测到处理停滞 ({}/{}) - 无活跃线程", stuck_count, max_stuck_cycles));
            } else {
                log_info(format("处理进度暂停 ({}/{}) - 线程正常运行中，可能在处理复杂文件", stuck_count,
                                max_stuck_cycles));
            }
            if (stuck_count >= max_stuck_cycles) {
                if (alive_threads.empty()) {
                    if (recoveries == 0) {
                        log_error("所有工作线程已停止，尝试恢复...");
                        attr("gc").attr("collect")();
                        const int recovery_workers = 1;
                        for (int k = 1; k <= recovery_workers; ++k)
                            start_thread("Recovery-Worker-" + std::to_string(k));
                        log_info(format("重新启动了 {} 个恢复线程", recovery_workers));
                        ++recoveries;
                    } else {
                        give_up_on_queue();
                    }
                    stuck_count = 0;
                } else {
                    log_warning("线程运行中但长时间无进度，可能在处理复杂文件（PDF/大图片）");
                    log_info(format("活跃线程数: {}/{}", py::len(alive_threads), py::len(threads)));
                    stuck_count = max_stuck_cycles / 2;
                }
            }
        } else {
            stuck_count = 0;
        }

        {
            LockGuard hold(stats_lock);
            long long errors = total_errors();
            py::object error_rate =
                current_processed > 0
                    ? py::object(py::float_(static_cast<double>(errors) / current_processed))
                    : py::object(py::int_(0));
            log_info(format("处理进度: {}/{} (速度: {:.1f}文件/秒, 错误率: {:.1%})", current_processed,
                            total_files, processing_rate, error_rate));
            if (error_rate.cast<double>() > 0.5 && current_processed > 10) {
                log_warning(format("错误率较高 ({:.1%})，请检查网络连接和API配置", error_rate));
            }
        }
        last_check_time = current_time;
        last_processed_count = current_processed;
    }

    // ----------------------------------------------------------- completion

    // Closes the tree to late workers; records that were never placed (only
    // possible when monitoring failed) are listed as unclassified.
    void close_tree() {
        LockGuard hold(results_lock);
        closed = true;
        for (py::handle record : records) {
            auto found = unplaced.find(record.ptr());
            if (found == unplaced.end()) continue;
            for (; found->second > 0; --found->second)
                append_unclassified(record, py::str("文件处理未完成：运行已结束"));
        }
    }

    py::object complete(py::object enable_aggregation, py::object max_categories) {
        double end_time = now();
        close_tree();

        {
            LockGuard hold(stats_lock);
            long long errors = total_errors();
            // Successes are the files placed in a category: never negative and
            // never a file counted twice, whatever the error counters hold.
            long long success_count = classified;
            long long total = int_value(total_files);
            double success_rate =
                static_cast<double>(success_count) / static_cast<double>(total > 1 ? total : 1);
            log_info("\n=== 处理完成统计 ===");
            log_info(format("总耗时: {:.2f} 秒", end_time - start_time));
            log_info(format("总文件数: {}", total_files));
            log_info(format("成功处理: {}", success_count));
            log_info(format("处理失败: {}", errors));
            log_info(format("成功率: {:.1%}", success_rate));
            if (errors > 0) {
                log_info("错误详情:");
                log_info(format("  网络错误: {}", error_stats[network_errors]));
                log_info(format("  文件错误: {}", error_stats[file_errors]));
                log_info(format("  AI错误: {}", error_stats[ai_errors]));
                log_info(format("  其他错误: {}", error_stats[other_errors]));
            }
            if (breaker_open) log_warning("注意: 断路器处于打开状态，部分文件可能未被处理");
            log_info("===================\n");
        }

        auto category_count = [](py::handle tree) -> long long {
            py::object categories = dict_get(tree, "categories", py::none());
            return categories.is_none() ? 0 : static_cast<long long>(py::len(categories));
        };

        log_info("开始合并相似类别...");
        long long categories_count = category_count(organized_files);
        if (categories_count > 1) {
            log_info(format("检测到 {} 个类别，尝试合并相似类别", categories_count));
            if (has_attr("merge_similar_categories")) {
                on_ordinary_error(
                    [&] {
                        py::object merged = attr("merge_similar_categories")(organized_files, 0.8, llm);
                        long long merged_count = category_count(merged);
                        if (merged_count < categories_count) {
                            log_info(
                                format("合并后的类别数量: {}（原数量: {}）", merged_count, categories_count));
                            organized_files = merged;
                        } else {
                            log_info("没有找到需要合并的类别");
                        }
                    },
                    [](py::error_already_set &error) {
                        log_error(format("合并类别时出错: {}", error_text(error)));
                        log_info("继续使用原始分类结果");
                    });
            }
        }

        if (truthy(enable_aggregation)) {
            log_info("开始智能聚合类别...");
            if (truthy(progress_callback)) {
                on_ordinary_error(
                    [&] {
                        progress_callback(total_files);
                        log_info("⏳ 所有文件已处理完成，正在优化分类结构...");
                    },
                    [](py::error_already_set &error) {
                        log_warning(format("通知聚合阶段失败: {}", error_text(error)));
                    });
            }
            if (has_attr("intelligent_aggregate_categories")) {
                on_ordinary_error(
                    [&] {
                        py::object aggregated = attr("intelligent_aggregate_categories")(
                            organized_files, llm, max_categories, language);
                        long long aggregated_count = category_count(aggregated);
                        long long original_count = category_count(organized_files);
                        if (aggregated_count < original_count) {
                            log_info(format("聚合后的类别数量: {}（原数量: {}）", aggregated_count,
                                            original_count));
                            organized_files = aggregated;
                        } else {
                            log_info("类别数量未超过限制，无需聚合");
                        }
                    },
                    [](py::error_already_set &error) {
                        log_error(format("智能聚合类别时出错: {}", error_text(error)));
                        log_info("继续使用合并后的分类结果");
                    });
            }
        } else {
            log_info("智能聚合功能已禁用");
        }
        return organized_files;
    }
};

// ------------------------------------------------------------ worker count

py::object calculate_optimal_workers(py::handle files_to_process, py::handle max_workers,
                                     py::handle is_local) {
    py::object thread_manager = import_from("lib.async_scanner", "thread_manager");
    long long total = static_cast<long long>(py::len(files_to_process));
    long long simple = 0, complex = 0, images = 0;
    static const char *simple_ext[] = {".txt", ".md", ".rtf", ".log", ".csv", ".json"};
    static const char *complex_ext[] = {".pdf", ".doc", ".docx", ".xls", ".xlsx", ".ppt", ".pptx"};
    static const char *image_ext[] = {".png", ".jpg", ".jpeg", ".bmp", ".tiff", ".webp", ".gif"};
    auto among = [](const std::string &extension, auto &table) {
        return std::find_if(std::begin(table), std::end(table),
                            [&](const char *e) { return extension == e; }) != std::end(table);
    };
    for (py::handle record : files_to_process) {
        std::string extension = lower_suffix(record["file_path"]).cast<std::string>();
        if (among(extension, simple_ext)) {
            ++simple;
        } else if (among(extension, complex_ext)) {
            ++complex;
        } else if (among(extension, image_ext)) {
            ++images;
        } else {
            ++complex;
        }
    }

    py::object get_workers = thread_manager.attr("get_workers_for_task");
    py::object advice;
    if (!truthy(is_local)) {
        advice = get_workers("online_model", total);
    } else if (static_cast<double>(images) > static_cast<double>(total) * 0.5) {
        advice = get_workers("image_processing", total, "complex");
    } else if (static_cast<double>(simple) > static_cast<double>(total) * 0.7) {
        advice = get_workers("local_model", total, "simple");
    } else {
        advice = get_workers("local_model", total, "medium");
    }

    py::object builtins_min = import("builtins").attr("min");
    py::object optimal;
    if (total <= 5) {
        optimal = py::int_(1);
    } else if (total <= 10) {
        optimal = builtins_min(advice, 2);
    } else if (total <= 50) {
        optimal = builtins_min(advice, max_workers);
    } else {
        optimal = builtins_min(advice + py::int_(2), max_workers);
    }
    log_info(format("文件分析: 简单文件 {} 个，复杂文件 {} 个，图片文件 {} 个", simple, complex, images));
    log_info(format("推荐线程数: {} (系统最大: {})", optimal, max_workers));
    return optimal;
}

void log_simple_and_complex(py::handle files_to_process) {
    long long total = static_cast<long long>(py::len(files_to_process));
    long long simple = 0;
    for (py::handle record : files_to_process) {
        std::string extension = lower_suffix(record["file_path"]).cast<std::string>();
        if (extension == ".txt" || extension == ".md" || extension == ".rtf") ++simple;
    }
    log_info(format("文件分析: 简单文件 {} 个，复杂文件 {} 个", simple, total - simple));
}

py::dict empty_tree() {
    py::dict tree;
    tree["categories"] = py::dict();
    tree["unclassified"] = py::list();
    return tree;
}

py::object process_directory(py::object files_to_process, py::object output_base_dir, py::object is_local,
                             py::object match_existing, py::object reference_items, py::object custom_prompt,
                             py::object image_recognition_method, py::object llm_type, py::object model_name,
                             py::object api_base, py::object api_key, py::object max_workers,
                             py::object tesseract_path, py::object progress_callback,
                             py::object enable_aggregation, py::object max_categories,
                             py::object enable_deduplication, py::object language, py::object moonshot_key,
                             py::object doubao_info) {
    set_attr("processed_count", py::int_(0));

    if (truthy(enable_deduplication)) {
        log_info("启用文件去重功能");
        if (has_attr("deduplicate_files_by_content")) {
            files_to_process = attr("deduplicate_files_by_content")(files_to_process, progress_callback);
        }
    } else {
        log_info("文件去重功能已禁用");
    }

    if (py::len(files_to_process) == 0) {
        log_warning("没有文件需要处理");
        return empty_tree();
    }

    if (!tesseract_path.is_none() && py::len(tesseract_path) > 0) {
        log_info(format("存在tesseract_path {}", tesseract_path));
        attr("pytesseract").attr("pytesseract").attr("tesseract_cmd") = tesseract_path;
    }

    py::object llm;
    py::object failure_text = on_ordinary_error(
        [&]() -> py::object {
            llm = attr("create_robust_llm")("llm_type"_a = llm_type, "model_name"_a = model_name,
                                            "api_base"_a = api_base, "api_key"_a = api_key,
                                            "max_retries"_a = 3, "timeout"_a = 120);
            log_info(format("LLM初始化成功: {}/{}", llm_type, model_name));
            return py::none();
        },
        [](py::error_already_set &error) -> py::object {
            return format("LLM初始化失败: {}", error_text(error));
        });
    if (!failure_text.is_none()) {
        log_error(failure_text);
        py::dict tree = empty_tree();
        py::list unclassified = tree["unclassified"];
        for (py::handle record : files_to_process) {
            py::dict entry;
            entry["original_path"] = record["file_path"];
            entry["filename"] = record["file"];
            entry["error"] = failure_text;
            unclassified.append(entry);
        }
        return tree;
    }

    attr("os").attr("makedirs")(output_base_dir, "exist_ok"_a = true);

    auto run = std::make_shared<Run>();
    run->output_base_dir = output_base_dir;
    run->is_local = is_local;
    run->reference_items = reference_items;
    run->custom_prompt = custom_prompt;
    run->image_recognition_method = image_recognition_method;
    run->llm_type = llm_type;
    run->model_name = model_name;
    run->api_base = api_base;
    run->api_key = api_key;
    run->progress_callback = progress_callback;
    run->language = language;
    run->moonshot_key = moonshot_key;
    run->doubao_info = doubao_info;
    run->match_existing = truthy(match_existing);
    run->llm = llm;

    py::object lock_type = attr("threading").attr("Lock");
    run->processed_files = py::set();
    run->processed_files_lock = lock_type();
    run->organized_files = empty_tree();
    run->results_lock = lock_type();
    run->existing_categories = py::list();

    if (run->match_existing) {
        run->existing_categories = attr("get_existing_categories")(output_base_dir);
        if (py::len(run->existing_categories) == 0) {
            log_info("警告：输出目录下没有找到任何分类目录，将使用默认分类方式");
            run->match_existing = false;
        }
    }

    run->total_files = py::int_(py::len(files_to_process));
    log_info(format("\n共找到 {} 个文件需要处理", run->total_files));

    run->file_queue = import_from("queue", "Queue")();
    for (py::handle record : files_to_process) {
        run->file_queue.attr("put")(record);
        run->records.append(record);
        ++run->unplaced[record.ptr()];
    }

    run->stats_lock = lock_type();
    run->thread_local_pd = attr("threading").attr("local")();

    run->start_time = run->now();
    py::object advice = calculate_optimal_workers(files_to_process, max_workers, is_local);
    // A run always has at least one worker, so its queue is always drained.
    long long worker_count = std::max<long long>(1, int_value(py::int_(advice)));
    log_info(format("🚀 使用 {} 线程并行处理文件（用户设置: {}）", worker_count, max_workers));
    log_simple_and_complex(files_to_process);
    log_info(format("启动 {} 个工作线程处理 {} 个文件", worker_count, run->total_files));
    for (long long k = 1; k <= worker_count; ++k) run->start_thread("Worker-" + std::to_string(k));

    run->monitor();
    return run->complete(enable_aggregation, max_categories);
}

}  // namespace

void define_directory_run(py::module_ &m) {
    def(
        m, "process_directory", "",
        [](py::object files_to_process, py::object output_base_dir, py::object is_local,
           py::object confidence_threshold, py::object match_existing, py::object reference_items,
           py::object custom_prompt, py::object image_recognition_method, py::object llm_type,
           py::object model_name, py::object api_base, py::object api_key, py::object max_workers,
           py::object tesseract_path, py::object progress_callback, py::object enable_aggregation,
           py::object max_categories, py::object enable_deduplication, py::object language,
           py::object moonshot_key, py::object doubao_info) {
            require_list(files_to_process, "files_to_process");
            require_str(output_base_dir, "output_base_dir");
            require_real(confidence_threshold, "confidence_threshold");
            require_dict(reference_items, "reference_items", Absent::allowed);
            require_str(custom_prompt, "custom_prompt", Absent::allowed);
            require_str(model_name, "model_name");
            require_str(api_base, "api_base", Absent::allowed);
            require_str(api_key, "api_key", Absent::allowed);
            require_int(max_workers, "max_workers");
            require_str(tesseract_path, "tesseract_path", Absent::allowed);
            require_int(max_categories, "max_categories");
            require_str(language, "language");
            require_str(moonshot_key, "moonshot_key", Absent::allowed);
            require_dict(doubao_info, "doubao_info", Absent::allowed);
            return process_directory(files_to_process, output_base_dir, is_local, match_existing,
                                     reference_items, custom_prompt, image_recognition_method, llm_type,
                                     model_name, api_base, api_key, max_workers, tesseract_path,
                                     progress_callback, enable_aggregation, max_categories,
                                     enable_deduplication, language, moonshot_key, doubao_info);
        },
        py::arg("files_to_process"), py::arg("output_base_dir"), py::arg("is_local") = false,
        py::arg("confidence_threshold") = 0.8, py::arg("match_existing") = false,
        py::arg("reference_items") = py::none(), py::arg("custom_prompt") = py::none(),
        py::arg("image_recognition_method") = "tesseract", py::arg("llm_type") = "openai",
        py::arg("model_name") = "gpt-3.5-turbo", py::arg("api_base") = py::none(),
        py::arg("api_key") = py::none(), py::arg("max_workers") = 4, py::arg("tesseract_path") = py::none(),
        py::arg("progress_callback") = py::none(), py::arg("enable_aggregation") = true,
        py::arg("max_categories") = 8, py::arg("enable_deduplication") = false,
        py::arg("language") = "Chinese", py::arg("moonshot_key") = py::none(),
        py::arg("doubao_info") = py::none());
}

}  // namespace ai::pipeline
