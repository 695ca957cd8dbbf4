/*
 * Sorts error texts into failure classes and keeps the failure counters under one lock, opening
 * the breaker when reason_to_open gives a reason. An open breaker closes when remaining_pause
 * finds the pause over, or sooner after enough successes. Closing leaves the per-class counts
 * alone.
 */
#include "ai/pipeline/circuit_breaker.hpp"

namespace ai::pipeline {

namespace {

constexpr long long max_consecutive_failures = 15;
constexpr double pause_seconds = 20;

}  // namespace

Failure failure_class(py::handle error) {
    // The groups are tried in order and the first hit wins: "connection lost while reading file"
    // is network, not file.
    py::str text = lower(error);
    if (contains_any(text, {"network", "timeout", "connection", "api"})) return Failure::network;
    if (contains_any(text, {"file", "permission", "not found"})) return Failure::file;
    if (contains_any(text, {"ai", "model", "classification"})) return Failure::ai;
    return Failure::other;
}

void CircuitBreaker::record_success() {
    LockGuard hold(lock_);
    consecutive_failures_ = 0;
    // If 15 straight failures opened it with recent_failures_ at 15, the fifth success closes it:
    // 13, 11, 9, 7, 5.
    recent_failures_ = std::max(0LL, recent_failures_ - 2);
    if (open_ && recent_failures_ <= 5) close("断路器提前重置，因为最近处理成功且失败次数较少");
}

void CircuitBreaker::record_failure(Failure failure) {
    // Comes before the lock below, because count_only takes lock_ itself.
    count_only(failure);
    LockGuard hold(lock_);
    ++consecutive_failures_;
    ++recent_failures_;
    last_failure_time_ = now();
    py::object reason = reason_to_open();
    if (reason.is_none()) return;
    open_ = true;
    log_warning("断路器已打开，暂停处理。原因: {}", reason);
}

void CircuitBreaker::count_only(Failure failure) {
    LockGuard hold(lock_);
    ++counts_.by_class[static_cast<size_t>(failure)];
}

std::optional<double> CircuitBreaker::remaining_pause() {
    LockGuard hold(lock_);
    if (!open_) return std::nullopt;
    // Measured from the latest failure, so one recorded while open starts the 20 seconds again.
    double remaining = pause_seconds - (now() - last_failure_time_);
    if (remaining >= 0) return remaining;
    close("断路器已重置，恢复处理");
    return std::nullopt;
}

bool CircuitBreaker::is_open() const {
    LockGuard hold(lock_);
    return open_;
}

FailureCounts CircuitBreaker::counts() const {
    LockGuard hold(lock_);
    return counts_;
}

// Callers hold lock_. consecutive_failures_ is kept, so after 15 in a row the next failure reopens
// at once unless a success comes first.
void CircuitBreaker::close(const char *line) {
    open_ = false;
    recent_failures_ = 0;
    log_info(line);
}

py::object CircuitBreaker::reason_to_open() const {
    if (consecutive_failures_ >= max_consecutive_failures)
        return format("连续失败次数过多: {}", consecutive_failures_);
    double processed = real_value(attr("processed_count"));
    double rate = processed > 0 ? static_cast<double>(recent_failures_) / processed : 0;
    // 30 recent failures among 35 processed give 0.857 and open it; among 40 they give 0.75 and do
    // not.
    if (recent_failures_ >= 30 && rate > 0.8) {
        return format("总失败次数过多且错误率过高: {} 次失败, 错误率: {:.1%}", recent_failures_, rate);
    }
    if (recent_failures_ >= 80) return format("总失败次数过多: {} (阈值: 80)", recent_failures_);
    return py::none();
}

}  // namespace ai::pipeline
