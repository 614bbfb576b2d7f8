"""The native async generator of the LangGraph stream patch against the same
wrapper written as a Python `async def ... yield`: every step a consumer or an
event loop can take gives the same values, the same exceptions and the same
spans."""

import asyncio
import collections.abc
import gc
import inspect
import re
import sys
import types
import warnings
import weakref

import pytest

from tests.support.isolated import DEFAULT_STACK, run_isolated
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


def introspect(agen):
    """What `inspect` and debuggers read of a stream."""
    awaited = agen.ag_await
    return (inspect.getasyncgenstate(agen), agen.ag_running, agen.ag_suspended,
            None if awaited is None else type(awaited).__name__, agen.ag_frame is None)


def run_script(make_wrapper, script, make_src=None, **source_options):
    """Drives a stream through `script`; `make_src(ns, log)` gives the source
    instead of `make_source`, and ("mutate", fn) steps call fn(ns)."""
    tracing = Tracing()
    log = []
    state = {}

    def body():
        ns = types.SimpleNamespace()
        source = make_src(ns, log) if make_src else make_source(log, **source_options)
        agen = make_wrapper(tracing.tracer)(source, Graph(), (), {})
        state["agen"] = ns.agen = agen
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
            elif op == "mutate":
                arg[0](ns)
            results.append(("state", introspect(agen), "flow", flow_value()))
        del aw, agen
        state.clear()
        ns.__dict__.clear()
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
    # Nothing replaces them before the first line: they end the await as they are.
    "StopAsyncIteration thrown into a fresh generator": [
        ("athrow", lambda: StopAsyncIteration()), ("send", None), ("next",), ("send", None)],
    "StopIteration thrown into a fresh generator": [
        ("athrow", lambda: StopIteration("x")), ("send", None), ("next",), ("send", None)],
    "StopIteration thrown into a fresh generator's anext": [("next",), ("throw", lambda: StopIteration("x"))],
    "throw into a pending athrow": read_item() + [("athrow", lambda: KeyError("k")), ("throw", lambda: ValueError("x"))],
    "non-exception thrown in": [("next",), ("send", None), ("throw", lambda: 42), ("send", "v")],
    "abandoned at a yield": read_item(),
    "abandoned while awaiting": [("next",), ("send", None)],
}


@pytest.mark.parametrize("script", SCRIPTS.values(), ids=SCRIPTS.keys())
def test_native_generator_steps_like_python(script):
    options = {"fail_at": 1} if script is SCRIPTS["source raises"] else {}
    assert run_script(native_wrapper, script, **options) == run_script(python_wrapper, script, **options)


THROWN_INTO_FRESH = {
    "StopAsyncIteration": (StopAsyncIteration, ("StopAsyncIteration", "")),
    "StopIteration with a value": (lambda: StopIteration("x"), ("value", "x")),
    "bare StopIteration": (StopIteration, ("value", None)),
    "GeneratorExit": (GeneratorExit, ("GeneratorExit", "")),
}


@pytest.mark.parametrize("thrown,expected", THROWN_INTO_FRESH.values(), ids=THROWN_INTO_FRESH.keys())
def test_await_of_athrow_into_a_fresh_stream_like_python(thrown, expected):
    async def main(agen):
        try:
            got = ("value", await agen.athrow(thrown()))
        except BaseException as exc:
            got = (type(exc).__name__, str(exc))
        return got, inspect.getasyncgenstate(agen), await anext(agen, "exhausted")

    results = [asyncio.run(main(make_wrapper(Tracing().tracer)(make_source([]), Graph(), (), {})))
               for make_wrapper in (native_wrapper, python_wrapper)]
    assert results[0] == results[1]
    assert results[0] == (expected, "AGEN_CLOSED", "exhausted")


def test_reentry_while_executing_raises_like_python():
    def reenter(log):
        aw = current["aw"]
        log.append(introspect(current["agen"]))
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
    assert ("AGEN_RUNNING", True, False, None, False) in results[0]


# ----------------------------------------------------------------------------
# Hostile sources: what `async for` reads at every step can change between two
# ----------------------------------------------------------------------------


def hostile_source(ns, log):
    """A source and the awaitable it gives, as classes made afresh for each run
    so that a step can take their methods away or change an object's class."""

    class Awaited:
        def __init__(self, item):
            self.item, self.paused = item, False

        def __await__(self):
            return self

        def __next__(self):
            if self.paused:
                raise StopIteration(self.item)
            self.paused = True
            return "tick"

        def send(self, value):
            return self.__next__()

        def throw(self, exc, *rest):
            log.append(("awaited throw", type(exc).__name__))
            raise exc

        def close(self):
            log.append("awaited close")

    class Source:
        def __init__(self):
            self.n = 0

        def __aiter__(self):
            return self

        def __anext__(self):
            self.n += 1
            ns.awaited = Awaited(f"item{self.n}")
            return ns.awaited

    class Other(Source):
        def __anext__(self):
            return Awaited("other")

    class Plain:
        pass

    ns.Source, ns.Awaited, ns.Other, ns.Plain = Source, Awaited, Other, Plain
    ns.source = Source()
    return lambda: ns.source


def _stop_async_iteration(self):
    raise StopAsyncIteration


# Each of these crashed the process when the stream called the slot it had
# read at the start; they run in a fresh interpreter.
SLOTS_REMOVED = {
    "anext taken from the class": read_item() + [
        ("mutate", lambda ns: delattr(ns.Source, "__anext__")), ("next",), ("send", None), ("next",), ("send", None)],
    "source's class reassigned": read_item() + [
        ("mutate", lambda ns: setattr(ns.source, "__class__", ns.Plain)), ("next",), ("send", None)],
}

HOSTILE = {
    "source's class reassigned to another iterator": read_item() + [
        ("mutate", lambda ns: setattr(ns.source, "__class__", ns.Other))] + read_item(),
    "anext raises StopAsyncIteration itself": read_item() + [
        ("mutate", lambda ns: setattr(ns.Source, "__anext__", _stop_async_iteration)), ("next",), ("send", None)],
    "anext gives something not awaitable": read_item() + [
        ("mutate", lambda ns: setattr(ns.Source, "__anext__", lambda self: 42)), ("next",), ("send", None)],
    "await gives no iterator": [
        ("mutate", lambda ns: setattr(ns.Awaited, "__await__", lambda self: 42)), ("next",), ("send", None)],
    "awaited object loses __next__": [
        ("next",), ("send", None), ("mutate", lambda ns: delattr(ns.Awaited, "__next__")), ("send", None)],
    "awaited object's class reassigned": [
        ("next",), ("send", None), ("mutate", lambda ns: setattr(ns.awaited, "__class__", ns.Plain)), ("send", None)],
    "awaited object loses throw": [
        ("next",), ("send", None), ("mutate", lambda ns: delattr(ns.Awaited, "throw")),
        ("throw", lambda: ValueError("in"))],
    "awaited object's throw used": [("next",), ("send", None), ("throw", lambda: ValueError("in"))],
    "awaited object loses close": [
        ("next",), ("send", None), ("mutate", lambda ns: delattr(ns.Awaited, "close")), ("close",)],
}


@pytest.mark.parametrize("name", SLOTS_REMOVED)
def test_source_losing_anext_mid_stream_fails_like_python(name):
    out = run_isolated(
        f"""
        from tests.traces.instrument.test_stream_protocol import SLOTS_REMOVED, hostile_source, run_script
        from tests.traces.instrument.streams import native_wrapper, python_wrapper
        script = SLOTS_REMOVED[{name!r}]
        native = run_script(native_wrapper, script, make_src=hostile_source)
        python = run_script(python_wrapper, script, make_src=hostile_source)
        print(native == python)
        print([r for r in native[0] if r[0] == "TypeError"])
        """
    )
    same, errors = out.splitlines()
    assert same == "True"
    assert "'async for' requires an iterator with __anext__ method, got" in errors


@pytest.mark.parametrize("script", HOSTILE.values(), ids=HOSTILE.keys())
def test_hostile_source_steps_like_python(script):
    native = run_script(native_wrapper, script, make_src=hostile_source)
    assert native == run_script(python_wrapper, script, make_src=hostile_source)


@pytest.mark.parametrize("anext", [lambda self: 42, lambda self: types.SimpleNamespace(__await__=None)])
def test_unawaitable_item_is_refused_with_the_reason_as_cause(anext):
    def refusal(make_wrapper):
        source = type("Source", (), {"__aiter__": lambda self: self, "__anext__": anext})
        agen = make_wrapper(Tracing().tracer)(source, Graph(), (), {})
        with pytest.raises(TypeError) as caught:
            in_fresh_context(lambda: agen.__anext__().send(None))
        exc = caught.value
        chained = exc.__context__ is exc.__cause__, exc.__suppress_context__
        return str(exc), repr(exc.__cause__), chained

    assert refusal(native_wrapper) == refusal(python_wrapper)


# ----------------------------------------------------------------------------
# Re-entry from inside a step
# ----------------------------------------------------------------------------


def reentering_source(ns, log):
    """`hostile_source` whose awaitable looks its `throw` up through a property
    that runs `ns.reenter` first."""
    make = hostile_source(ns, log)

    def throw_lookup(awaited):
        # The host marks its generator as executing only once the lookup is
        # done; the stream does so before it, so `introspect` would differ here.
        log.append(("re-entered", outcome(ns.reenter)))

        def throw(exc, *rest):
            raise exc

        return throw

    ns.Awaited.throw = property(throw_lookup)
    return make


def _reenter_with(step):
    return ("mutate", lambda ns: setattr(ns, "reenter", lambda: step(ns.agen)))


REENTRY = {
    "anext from a throw lookup": [
        ("next",), ("send", None), _reenter_with(lambda agen: agen.__anext__().send(None)),
        ("throw", lambda: ValueError("in")), ("next",), ("send", None)],
    "athrow from a throw lookup": [
        ("next",), ("send", None), _reenter_with(lambda agen: agen.athrow(KeyError("k")).send(None)),
        ("throw", lambda: ValueError("in")), ("next",), ("send", None)],
}


@pytest.mark.parametrize("script", REENTRY.values(), ids=REENTRY.keys())
def test_reentry_through_a_throw_lookup_is_refused_like_python(script):
    native = run_script(native_wrapper, script, make_src=reentering_source)
    assert native == run_script(python_wrapper, script, make_src=reentering_source)
    reentered = [entry for entry in native[1] if entry[0] == "re-entered"]
    assert reentered and all(entry[1][0] == "RuntimeError" for entry in reentered)
    assert all("asynchronous generator is already running" in entry[1][1] for entry in reentered)


def test_throw_lookup_that_drains_the_stream_cannot_revive_it():
    # The lookup resumes the stream through the very awaitable being thrown
    # into, then reads the stream to its end with fresh __anext__ calls, and
    # the awaited `throw` finally reports the await as done. The stream used
    # to be finished underneath and then set back to "paused" with no source:
    # the next __anext__ read freed memory.
    out = run_isolated(
        """
        import inspect
        from opentelemetry.trace import NoOpTracer
        from tests.traces.instrument.streams import Graph, native_wrapper

        def outcome(fn):
            try:
                return fn()
            except StopIteration as exc:
                return ("stop", exc.value)
            except BaseException as exc:
                return (type(exc).__name__, str(exc))

        log = []

        class Awaited:
            def __init__(self, n):
                self.n, self.paused = n, False
            def __await__(self):
                return self
            def __next__(self):
                if self.paused:
                    raise StopIteration(self.n)
                self.paused = True
                return "tick"
            @property
            def throw(self):
                log.append(outcome(lambda: aw.send(None)))
                for _ in range(4):
                    step = agen.__anext__()
                    log.append(outcome(lambda: step.send(None)))
                    log.append(outcome(lambda: step.send(None)))
                def throw(*args):
                    raise StopIteration("late")
                return throw

        class Source:
            n = 0
            def __aiter__(self):
                return self
            def __anext__(self):
                self.n += 1
                if self.n > 3:
                    raise StopAsyncIteration
                return Awaited(self.n)

        def read():
            step = agen.__anext__()
            while (got := outcome(lambda: step.send(None))) == "tick":
                pass
            return got

        agen = native_wrapper(NoOpTracer())(Source, Graph(), (), {})
        aw = agen.__anext__()
        print(outcome(lambda: aw.send(None)))
        print(outcome(lambda: aw.throw(ValueError("x"))))
        print(log[0])
        print(inspect.getasyncgenstate(agen))
        for _ in range(3):
            print(read())
        print(inspect.getasyncgenstate(agen))
        """
    )
    # The re-entered step is refused; the awaited `throw` then ends the await
    # with its value, which is the next item, and the stream reads on.
    assert out.splitlines() == [
        "tick", "('stop', 'late')", "('ValueError', 'async generator already executing')", "AGEN_SUSPENDED",
        "('stop', 2)", "('stop', 3)", "('StopAsyncIteration', '')", "AGEN_CLOSED",
    ]


def test_nesting_counts_against_the_recursion_limit_like_python():
    # Each level resumes the next one from C: without a limit of its own, the
    # old stream overflowed the C stack somewhere past 30,000 levels.
    out = run_isolated(
        """
        import asyncio, sys
        from opentelemetry.trace import NoOpTracer
        from tests.traces.instrument.streams import Graph, native_wrapper, python_wrapper

        def nest(make_wrapper, depth):
            wrapper = make_wrapper(NoOpTracer())
            async def leaf():
                yield "leaf"
            stream = leaf()
            for _ in range(depth):
                stream = wrapper((lambda inner: lambda: inner)(stream), Graph(), (), {})
            return stream

        async def read(stream):
            try:
                return [item async for item in stream]
            except RecursionError as exc:
                return f"RecursionError: {exc}"

        for limit, depths in ((None, (200, 100_000, 200)), (2000, (1500, 3000))):
            if limit:
                sys.setrecursionlimit(limit)
            for make_wrapper in (native_wrapper, python_wrapper):
                print([asyncio.run(read(nest(make_wrapper, depth))) for depth in depths])
        """
    )
    native, python, native_raised_limit, python_raised_limit = out.splitlines()
    refused = "RecursionError: maximum recursion depth exceeded"
    assert native == python == str([["leaf"], refused, ["leaf"]])
    assert native_raised_limit == python_raised_limit == str([["leaf"], refused])


CHAINS = {
    "never started": (1_000_000, False, False),
    "started": (50_000, True, False),
    "in a cycle": (1_000_000, False, True),
}


@pytest.mark.parametrize("count,started,cycle", CHAINS.values(), ids=CHAINS.keys())
def test_releasing_a_long_chain_of_streams_fits_the_default_stack(count, started, cycle):
    # Each stream is the instance of the next and frees it from inside its
    # own release (the finaliser closes a started one first; the collector
    # finalises a cycle before it clears it). The sanitizer build runs this
    # on the same stack: its larger frames still fit the trashcan's bounded
    # depth twice over.
    out = run_isolated(
        f"""
        import collections, gc, sys
        from opentelemetry import context as context_api
        from opentelemetry.sdk.trace import SpanProcessor, TracerProvider
        from tests.traces.instrument.streams import Graph, native_wrapper

        class Ended(SpanProcessor):
            def __init__(self):
                self.statuses = collections.Counter()

            def on_end(self, span):
                self.statuses[span.status.status_code.name] += 1

        class Tail(Graph):
            def __del__(self):
                print("tail released")

        unraisable = []
        sys.unraisablehook = unraisable.append
        ended = Ended()
        provider = TracerProvider()
        provider.add_span_processor(ended)
        wrapper = native_wrapper(provider.get_tracer("chain"))

        async def source():
            yield "item"

        before = context_api.get_current()
        stream = tail = Tail()
        for _ in range({count}):
            stream = wrapper(source, stream, (), {{}})
            if {started}:
                try:
                    stream.__anext__().send(None)
                except StopIteration:
                    pass
        if {cycle}:
            tail.head = stream
        del stream, tail
        if {cycle}:
            gc.collect()
        print(dict(ended.statuses), context_api.get_current() == before, unraisable)
        """,
        stack=DEFAULT_STACK,
    )
    # Every started stream ended its span and detached its contexts on the way.
    spans = {"UNSET": count} if started else {}
    assert out.splitlines() == ["tail released", f"{spans} True []"]


@pytest.mark.parametrize(
    "kind,attr", [("generator", "__anext__"), ("asend", "send"), ("athrow", "throw")]
)
def test_types_are_immutable_like_the_hosts(kind, attr):
    async def host():
        yield

    make = {"generator": lambda agen: agen, "asend": lambda agen: agen.asend(None),
            "athrow": lambda agen: agen.athrow(ValueError())}[kind]
    ours = make(native_wrapper(Tracing().tracer)(make_source([]), Graph(), (), {}))
    theirs = make(host())
    refusals = []
    for obj in (ours, theirs):
        tp = type(obj)
        changes = (lambda: delattr(tp, attr), lambda: setattr(tp, attr, None),
                   lambda: setattr(tp, "x", 1))
        for change in changes:
            with pytest.raises(TypeError) as caught:
                change()
            refusals.append(str(caught.value))
        if kind != "generator":
            obj.close()
    ours_renamed = [text.replace("'async_generator", "'vistrel.async_generator") for text in refusals[3:]]
    assert refusals[:3] == ours_renamed


def test_frame_and_code_read_like_python():
    # In a fresh interpreter: an audit hook stays for the life of the process.
    out = run_isolated(
        """
        import sys
        from tests.traces.instrument.streams import Graph, Tracing, native_wrapper, python_wrapper

        async def source():
            yield 1

        for make_wrapper in (native_wrapper, python_wrapper):
            wrapper = make_wrapper(Tracing().tracer)
            agen = wrapper(source, Graph(), (), {})
            audited = []
            sys.addaudithook(lambda event, args, agen=agen, audited=audited: audited.append(args[1])
                             if event == "object.__getattr__" and args[0] is agen else None)
            frame = agen.ag_frame
            print(frame is agen.ag_frame, frame.f_code is agen.ag_code is wrapper.__code__,
                  frame.f_back, frame.f_globals is vars(sys.modules[wrapper.__module__]))
            agen.aclose().close()
            print(agen.ag_frame, agen.ag_await, agen.ag_running, agen.ag_suspended, audited)
        """
    )
    native, python = out.splitlines()[:2], out.splitlines()[2:]
    assert native == python
    audited = "['ag_frame', 'ag_frame', 'ag_code', 'ag_frame']"
    assert native == ["True True None True", f"None None False False {audited}"]


def test_frame_clear_while_running_is_refused_like_python():
    # Read from inside each step: the first, a later one, and the close that
    # finalises the source from inside the stream.
    def clear_while_running(make_wrapper):
        seen = []

        def look(where):
            frame = agen.ag_frame
            seen.append((where, inspect.getasyncgenstate(agen), frame is agen.ag_frame,
                         outcome(frame.clear)))

        async def source():
            try:
                look("first step")
                await Tick()
                yield "item0"
                look("next step")
                yield "item1"
            finally:
                look("closing")

        agen = make_wrapper(Tracing().tracer)(source, Graph(), (), {})
        aw = agen.__anext__()
        steps = (lambda: aw.send(None), lambda: aw.send(None), lambda: agen.__anext__().send(None),
                 lambda: agen.aclose().send(None))
        seen.append(in_fresh_context(lambda: [outcome(step) for step in steps]))
        seen.append(("after", inspect.getasyncgenstate(agen), agen.ag_frame))
        return seen

    native = clear_while_running(native_wrapper)
    assert native == clear_while_running(python_wrapper)
    refused = ("RuntimeError", "cannot clear an executing frame", None)
    assert native[:-2] == [(where, "AGEN_RUNNING", True, refused)
                           for where in ("first step", "next step", "closing")]
    assert native[-1] == ("after", "AGEN_CLOSED", None)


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


def _rebind_hooks_getter(monkeypatch, seen):
    # The getter now reports other hooks: what a generator takes must not change.
    def rebound(agen):
        seen.append(("rebound", type(agen).__name__))

    monkeypatch.setattr(sys, "get_asyncgen_hooks", lambda: (rebound, rebound))


SYS_HOOKS_GETTER = {
    "as it is": lambda monkeypatch, seen: None,
    "rebound": _rebind_hooks_getter,
    "deleted": lambda monkeypatch, seen: monkeypatch.delattr(sys, "get_asyncgen_hooks"),
}


@pytest.mark.parametrize("getter", SYS_HOOKS_GETTER.values(), ids=SYS_HOOKS_GETTER.keys())
def test_hooks_firstiter_and_finalizer_like_python(getter, monkeypatch):
    # The hooks are the thread's, as `sys.set_asyncgen_hooks` sets them;
    # `sys.get_asyncgen_hooks` only reports them.
    seen = []

    def firstiter(agen):
        seen.append(("firstiter", type(agen).__name__))

    def finalizer(agen):
        seen.append(("finalizer", type(agen).__name__))
        finalized.append(agen)  # resurrects it, as an event loop does

    old = sys.get_asyncgen_hooks()
    sys.set_asyncgen_hooks(firstiter=firstiter, finalizer=finalizer)
    try:
        getter(monkeypatch, seen)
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
        monkeypatch.undo()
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
