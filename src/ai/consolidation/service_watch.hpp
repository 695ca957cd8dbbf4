// How much of a dead or slow model one consolidation call puts up with. A
// service that stops answering after the files are classified would otherwise
// cost each of the merge's pairs its full time-out and retries: hours for a
// tree of twenty names. Once the service has plainly failed in a call, the call
// asks it nothing more; the rules decide the rest, and nothing they decide that
// way is remembered.
#pragma once

#include <functional>

#include "ai/bridge/bridge.hpp"

namespace ai::consolidation {

class ServiceWatch {
  public:
    // `rest` says, in the one log line, what becomes of the rest of the call.
    explicit ServiceWatch(const char *rest);

    // False once the service has plainly failed: from then on, and the first
    // time, after the one log line. Requires the GIL.
    bool may_ask();

    // The answer that `request` gives, made on a daemon thread of its own and
    // waited for only as long as the call may still wait; nothing when the
    // service has failed, before or now. A request left unanswered runs on, and
    // keeps the service busy, so it is the last. An error of the request, or an
    // empty answer, counts as a failure; the error is raised again.
    std::optional<py::str> ask(std::function<py::str()> request);

  private:
    void give_up(const py::str &cause);

    const char *rest_;
    double deadline_;
    py::object budget_;
    py::object answer_wait_;
    long long failure_limit_;
    long long failures_in_a_row_ = 0;
    bool has_failed_ = false;
};

// Makes `watch` the one that `current_watch` gives on this thread, for the
// scope: the merge's similarity tests ask through it.
class WatchScope {
  public:
    explicit WatchScope(ServiceWatch &watch);
    ~WatchScope();
    WatchScope(const WatchScope &) = delete;
    WatchScope &operator=(const WatchScope &) = delete;

  private:
    ServiceWatch *outer_;
};

// The watch of the merge that runs on this thread; null outside one.
ServiceWatch *current_watch();

void define_service_watch();

}  // namespace ai::consolidation
