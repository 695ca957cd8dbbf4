#include "ai/consolidation/service_watch.hpp"

#include <algorithm>
#include <memory>

namespace ai::consolidation {

namespace {

// Module attributes, read when a call starts: how long one request may go
// unanswered, how long one call may ask in all, and how many failed requests in
// a row show that the service is down.
constexpr const char *answer_wait = "_CONSOLIDATION_ANSWER_WAIT";
constexpr const char *time_budget = "_CONSOLIDATION_TIME_BUDGET";
constexpr const char *failure_limit = "_CONSOLIDATION_FAILURES_IN_A_ROW";

thread_local ServiceWatch *current = nullptr;

// Written by the request's thread, and read by the caller once that has ended.
struct Outcome {
    std::optional<py::str> answer;
    std::optional<Error> error;
};

}  // namespace

ServiceWatch::ServiceWatch(const char *rest)
    : rest_(rest),
      budget_(attr(time_budget)),
      answer_wait_(attr(answer_wait)),
      failure_limit_(int_value(attr(failure_limit))) {
    deadline_ = now() + real_value(budget_);
}

void ServiceWatch::give_up(const py::str &cause) {
    has_failed_ = true;
    log_warning("LLM服务已无法正常使用（{}），{}", cause, rest_);
}

bool ServiceWatch::may_ask() {
    if (has_failed_) return false;
    if (failures_in_a_row_ >= failure_limit_) {
        give_up(format("连续 {} 次请求失败", failures_in_a_row_));
    } else if (now() >= deadline_) {
        give_up(format("已用完 {} 秒的时间预算", budget_));
    }
    return !has_failed_;
}

std::optional<py::str> ServiceWatch::ask(std::function<py::str()> request) {
    if (!may_ask()) return std::nullopt;
    auto outcome = std::make_shared<Outcome>();
    py::object thread = start_daemon(closure("request", [request = std::move(request), outcome] {
        on_error(
            PyExc_BaseException, [&] { outcome->answer = request(); },
            [&](const Error &error) { outcome->error = error; });
    }));
    double longest = real_value(answer_wait_);
    double left = deadline_ - now();
    if (!join_thread(thread, std::max(0.0, std::min(longest, left)))) {
        give_up(left < longest ? format("已用完 {} 秒的时间预算", budget_)
                               : format("{} 秒内没有回答", answer_wait_));
        return std::nullopt;
    }
    if (outcome->error) {
        ++failures_in_a_row_;
        outcome->error->raise();
    }
    if (!outcome->answer) raise(PyExc_RuntimeError, "LLM请求没有正常结束");
    failures_in_a_row_ = length(*outcome->answer) == 0 ? failures_in_a_row_ + 1 : 0;
    return outcome->answer;
}

WatchScope::WatchScope(ServiceWatch &watch) : outer_(current) { current = &watch; }

WatchScope::~WatchScope() { current = outer_; }

ServiceWatch *current_watch() { return current; }

void define_service_watch() {
    set_attr(answer_wait, 20);
    set_attr(time_budget, 300);
    set_attr(failure_limit, 3);
}

}  // namespace ai::consolidation
