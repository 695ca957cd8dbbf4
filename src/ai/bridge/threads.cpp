#include "ai/bridge/threads.hpp"

#include "ai/bridge/errors.hpp"
#include "ai/bridge/function.hpp"

namespace ai {

namespace {

// At exit the interpreter lets every pool work off its whole queue. This is the
// flag by which `submit` refuses new tasks from then on.
bool pools_are_shutting_down() {
    return truthy(member_or(import_from("concurrent.futures", "thread"), "_shutdown", false));
}

// CPython joins a pool's threads at exit twice over: the pool's own exit hook
// joins every thread listed in `_threads_queues`, and `threading._shutdown`
// every thread whose state lock is among `_shutdown_locks`, which is every
// thread that is not a daemon. A thread taken off both lists is left to the
// interpreter's end like a daemon; a thread still inside the module then is
// parked (thread_exit.cpp).
void release_from_exit(py::handle thread) {
    py::object queues = member_or(import_from("concurrent.futures", "thread"), "_threads_queues", py::none());
    if (!queues.is_none()) call_method(queues, "pop", thread, py::none());
    py::object threading = import("threading");
    py::object locks = member_or(threading, "_shutdown_locks", py::none());
    py::object state_lock = member_or(thread, "_tstate_lock", py::none());
    if (locks.is_none() || state_lock.is_none()) return;
    LockGuard guard(member(threading, "_shutdown_locks_lock"));
    call_method(locks, "discard", state_lock);
}

}  // namespace

double now() { return real_value(call_method(attr("time"), "time")); }

void sleep(double seconds) { call_method(attr("time"), "sleep", seconds); }

unsigned long thread_ident() { return PyThread_get_thread_ident(); }

py::str thread_name() { return member(call_method(attr("threading"), "current_thread"), "name"); }

py::object start_daemon(py::handle target, const Value &name) {
    py::object thread =
        call_method(attr("threading"), "Thread", "target"_a = target, "name"_a = name, "daemon"_a = true);
    call_method(thread, "start");
    return thread;
}

bool wait_for_event(py::handle event, double seconds) {
    if (attr("time").is(import("time"))) return truthy(call_method(event, "wait", seconds));
    sleep(seconds);
    return truthy(call_method(event, "is_set"));
}

bool is_alive(py::handle thread) { return truthy(call_method(thread, "is_alive")); }

bool join_thread(py::handle thread, const Value &seconds) {
    call_method(thread, "join", seconds);
    return !is_alive(thread);
}

py::object new_lock() { return call_method(attr("threading"), "Lock"); }

LockGuard::LockGuard(py::handle lock) : lock_(Value(lock)) { call_method(lock_, "__enter__"); }

LockGuard::~LockGuard() {
    without_raising([&] { call_method(lock_, "__exit__", py::none(), py::none(), py::none()); });
}

std::optional<py::object> take_next(py::handle queue) {
    py::object empty = import_from("queue", "Empty");
    return on_error(
        empty, [&]() -> std::optional<py::object> { return call_method(queue, "get_nowait"); }, ignore_error);
}

PerThread::PerThread() : store_(call_method(attr("threading"), "local")) {}

py::object PerThread::get(const std::function<py::object()> &make) const {
    if (!py::hasattr(store_, "value")) store_.attr("value") = make();
    return member(store_, "value");
}

void PerThread::reset() const { call_method(member(store_, "__dict__"), "clear"); }

py::object submit(py::handle executor, py::handle task, const py::tuple &arguments) {
    // The pool starts a thread, if any, inside `submit`.
    py::object threads = member_or(executor, "_threads", py::tuple());
    py::ssize_t before = length(threads);
    py::object future = member(executor, "submit")(task, *arguments);
    if (length(threads) != before) {
        for (py::handle thread : py::list(threads)) release_from_exit(thread);
    }
    return future;
}

Pool::Pool(py::handle max_workers) : executor_(attr("ThreadPoolExecutor")("max_workers"_a = max_workers)) {}

void Pool::serve(const std::function<void()> &rounds) const {
    auto close = [&](bool wait) {
        call_method(executor_, "shutdown", "wait"_a = wait, "cancel_futures"_a = true);
    };
    on_error(PyExc_BaseException, rounds, [&](const Error &error) {
        // After an interrupt the host wants out; the tasks in flight end on their own.
        close(error.matches(PyExc_Exception));
        error.raise();
    });
    close(true);
}

void Pool::run(py::handle items, std::function<py::object(py::handle item)> task,
               const std::function<void(py::handle item, py::handle future)> &on_done) const {
    py::object run_task =
        function("task", nullptr, {{"item"}}, [task = std::move(task)](const Arguments &args) {
            if (pools_are_shutting_down())
                raise(PyExc_RuntimeError, "cannot run a task after interpreter shutdown");
            return task(args["item"]);
        });
    py::dict item_of;
    for (py::handle item : items) item_of[submit(executor_, run_task, py::make_tuple(item))] = item;
    for (py::handle future : attr("as_completed")(item_of)) on_done(Value(item_of[future]), future);
}

void run_on_pool(py::handle max_workers, py::handle items, std::function<py::object(py::handle item)> task,
                 const std::function<void(py::handle item, py::handle future)> &on_done) {
    Pool pool(max_workers);
    pool.serve([&] { pool.run(items, std::move(task), on_done); });
}

}  // namespace ai
