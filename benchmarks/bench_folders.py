"""Content hashing, duplicate removal and folder transfer, on files in the page cache.

    .venv/bin/python benchmarks/bench_folders.py [--size-mb 64] [-n 10000] [--rounds 5]
        [--files 100000] [--siblings 2000] [--part all|hashing|transfer|siblings]

Prints the speed of `calculate_content_hash` over `hashlib.file_digest` on one
large file, the time of `deduplicate_files_by_content` over a plain `hashlib`
loop that drops the same files, and how the time per file grows from N files
to 3 N. Then the time of `move_or_copy_folders` for one folder of small files
onto another volume (a tmpfs mounted for the run when the benchmark runs as
root, else /dev/shm): a copy against `shutil.copytree`, and a move against
`shutil.move`, which copies and then deletes the tree. Last, the move of many
sibling folders on one volume: 4 N folders against N, and against a copy of the
same 4 N folders.
"""

import argparse
import contextlib
import hashlib
import os
import shutil
import subprocess
import tempfile
import time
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


def make_folder(folder, count):
    """``count`` small files, 100 a directory, of 100 to 199 bytes."""
    for index in range(count):
        directory = folder / f"d{index // 100}"
        if index % 100 == 0:
            directory.mkdir(parents=True)
        (directory / f"f{index}.txt").write_bytes(b"x" * (100 + index % 100))


@contextlib.contextmanager
def other_volume(work):
    """A directory on another file system than ``work``."""
    if os.geteuid() == 0:
        place = Path(tempfile.mkdtemp(prefix="lib_ai_bench_"))
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4g", "tmpfs", str(place)], capture_output=True)
        if done.returncode == 0:
            try:
                yield place
            finally:
                subprocess.run(["umount", str(place)], check=False)
                place.rmdir()
            return
        place.rmdir()
    place = Path(tempfile.mkdtemp(prefix="lib_ai_bench_", dir="/dev/shm"))
    if os.stat(place).st_dev == os.stat(work).st_dev:
        raise SystemExit("no second volume: run as root, or with /dev/shm on a file system of its own")
    try:
        yield place
    finally:
        shutil.rmtree(place)


def transfer(args):
    """Moving and copying one folder of small files across volumes."""
    with (
        tempfile.TemporaryDirectory(dir="/var/tmp" if Path("/var/tmp").is_dir() else None) as work,
        other_volume(work) as volume,
    ):
        source = Path(work) / "in" / "Folder"
        make_folder(source, args.files)
        expected = sum(1 for _ in source.rglob("*.txt"))
        folders = {
            "categories": {
                "C": {"subcategories": {"S": {"folders": [{"original_path": str(source), "folder_name": "Folder"}]}}}
            }
        }
        target = volume / "out" / "C" / "S" / "Folder"

        def ours(is_copy):
            result = ai.move_or_copy_folders(folders, str(volume / "out"), is_copy)
            assert result["failed"] == [] and len(result["success"]) == 1, result
            ai.logger.clear()

        def timed(*jobs, make_source=False):
            """The shortest time of each job; they take turns, and the tree is
            made and removed outside the time."""
            best = [float("inf")] * len(jobs)
            for _ in range(args.transfer_rounds):
                for index, job in enumerate(jobs):
                    if make_source:
                        make_folder(source, args.files)
                    started = time.perf_counter()
                    job()
                    best[index] = min(best[index], time.perf_counter() - started)
                    assert sum(1 for _ in target.rglob("*.txt")) == expected
                    shutil.rmtree(volume / "out")
            return best

        def peer_copy():
            target.parent.mkdir(parents=True)
            shutil.copytree(source, target)

        def peer_move():
            target.parent.mkdir(parents=True)
            shutil.move(str(source), str(target))

        copy_time, copytree_time = timed(lambda: ours(True), peer_copy)
        report(
            f"copy of {args.files} files across volumes / copytree",
            copy_time / copytree_time,
            at_most=1.1,
            detail=f"{copy_time:.2f} s for {copytree_time:.2f} s",
        )
        shutil.rmtree(source)
        move_time, peer_time = timed(lambda: ours(False), peer_move, make_source=True)
        report(
            f"move of {args.files} files across volumes / shutil.move",
            move_time / peer_time,
            at_most=1.1,
            detail=f"{move_time:.2f} s for {peer_time:.2f} s",
        )
        report(
            f"move of {args.files} files across volumes / copytree",
            move_time / copytree_time,
            detail=f"{move_time:.2f} s for {copytree_time:.2f} s",
        )


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size-mb", type=int, default=64)
    parser.add_argument("-n", type=int, default=10_000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--files", type=int, default=100_000)
    parser.add_argument("--transfer-rounds", type=int, default=3)
    parser.add_argument("--siblings", type=int, default=2000)
    parser.add_argument("--part", choices=["all", "hashing", "transfer", "siblings"], default="all")
    args = parser.parse_args()
    if args.part in ("all", "hashing"):
        hashing(args)
    if args.part in ("all", "transfer"):
        transfer(args)
    if args.part in ("all", "siblings"):
        siblings(args)


def siblings(args):
    """Moving many sibling folders, each with a file and a sub-folder, on one volume."""
    with tempfile.TemporaryDirectory(dir="/var/tmp" if Path("/var/tmp").is_dir() else None) as work:
        source, output = Path(work) / "in", Path(work) / "out"

        def make(count):
            for index in range(count):
                folder = source / f"folder{index}"
                (folder / "sub").mkdir(parents=True)
                (folder / "notes.txt").write_bytes(b"notes %d\n" % index)
            return {
                "categories": {
                    "C": {
                        "subcategories": {
                            "S": {
                                "folders": [
                                    {"original_path": str(source / f"folder{index}"), "folder_name": f"folder{index}"}
                                    for index in range(count)
                                ]
                            }
                        }
                    }
                }
            }

        def call(count, is_copy):
            """The time of one call over ``count`` folders; they are made and removed outside it."""
            folders = make(count)
            started = time.perf_counter()
            result = ai.move_or_copy_folders(folders, str(output), is_copy)
            elapsed = time.perf_counter() - started
            assert result["failed"] == [] and len(result["success"]) == count
            ai.logger.clear()
            shutil.rmtree(source)
            shutil.rmtree(output)
            return elapsed

        few, many = args.siblings, 4 * args.siblings
        # The shortest of each, taking turns, so that a busy spell of the machine does not fall on one alone.
        few_time = many_time = copy_time = float("inf")
        for _ in range(args.transfer_rounds):
            few_time = min(few_time, call(few, False))
            many_time = min(many_time, call(many, False))
            copy_time = min(copy_time, call(many, True))
        report(
            f"move of {many} sibling folders / {few}",
            many_time / few_time,
            at_most=4.5,
            detail=f"{many_time:.2f} s for {few_time:.2f} s",
        )
        report(
            f"move of {many} sibling folders / their copy",
            many_time / copy_time,
            at_most=1.0,
            detail=f"{many_time:.2f} s for {copy_time:.2f} s",
        )


def hashing(args):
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
