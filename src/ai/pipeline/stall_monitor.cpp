#include "ai/pipeline/stall_monitor.hpp"

namespace ai::pipeline {

namespace {

constexpr double check_interval = 3;
constexpr int max_stalled_checks = 20;

}  // namespace

void StallMonitor::watch() {
    on_ordinary_error(
        [&] {
            on_error(
                PyExc_KeyboardInterrupt,
                [&] {
                    while (workers_.has_queued_records()) tick();
                },
                [](const Error &) { log_info("收到中断信号，正在停止处理..."); });
            workers_.wait_until_drained();
        },
        [](const Error &error) { log_error("监控过程中出错: {}", error.text()); });
}

void StallMonitor::tick() {
    // Cut short when the last record is taken, so that a run is not held up by
    // the rest of the second.
    workers_.wait_until_taken(1.0);
    double time = now();
    if (time - last_check_time_ < check_interval) return;
    long long processed = int_value(attr("processed_count"));
    if (processed == last_processed_ && workers_.has_queued_records()) {
        note_stall();
    } else {
        stalled_checks_ = 0;
    }
    report_progress(processed);
    last_check_time_ = time;
    last_processed_ = processed;
}

void StallMonitor::note_stall() {
    ++stalled_checks_;
    py::ssize_t alive = workers_.alive_count();
    if (alive == 0) {
        log_warning("检测到处理停滞 ({}/{}) - 无活跃线程", stalled_checks_, max_stalled_checks);
        if (stalled_checks_ >= max_stalled_checks) recover();
        return;
    }
    log_info("处理进度暂停 ({}/{}) - 线程正常运行中，可能在处理复杂文件", stalled_checks_,
             max_stalled_checks);
    if (stalled_checks_ < max_stalled_checks) return;
    log_warning("线程运行中但长时间无进度，可能在处理复杂文件（PDF/大图片）");
    log_info("活跃线程数: {}/{}", alive, workers_.started_count());
    stalled_checks_ = max_stalled_checks / 2;
}

void StallMonitor::recover() {
    stalled_checks_ = 0;
    if (std::exchange(recovered_, true)) return workers_.give_up_on_queue();
    log_error("所有工作线程已停止，尝试恢复...");
    call_method(attr("gc"), "collect");
    workers_.start("Recovery-Worker-1");
    log_info("重新启动了 1 个恢复线程");
}

void StallMonitor::report_progress(long long processed) const {
    double speed = static_cast<double>(processed - last_processed_) / check_interval;
    double failures = static_cast<double>(workers_.breaker().counts().total());
    double error_rate = processed > 0 ? failures / static_cast<double>(processed) : 0;
    log_info("处理进度: {}/{} (速度: {:.1f}文件/秒, 错误率: {:.1%})", processed, workers_.total_files(),
             speed, error_rate);
    if (error_rate > 0.5 && processed > 10)
        log_warning("错误率较高 ({:.1%})，请检查网络连接和API配置", error_rate);
}

}  // namespace ai::pipeline
