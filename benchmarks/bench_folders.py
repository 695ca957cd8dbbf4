"""Content hashing and duplicate removal, on files in the page cache.

    .venv/bin/python benchmarks/bench_folders.py [--size-mb 64] [-n 10000] [--rounds 5]

Prints the speed of `calculate_content_hash` over `hashlib.file_digest` on one
large file, the time of `deduplicate_files_by_content` over a plain `hashlib`
loop that drops the same files, and how the time per file grows from N files
to 3 N.
"""

import argparse
import hashlib
import os
import tempfile
from pathlib import Path

from common import best_times, report

import lib.ai as ai


def make_files(directory, count):
    """Small files, one in ten a copy of another."""
    records = []
    for index in range(count):
        path = Path(directory) / f"{index // 1000}" / f"file{index}.txt"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(b"content %d\n" % (index - index % 10 if index % 10 == 9 else index) * 20)
        records.append({"file_path": str(path), "file": path.name})
    return records


def plain_loop(records):
    seen, kept = set(), []
    for record in records:
        path = record.get("file_path") or record.get("path", "")
        if not path or not os.path.exists(path):
            kept.append(record)
            continue
        with open(path, "rb") as file:
            digest = hashlib.md5(file.read()).hexdigest()
        if digest not in seen:
            seen.add(digest)
            kept.append(record)
    return kept


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size-mb", type=int, default=64)
    parser.add_argument("-n", type=int, default=10_000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as work:
        large = Path(work) / "large.bin"
        large.write_bytes(os.urandom(args.size_mb << 20))
        expected = hashlib.md5(large.read_bytes()).hexdigest()

        def ours():
            assert ai.calculate_content_hash(str(large)) == expected

        def file_digest():
            with open(large, "rb") as file:
                assert hashlib.file_digest(file, "md5").hexdigest() == expected

        hash_time, digest_time = best_times(ours, file_digest, rounds=args.rounds)
        speed = args.size_mb / hash_time
        report(
            "hashing speed / hashlib.file_digest", digest_time / hash_time, at_least=0.95, detail=f"{speed:.0f} MB/s"
        )

        records = make_files(Path(work) / "small", 3 * args.n)
        few, many = records[: args.n], records

        def dedup(subset):
            kept = ai.deduplicate_files_by_content(subset)
            assert len(kept) == len(subset) - len(subset) // 10
            ai.logger.clear()

        small_time, plain_time = best_times(lambda: dedup(few), lambda: plain_loop(few), rounds=args.rounds)
        report(
            f"de-duplication of {args.n} files / plain loop",
            small_time / plain_time,
            at_most=1.5,
            detail=f"{small_time:.2f} s for {plain_time:.2f} s",
        )
        (large_time,) = best_times(lambda: dedup(many), rounds=max(2, args.rounds // 2))
        growth = (large_time / len(many)) / (small_time / len(few))
        report(
            f"time a file, {len(many)} over {args.n} files",
            growth,
            at_most=1.2,
            detail=f"{large_time:.2f} s for {len(many)}",
        )


if __name__ == "__main__":
    main()
