"""Timing helpers that the benchmarks share (not a benchmark itself: `make bench`
runs only bench/bench_*.py)."""

from __future__ import annotations

import gc
import statistics
import time
from collections.abc import Callable, Sequence


def time_once(work: Callable[[], object]) -> float:
    # Each side starts with no garbage of the side before it to collect.
    gc.collect()
    start = time.perf_counter()
    work()
    return time.perf_counter() - start


def time_sides(
    sides: Sequence[Callable[[], object]],
    repeat: int,
    warmup: int,
    prepare: Callable[[], object] | None = None,
) -> list[list[float]]:
    """Runs every side `warmup` times untimed, then `repeat` times timed, the
    sides interleaved so that drifts of the machine fall on all of them alike.
    `prepare`, when given, runs untimed before each run of a side."""
    for _ in range(warmup):
        for side in sides:
            if prepare is not None:
                prepare()
            side()
    times: list[list[float]] = [[] for _ in sides]
    for _ in range(repeat):
        for side, bucket in zip(sides, times):
            if prepare is not None:
                prepare()
            bucket.append(time_once(side))
    return times


def print_against_baseline(
    rows: Sequence[tuple[str, list[float]]], baseline: list[float], count: int, unit: str, width: int
) -> None:
    """Best and median throughput of each row, and its median time against the baseline's."""
    print(f"{'':{width}}{'best':>14}{'median':>14}{'vs baseline':>14}")
    for name, series in rows:
        best, median = count / min(series), count / statistics.median(series)
        ratio = statistics.median(series) / statistics.median(baseline)
        print(f"{name:{width}}{best:>10,.0f} {unit}{median:>10,.0f} {unit}{ratio:>13.3f}x")


def print_goal(goal: float, ours: list[float], baseline: list[float], against: str = "the baseline") -> None:
    median_ratio = statistics.median(ours) / statistics.median(baseline)
    verdict = "met" if median_ratio <= goal else "NOT met"
    print(f"goal: at most {goal}x of {against} -- {verdict} (median {median_ratio:.3f}x)\n")
