"""Classification throughput and per-call overhead against a loopback service.

    .venv/bin/python benchmarks/bench_classification.py [-n 100] [-w 4] [-l 0.2] [--calls 200]

1. N guarded classifications (`safe_classify_document`) on W threads, each
   thread with its own model (made before the clock starts), against a chat service that answers every
   request after a fixed latency L. Prints the measured time over the ideal
   N x L / W (target: at most 1.10 for N=100, W=4, L=0.2 s).
   For reference, the same load as direct `ChatOpenAI.invoke` calls.
2. At L=0: the mean time of one guarded classification against the mean time
   of a direct `ChatOpenAI.invoke` of the same messages, and their difference,
   the module's own cost per call.
"""

import argparse
import multiprocessing
import pathlib
import statistics
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "host"))

from langchain_openai import ChatOpenAI  # noqa: E402

import lib.ai as ai  # noqa: E402
from servers import ChatServer, reply  # noqa: E402

CONTENT = "本合同由甲乙双方签订，约定采购办公设备一批，总金额人民币十万元整。" * 10
ANSWER = reply.json({"category": "合同", "subcategory": "采购合同", "confidence": 0.9})


def _serve(latency, port_queue, stop):
    with ChatServer() as server:
        server.default = ANSWER
        server.latency = latency
        port_queue.put(server.url)
        stop.wait()
        port_queue.put(len(server.api_requests))


class RemoteServer:
    """The chat service in a process of its own, so its work does not compete
    with the module's threads for the interpreter lock."""

    def __init__(self, latency):
        context = multiprocessing.get_context("spawn")
        self._queue = context.Queue()
        self._stop = context.Event()
        self._process = context.Process(target=_serve, args=(latency, self._queue, self._stop), daemon=True)

    def __enter__(self):
        self._process.start()
        self.url = self._queue.get(timeout=60)
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self.requests = self._queue.get(timeout=30)
        self._process.join(10)


def throughput(n, workers, latency, direct=False):
    with RemoteServer(latency) as server:
        local = threading.local()

        barrier = threading.Barrier(workers)

        def make_model(_):
            if direct:
                local.llm = ChatOpenAI(model_name="bench", api_key="sk-bench-key", base_url=server.url)
            else:
                local.llm = ai.create_robust_llm("custom", "bench", server.url, "sk-bench-key")
            barrier.wait()  # one model on each worker thread

        def one(_):
            if direct:
                local.llm.invoke([("system", "你是一个专业的文档分类专家。"), ("user", CONTENT)])
                return
            result = ai.safe_classify_document(CONTENT, local.llm)
            assert result.category == "合同", result

        # Models are made outside the measured time, as a run makes them once
        # per worker thread.
        with ThreadPoolExecutor(workers) as pool:
            list(pool.map(make_model, range(workers)))
            started = time.perf_counter()
            list(pool.map(one, range(n)))
            elapsed = time.perf_counter() - started
    assert server.requests == n
    ideal = n * latency / workers
    return elapsed, ideal


def overhead(calls):
    with ChatServer() as server:
        server.default = ANSWER
        llm = ai.create_llm("custom", "bench", server.url, "sk-bench-key")
        direct = ChatOpenAI(model_name="bench", api_key="sk-bench-key", base_url=server.url)
        prompt_messages = [("system", "你是一个专业的文档分类专家。"), ("user", CONTENT)]
        for _ in range(10):  # warm up both paths
            ai.safe_classify_document(CONTENT, llm)
            direct.invoke(prompt_messages)
        module_times, direct_times = [], []
        for _ in range(calls):
            t = time.perf_counter()
            ai.safe_classify_document(CONTENT, llm)
            module_times.append(time.perf_counter() - t)
            t = time.perf_counter()
            direct.invoke(prompt_messages)
            direct_times.append(time.perf_counter() - t)
    return statistics.mean(module_times), statistics.mean(direct_times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-n", type=int, default=100)
    parser.add_argument("-w", type=int, default=4)
    parser.add_argument("-l", type=float, default=0.2)
    parser.add_argument("--calls", type=int, default=200)
    args = parser.parse_args()

    elapsed, ideal = throughput(args.n, args.w, args.l)
    print(
        f"throughput: N={args.n} W={args.w} L={args.l}s  measured {elapsed:.3f}s  ideal {ideal:.3f}s  "
        f"ratio {elapsed / ideal:.3f}  (target <= 1.10)"
    )
    elapsed, ideal = throughput(args.n, args.w, args.l, direct=True)
    print(
        f"reference:  the same load as direct ChatOpenAI.invoke calls  measured {elapsed:.3f}s  "
        f"ratio {elapsed / ideal:.3f}"
    )
    module_mean, direct_mean = overhead(args.calls)
    print(
        f"overhead at L=0 over {args.calls} calls: guarded classification {module_mean * 1000:.2f} ms, "
        f"direct ChatOpenAI.invoke {direct_mean * 1000:.2f} ms, "
        f"module cost {(module_mean - direct_mean) * 1000:.2f} ms/call"
    )


if __name__ == "__main__":
    main()
