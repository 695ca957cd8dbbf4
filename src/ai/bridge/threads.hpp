// Threads, locks, queues and waits. They are all Python's own, because the
// host sees their names and flags, and they release the GIL while they block.
//
// A thread may still be inside the module when the interpreter exits;
// thread_exit.cpp makes that harmless.
#pragma once

#include <functional>
#include <optional>

#include "ai/bridge/python.hpp"

namespace ai {

// `time.time()` and `time.sleep(seconds)`, through the module's `time`.
double now();
void sleep(double seconds);

// `threading.get_ident()` and `threading.current_thread().name`.
unsigned long thread_ident();
py::str thread_name();

// Starts a daemon thread that runs `target`, a `closure`. The thread can
// outlive its starter, so the closure owns all that it uses.
py::object start_daemon(py::handle target, const Value &name = py::none());

bool is_alive(py::handle thread);

// Waits at most `seconds` of the module's clock for `event`, a
// `threading.Event`; true when it is set. A stand-in clock (a host's or a
// test's) cannot be woken, so with one the whole time is slept on it.
bool wait_for_event(py::handle event, double seconds);

// Waits at most `seconds` for the thread; true when it has ended.
bool join_thread(py::handle thread, const Value &seconds);

// A new `threading.Lock`.
py::object new_lock();

// `with lock:` for a C++ scope.
class LockGuard {
  public:
    explicit LockGuard(py::handle lock);
    ~LockGuard();
    LockGuard(const LockGuard &) = delete;
    LockGuard &operator=(const LockGuard &) = delete;

  private:
    py::object lock_;
};

// The next item of a `Queue`, or nothing when it is empty.
std::optional<py::object> take_next(py::handle queue);

// One value for each thread, kept in a `threading.local`.
class PerThread {
  public:
    PerThread();

    // The calling thread's value, made on first use.
    py::object get(const std::function<py::object()> &make) const;

    // The calling thread's next `get` makes a new one.
    void reset() const;

  private:
    py::object store_;
};

// `executor.submit(task, *arguments)` on a `ThreadPoolExecutor`. Its threads keep
// the names and flags that Python gives them, but the interpreter's exit does
// not wait for them, as it does not for a daemon thread: a request in flight can
// hold one for minutes, and the host must be able to quit at any time.
py::object submit(py::handle executor, py::handle task, const py::tuple &arguments);

// A `ThreadPoolExecutor` whose threads serve one round of tasks after another.
class Pool {
  public:
    explicit Pool(py::handle max_workers);

    // Runs `rounds`, then closes the pool: that waits for the tasks in flight
    // and drops the queued ones, except after an interrupt, which only drops
    // them. Tasks own what they use, as the call can end before they do.
    void serve(const std::function<void()> &rounds) const;

    // Runs `task(item)` for every item, and `on_done(item, future)` on the
    // calling thread in completion order.
    void run(py::handle items, std::function<py::object(py::handle item)> task,
             const std::function<void(py::handle item, py::handle future)> &on_done) const;

  private:
    py::object executor_;
};

// Runs `task(item)` for every item on a new `ThreadPoolExecutor`, and
// `on_done(item, future)` on the calling thread in completion order. When the
// call ends early, or the interpreter begins to exit, only the tasks in flight
// go on. `task` owns what it uses: an interrupt ends the call without them.
void run_on_pool(py::handle max_workers, py::handle items, std::function<py::object(py::handle item)> task,
                 const std::function<void(py::handle item, py::handle future)> &on_done);

}  // namespace ai
