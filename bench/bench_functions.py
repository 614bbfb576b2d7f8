"""Per-call cost of FunctionsInstrumentor against the decorator a user would write.

    python bench/bench_functions.py [--calls 20000] [--repeat 7]

Four callables of the same trivial body (return the argument), all traced into
the same SDK tracer provider (no span processor, so the figures show tracing
overhead rather than export cost):

  ours sync     a module function instrumented by FunctionsInstrumentor
  python sync   the same function decorated in Python with
                `with tracer.start_as_current_span(name): return f(*a, **k)`
  ours async    a coroutine function instrumented by FunctionsInstrumentor
  python async  the same coroutine function under an `async def` decorator
                with `tracer.start_as_current_span`

Our callables are measured twice: as they run by default (the span scope in
C++ while OpenTelemetry's `start_as_current_span`/`use_span` are the SDK's
own) and with `trace.use_span` replaced by a pass-through, which sends every
call through the SDK's context managers as written.

Each side's overhead is its time per call minus the untraced call's, measured
alternately in the same run after a warm-up; the best repetition counts. The
ratio ours/python is printed against the goal (at most 0.5). Most of what is
left is the SDK's own `start_span` and `end`, which every side pays.
"""

from __future__ import annotations

import argparse
import asyncio
import functools
import sys
import time
import types

from opentelemetry import trace
from opentelemetry.sdk.trace import TracerProvider

GOAL = 0.5


def build_module() -> types.ModuleType:
    module = types.ModuleType("bench_targets")
    sys.modules[module.__name__] = module
    exec(
        "def ours(x):\n    return x\n"
        "def plain(x):\n    return x\n"
        "async def ours_async(x):\n    return x\n"
        "async def plain_async(x):\n    return x\n",
        module.__dict__,
    )
    return module


def python_decorator(tracer):
    def decorate(fn):
        @functools.wraps(fn)
        def wrapper(*args, **kwargs):
            with tracer.start_as_current_span(fn.__qualname__):
                return fn(*args, **kwargs)

        return wrapper

    return decorate


def python_async_decorator(tracer):
    def decorate(fn):
        @functools.wraps(fn)
        async def wrapper(*args, **kwargs):
            with tracer.start_as_current_span(fn.__qualname__):
                return await fn(*args, **kwargs)

        return wrapper

    return decorate


def time_sync(fn, calls: int) -> float:
    start = time.perf_counter()
    for i in range(calls):
        fn(i)
    return (time.perf_counter() - start) / calls


def time_async(fn, calls: int, loop) -> float:
    async def run():
        start = time.perf_counter()
        for i in range(calls):
            await fn(i)
        return (time.perf_counter() - start) / calls

    return loop.run_until_complete(run())


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=20000)
    parser.add_argument("--repeat", type=int, default=7)
    options = parser.parse_args()

    trace.set_tracer_provider(TracerProvider())
    from vistrel.traces.instrument.functions import FunctionsInstrumentor

    module = build_module()
    untraced, untraced_async = module.plain, module.plain_async
    tracer = trace.get_tracer("bench")
    python_sync = python_decorator(tracer)(module.plain)
    python_async = python_async_decorator(tracer)(module.plain_async)
    FunctionsInstrumentor().instrument(methods=[module.ours, module.ours_async])
    ours_sync, ours_async = module.ours, module.ours_async

    use_span = trace.use_span

    def as_written(measure):
        trace.use_span = lambda *a, **k: use_span(*a, **k)
        try:
            return measure()
        finally:
            trace.use_span = use_span

    loop = asyncio.new_event_loop()
    names = ("base", "ours", "written", "python", "base_async", "ours_async", "written_async", "python_async")
    best = {name: float("inf") for name in names}
    for _ in range(2):  # warm-up
        time_sync(ours_sync, 2000), time_sync(python_sync, 2000)
        time_async(ours_async, 2000, loop), time_async(python_async, 2000, loop)
    for _ in range(options.repeat):
        runs = {
            "base": lambda: time_sync(untraced, options.calls),
            "ours": lambda: time_sync(ours_sync, options.calls),
            "written": lambda: as_written(lambda: time_sync(ours_sync, options.calls)),
            "python": lambda: time_sync(python_sync, options.calls),
            "base_async": lambda: time_async(untraced_async, options.calls, loop),
            "ours_async": lambda: time_async(ours_async, options.calls, loop),
            "written_async": lambda: as_written(lambda: time_async(ours_async, options.calls, loop)),
            "python_async": lambda: time_async(python_async, options.calls, loop),
        }
        for name, run in runs.items():
            best[name] = min(best[name], run())
    loop.close()

    def row(label, suffix):
        base = best["base" + suffix]
        ours, written, python = ((best[key + suffix] - base) * 1e6 for key in ("ours", "written", "python"))
        ratio, written_ratio = ours / python, written / python
        verdict = "meets" if ratio <= GOAL else "misses"
        print(f"{label:<6} {ours:>10.2f} us {written:>14.2f} us {python:>12.2f} us "
              f"{ratio:>8.2f}x {written_ratio:>12.2f}x   ({verdict} goal {GOAL}x)")

    print(f"calls per repetition: {options.calls}, repetitions: {options.repeat} (best counts)")
    print(f"untraced call: sync {best['base'] * 1e9:.0f} ns, async {best['base_async'] * 1e9:.0f} ns")
    print(f"{'':<6} {'ours':>13} {'ours as written':>17} {'python deco':>15} {'ratio':>9} {'as written':>13}")
    row("sync", "")
    row("async", "_async")


if __name__ == "__main__":
    main()
