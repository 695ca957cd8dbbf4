#pragma once

#include "ai/pipeline/workers.hpp"

namespace ai::pipeline {

// Watches a run from the calling thread: reports its progress, notices when it
// stands still, and replaces workers that have all died, once.
class StallMonitor {
  public:
    StallMonitor(Workers &workers, double start_time) : workers_(workers), last_check_time_(start_time) {}

    // Returns when every record is done, or when watching itself failed.
    void watch();

  private:
    void tick();
    void note_stall();
    void recover();
    void report_progress(long long processed) const;

    Workers &workers_;
    double last_check_time_;
    long long last_processed_ = 0;
    int stalled_checks_ = 0;
    bool recovered_ = false;
};

}  // namespace ai::pipeline
