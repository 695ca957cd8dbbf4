#include "ai/pipeline/workers.hpp"

#include "ai/records/records.hpp"

namespace ai::pipeline {

Workers::Workers(py::handle records, ModelSettings model, FileSettings settings)
    : settings_(std::move(settings)),
      models_(std::move(model)),
      placement_(records),
      queue_(attr("Queue")()),
      all_taken_(call_method(attr("threading"), "Event")) {
    for (py::ssize_t index = 0; index < total_files(); ++index) call_method(queue_, "put", index);
}

bool Workers::has_queued_records() const { return !truthy(call_method(queue_, "empty")); }

void Workers::start(const Value &name) {
    threads_.append(start_daemon(closure("worker", [self = shared_from_this()] { self->work(); }), name));
}

py::ssize_t Workers::alive_count() const {
    py::ssize_t count = 0;
    for (py::handle thread : threads_) count += is_alive(thread);
    return count;
}

void Workers::give_up_on_queue() {
    py::str reason = interned("所有工作线程已停止，文件未被处理");
    if (start_error_) reason = concat(reason, ": ", *start_error_);
    log_error("恢复线程也已停止，{} 个剩余文件标记为未分类", call_method(queue_, "qsize"));
    while (auto taken = take_next(queue_)) {
        auto index = static_cast<size_t>(int_value(*taken));
        breaker_.count_only(Failure::other);
        placement_.settle(index, failed_result(placement_.records()[index], reason));
        call_method(queue_, "task_done");
    }
}

void Workers::wait_until_taken(double seconds) const { wait_for_event(all_taken_, seconds); }

void Workers::wait_until_drained() const { call_method(queue_, "join"); }

void Workers::join_briefly() const {
    log_info("等待所有工作线程完成...");
    for (py::handle thread : threads_) {
        if (!join_thread(thread, 2.0))
            log_warning("线程 {} 未能在2秒内完成，强制继续避免卡死", member(thread, "name"));
    }
}

void Workers::work() {
    log_info("工作线程 {}({}) 启动", thread_name(), thread_ident());
    // Without a model the thread ends with the error, which the interpreter
    // reports; the run keeps its text for the records that it cannot reach.
    on_ordinary_error([&] { models_.for_this_thread(); },
                      [&](const Error &error) {
                          start_error_ = error.text();
                          error.raise();
                      });
    auto survive = [&](const Error &error) {
        log_error("工作线程 {} 出现严重错误: {}", thread_ident(), error.text());
        breaker_.record_failure(Failure::other);
        sleep(0.5);
        return true;
    };
    while (has_queued_records() && on_ordinary_error([&] { return take_one(); }, survive)) {
    }
    log_info("工作线程 {} 结束", thread_ident());
}

// False when another worker took the last record.
bool Workers::take_one() {
    if (auto remaining = breaker_.remaining_pause()) {
        log_warning("线程 {}: 断路器已打开，跳过处理。剩余等待时间: {:.1f}秒", thread_name(), *remaining);
        sleep(1.0);
        return true;
    }
    if (closed_) return false;
    auto taken = take_next(queue_);
    if (!taken) {
        call_method(all_taken_, "set");
        return false;
    }
    if (!has_queued_records()) call_method(all_taken_, "set");
    finally([&] { handle(static_cast<size_t>(int_value(*taken))); },
            [&] { call_method(queue_, "task_done"); });
    return true;
}

void Workers::handle(size_t index) {
    py::object file_info = placement_.records()[index];
    on_ordinary_error(
        [&] {
            py::object result =
                claims_.claim(file_info["file_path"]) ? process(file_info) : skipped_result(file_info);
            if (contains(result, "error")) {
                // The abandoned call still holds the model's only connection.
                if (starts_with(result["error"], "文件分类超时: ")) models_.discard();
                breaker_.record_failure(failure_class(result["error"]));
            } else if (contains(result, "classification") && is_unanswered(result["classification"])) {
                breaker_.record_failure(Failure::network);
            } else {
                breaker_.record_success();
            }
            placement_.settle(index, result);
        },
        [&](const Error &error) {
            log_error("线程 {} 处理文件时出错: {}", thread_ident(), error.text());
            breaker_.record_failure(Failure::other);
            placement_.settle(index, failed_result(file_info, format("处理异常: {}", error.text())));
        });
}

py::object Workers::process(py::handle file_info) const {
    const LoaderSettings &loader = settings_.loader;
    const auto &[custom_prompt, reference_items, language] = settings_.classification;
    return attr("process_single_file")(file_info, models_.for_this_thread(), loader.api_key, loader.is_local,
                                       truthy(settings_.existing_categories), settings_.existing_categories,
                                       custom_prompt, loader.image_recognition_method, processed_files_,
                                       processed_files_lock_, settings_.progress_callback, total_files(),
                                       settings_.output_base_dir, reference_items,
                                       **make_dict({{"max_retries", 3},
                                                    {"retry_delay", 1.0},
                                                    {"language", language},
                                                    {"enable_cache", true},
                                                    {"online_model", loader.model_name},
                                                    {"api_base", loader.api_base},
                                                    {"moonshot_key", loader.moonshot_key},
                                                    {"model_name", loader.model_name},
                                                    {"doubao_info", loader.doubao_info}}));
}

}  // namespace ai::pipeline
