"""The native async generator of the LangGraph stream patch against the same
wrapper written as a Python `async def ... yield`: every step a consumer or an
event loop can take gives the same values, the same exceptions and the same
spans."""

import asyncio
import collections.abc
import gc
import re
import sys
import warnings
import weakref

import pytest

from tests.traces.instrument.streams import (
    Graph,
    Tracing,
    flow_value,
    in_fresh_context,
    native_wrapper,
    python_wrapper,
)


class Tick:
    """Suspends the awaiting task once, as an event loop's future does."""

    def __await__(self):
        return (yield "tick")


def make_source(log, items=3, fail_at=None, hook=None, pause=Tick):
    async def source():
        try:
            for i in range(items):
                if hook:
                    hook(log)
                got = await pause()
                log.append(("awaited", got))
                if fail_at == i:
                    raise ValueError("boom")
                yield f"item{i}"
        except BaseException as exc:
            log.append(("source saw", type(exc).__name__))
            raise
        finally:
            log.append("source finally")

    return source


def outcome(fn):
    try:
        return ("value", fn())
    except StopIteration as exc:
        return ("StopIteration", exc.value, exc.args)
    except BaseException as exc:
        cause = exc.__cause__
        return (type(exc).__name__, str(exc), type(cause).__name__ if cause else None)


def run_script(make_wrapper, script, **source_options):
    tracing = Tracing()
    log = []
    state = {}

    def body():
        source = make_source(log, **source_options)
        agen = make_wrapper(tracing.tracer)(source, Graph(), (), {})
        state["agen"] = agen
        results = []
        aw = None
        for op, *arg in script:
            if op == "next":
                aw = agen.__anext__()
            elif op == "asend":
                aw = agen.asend(arg[0])
            elif op == "athrow":
                aw = outcome(lambda: agen.athrow(arg[0]()))
                aw = aw[1] if aw[0] == "value" else results.append(aw)
            elif op == "aclose":
                aw = agen.aclose()
            elif op == "send":
                results.append(outcome(lambda: aw.send(arg[0])))
            elif op == "throw":
                results.append(outcome(lambda: aw.throw(arg[0]())))
            elif op == "close":
                results.append(outcome(aw.close))
            elif op == "other-next":
                results.append(outcome(lambda: agen.__anext__().send(None)))
            elif op == "other-athrow":
                results.append(outcome(lambda: agen.athrow(KeyError("k")).send(None)))
            elif op == "other-aclose":
                results.append(outcome(lambda: agen.aclose().send(None)))
            results.append(("running", agen.ag_running, "flow", flow_value()))
        del aw, agen
        state.clear()
        gc.collect()
        results.append(("after collection", "flow", flow_value()))
        return results

    unraisable = []
    old_hook = sys.unraisablehook
    sys.unraisablehook = lambda u: unraisable.append((type(u.exc_value).__name__, str(u.exc_value)))
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            results = in_fresh_context(body)
    finally:
        sys.unraisablehook = old_hook
    # the two generators differ only in their qualified names
    shown = [(w.category.__name__, re.sub(r"of '[^']*'", "of <qualname>", str(w.message))) for w in caught]
    return results, log, tracing.spans(), unraisable, shown


def read_item(value="v"):
    return [("next",), ("send", None), ("send", value)]


SCRIPTS = {
    "read to the end": read_item("a") + read_item("b") + read_item("c") + [("next",), ("send", None), ("next",), ("send", None)],
    "values sent in are discarded": [("asend", None), ("send", None), ("send", 1), ("asend", "x"), ("send", None), ("send", 2)],
    "non-None into a fresh generator": [("asend", "x"), ("send", None), ("next",), ("send", "y")],
    "exception thrown in at the await": [("next",), ("send", None), ("throw", lambda: ValueError("thrown"))],
    "exception thrown in at the yield": read_item() + [("athrow", lambda: ValueError("at yield")), ("send", None), ("next",), ("send", None)],
    "interrupt thrown in at the yield": read_item() + [("athrow", lambda: KeyboardInterrupt()), ("send", None)],
    "StopAsyncIteration thrown in": read_item() + [("athrow", lambda: StopAsyncIteration()), ("send", None)],
    "StopIteration thrown in at the await": [("next",), ("send", None), ("throw", lambda: StopIteration(7))],
    "source raises": read_item() + [("next",), ("send", None), ("send", "v")],
    "aclose before starting": [("aclose",), ("send", None), ("next",), ("send", None)],
    "aclose after an unsent anext": [("next",), ("aclose",), ("send", None), ("send", None)],
    "aclose while awaiting": [("next",), ("send", None), ("other-aclose",), ("send", "v"), ("aclose",), ("send", None)],
    "aclose at a yield": read_item() + [("aclose",), ("send", None), ("send", None), ("aclose",), ("send", None)],
    "aclose after the end": read_item("a") + read_item("b") + read_item("c") + [("next",), ("send", None), ("aclose",), ("send", None)],
    "aclose with a value": read_item() + [("aclose",), ("send", "x"), ("send", None)],
    "close of a pending anext": [("next",), ("send", None), ("close",), ("next",), ("send", None)],
    "close of a pending aclose awaitable": read_item() + [("aclose",), ("close",), ("send", None)],
    "GeneratorExit thrown into a pending anext": [("next",), ("send", None), ("throw", lambda: GeneratorExit())],
    "athrow while awaiting": [("next",), ("send", None), ("other-athrow",), ("send", "v")],
    "anext while awaiting": [("next",), ("send", None), ("other-next",), ("send", "v"), ("next",), ("send", None)],
    "reuse of a finished awaitable": read_item() + [("send", None), ("throw", lambda: ValueError()), ("close",)],
    "athrow on a fresh generator": [("athrow", lambda: ValueError("early")), ("send", None), ("next",), ("send", None)],
    "throw into a pending athrow": read_item() + [("athrow", lambda: KeyError("k")), ("throw", lambda: ValueError("x"))],
    "non-exception thrown in": [("next",), ("send", None), ("throw", lambda: 42), ("send", "v")],
    "abandoned at a yield": read_item(),
    "abandoned while awaiting": [("next",), ("send", None)],
}


@pytest.mark.parametrize("script", SCRIPTS.values(), ids=SCRIPTS.keys())
def test_native_generator_steps_like_python(script):
    options = {"fail_at": 1} if script is SCRIPTS["source raises"] else {}
    assert run_script(native_wrapper, script, **options) == run_script(python_wrapper, script, **options)


def test_reentry_while_executing_raises_like_python():
    def reenter(log):
        aw = current["aw"]
        log.append(outcome(lambda: aw.send(None)))
        log.append(outcome(lambda: current["agen"].__anext__().send(None)))

    results = []
    for make_wrapper in (native_wrapper, python_wrapper):
        current = {}
        log = []
        agen = make_wrapper(Tracing().tracer)(make_source(log, hook=reenter), Graph(), (), {})
        current["agen"] = agen
        current["aw"] = aw = agen.__anext__()
        in_fresh_context(lambda: [outcome(lambda: aw.send(None)), outcome(lambda: aw.send("v")),
                                  outcome(lambda: agen.aclose().send(None))])
        results.append(log)
    assert results[0] == results[1]
    assert ("ValueError", "async generator already executing", None) in results[0]


def test_protocol_types_and_names():
    agen = native_wrapper(Tracing().tracer)(make_source([]), Graph(), (), {})
    assert isinstance(agen, collections.abc.AsyncGenerator)
    assert agen.__aiter__() is agen
    assert agen.__name__ == "async_wrapper"
    assert agen.__qualname__.endswith("create_graph_invocation_wrapper.<locals>.async_wrapper")
    assert repr(agen).startswith("<async_generator object ")
    for awaitable in (agen.__anext__(), agen.aclose()):
        assert isinstance(awaitable, collections.abc.Coroutine)
        awaitable.close()


def test_hooks_firstiter_and_finalizer_like_python():
    seen = []

    def firstiter(agen):
        seen.append(("firstiter", type(agen).__name__))

    def finalizer(agen):
        seen.append(("finalizer", type(agen).__name__))
        finalized.append(agen)  # resurrects it, as an event loop does

    old = sys.get_asyncgen_hooks()
    sys.set_asyncgen_hooks(firstiter=firstiter, finalizer=finalizer)
    try:
        runs = []
        for make_wrapper in (native_wrapper, python_wrapper):
            seen.clear()
            finalized = []
            log = []
            tracing = Tracing()

            def body():
                agen = make_wrapper(tracing.tracer)(make_source(log), Graph(), (), {})
                aw = agen.__anext__()
                outcome(lambda: aw.send(None))
                outcome(lambda: aw.send("v"))
                del aw, agen
                gc.collect()
                # the loop's part: close it
                outcome(lambda: finalized[0].aclose().send(None))

            in_fresh_context(body)
            runs.append(([s[0] for s in seen], log, tracing.spans()))
    finally:
        sys.set_asyncgen_hooks(*old)
    assert runs[0] == runs[1]
    # the stream's and then its source's
    assert runs[0][0] == ["firstiter", "firstiter", "finalizer", "finalizer"]


def test_failing_firstiter_fails_the_first_request():
    def firstiter(agen):
        raise RuntimeError("no")

    old = sys.get_asyncgen_hooks()
    sys.set_asyncgen_hooks(firstiter=firstiter)
    try:
        agen = native_wrapper(Tracing().tracer)(make_source([]), Graph(), (), {})
        with pytest.raises(RuntimeError, match="no"):
            agen.__anext__()
    finally:
        sys.set_asyncgen_hooks(*old)


def test_weak_references_and_cycles_are_collected():
    tracing = Tracing()
    graph = Graph()
    agen = native_wrapper(tracing.tracer)(make_source([]), graph, (), {})
    graph.stream = agen  # a cycle through the stream's own instance
    ref = weakref.ref(agen)
    aw = agen.__anext__()
    in_fresh_context(lambda: [outcome(lambda: aw.send(None)), outcome(lambda: aw.send("v"))])
    del aw
    del agen, graph
    gc.collect()
    assert ref() is None
    # closed by the collector: the span ended once, without error
    assert tracing.spans() == [("invoke_agent G", "UNSET", None, [])]


@pytest.mark.parametrize("mode", ["read", "break and close", "abandon", "cancel"])
def test_under_asyncio_like_python(mode):
    async def consume(make_wrapper, tracing, log):
        source = make_source(log, items=3, pause=lambda: asyncio.sleep(0))
        agen = make_wrapper(tracing.tracer)(source, Graph(), (), {})
        got = []

        async def reader():
            async for item in agen:
                got.append(item)
                if mode == "cancel":
                    await asyncio.sleep(10)
                if mode in ("break and close", "abandon") and len(got) == 2:
                    break

        task = asyncio.ensure_future(reader())
        if mode == "cancel":
            await asyncio.sleep(0.01)
            task.cancel()
        await asyncio.gather(task, return_exceptions=True)
        log.append(("task", "cancelled" if task.cancelled() else "done"))
        if mode == "break and close":
            await agen.aclose()
        del agen, task
        gc.collect()
        await asyncio.sleep(0.01)  # the loop closes an abandoned stream in a task of its own
        return got

    results = []
    for make_wrapper in (native_wrapper, python_wrapper):
        tracing = Tracing()
        log = []
        got = asyncio.run(consume(make_wrapper, tracing, log))
        results.append((got, log, tracing.spans()))
    assert results[0] == results[1]
    assert results[0][2] == [("invoke_agent G", "UNSET", None, [])]
    assert "source finally" in results[0][1]


TASK_SCRIPTS = {
    "aclose after an item, twice, then anext": ["next", "aclose", "aclose", "next"],
    "aclose before starting, twice": ["aclose", "aclose"],
    "aclose and athrow after the end": ["next", "next", "next", "next", "aclose", "athrow"],
    "aclose after a thrown-in failure": ["next", "athrow", "aclose"],
}


@pytest.mark.parametrize("steps", TASK_SCRIPTS.values(), ids=TASK_SCRIPTS.keys())
def test_awaitables_run_as_tasks_like_python(steps):
    # asyncio's C task drives an awaitable through am_send, which `await` in
    # Python code never uses; the loop's own clean-up (shutdown_asyncgens,
    # the finalizer hook) hands aclose() to such tasks.
    def drive(make_wrapper):
        log = []
        loop_errors = []

        async def main():
            asyncio.get_running_loop().set_exception_handler(lambda loop, ctx: loop_errors.append(ctx["message"]))
            source = make_source(log, pause=lambda: asyncio.sleep(0))
            agen = make_wrapper(Tracing().tracer)(source, Graph(), (), {})
            make = {"next": agen.__anext__, "aclose": agen.aclose, "athrow": lambda: agen.athrow(ValueError("x"))}
            got = []
            for step in steps:
                try:
                    got.append(("value", await asyncio.ensure_future(make[step]())))
                except BaseException as exc:
                    got.append((type(exc).__name__, str(exc)))
            kept.append(agen)  # still alive when the loop shuts its generators down
            return got

        kept = []
        return asyncio.run(main()), log, loop_errors

    native, python = drive(native_wrapper), drive(python_wrapper)
    assert native == python
    assert native[2] == []


def test_streams_leave_nothing_behind():
    from opentelemetry.sdk.trace import TracerProvider

    wrapper = native_wrapper(TracerProvider().get_tracer("leaks"))

    async def one(mode):
        source = make_source([], fail_at=1 if mode == "raise" else None, pause=lambda: asyncio.sleep(0))
        agen = wrapper(source, Graph(), (), {})
        try:
            async for item in agen:
                if mode in ("close", "abandon") and item == "item1":
                    break
        except ValueError:
            pass
        if mode == "close":
            await agen.aclose()

    async def run(count):
        for i in range(count):
            await asyncio.ensure_future(one(("read", "close", "raise", "abandon")[i % 4]))
        for _ in range(3):  # the loop closes the abandoned stream, then its source
            await asyncio.sleep(0)

    loop = asyncio.new_event_loop()
    try:
        loop.run_until_complete(run(200))
        gc.collect()
        before = sys.getallocatedblocks()
        loop.run_until_complete(run(2000))
        gc.collect()
        after = sys.getallocatedblocks()
    finally:
        loop.close()
    assert after - before < 500  # a reference kept per stream would leave thousands
