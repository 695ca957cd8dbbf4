"""Directory-run throughput against a loopback chat service with fixed latency.

    .venv/bin/python benchmarks/bench_pipeline.py [-n 200] [-l 0.2] [--overhead-n 200] [--memory-n 10000]
                                                  [--rounds 3]

0. Beside its peer: the whole process_directory call over the ideal
   ceil(N / W) x L (target: at most 1.10 for N=200, L=0.2 s), and its CPU a
   file at L=0 over that of a bare loop of ChatOpenAI.invoke on W threads, the
   same number of requests, measured in the same run (target: at most 1.6).
   The bare loop's own ratio to the ideal is printed beside the module's, and
   the CPU of the same loop on the module's own model, whose HTTP client opens
   a new connection for every request, beside the module's CPU. The service
   runs in a process of its own; each figure is given as the median and the
   spread of --rounds runs.

1. process_directory over N text files while the service answers every
   request after L seconds. Prints the worker phase's wall time (from the
   start of the workers to the last file finished) over the ideal
   ceil(N / W) x L for the run's worker count W (target: at most 1.10 for
   N=200, L=0.2 s).
2. The same at L=0: the per-file overhead of the whole road (load, guards,
   classification, placement), per worker.
3. Peak threads during the run of step 1, and the peak memory of a run over
   --memory-n files (in a child process, against its own baseline).
"""

import argparse
import math
import os
import pathlib
import queue
import resource
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "benchmarks"))
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "host"))

from bench_classification import RemoteServer  # noqa: E402

import lib.ai as ai  # noqa: E402
from lib.async_scanner import cache_manager  # noqa: E402


class TimedLogger:
    """Wraps the host logger to note when the workers start."""

    def __init__(self, inner):
        self.inner = inner
        self.workers_started = None
        self.worker_count = None

    def _log(self, level, message):
        text = str(message)
        if text.startswith("启动 ") and "个工作线程" in text:
            self.workers_started = time.perf_counter()
            self.worker_count = int(text.split()[1])
        getattr(self.inner, level)(message)

    def debug(self, m):
        self._log("debug", m)

    def info(self, m):
        self._log("info", m)

    def warning(self, m):
        self._log("warning", m)

    def warn(self, m):
        self._log("warning", m)

    def error(self, m):
        self._log("error", m)


def make_corpus(directory, count):
    records = []
    for i in range(count):
        path = os.path.join(directory, f"doc{i:05d}.txt")
        with open(path, "w", encoding="utf-8") as f:
            f.write(f"第{i}号会议纪要：本季度预算与采购安排。" * 5)
        records.append({"file_path": path, "file": os.path.basename(path)})
    return records


def run_directory(url, records, out, **more):
    ai.process_directory(
        records,
        out,
        llm_type="custom",
        api_base=url,
        api_key="sk-bench-loopback",
        model_name="bench",
        enable_aggregation=False,
        **more,
    )


def timed_run(url, records, out):
    cache_manager.clear()
    logger = TimedLogger(ai.logger)
    ai.logger = logger
    last_progress = [None]
    peak_threads = [threading.active_count()]
    stop = threading.Event()

    def sample():
        while not stop.is_set():
            peak_threads[0] = max(peak_threads[0], threading.active_count())
            time.sleep(0.005)

    def progress(count):
        if count <= len(records):
            last_progress[0] = time.perf_counter()

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    try:
        run_directory(url, records, out, progress_callback=progress)
    finally:
        stop.set()
        ai.logger = logger.inner
    return last_progress[0] - logger.workers_started, logger.worker_count, peak_threads[0]


def bare_loop(url, records, workers, own_client=False):
    """Each of `workers` threads invokes its own ChatOpenAI (made before the
    clock starts) once per record, the record's text as the user message.
    With `own_client` the model is the module's own, whose HTTP client opens a
    new connection for every request. Returns (wall seconds, CPU seconds of
    this process)."""
    from langchain_openai import ChatOpenAI

    todo = queue.Queue()
    for record in records:
        todo.put(record)
    barrier = threading.Barrier(workers + 1)

    def work():
        if own_client:
            llm = ai.create_llm("custom", "bench", url, "sk-bench-loopback")
        else:
            llm = ChatOpenAI(model_name="bench", api_key="sk-bench-loopback", base_url=url, max_retries=0)
        barrier.wait()
        while True:
            try:
                record = todo.get_nowait()
            except queue.Empty:
                return
            with open(record["file_path"], encoding="utf-8") as f:
                text = f.read()
            llm.invoke([("system", "你是一个专业的文档分类专家。"), ("user", text)])

    threads = [threading.Thread(target=work) for _ in range(workers)]
    for thread in threads:
        thread.start()
    barrier.wait()
    cpu, started = time.process_time(), time.perf_counter()
    for thread in threads:
        thread.join()
    return time.perf_counter() - started, time.process_time() - cpu


def whole_call(url, records, out):
    """(wall seconds, CPU seconds, worker count) of one process_directory call."""
    cache_manager.clear()
    logger = TimedLogger(ai.logger)
    ai.logger = logger
    cpu, started = time.process_time(), time.perf_counter()
    try:
        run_directory(url, records, out)
    finally:
        ai.logger = logger.inner
    return time.perf_counter() - started, time.process_time() - cpu, logger.worker_count


def spread(values):
    return f"{statistics.median(values):.3f} (spread {min(values):.3f} to {max(values):.3f})"


def beside_the_bare_loop(work, n, latency, rounds):
    records = make_corpus(work, n)
    module_ratios, bare_ratios, cpu_ratios, own_client_ratios = [], [], [], []
    with RemoteServer(latency) as server:
        for index in range(rounds):
            wall, _cpu, workers = whole_call(server.url, records, os.path.join(work, f"whole{index}"))
            ideal = math.ceil(n / workers) * latency
            module_ratios.append(wall / ideal)
            bare_wall, _ = bare_loop(server.url, records, workers)
            bare_ratios.append(bare_wall / ideal)
    with RemoteServer(0.0) as server:
        for index in range(rounds):
            _wall, cpu, workers = whole_call(server.url, records, os.path.join(work, f"cpu{index}"))
            _bare_wall, bare_cpu = bare_loop(server.url, records, workers)
            cpu_ratios.append(cpu / bare_cpu)
            _own_wall, own_cpu = bare_loop(server.url, records, workers, own_client=True)
            own_client_ratios.append(own_cpu / bare_cpu)
    print(
        f"(0) N={n}, L={latency}s, W={workers}: whole call over ideal {spread(module_ratios)} (target <= 1.10); "
        f"bare ChatOpenAI.invoke loop over ideal {spread(bare_ratios)}"
    )
    print(f"    L=0: CPU a file, module over bare loop {spread(cpu_ratios)} (target <= 1.6)")
    print(f"    L=0: CPU a file, the bare loop on the module's own model over bare loop {spread(own_client_ratios)}")


def memory_child(count):
    """Runs one directory run over `count` files; prints the peak RSS growth."""
    with RemoteServer(0.0) as server, tempfile.TemporaryDirectory() as work:
        records = make_corpus(work, count)
        baseline = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        timed_run(server.url, records, os.path.join(work, "out"))
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        print(f"{(peak - baseline) / 1024:.1f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("-n", type=int, default=200)
    parser.add_argument("-l", "--latency", type=float, default=0.2)
    parser.add_argument("--overhead-n", type=int, default=200)
    parser.add_argument("--memory-n", type=int, default=10000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--memory-child", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.memory_child:
        memory_child(args.memory_child)
        return

    with tempfile.TemporaryDirectory() as work:
        beside_the_bare_loop(work, args.n, args.latency, args.rounds)

    with tempfile.TemporaryDirectory() as work:
        records = make_corpus(work, max(args.n, args.overhead_n))
        with RemoteServer(args.latency) as server:
            wall, workers, peak_threads = timed_run(server.url, records[: args.n], os.path.join(work, "out1"))
        ideal = math.ceil(args.n / workers) * args.latency
        print(
            f"(1) N={args.n}, L={args.latency}s, W={workers}: worker phase {wall:.2f}s, ideal {ideal:.2f}s, "
            f"ratio {wall / ideal:.3f} (target <= 1.10); peak threads {peak_threads}"
        )
        with RemoteServer(0.0) as server:
            wall0, workers0, _ = timed_run(server.url, records[: args.overhead_n], os.path.join(work, "out2"))
        print(
            f"(2) L=0, N={args.overhead_n}, W={workers0}: {wall0:.2f}s, "
            f"{wall0 / args.overhead_n * 1000:.2f} ms per file, {wall0 * workers0 / args.overhead_n * 1000:.2f} ms "
            f"per file per worker"
        )
    if args.memory_n:
        out = subprocess.run(
            [sys.executable, __file__, "--memory-child", str(args.memory_n)], capture_output=True, text=True, check=True
        )
        print(f"(3) peak memory growth for N={args.memory_n}: {out.stdout.strip().splitlines()[-1]} MiB")


if __name__ == "__main__":
    main()
