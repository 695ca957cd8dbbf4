"""What the benchmarks share. Importing this puts the stand-in host and the
tests' document builders on the path, so import it before ``lib.ai``."""

import gc
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "host"), str(ROOT / "tests")]

import lib.ai  # noqa: E402
from servers import NOWHERE  # noqa: E402

# No document may reach the public service.
lib.ai.MOONSHOT_BASE_URL = f"{NOWHERE}/v1"


def best_times(*jobs, rounds=7):
    """The shortest time of each job, in seconds. The jobs take turns, so a busy
    spell of the machine does not fall on one of them alone."""
    best = [float("inf")] * len(jobs)
    for _ in range(rounds):
        for index, job in enumerate(jobs):
            gc.collect()
            started = time.perf_counter()
            job()
            best[index] = min(best[index], time.perf_counter() - started)
    return best


def report(name, ratio, *, at_most=None, at_least=None, detail=""):
    """Prints one ratio beside its target."""
    if at_most is not None:
        verdict = f"target <= {at_most}: {'met' if round(ratio, 2) <= at_most else 'MISSED'}"
    elif at_least is not None:
        verdict = f"target >= {at_least}: {'met' if round(ratio, 2) >= at_least else 'MISSED'}"
    else:
        verdict = "no target"
    print(f"{name:<44} {ratio:8.2f}  ({verdict})  {detail}".rstrip())
