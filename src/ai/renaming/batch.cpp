// rename_files_batch: many files on a few daemon workers, one record for each.

#include <memory>

#include "ai/renaming/batch_models.hpp"
#include "ai/renaming/parameters.hpp"
#include "ai/renaming/renaming.hpp"
#include "ai/renaming/result.hpp"

namespace ai::renaming {

namespace {

// On a worker even `SystemExit` has nobody to reach. It would only end the
// thread and leave the caller waiting, so workers catch every kind of error.
template <class Body>
void logging_any_error(const char *pattern, Body body) {
    on_error(PyExc_BaseException, body, [&](const Error &error) { log_error(pattern, error.text()); });
}

// What the caller and its workers share; they own it together, as an interrupt
// can end the call first. The GIL guards the slots and the count: each changes
// in one step that runs no Python code.
class Batch {
  public:
    explicit Batch(const Arguments &args)
        : paths_(args["file_paths"]),
          keywords_(shared_keywords(args)),
          status_callback_(args["status_callback"]),
          progress_callback_(args["progress_callback"]),
          models_(args),
          queue_(attr("Queue")()),
          results_(paths_.size(), py::none()) {
        for (size_t index = 0; index < total_files(); ++index) call_method(queue_, "put", index);
    }

    size_t total_files() const { return results_.size(); }

    // A worker's life. All tasks are queued before the first worker starts, so
    // an empty queue means that there is no more to do.
    void work() {
        while (auto task = take_next(queue_)) {
            // What is still raised here comes from a failing logger.
            without_raising([&] { handle(static_cast<size_t>(int_value(*task))); });
            call_method(queue_, "task_done");
        }
    }

    void wait_until_done() const { call_method(queue_, "join"); }

    void drop_queued_tasks() const {
        while (take_next(queue_)) call_method(queue_, "task_done");
    }

    py::list records() const {
        py::list records;
        for (size_t index = 0; index < total_files(); ++index) {
            py::object record = results_[index];
            records.append(record.is_none() ? worker_error(index, "未返回结果") : record);
        }
        return records;
    }

  private:
    py::object worker_error(size_t index, const Value &reason) const {
        return error_record(paths_[index], concat("线程执行出错: ", reason));
    }

    py::object rename(size_t index) const {
        return attr("rename_single_file_thread_safe")(
            "file_path"_a = paths_[index], "llm"_a = models_.for_this_thread(), "file_index"_a = index,
            "total_files"_a = total_files(), **keywords_);
    }

    void handle(size_t index) {
        py::object record = on_error(
            PyExc_BaseException, [&] { return rename(index); },
            [&](const Error &error) {
                without_raising([&] { log_error("工作线程出错: {}", error.text()); });
                return worker_error(index, error.text());
            });
        update_progress_and_status(record, index);
    }

    void update_progress_and_status(const py::object &record, size_t index) {
        results_[index] = record;
        ++completed_count_;
        logging_any_error("状态回调出错: {}", [&] {
            if (truthy(status_callback_)) status_callback_(record["original_path"], record);
        });
        logging_any_error("进度回调出错: {}", [&] {
            if (truthy(progress_callback_)) progress_callback_(percentage(completed_count_, total_files()));
        });
    }

    py::tuple paths_;  // a copy: a callback may change the host's list
    py::dict keywords_;
    py::object status_callback_;
    py::object progress_callback_;
    BatchModels models_;
    py::object queue_;
    std::vector<py::object> results_;
    size_t completed_count_ = 0;
};

void run_workers(const std::shared_ptr<Batch> &batch, long long count) {
    py::list threads;
    finally(
        [&] {
            while (length(threads) < count)
                threads.append(start_daemon(closure("worker", [batch] { batch->work(); })));
            batch->wait_until_done();
        },
        // When the call ends early, only the files in flight go on.
        [&] { batch->drop_queued_tasks(); });
    for (py::handle thread : threads) {
        if (!join_thread(thread, 3)) log_warning("重命名线程 {} 仍在运行，强制继续", member(thread, "name"));
    }
}

py::list rename_files_batch(const Arguments &args) {
    if (!truthy(args["file_paths"])) return py::list();
    const py::object &max_workers = args["max_workers"];
    auto batch = std::make_shared<Batch>(args);
    auto total = static_cast<long long>(batch->total_files());
    log_info("开始批量重命名 {} 个文件，使用 {} 个线程", total, max_workers);
    long long workers = std::clamp(int_value(max_workers), 1LL, total);
    log_info("🚀 使用 {} 线程并行重命名（用户设置: {}）", workers, max_workers);
    run_workers(batch, workers);

    py::list records = batch->records();
    long long successes = 0;
    for (py::handle record : records) successes += equals(dict_get(record, "status"), "success");
    log_info("批量重命名完成: 成功 {} 个，失败 {} 个", successes, total - successes);
    return records;
}

}  // namespace

void define_batch() {
    def("rename_files_batch", "多线程批量生成新文件名，按输入顺序返回结果记录",
        Parameters{{"file_paths", Kind::list}} + leading_parameters() +
            Parameters{{"max_workers", Kind::integer, 5},
                       {"progress_callback", Kind::any, none},
                       {"status_callback", Kind::any, none}} +
            trailing_parameters(),
        rename_files_batch);
}

}  // namespace ai::renaming
