"""Batch renaming against a loopback chat service with a fixed latency.

    .venv/bin/python benchmarks/bench_renaming.py [-n 100] [-w 5] [-l 0.2] [--rounds 5]

Prints the wall time of the whole `rename_files_batch` call over the ideal
ceil(N / W) x L, the same for a local user whose client has an address of its
own and no `api_base` is given, and, for reference, the same for bare `invoke` calls on models
made beforehand. The service runs in a process of its own.
"""

import argparse
import math
import tempfile
from concurrent.futures import ThreadPoolExecutor

from common import best_times, report

# isort: split
from bench_classification import CONTENT, RemoteServer
from bench_pipeline import make_corpus

import lib.ai as ai

KEY = "sk-bench-loopback"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("-n", type=int, default=100)
    parser.add_argument("-w", "--workers", type=int, default=5)
    parser.add_argument("-l", "--latency", type=float, default=0.2)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    with RemoteServer(args.latency) as server, tempfile.TemporaryDirectory() as work:
        paths = [record["file_path"] for record in make_corpus(work, args.n)]
        models = [ai.create_llm("custom", "bench", server.url, KEY) for _ in range(args.workers)]

        def batch():
            records = ai.rename_files_batch(paths, models[0], KEY, False, max_workers=args.workers, api_base=server.url)
            assert [record["status"] for record in records] == ["success"] * args.n

        def local_batch():
            # A local user's client, without api_base: the workers' models go to its own address.
            records = ai.rename_files_batch(paths, models[0], KEY, True, max_workers=args.workers)
            assert [record["status"] for record in records] == ["success"] * args.n

        def bare_share(index):
            for _ in paths[index :: args.workers]:
                models[index].invoke(CONTENT)

        def bare_calls():
            with ThreadPoolExecutor(args.workers) as pool:
                list(pool.map(bare_share, range(args.workers)))

        ours, local, bare = best_times(batch, local_batch, bare_calls, rounds=args.rounds)

    ideal = math.ceil(args.n / args.workers) * args.latency
    report("batch renaming / ideal", ours / ideal, at_most=1.12, detail=f"{ours:.2f} s for {ideal:.2f} s")
    report("local user, no api_base / ideal", local / ideal, at_most=1.12, detail=f"{local:.2f} s")
    report("bare model calls / ideal", bare / ideal)


if __name__ == "__main__":
    main()
