"""The rule-based merge of 1,000 category names against the same rules in plain Python.

Run: .venv/bin/python benchmarks/bench_consolidation.py
"""

import string

from common import best_times, report

import lib.ai as ai
from consolidation_support import random_names, reference_merge, tree_of

HAN = [chr(code) for code in range(0x4E00, 0x4E00 + 500)]


def main():
    for script, letters, lengths in [("Latin", string.ascii_letters + "  ", (6, 16)), ("Chinese", HAN, (3, 8))]:
        tree = tree_of(random_names(1000, letters, lengths))
        merged = {}
        native, plain = best_times(
            lambda: merged.update(native=ai.simple_merge_categories(tree)),
            lambda: merged.update(plain=reference_merge(tree)),
            rounds=2,
        )
        assert merged["native"] == merged["plain"]
        detail = f"{native * 1000:.0f} ms against {plain:.1f} s; {len(merged['native']['categories'])} names stay"
        report(f"merge of 1,000 {script} names, speed-up", plain / native, at_least=20, detail=detail)


if __name__ == "__main__":
    main()
