"""Our coroutine type against an `async def` twin: every protocol case must
end the same way (values yielded and returned, exceptions raised, warnings),
driven by hand and by asyncio."""

import asyncio
import gc
import inspect
import sys
import types
import warnings
import weakref

import greenlet
import pytest
from opentelemetry import trace
from opentelemetry.sdk.trace import SpanProcessor, TracerProvider
from opentelemetry.trace import Status, StatusCode

from tests.support.isolated import DEFAULT_STACK, run_isolated
from tests.support.leaks import traced_growth, window_growths
from tests.traces.instrument.fixtures.targets import async_echo, async_fail
from vistrel.traces.instrument.functions import FunctionsInstrumentor

_, OURS = FunctionsInstrumentor()._create_trace_wrapper_method(200, False, False, None)


async def twin(wrapped, instance, args, kwargs):
    return await wrapped(*args, **kwargs)


def make(kind, factory, *args):
    wrapper = OURS if kind == "ours" else twin
    return wrapper(factory, None, args, {})


# ============================================================================
# Awaitables to drive
# ============================================================================


class Steps:
    """Yields 0..n-1, then returns `result`; records what it is sent."""

    def __init__(self, n=2, result=None, catch=None, on_exit=None):
        self.n, self.result, self.catch, self.on_exit = n, result, catch, on_exit

    def __await__(self):
        try:
            for i in range(self.n):
                yield i
        except BaseException as exc:
            if self.catch and isinstance(exc, self.catch):
                if self.on_exit == "yield":
                    yield "ignored"
                return ("caught", type(exc).__name__)
            raise
        return self.result


class BareIterator:
    """An `__await__` iterator with no `throw` or `close`."""

    def __await__(self):
        return iter([1, 2])


class ThrowingIterator:
    def __init__(self, answer, close_raises=False):
        self.answer = answer
        self.close_raises = close_raises

    def __await__(self):
        return self

    def __iter__(self):
        return self

    def __next__(self):
        return "step"

    def throw(self, exc):
        if self.answer == "yield":
            return "after-throw"
        if self.answer == "return":
            raise StopIteration(("returned", (1, 2)))
        raise LookupError("inner throw failed")

    def close(self):
        if self.close_raises:
            raise OSError("close failed")


class ThrowLookupFails:
    """An `__await__` iterator whose `throw` cannot even be looked up."""

    def __await__(self):
        return self

    def __iter__(self):
        return self

    def __next__(self):
        return "step"

    @property
    def throw(self):
        raise LookupError("no throw today")


class AwaitReturns:
    def __init__(self, value):
        self.value = value

    def __await__(self):
        return self.value


async def returns(value):
    await asyncio.sleep(0)
    return value


async def raises_stop_iteration():
    await asyncio.sleep(0)
    raise StopIteration("inside")


def raises_on_call():
    raise KeyError("on call")


# ============================================================================
# Driver
# ============================================================================


def describe(exc):
    cause = exc.__cause__
    return (type(exc).__name__, str(exc), type(cause).__name__ if cause else None)


def drive(coro, ops, via_await=False):
    target = coro.__await__() if via_await else coro
    out = []
    for op, arg in ops:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                if op == "send":
                    value = next(target) if via_await and arg is None else target.send(arg)
                elif op == "throw":
                    value = target.throw(*arg())
                else:
                    value = target.close()
                result = ("value", repr(value))
            except StopIteration as stop:
                result = ("stop", repr(stop.value), type(stop.value).__name__)
            except BaseException as exc:
                result = ("raise",) + describe(exc)
        out.append(result + tuple(w.category.__name__ for w in caught))
    return out


def once(exc):
    return lambda: (exc,)


SEND = ("send", None)
CASES = {
    "run to end": (lambda: Steps(2, "done"), [SEND, SEND, ("send", "x"), SEND]),
    "tuple result": (lambda: Steps(0, (1, 2)), [SEND, SEND]),
    "exception result": (lambda: returns(ValueError("as value")), [SEND, SEND]),
    "None result": (lambda: Steps(1), [SEND, SEND]),
    "StopIteration inside": (raises_stop_iteration, [SEND, SEND]),
    "non-None first send": (lambda: Steps(1), [("send", 1), SEND, SEND]),
    "throw before start": (lambda: Steps(1), [("throw", once(ValueError("early"))), SEND, ("close", None)]),
    "close before start": (lambda: Steps(1), [("close", None), SEND]),
    "throw unhandled": (lambda: Steps(3), [SEND, ("throw", once(ValueError("v"))), SEND]),
    "throw handled": (lambda: Steps(3, catch=ValueError), [SEND, ("throw", once(ValueError("v")))]),
    "throw StopIteration": (lambda: Steps(3), [SEND, ("throw", once(StopIteration("s")))]),
    "throw GeneratorExit": (lambda: Steps(3), [SEND, ("throw", once(GeneratorExit()))]),
    "close suspended": (lambda: Steps(3), [SEND, ("close", None), ("close", None), SEND]),
    "close ignored by inner": (lambda: Steps(3, catch=GeneratorExit, on_exit="yield"), [SEND, ("close", None)]),
    "close returns value": (lambda: Steps(3, catch=GeneratorExit), [SEND, ("close", None)]),
    "close after end": (lambda: Steps(0, 5), [SEND, ("close", None), ("throw", once(ValueError("late")))]),
    "bare iterator": (BareIterator, [SEND, ("throw", once(ValueError("no throw"))), SEND]),
    "bare iterator close": (BareIterator, [SEND, ("close", None)]),
    "inner throw yields": (lambda: ThrowingIterator("yield"), [SEND, ("throw", once(ValueError("t")))]),
    "inner throw returns": (lambda: ThrowingIterator("return"), [SEND, ("throw", once(ValueError("t")))]),
    "inner throw raises": (lambda: ThrowingIterator("raise"), [SEND, ("throw", once(ValueError("t")))]),
    "inner close raises": (lambda: ThrowingIterator("yield", close_raises=True), [SEND, ("close", None)]),
    "three-argument throw": (lambda: Steps(3), [SEND, ("throw", lambda: (ValueError, ValueError("x"), None))]),
    "throw class": (lambda: Steps(3), [SEND, ("throw", lambda: (KeyError,)), SEND]),
    "throw non-exception": (lambda: Steps(3), [SEND, ("throw", lambda: (1,)), SEND]),
    "throw instance and value": (lambda: Steps(3), [SEND, ("throw", lambda: (ValueError("x"), 1)), SEND]),
    "throw bad traceback": (lambda: Steps(3), [SEND, ("throw", lambda: (ValueError, None, 1)), SEND]),
    "throw no arguments": (lambda: Steps(3), [SEND, ("throw", lambda: ())]),
    "throw non-exception after end": (
        lambda: Steps(0, 5),
        [SEND, ("throw", lambda: (1,)), ("throw", lambda: (ValueError, 1, 1)), ("throw", once(KeyError()))],
    ),
    "throw non-exception before start": (lambda: Steps(1), [("throw", lambda: (1,)), SEND, SEND]),
    "throw StopIteration before start": (lambda: Steps(1), [("throw", once(StopIteration(3))), SEND]),
    "throw StopIteration at bare iterator": (BareIterator, [SEND, ("throw", once(StopIteration(3)))]),
    "throw GeneratorExit at bare iterator": (BareIterator, [SEND, ("throw", once(GeneratorExit()))]),
    "throw lookup fails": (ThrowLookupFails, [SEND, ("throw", once(ValueError("t"))), SEND]),
    "not awaitable": (lambda: 1, [SEND, SEND]),
    "__await__ non-iterator": (lambda: AwaitReturns(3), [SEND]),
    "__await__ coroutine": (lambda: AwaitReturns(returns(1)), [SEND]),
    "call raises": (raises_on_call, [SEND, SEND]),
}


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("via_await", [False, True], ids=["coroutine", "__await__"])
@pytest.mark.parametrize("case", list(CASES))
def test_protocol_matches_async_def(case, via_await):
    factory, ops = CASES[case]
    assert drive(make("ours", factory), ops, via_await) == drive(make("twin", factory), ops, via_await)


def test_reentrant_steps_fail_like_async_def():
    def outcome(kind):
        holder = {}

        class Reenter:
            def __await__(self):
                yield describe_call(holder["coro"].send, None)
                yield describe_call(holder["coro"].close)
                return "end"

        def describe_call(fn, *args):
            try:
                return fn(*args)
            except BaseException as exc:
                return describe(exc)

        holder["coro"] = make(kind, Reenter)
        return drive(holder["coro"], [SEND, SEND, SEND])

    assert outcome("ours") == outcome("twin")


def attempt(fn, *args):
    try:
        return ("value", repr(fn(*args)))
    except StopIteration as stop:
        return ("stop", repr(stop.value))
    except BaseException as exc:
        return describe(exc)


class ReentrantLookup:
    """An awaited iterator that steps the coroutine again (by `op`) from the
    lookup of its own `attr` ("throw" or "close")."""

    def __init__(self, holder, attr, op):
        self.holder, self.attr, self.op, self.seen = holder, attr, op, []

    def __await__(self):
        return self

    def __iter__(self):
        return self

    def __next__(self):
        return "step"

    def __getattr__(self, name):
        if name != self.attr:
            raise AttributeError(name)
        coro = self.holder["coro"]
        if self.op == "send":
            self.seen.append(attempt(coro.send, None))
        elif self.op == "throw":
            self.seen.append(attempt(coro.throw, KeyError("again")))
        else:
            self.seen.append(attempt(coro.close))
        self.seen.append((coro.cr_running, coro.cr_suspended))
        return lambda *args: f"from {name}"


def reentrant_lookup(kind, attr, op):
    holder = {}
    awaited = ReentrantLookup(holder, attr, op)
    coro = holder["coro"] = make(kind, lambda: awaited)
    out = [attempt(coro.send, None), attempt(getattr(coro, attr), *([ValueError("t")] if attr == "throw" else []))]
    return out + awaited.seen + [(coro.cr_running, coro.cr_suspended), attempt(coro.send, None)]


@pytest.mark.parametrize("op", ["send", "throw", "close"])
def test_reentry_from_close_lookup_fails_like_async_def(op):
    assert reentrant_lookup("ours", "close", op) == reentrant_lookup("twin", "close", op)


@pytest.mark.parametrize("op", ["send", "throw", "close"])
def test_reentry_from_throw_lookup_is_refused(op):
    # The interpreter looks `throw` up before it marks the frame running, so
    # there a re-entrant step goes through (and a re-entrant `throw` recurses
    # until RecursionError). We mark the coroutine running first, as for
    # `close`: the step is refused and the coroutine stays as it was.
    assert reentrant_lookup("ours", "throw", op) == [
        ("value", "'step'"),
        ("value", "'from throw'"),
        ("ValueError", "coroutine already executing", None),
        (True, False),
        (False, True),
        ("value", "'step'"),
    ]


class Reenter:
    """Steps the coroutine again (by `op`) the first time it is turned into
    text, and keeps what that step did."""

    def __init__(self, holder, op):
        self.holder, self.op, self.seen = holder, op, []

    def __call__(self):
        if self.seen:
            return
        coro = self.holder["coro"]
        step = {"send": lambda: coro.send(None), "throw": lambda: coro.throw(KeyError("again")),
                "close": coro.close}[self.op]
        self.seen.append(attempt(step))
        self.seen.append((coro.cr_running, coro.cr_suspended))

    def __str__(self):
        self()
        return "text"

    def __repr__(self):
        return "<reenter>"


class ReenteringError(Exception):
    def __str__(self):
        self.args[0]()
        return "text"


class OnEnd(SpanProcessor):
    def __init__(self, hook):
        self.hook = hook

    def on_end(self, span):
        if self.hook:
            self.hook()


def traced_twin(tracer, collect_input, collect_output):
    """The traced coroutine's steps written as `async def`."""

    async def twin(wrapped, instance, args, kwargs):
        with tracer.start_as_current_span(wrapped.__qualname__) as span:
            for i, arg in enumerate(args if collect_input else ()):
                span.set_attribute(f"input.args[{i}]", str(arg))
            try:
                result = await wrapped(*args, **kwargs)
            except Exception as exc:
                description = str(exc)
                span.record_exception(exc)
                span.set_status(Status(StatusCode.ERROR, description))
                raise
            if collect_output:
                span.set_attribute("output", str(result))
            return result

    return twin


# Where the coroutine runs code of its own around the awaited call.
OWN_STEPS = {
    "capturing an argument": lambda hook: (async_echo, hook, None),
    "capturing the result": lambda hook: (async_echo, hook, None),
    "recording an exception": lambda hook: (async_fail, ReenteringError(hook), None),
    "ending the span": lambda hook: (async_echo, 1, hook),
}


@pytest.mark.parametrize("op", ["send", "throw", "close"])
@pytest.mark.parametrize("where", OWN_STEPS)
def test_steps_while_running_own_steps_are_refused_like_async_def(where, op, monkeypatch):
    collect = (where == "capturing an argument", where == "capturing the result")
    _, capturing = FunctionsInstrumentor()._create_trace_wrapper_method(200, *collect, None)

    def outcome(kind):
        holder = {}
        hook = Reenter(holder, op)
        awaited, arg, on_end = OWN_STEPS[where](hook)
        provider = TracerProvider()
        provider.add_span_processor(OnEnd(on_end))
        monkeypatch.setattr(trace, "_TRACER_PROVIDER", provider)
        wrapper = capturing if kind == "ours" else traced_twin(provider.get_tracer("twin"), *collect)
        coro = holder["coro"] = wrapper(awaited, None, (arg,), {})
        out = [attempt(coro.send, None), attempt(coro.send, None)]
        return out + hook.seen + [(coro.cr_running, coro.cr_suspended), attempt(coro.send, None)]

    ours = outcome("ours")
    assert ours == outcome("twin")
    assert ours[2] == ("ValueError", "coroutine already executing", None)


@pytest.mark.parametrize("loss", ["method deleted", "class reassigned"])
def test_awaited_iterator_losing_its_slots_between_steps(loss):
    def outcome(kind):
        class Stepper:
            def __await__(self):
                return self

            def __iter__(self):
                return self

            def __next__(self):
                return "step"

        class Plain:
            pass

        awaited = Stepper()
        coro = make(kind, lambda: awaited)
        seen = [attempt(coro.send, None)]
        if loss == "method deleted":
            del Stepper.__next__
        else:
            awaited.__class__ = Plain
        return seen + [attempt(coro.send, None), attempt(coro.send, None)]

    assert outcome("ours") == outcome("twin")


def test_thrown_class_whose_constructor_starts_the_coroutine():
    # The coroutine has started by the time the exception exists: it is
    # raised at the await, which lets the awaited generator go.
    def outcome(kind):
        holder, closed = {}, []

        class Reentrant(Exception):
            def __init__(self, *args):
                super().__init__(*args)
                holder["seen"] = attempt(holder["coro"].send, None)

        class Awaited:
            def __await__(self):
                try:
                    yield "first"
                finally:
                    closed.append(True)

        coro = holder["coro"] = make(kind, Awaited)
        thrown = attempt(coro.throw, Reentrant)
        return [holder["seen"], thrown, closed, coro.cr_suspended, attempt(coro.send, None)]

    assert outcome("ours") == outcome("twin")


def test_second_awaiter_is_refused_like_async_def():
    def outcome(kind):
        seen = []

        async def await_it(awaitable):
            return await awaitable

        async def main():
            coro = make(kind, returns, "first")
            task = asyncio.create_task(await_it(coro))
            await asyncio.sleep(0)
            try:
                await coro
            except RuntimeError as exc:
                seen.append(describe(exc))
            # Only `await` refuses: the iterator itself may still be asked for.
            seen.append(type(coro.__await__()).__name__)
            seen.append(await task)
            # The call's own coroutine, already awaited by someone else.
            theirs = returns("second")
            task = asyncio.create_task(await_it(theirs))
            await asyncio.sleep(0)
            try:
                await make(kind, lambda: theirs)
            except RuntimeError as exc:
                seen.append(describe(exc))
            seen.append(await task)

        asyncio.run(main())
        return seen

    ours = outcome("ours")
    assert ours == outcome("twin")
    assert ours[0] == ("RuntimeError", "coroutine is being awaited already", None)


def test_inspect_states_follow_the_lifecycle_like_async_def():
    def states(kind, end):
        holder, seen = {}, []

        async def body():
            seen.append((inspect.getcoroutinestate(holder["coro"]), holder["coro"].cr_await))
            await asyncio.sleep(0)
            return "done"

        coro = holder["coro"] = make(kind, body)
        seen.append((inspect.getcoroutinestate(coro), coro.cr_running, coro.cr_suspended))
        coro.send(None)
        seen.append((inspect.getcoroutinestate(coro), coro.cr_suspended, type(coro.cr_await).__name__))
        if end == "send":
            seen.append(attempt(coro.send, None))
        elif end == "throw":
            seen.append(attempt(coro.throw, KeyError("k")))
        else:
            seen.append(attempt(coro.close))
        seen.append((inspect.getcoroutinestate(coro), coro.cr_frame, coro.cr_await, coro.cr_suspended))
        seen.append(dict(inspect.getcoroutinelocals(coro)))
        return seen

    for end in ("send", "throw", "close"):
        assert states("ours", end) == states("twin", end)
    closed_early = make("ours", Steps)
    closed_early.close()
    assert inspect.getcoroutinestate(closed_early) == inspect.CORO_CLOSED


def test_frame_and_code_are_the_awaited_coroutines_while_suspended():
    async def fetch_user():
        await asyncio.sleep(0)

    coro = make("ours", fetch_user)
    # Before the call there is no coroutine to lend them: the wrapper's own.
    assert coro.cr_frame.f_code is coro.cr_code and coro.cr_code.co_name == "trace_async_method"
    assert coro.cr_code.co_flags & inspect.CO_COROUTINE and coro.cr_frame is coro.cr_frame
    assert dict(inspect.getcoroutinelocals(coro)) == {}
    coro.send(None)
    assert coro.cr_code is fetch_user.__code__ and coro.cr_frame.f_code is coro.cr_code
    assert coro.cr_frame is coro.cr_await.cr_frame
    coro.close()
    assert coro.cr_frame is None and coro.cr_code.co_name == "trace_async_method"
    # A generator lends its own; a frameless iterator leaves the wrapper's.
    generator_based = make("ours", Steps, 2)
    generator_based.send(None)
    assert generator_based.cr_frame is generator_based.cr_await.gi_frame
    bare = make("ours", BareIterator)
    bare.send(None)
    assert bare.cr_code.co_name == "trace_async_method" and bare.cr_frame is not None
    generator_based.close(), bare.close()


def test_origin_is_recorded_like_async_def():
    def made():
        return [make(kind, Steps, 1) for kind in ("ours", "twin")]

    depth = sys.get_coroutine_origin_tracking_depth()
    try:
        ours, twin = made()
        assert ours.cr_origin is None and twin.cr_origin is None
        ours.close(), twin.close()
        sys.set_coroutine_origin_tracking_depth(3)
        ours, twin = made()
        assert ours.cr_origin == twin.cr_origin and ours.cr_origin[1][2] == "made"
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            del ours, twin
            gc.collect()
    finally:
        sys.set_coroutine_origin_tracking_depth(depth)
    texts = sorted(str(w.message) for w in caught)
    assert len(texts) == 2 and all("Coroutine created at (most recent call last)" in t for t in texts)
    assert texts[0].replace(OURS.__qualname__, "twin") == texts[1]


def test_introspection_does_not_leak():
    def inspect_many(times):
        for _ in range(times):
            coro = make("ours", returns, 1)
            coro.cr_frame, coro.cr_code, inspect.getcoroutinestate(coro)
            coro.send(None)
            coro.cr_frame, coro.cr_code, coro.cr_await
            coro.close()

    # The interpreter's free lists keep a bounded amount; a leak grows every window.
    assert min(window_growths(inspect_many, warmup=500, window=2000)) < 64 * 1024


@pytest.mark.parametrize("attribute", ["coroutine", "iterator"])
def test_types_are_immutable(attribute):
    coro = make("ours", Steps, 0)
    target = type(coro) if attribute == "coroutine" else type(coro.__await__())
    for change in (lambda: setattr(target, "send", None), lambda: delattr(target, "close"),
                   lambda: setattr(target, "extra", 1)):
        with pytest.raises(TypeError, match="immutable type"):
            change()
    coro.close()


def test_introspection():
    coro = make("ours", Steps, 1)
    assert asyncio.iscoroutine(coro) and not inspect.iscoroutine(coro)
    qualname = "FunctionsInstrumentor._create_trace_wrapper_method.<locals>.trace_async_method"
    assert coro.__qualname__ == qualname and coro.__name__ == "trace_async_method"
    assert repr(coro).startswith(f"<coroutine object {qualname} at 0x")
    assert (coro.cr_running, coro.cr_suspended, coro.cr_await) == (False, False, None)
    coro.send(None)
    assert coro.cr_suspended and inspect.isgenerator(coro.cr_await)
    iterator = coro.__await__()
    assert iter(iterator) is iterator
    coro.close()
    assert not coro.cr_suspended and coro.cr_await is None
    with pytest.raises(TypeError):
        type(coro)()


# ============================================================================
# Nesting
# ============================================================================

CHAIN = """
    import types
    from vistrel.traces.instrument.functions import FunctionsInstrumentor

    _, traced = FunctionsInstrumentor()._create_trace_wrapper_method(200, False, False, None)

    @types.coroutine
    def pause():
        return (yield "paused")

    def link(n):
        # Each traced coroutine's call returns the next one: the chain nests
        # in C alone, with no Python frame between two links.
        return pause() if n == 0 else traced(link, None, (n - 1,), {})
"""


def test_chain_of_100000_traced_coroutines_raises_recursion_error():
    out = run_isolated(CHAIN + """
    async def via_async_def(n):
        return await traced(mixed, None, (n - 1,), {})

    def mixed(n):
        return pause() if n == 0 else via_async_def(n)

    for start in (link, mixed):
        try:
            traced(start, None, (100_000,), {}).send(None)
        except RecursionError as exc:
            print(start.__name__, exc)
    """)
    assert out.splitlines() == ["link maximum recursion depth exceeded", "mixed maximum recursion depth exceeded"]


def test_recursion_nests_as_deep_as_async_def():
    # A step counts as the frame of the `async def` twin does, on the same
    # counter as the frames around it.
    def deepest(kind):
        reached = 0

        async def recurse(n):
            nonlocal reached
            reached = n
            return await make(kind, recurse, n + 1)

        with pytest.raises(RecursionError):
            asyncio.run(make(kind, recurse, 1))
        return reached

    assert deepest("ours") == deepest("twin")


def test_deepest_chain_can_be_thrown_into_closed_and_dropped():
    out = run_isolated(CHAIN + """
    import gc

    depth = 0
    def probe(n):
        global depth
        depth += 1
        return traced(probe, None, (n,), {})

    try:
        traced(probe, None, (0,), {}).send(None)
    except RecursionError:
        pass
    deepest = depth - 5
    for end in ("throw", "close", "drop"):
        coro = traced(link, None, (deepest,), {})
        assert coro.send(None) == "paused"
        if end == "throw":
            try:
                coro.throw(KeyError("k"))
            except KeyError:
                print("thrown")
        elif end == "close":
            print("closed", coro.close())
        else:
            del coro
            gc.collect()
            print("dropped")
    import sys
    print(sys.getrecursionlimit() - 50 < deepest < sys.getrecursionlimit())
    """)
    assert out.splitlines() == ["thrown", "closed None", "dropped", "True"]


def test_releasing_a_chain_of_a_million_coroutines_fits_the_default_stack():
    # Each coroutine is the instance of the next and frees it from inside its
    # own release, after its finaliser has warned that it was never awaited.
    # The sanitizer build runs this on the same stack: its larger frames
    # still fit the trashcan's bounded depth.
    out = run_isolated(CHAIN + """
    import sys

    class Tail:
        def __del__(self):
            print("tail released")

    unraisable = []
    sys.unraisablehook = unraisable.append
    coro = Tail()
    for _ in range(1_000_000):
        coro = traced(link, coro, (0,), {})
    del coro
    print(unraisable)
    """, stack=DEFAULT_STACK)
    assert out.splitlines() == ["tail released", "[]"]


# ============================================================================
# Under asyncio
# ============================================================================


def test_asyncio_runs_tasks_of_ours():
    async def main():
        direct = await make("ours", returns, (1, 2))
        task = asyncio.create_task(make("ours", returns, "task"))
        gathered = await asyncio.gather(make("ours", Steps, 0, "g"), make("ours", returns, None))
        return direct, await task, gathered

    assert asyncio.run(main()) == ((1, 2), "task", ["g", None])
    assert asyncio.run(make("ours", returns, 7)) == 7


@pytest.mark.parametrize("kind", ["ours", "twin"])
def test_cancellation_and_timeout_reach_the_awaited_call(kind):
    seen = []

    async def slow():
        try:
            await asyncio.sleep(10)
        except asyncio.CancelledError:
            seen.append("cancelled")
            raise
        finally:
            seen.append("finally")

    async def main():
        task = asyncio.create_task(make(kind, slow))
        await asyncio.sleep(0)
        task.cancel("stop")
        with pytest.raises(asyncio.CancelledError):
            await task
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(make(kind, slow), 0.01)
        return task.cancelled()

    assert asyncio.run(main()) is True
    assert seen == ["cancelled", "finally", "cancelled", "finally"]


@pytest.mark.parametrize("kind", ["ours", "twin"])
def test_cancelled_await_can_be_caught_inside(kind):
    async def stubborn():
        try:
            await asyncio.sleep(10)
        except asyncio.CancelledError:
            return "survived"

    async def main():
        task = asyncio.create_task(make(kind, stubborn))
        await asyncio.sleep(0)
        task.cancel()
        return await task

    assert asyncio.run(main()) == "survived"


# ============================================================================
# Greenlets
# ============================================================================

# Sync code that waits on awaitables, as SQLAlchemy's asyncio layer and
# greenback let it: the coroutine runs in a greenlet of its own, and a plain
# call parks that greenlet in the middle of the step that made it.


def await_from_sync(awaitable):
    it = awaitable.__await__()
    sent = None
    while True:
        try:
            yielded = it.send(sent)
        except StopIteration as stop:
            return stop.value
        sent = greenlet.getcurrent().parent.switch(yielded)


@types.coroutine
def in_greenlet(coro):
    def run():
        try:
            coro.send(None)
        except StopIteration as stop:
            return stop.value
        raise AssertionError("the coroutine may wait only from sync code")

    glet = greenlet.greenlet(run)
    yielded = glet.switch()
    while not glet.dead:
        yielded = glet.switch((yield yielded))
    return yielded


# A greenlet switch copies slices of the C stack with `memcpy`, across the
# redzones AddressSanitizer keeps between stack variables.
@pytest.mark.no_sanitizer
@pytest.mark.parametrize("kind", ["ours", "twin"])
def test_greenlets_parked_inside_steps_take_no_depth_from_others(kind):
    # Each greenlet counts its own depth, as it keeps its own frames: three
    # times the recursion limit of them parked mid-step leave every other
    # greenlet of the thread its whole depth.
    async def wait_in_sync_code(event, i):
        return await_from_sync(event.wait()) and i

    async def main():
        event = asyncio.Event()
        parked = [
            asyncio.ensure_future(in_greenlet(make(kind, wait_in_sync_code, event, i)))
            for i in range(3 * sys.getrecursionlimit())
        ]
        await asyncio.sleep(0)
        assert [task.exception() for task in parked if task.done()] == []
        alone = await make(kind, returns, "alone")
        event.set()
        return alone, await asyncio.gather(*parked)

    alone, results = asyncio.run(main())
    assert alone == "alone"
    assert results == list(range(3 * sys.getrecursionlimit()))


# ============================================================================
# Lifetime
# ============================================================================


def test_dropped_suspended_coroutine_closes_its_awaited_call():
    closed = []

    def gen():
        try:
            yield 1
        finally:
            closed.append(True)

    class Awaitable:
        def __await__(self):
            return gen()

    coro = make("ours", Awaitable)
    coro.send(None)
    del coro
    assert closed == [True]


def test_never_awaited_coroutine_warns_once():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        make("ours", Steps)
        gc.collect()
    assert [w.category for w in caught] == [RuntimeWarning]
    assert "was never awaited" in str(caught[0].message)


def test_cycles_are_collected():
    holder = []
    coro = make("ours", Steps, 1, holder)
    holder.append(coro)
    coro.send(None)
    ref = weakref.ref(coro)
    del coro, holder
    gc.collect()
    assert ref() is None


def test_no_leak_over_many_awaits():
    async def many(n):
        for _ in range(n):
            await make("ours", Steps, 0, (1, 2))
            try:
                await make("ours", raises_on_call)
            except KeyError:
                pass

    loop = asyncio.new_event_loop()
    try:
        loop.run_until_complete(many(500))
        growth = traced_growth(lambda: loop.run_until_complete(many(5000)))
    finally:
        loop.close()
    assert growth < 64 * 1024, growth


def test_types_are_not_python_coroutines():
    coro = make("ours", Steps, 0)
    assert not isinstance(coro, types.CoroutineType)
    coro.close()
