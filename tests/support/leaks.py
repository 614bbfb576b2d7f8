"""Memory that repeated work leaves behind, for the leak checks of hot paths."""

from __future__ import annotations

import gc
import tracemalloc
from collections.abc import Callable


def traced_growth(work: Callable[[], object]) -> int:
    """Bytes of traced memory that `work()` leaves, with garbage collected before and after."""
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        work()
        gc.collect()
        return tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()


def window_growths(run: Callable[[int], object], warmup: int, window: int, windows: int = 3) -> list[int]:
    """`run(warmup)` untraced and again traced, then the growth over each of
    `windows` windows of `run(window)`. A leak shows in every window while
    warm-up noise fades from one to the next, so callers judge the smallest."""
    run(warmup)
    tracemalloc.start()
    try:
        run(warmup)
        growths = []
        for _ in range(windows):
            before = tracemalloc.take_snapshot()
            run(window)
            after = tracemalloc.take_snapshot()
            growths.append(sum(stat.size_diff for stat in after.compare_to(before, "filename")))
        return growths
    finally:
        tracemalloc.stop()
