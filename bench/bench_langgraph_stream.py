"""Cost of the LangGraph stream correction: the native stream wrapper against
the same wrapper written as a Python async generator.

    python bench/bench_langgraph_stream.py [--items 20000] [--streams 2000] [--repeat 7]

Both wrappers do the same work per stream (graph name, two context
attachments, an SDK span with the graph attributes, the holder, the ending and
both detaches) around a source async generator, under one asyncio loop:

  items     one stream of N items read to the end: the per-item cost of
            passing each item through the wrapper.
  streams   M streams of 3 items each: the per-stream cost.

Repetitions alternate between the two; the best and the median are reported,
with the ratio native/python time (below 1.0 means the native one is faster).
"""

from __future__ import annotations

import argparse
import asyncio
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from opentelemetry.sdk.trace import TracerProvider  # noqa: E402

from tests.traces.instrument.streams import Graph, native_wrapper, python_wrapper  # noqa: E402


def source(n):
    async def gen():
        for i in range(n):
            yield i

    return gen


async def read_items(wrapper, n):
    async for _ in wrapper(source(n), Graph(), (), {}):
        pass


async def read_streams(wrapper, m):
    make = source(3)
    for _ in range(m):
        async for _ in wrapper(make, Graph(), (), {}):
            pass


def timed(coro_fn, wrapper, count):
    start = time.perf_counter()
    asyncio.run(coro_fn(wrapper, count))
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--items", type=int, default=20000)
    parser.add_argument("--streams", type=int, default=2000)
    parser.add_argument("--repeat", type=int, default=7)
    opts = parser.parse_args()
    tracer = TracerProvider().get_tracer("bench")
    wrappers = {"native": native_wrapper(tracer), "python": python_wrapper(tracer)}
    for label, fn, count, unit in (("items", read_items, opts.items, "item"),
                                    ("streams", read_streams, opts.streams, "stream")):
        times = {name: [] for name in wrappers}
        for name, w in wrappers.items():
            timed(fn, w, max(count // 10, 1))  # warm-up
        for _ in range(opts.repeat):
            for name, w in wrappers.items():
                times[name].append(timed(fn, w, count))
        print(f"{label}: {count} per run, {opts.repeat} runs")
        for name in wrappers:
            best, median = min(times[name]), statistics.median(times[name])
            print(f"  {name:7s} best {best * 1e6 / count:8.2f} us/{unit}   median {median * 1e6 / count:8.2f} us/{unit}")
        ratio = min(times["native"]) / min(times["python"])
        print(f"  native/python (best): {ratio:.2f}x")


if __name__ == "__main__":
    main()
