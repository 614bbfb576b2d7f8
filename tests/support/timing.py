"""The one timing the scaling tests make: the least of a few runs, so that a
busy machine slows a measurement down only when it slows every run."""

from __future__ import annotations

import time
from collections.abc import Callable
from typing import Any


def best_time(work: Callable[..., object], setup: Callable[[], Any] | None = None, runs: int = 5) -> float:
    """The least time `work` took over `runs` runs. `setup`, when given, runs
    untimed before each, and `work` is called with what it returned."""
    best = float("inf")
    for _ in range(runs):
        args = () if setup is None else (setup(),)
        start = time.perf_counter()
        work(*args)
        best = min(best, time.perf_counter() - start)
    return best
