"""Our coroutine type against an `async def` twin: every protocol case must
end the same way (values yielded and returned, exceptions raised, warnings),
driven by hand and by asyncio."""

import asyncio
import gc
import inspect
import types
import warnings
import weakref

import pytest

from tests.support.leaks import traced_growth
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
