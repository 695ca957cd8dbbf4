"""The rule-based merge of 1,000 category names against the same rules in plain
Python; and the merge of 100 names, every pair of them cached, with the
collections it makes against the same merge without any.

Run: .venv/bin/python benchmarks/bench_consolidation.py
"""

import gc
import string
from types import SimpleNamespace

from common import best_times, report
from consolidation_support import random_names, reference_merge, tree_of

import lib.ai as ai

HAN = [chr(code) for code in range(0x4E00, 0x4E00 + 500)]


def compare(script, names):
    tree = tree_of(names)
    merged = ai.simple_merge_categories(tree)
    assert merged == reference_merge(tree)
    native, plain = best_times(lambda: ai.simple_merge_categories(tree), lambda: reference_merge(tree), rounds=2)
    detail = f"{native * 1000:.0f} ms against {plain:.1f} s; {len(merged['categories'])} names stay"
    report(f"merge of 1,000 {script} names, speed-up", plain / native, at_least=20, detail=detail)


def merge_all_cached(count=100):
    """Every pair is compared, none merges, and none reaches the model."""
    names = random_names(count, string.ascii_letters, (8, 12), seed=1)
    cache = {tuple(sorted((a.lower(), b.lower()))): 0.0 for i, a in enumerate(names) for b in names[i + 1 :]}
    ai.are_categories_similar.similarity_cache = cache
    tree = tree_of(names)
    llm = object()
    real_gc = ai.gc
    counted = []

    def merge(collect):
        ai.gc = SimpleNamespace(collect=collect)
        try:
            assert len(ai.merge_similar_categories(tree, 0.8, llm)["categories"]) == count
        finally:
            ai.gc = real_gc

    merge(lambda *generation: counted.append(generation))
    as_made, none = best_times(lambda: merge(real_gc.collect), lambda: merge(lambda *generation: None))
    # The full pass after every batch, as before, once: it takes some 40 seconds.
    (full,) = best_times(lambda: merge(lambda *_: gc.collect()), rounds=1)
    detail = (
        f"{as_made * 1000:.1f} ms against {none * 1000:.1f} ms; {len(counted)} collections of generation "
        f"{sorted(set(counted))}; {len(gc.get_objects())} objects; full passes instead: {full / none:.1f}x"
    )
    report(f"merge of {count} cached names, with collections", as_made / none, at_most=1.2, detail=detail)


def main():
    compare("Latin", random_names(1000, string.ascii_letters + "  ", (6, 16)))
    compare("Chinese", random_names(1000, HAN, (3, 8)))
    merge_all_cached()


if __name__ == "__main__":
    main()
