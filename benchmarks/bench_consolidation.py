"""The rule-based merge of 1,000 category names against the same rules in plain Python.

Run: .venv/bin/python benchmarks/bench_consolidation.py
"""

import string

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


def main():
    compare("Latin", random_names(1000, string.ascii_letters + "  ", (6, 16)))
    compare("Chinese", random_names(1000, HAN, (3, 8)))


if __name__ == "__main__":
    main()
