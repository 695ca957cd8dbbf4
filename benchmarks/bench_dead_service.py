"""A directory run of 20 files, each classified into a category of its own, by a
service that then stops answering: how long the run's consolidation takes, in
real seconds, with the run's own time-outs (120 s a request, three retries).

Run: .venv/bin/python benchmarks/bench_dead_service.py
"""

import os
import re
import tempfile
import time

from common import report

import lib.ai as ai
from lib.async_scanner import cache_manager, thread_manager
from servers import ChatServer, reply

NAMES = ["Garden", "Music", "Letters", "Manuals", "Insurance", "Medical", "Car", "School", "Sports", "Pets"]
NAMES += ["Games", "Boats", "Kitchen", "Weather", "Flights", "Jewelry", "Opera", "Hiking", "Yoga", "Zoo"]


def answer(request):
    """Each file's category is the topic its text names; anything else hangs."""
    text = str(request.messages[-1]["content"])
    found = re.search(r"话题：(\w+)", text)
    if "类别1: " in text or "aggregation_plan" in text or not found:
        return reply.hang()
    return reply.json({"category": found.group(1), "subcategory": "general", "confidence": 0.9})


def main():
    cache_manager.clear()
    thread_manager.workers, thread_manager.error = 4, None
    merge = ai.merge_similar_categories
    consolidation_began = []

    def timed_merge(*args):
        consolidation_began.append(time.monotonic())
        return merge(*args)

    ai.merge_similar_categories = timed_merge
    with ChatServer() as server, tempfile.TemporaryDirectory() as work:
        server.handler = answer
        records = []
        for name in NAMES:
            path = os.path.join(work, f"{name}.txt")
            with open(path, "w", encoding="utf-8") as f:
                f.write(f"话题：{name}")
            records.append({"file_path": path, "file": f"{name}.txt"})
        started = time.monotonic()
        tree = ai.process_directory(
            records,
            os.path.join(work, "out"),
            llm_type="custom",
            api_base=server.url,
            api_key="sk-bench",
            model_name="m",
        )
        ended = time.monotonic()
        server.release_hanging()
    ai.merge_similar_categories = merge
    placed = sum(len(s["files"]) for c in tree["categories"].values() for s in c["subcategories"].values())
    assert placed == len(NAMES), tree
    seconds = ended - consolidation_began[0]
    detail = f"the whole run {ended - started:.1f} s; {len(server.api_requests)} requests; {placed} files placed"
    report("consolidation after the service died, seconds", seconds, at_most=60, detail=detail)


if __name__ == "__main__":
    main()
