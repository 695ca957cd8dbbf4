#pragma once

#include <atomic>
#include <memory>

#include "ai/chat/model.hpp"
#include "ai/pipeline/circuit_breaker.hpp"
#include "ai/pipeline/file_result.hpp"
#include "ai/pipeline/placement.hpp"
#include "ai/pipeline/run_settings.hpp"

namespace ai::pipeline {

// What a standard run hands to `process_single_file` for every record.
struct FileSettings {
    LoaderSettings loader;
    ClassificationSettings classification;
    py::object output_base_dir;
    py::object existing_categories;  // empty when matching is off
    py::object progress_callback;
};

// The worker threads of a standard run and the queue that they drain. Each
// thread shares the ownership, so this lives until the call has returned and
// the last worker has ended. The locks of its members are never nested.
class Workers : public std::enable_shared_from_this<Workers> {
  public:
    Workers(py::handle records, ModelSettings model, FileSettings settings);

    CircuitBreaker &breaker() { return breaker_; }
    Placement &placement() { return placement_; }
    py::ssize_t total_files() const { return length(placement_.records()); }
    bool has_queued_records() const;

    // The rest is for the calling thread only.
    void start(const Value &name);
    py::ssize_t started_count() const { return length(threads_); }
    py::ssize_t alive_count() const;

    // Lists the records still queued as unclassified: no worker is left to take them.
    void give_up_on_queue();

    // Waits at most `seconds` for the last record to be taken.
    void wait_until_taken(double seconds) const;
    void wait_until_drained() const;
    void join_briefly() const;

    // Once the call has ended, workers take no further record; those in
    // flight go on.
    void close() { closed_ = true; }

  private:
    void work();
    bool take_one();
    void handle(size_t index);
    py::object process(py::handle file_info) const;

    FileSettings settings_;
    chat::WorkerModels models_;
    CircuitBreaker breaker_;
    Placement placement_;
    PathClaims claims_;
    py::object queue_;      // of indices into the records
    py::object all_taken_;  // a threading.Event, set when the queue is first seen empty
    py::set processed_files_;
    py::object processed_files_lock_ = new_lock();
    py::list threads_;
    std::optional<py::str> start_error_;  // why a worker could not make its model
    std::atomic<bool> closed_ = false;
};

}  // namespace ai::pipeline
