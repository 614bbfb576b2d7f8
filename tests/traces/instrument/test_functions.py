"""FunctionsInstrumentor: options, installation and restore, and the spans of
traced calls (names, captured values, exceptions, contained failures)."""

import asyncio
import contextvars
import inspect
import json
import logging
import sys
import textwrap
import types
import warnings

import pytest
from opentelemetry import context as context_api
from opentelemetry import trace
from opentelemetry.sdk import trace as sdk_trace
from opentelemetry.sdk.trace import SpanProcessor, TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
from opentelemetry.trace import NoOpTracer, StatusCode

from tests.support.ctrl_c import SIGALRM_CTRL_C
from tests.support.isolated import run_isolated, taking_every_watcher
from tests.support.leaks import traced_growth
from tests.support.name_tables import FUNCTION_CHANGES, resolve, runs_of, table
from tests.support.native_paths import traced_call
from tests.traces.instrument.conftest import tracer_lookup_as_written, use_span_as_written
from tests.traces.instrument.fixtures import targets
from vistrel.errors import InstrumentationError
from vistrel.traces.instrument import functions
from vistrel.traces.instrument.functions import FunctionsInstrumentor

SPAN_FAILED = (
    "Function instrumentation could not start or end a span; the function call was not affected. "
    "Check the tracer provider and span processors."
)
RECORD_FAILED = (
    "Function instrumentation could not record the function's exception on the span; the exception "
    "was raised unchanged. Make the exception convertible to a string."
)


def capture_failed(key):
    return (
        f"Function instrumentation could not capture {key}, so it was left out of the span. "
        "Make the value convertible to a string, or stop collecting it."
    )


def only_span(exporter):
    spans = exporter.get_finished_spans()
    assert len(spans) == 1, [s.name for s in spans]
    return spans[0]


class Unprintable:
    def __str__(self):
        raise RuntimeError("no text")

    __repr__ = __str__


class ListItems(dict):
    """A mapping whose items are pairs but not tuples."""

    def items(self):
        return [[key, value] for key, value in super().items()]


class UnprintableError(Exception):
    def __str__(self):
        raise RuntimeError("no text")


# ============================================================================
# Options and installation
# ============================================================================


@pytest.mark.parametrize(
    "kwargs,message",
    [
        ({"methods": [], "collect_input": "yes"}, "collect_input must be a bool. Supply True or False."),
        ({"collect_input": 1, "collect_output": 0}, "collect_input must be a bool. Supply True or False."),
        ({"collect_output": 1}, "collect_output must be a bool. Supply True or False."),
        ({"methods": [targets.add, 3]}, "methods must contain only callable objects. Replace the non-callable item."),
    ],
)
def test_invalid_options_raise_before_anything_is_installed(instrumentor, kwargs, message):
    original = targets.add
    with pytest.raises(InstrumentationError) as raised:
        instrumentor.instrument(**kwargs)
    assert str(raised.value.args[0]) == message
    assert raised.value.__cause__ is None
    assert targets.add is original and not FunctionsInstrumentor._instrumented_methods


def test_unknown_options_warn_first_then_the_flag_error(instrumentor, caplog):
    caplog.set_level(logging.DEBUG, logger="vistrel.traces.instrument.functions")
    with pytest.raises(InstrumentationError):
        instrumentor.instrument(methods=[targets.add], zeta=1, alpha=2, collect_output=1)
    [record] = caplog.records
    assert record.levelno == logging.WARNING
    assert record.getMessage() == "FunctionsInstrumentor: ignoring unknown argument(s): ['alpha', 'zeta']"
    assert targets.add.__class__ is type(lambda: 0) and not hasattr(targets.add, "__wrapped__")


@pytest.mark.parametrize("methods", [None, 5])
def test_non_iterable_methods_raise_the_hosts_type_error(instrumentor, methods):
    with pytest.raises(TypeError) as raised:
        instrumentor.instrument(methods=methods)
    assert not isinstance(raised.value, InstrumentationError)


def test_no_options_and_empty_methods_do_nothing(instrumentor, caplog, monkeypatch):
    built = []
    monkeypatch.setattr(FunctionsInstrumentor, "_create_trace_wrapper_method", lambda *a: built.append(a))
    caplog.set_level(logging.DEBUG)
    assert instrumentor.instrument() is None
    instrumentor.instrument(methods=[])
    assert built == [] and caplog.records == []


def test_install_and_exact_restore(instrumentor, exporter):
    taken_before = targets.add
    originals = {name: getattr(targets, name) for name in ("add", "async_add")}
    members = {name: targets.Base.__dict__[name] for name in ("method", "static", "make", "async_make")}
    instrumentor.instrument(
        methods=[targets.add, targets.async_add, targets.Base.method, targets.Base.static, targets.Base.make,
                 targets.Base.async_make])
    assert targets.add is not taken_before and targets.add.__wrapped__ is taken_before
    taken_before(1)
    assert exporter.get_finished_spans() == ()
    targets.add(1)
    assert only_span(exporter).name == "add"
    # A second instance reaches the same registry.
    FunctionsInstrumentor().uninstrument(unknown_option=True)
    assert {name: getattr(targets, name) for name in originals} == originals
    # Static and class methods get back their own descriptors.
    assert {name: targets.Base.__dict__[name] for name in members} == members
    assert not FunctionsInstrumentor._instrumented_methods
    instrumentor.uninstrument()


def test_relisting_keeps_first_options_until_uninstrument(instrumentor, exporter, caplog):
    caplog.set_level(logging.DEBUG, logger="vistrel.traces.instrument.functions")
    instrumentor.instrument(methods=[targets.add, targets.add])
    instrumentor.instrument(methods=[targets.add.__wrapped__], collect_output=True)
    expected = (
        "FunctionsInstrumentor: add is already instrumented; collect_input/collect_output and on_error "
        "from this call are ignored. Call uninstrument() first to change them."
    )
    assert [r.getMessage() for r in caplog.records] == [expected, expected]
    assert all(r.levelno == logging.DEBUG for r in caplog.records)
    targets.add(2)
    assert "output" not in only_span(exporter).attributes
    instrumentor.uninstrument()
    exporter.clear()
    instrumentor.instrument(methods=[targets.add], collect_output=True)
    targets.add(2)
    assert only_span(exporter).attributes["output"] == "3"


def test_wrapper_pair_is_built_and_unpacked_as_python_would():
    order = []

    class Recording(FunctionsInstrumentor):
        _instance = None  # an instance of its own, not the base class's

        def _get_max_length(self, kwargs):
            order.append("_get_max_length")
            return super()._get_max_length(kwargs)

        def _get_collect_input(self, kwargs):
            order.append("_get_collect_input")
            return super()._get_collect_input(kwargs)

        def _get_collect_output(self, kwargs):
            order.append("_get_collect_output")
            return super()._get_collect_output(kwargs)

        @property
        def _create_trace_wrapper_method(self):
            order.append("_create_trace_wrapper_method")
            return lambda *settings: (None, None, None)

    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 2\)$"):
        Recording().instrument(methods=[targets.add])
    assert order == ["_get_max_length", "_create_trace_wrapper_method", "_get_collect_input", "_get_collect_output"]
    assert not hasattr(targets.add, "__wrapped__") and not Recording._instrumented_methods


def test_failed_restore_keeps_the_registry_for_a_later_uninstrument(instrumentor, monkeypatch, caplog):
    module = types.ModuleType("vanishing_targets")
    exec("def gone():\n    return 1\n", module.__dict__)
    monkeypatch.setitem(sys.modules, module.__name__, module)
    original = module.gone
    instrumentor.instrument(methods=[module.gone])
    monkeypatch.delitem(sys.modules, module.__name__)
    with pytest.raises(ModuleNotFoundError):
        instrumentor.uninstrument()
    assert FunctionsInstrumentor._instrumented_methods == {original}
    monkeypatch.setitem(sys.modules, module.__name__, module)
    caplog.set_level(logging.DEBUG)
    instrumentor.uninstrument()
    assert module.gone is original and not FunctionsInstrumentor._instrumented_methods
    instrumentor.uninstrument()
    assert caplog.records == []


def test_install_failure_keeps_earlier_items(instrumentor):
    def local():
        pass

    with pytest.raises(AttributeError):
        instrumentor.instrument(methods=[targets.add, local, targets.echo])
    assert FunctionsInstrumentor._instrumented_methods == {targets.add.__wrapped__}
    assert not hasattr(targets.echo, "__wrapped__")


def test_unhashable_item_raises_the_hosts_type_error(instrumentor):
    class Unhashable:
        __hash__ = None

        def __call__(self):
            pass

    with pytest.raises(TypeError) as raised:
        instrumentor.instrument(methods=[targets.add, Unhashable()])
    assert not isinstance(raised.value, InstrumentationError)
    assert hasattr(targets.add, "__wrapped__")


def test_wrapper_choice_and_coroutine_marking(instrumentor, exporter):
    instrumentor.instrument(
        methods=[targets.async_add, targets.Base.async_static, targets.Base.async_make, targets.numbers,
                 targets.async_numbers],
        collect_output=True,
    )
    assert inspect.iscoroutinefunction(targets.async_add)
    assert inspect.iscoroutinefunction(targets.Base.async_static)
    assert inspect.iscoroutinefunction(targets.Base.async_make)
    assert not inspect.iscoroutinefunction(targets.numbers)
    sync_wrapper, async_wrapper = instrumentor._create_trace_wrapper_method(200, False, False, None)
    assert inspect.iscoroutinefunction(async_wrapper) and not inspect.iscoroutinefunction(sync_wrapper)
    assert str(inspect.signature(async_wrapper)) == "(wrapped, instance, args, kwargs)"

    # A generator's span covers only the creation of the generator object.
    assert list(targets.numbers(3)) == [0, 1, 2]
    span = only_span(exporter)
    assert span.name == "numbers" and span.attributes["output"].startswith("<generator object")


def test_subclass_inherits_tracing_but_overrides_are_not_traced(instrumentor, exporter):
    instrumentor.instrument(methods=[targets.Base.method, targets.Base.make])
    assert targets.Sub().method(2) == 4
    assert targets.Override().method(2) == 6
    assert targets.Sub.make() is targets.Sub
    assert [s.name for s in exporter.get_finished_spans()] == ["Sub.method", "Sub.make"]


def test_instrumentor_surface(instrumentor):
    assert instrumentor is FunctionsInstrumentor()
    assert instrumentor.instrumentation_dependencies() == []
    assert FunctionsInstrumentor.DEFAULT_MAX_LENGTH == 200
    assert FunctionsInstrumentor.SUPPORTED_KWARGS == frozenset(
        {"methods", "max_length", "collect_input", "collect_output", "on_error"})
    assert FunctionsInstrumentor.BOOLEAN_KWARGS == ("collect_input", "collect_output")
    assert FunctionsInstrumentor._get_parent_object(instrumentor, targets.Base.Inner.method) is targets.Base.Inner
    for name in ("instrument", "uninstrument", "_create_trace_wrapper_method", "_get_parent_object"):
        inspect.signature(getattr(instrumentor, name))
    assert str(inspect.signature(FunctionsInstrumentor.instrument)) == "(self, **kwargs)"


# ============================================================================
# Spans of traced calls
# ============================================================================


@pytest.mark.parametrize(
    "call,name",
    [
        (lambda: targets.add(1), "add"),
        (lambda: targets.Base().method(1), "Base.method"),
        (lambda: targets.Sub().method(1), "Sub.method"),
        (lambda: targets.Sub.make(), "Sub.make"),
        (lambda: targets.Base.static(1), "Base.static"),
        (lambda: targets.Base.Inner().method(), "Inner.method"),
    ],
)
def test_span_names(instrumentor, exporter, call, name):
    instrumentor.instrument(
        methods=[targets.add, targets.Base.method, targets.Base.make, targets.Base.static, targets.Base.Inner.method])
    call()
    span = only_span(exporter)
    assert span.name == name
    assert span.instrumentation_scope.name == "vistrel.traces.instrument.functions"


def test_inputs_are_captured_before_the_call_and_in_order(instrumentor, exporter):
    instrumentor.instrument(methods=[targets.append_item, targets.echo], collect_input=True, collect_output=True)
    items = ["x"]
    assert targets.append_item(items) == 2
    assert dict(only_span(exporter).attributes) == {"input.args[0]": "['x']", "output": "2"}
    exporter.clear()
    targets.echo("a", 2, z=None, a="b")
    assert list(only_span(exporter).attributes.items()) == [
        ("input.args[0]", "a"), ("input.args[1]", "2"), ("input.kwargs.z", "None"), ("input.kwargs.a", "b"),
        ("output", "a")]
    exporter.clear()
    targets.echo()
    assert dict(only_span(exporter).attributes) == {"output": "None"}


@pytest.mark.parametrize(
    "max_length,value,text",
    [
        (5, "abcdefgh", "abcde..."),
        (5, "abcde", "abcde"),
        (2, 345, "34..."),
        (3, [1, "abcdef", {"k": 2}], "['1', 'abc...', {'k': '2'}]"),
        (3, {"long-key": "long-value"}, "{'long-key': 'lon...'}"),
        (4, (1, 2, 3), "(1, ..."),
        (0, "a", "..."),
        (0, "", ""),
        (-2, "abcd", "ab..."),
        (-2, "", "..."),
        (2, {"k": ["abc", ("x",)]}, "{'k': ['ab...', \"('...\"]}"),
        (True, "ab", "a..."),
        (3, ListItems(k="abcdef"), "{'k': 'abc...'}"),
    ],
)
def test_trimming(instrumentor, exporter, max_length, value, text):
    instrumentor.instrument(methods=[targets.echo], collect_output=True, max_length=max_length)
    targets.echo(value)
    assert only_span(exporter).attributes["output"] == text


def test_failed_captures_leave_out_one_attribute_each(instrumentor, exporter, errors):
    deep = []
    for _ in range(200_000):
        deep = [deep]
    looped = {"a": 1}
    looped["self"] = looped
    instrumentor.instrument(methods=[targets.echo], collect_input=True, collect_output=True, on_error=errors)
    bad = Unprintable()
    assert targets.echo(bad, "fine", deep=deep, looped=looped) is bad
    span = only_span(exporter)
    assert dict(span.attributes) == {"input.args[1]": "fine"}
    assert [str(e.args[0]) for e in errors] == [
        capture_failed(k) for k in ("input.args[0]", "input.kwargs.deep", "input.kwargs.looped", "output")]
    assert all(type(e) is InstrumentationError for e in errors)
    assert [type(e.__cause__) for e in errors] == [RuntimeError, RecursionError, RecursionError, RuntimeError]


class RaisingStr(str):
    def __str__(self):
        raise RuntimeError("no text")


class OtherStr(str):
    def __str__(self):
        return "other text"


@pytest.mark.parametrize("name_type", [RaisingStr, OtherStr], ids=["str raises", "str answers other text"])
def test_a_keyword_name_is_keyed_by_the_text_it_holds(instrumentor, exporter, errors, name_type):
    # A str subclass reaches the wrapper as the caller spelled it; the key is
    # `"input.kwargs." + name`, which reads the text held, never `__str__`.
    instrumentor.instrument(methods=[targets.echo, targets.async_add], collect_input=True, on_error=errors)
    assert targets.echo("v", **{name_type("key"): "value"}) == "v"
    attributes = dict(only_span(exporter).attributes)
    assert attributes == {"input.args[0]": "v", "input.kwargs.key": "value"}
    assert all(type(key) is str for key in attributes)
    exporter.clear()
    assert asyncio.run(targets.async_add(1, **{name_type("b"): 2})) == 3
    assert dict(only_span(exporter).attributes) == {"input.args[0]": "1", "input.kwargs.b": "2"}
    assert errors == []


def test_a_keyword_name_that_is_no_str_leaves_out_only_its_attribute(exporter, errors):
    # Only a direct call of the wrapper can pass one; the call then fails as
    # it would untraced.
    trace_sync_method, _ = FunctionsInstrumentor()._create_trace_wrapper_method(200, True, False, errors)
    with pytest.raises(TypeError, match="keywords must be strings"):
        trace_sync_method(targets.echo, None, ("v",), {1: "one", "fine": "two"})
    assert dict(only_span(exporter).attributes) == {"input.args[0]": "v", "input.kwargs.fine": "two"}
    [error] = errors
    assert str(error.args[0]) == capture_failed("input.kwargs.<int object>")
    assert type(error.__cause__) is TypeError


def test_value_capture_follows_the_recursion_limit():
    # As deep as `sys.getrecursionlimit()` allows, as `trim_data` written in
    # Python would go; past it, or past what the C stack holds when the limit
    # is raised far beyond that, the capture fails alone and the call returns.
    out = run_isolated(
        """
        import sys
        from opentelemetry import trace
        from opentelemetry.sdk.trace import TracerProvider
        from opentelemetry.sdk.trace.export import SimpleSpanProcessor
        from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
        from tests.traces.instrument.fixtures import targets
        from vistrel.traces.instrument.functions import FunctionsInstrumentor

        exporter = InMemorySpanExporter()
        provider = TracerProvider()
        provider.add_span_processor(SimpleSpanProcessor(exporter))
        trace.set_tracer_provider(provider)
        errors = []
        FunctionsInstrumentor().instrument(methods=[targets.echo], collect_input=True, on_error=errors.append)

        def captured(depth):
            value = []
            for _ in range(depth):
                value = [value]
            exporter.clear()
            errors.clear()
            assert targets.echo(value) is value
            [span] = exporter.get_finished_spans()
            return "input.args[0]" in span.attributes, [type(e.__cause__).__name__ for e in errors]

        for limit, inside, beyond in [(100, 80, 120), (1000, 950, 1050), (4000, 3900, 4100),
                                      (1_000_000, 9_000, 200_000)]:
            sys.setrecursionlimit(limit)
            print(captured(inside), captured(beyond))
        """
    )
    assert out.splitlines() == ["(True, []) (False, ['RecursionError'])"] * 4


def test_huge_values_are_cut(instrumentor, exporter):
    instrumentor.instrument(methods=[targets.echo], collect_output=True, max_length=10)
    targets.echo("x" * 10_000_000)
    assert only_span(exporter).attributes["output"] == "x" * 10 + "..."


def test_exception_is_recorded_and_reraised_unchanged(instrumentor, exporter, errors):
    instrumentor.instrument(methods=[targets.fail], on_error=errors)
    boom = ValueError("boom")
    with pytest.raises(ValueError) as raised:
        targets.fail(boom)
    assert raised.value is boom and raised.value.__traceback__ is not None
    span = only_span(exporter)
    # Ours first, then the SDK's own handling of the exception its span context is handed.
    assert [(e.name, e.attributes["exception.message"]) for e in span.events] == [("exception", "boom")] * 2
    assert (span.status.status_code, span.status.description) == (StatusCode.ERROR, "ValueError: boom")
    assert trace.get_current_span() is trace.INVALID_SPAN
    assert errors == []


def test_exception_without_text_is_raised_and_reported(instrumentor, exporter, errors):
    instrumentor.instrument(methods=[targets.fail], on_error=errors)
    error = UnprintableError()
    with pytest.raises(UnprintableError) as raised:
        targets.fail(error)
    assert raised.value is error
    [failure] = errors
    assert str(failure.args[0]) == RECORD_FAILED and type(failure.__cause__) is RuntimeError
    span = only_span(exporter)
    assert span.status.status_code is StatusCode.UNSET
    assert targets.calls[-1] == ("fail", error)


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit, asyncio.CancelledError])
def test_interrupts_are_not_recorded(instrumentor, exporter, interrupt):
    instrumentor.instrument(methods=[targets.fail])
    with pytest.raises(interrupt):
        targets.fail(interrupt())
    span = only_span(exporter)
    assert span.events == () and span.status.status_code is StatusCode.UNSET


def test_interrupt_while_capturing_skips_the_call_and_ends_the_span(instrumentor, exporter):
    class Interrupting:
        def __str__(self):
            raise KeyboardInterrupt

    instrumentor.instrument(methods=[targets.add], collect_input=True)
    before = len(targets.calls)
    with pytest.raises(KeyboardInterrupt):
        targets.add(Interrupting())
    assert len(targets.calls) == before
    span = only_span(exporter)
    assert span.events == () and span.status.status_code is StatusCode.UNSET
    assert trace.get_current_span() is trace.INVALID_SPAN


class BrokenTracer:
    def start_as_current_span(self, name):
        raise RuntimeError("tracer broke")


class BrokenProvider:
    def get_tracer(self, *args, **kwargs):
        return BrokenTracer()


class ExitFails:
    def __init__(self, recorded):
        self.recorded = recorded

    def __enter__(self):
        return trace.INVALID_SPAN

    def __exit__(self, *info):
        self.recorded.append(info)
        raise RuntimeError("exit broke")


def test_span_setup_failure_runs_the_call_once_without_a_span(instrumentor, errors, monkeypatch):
    monkeypatch.setattr(trace, "_TRACER_PROVIDER", BrokenProvider())
    instrumentor.instrument(methods=[targets.add, targets.async_add], collect_input=True, on_error=errors)
    before = len(targets.calls)
    assert targets.add(2) == 3
    assert asyncio.run(targets.async_add(2)) == 3
    assert targets.calls[before:] == [("add", 2, 1), ("async_add", 2, 1)]
    assert [str(e.args[0]) for e in errors] == [SPAN_FAILED, SPAN_FAILED]
    assert str(errors[0].__cause__) == "tracer broke"


@pytest.mark.parametrize("raises,message", [(False, SPAN_FAILED), (True, RECORD_FAILED)])
def test_span_exit_failure_is_delivered_and_call_outcome_kept(instrumentor, errors, monkeypatch, raises, message):
    exits = []

    class Tracer:
        def start_as_current_span(self, name):
            return ExitFails(exits)

    class Provider:
        def get_tracer(self, *args, **kwargs):
            return Tracer()

    monkeypatch.setattr(trace, "_TRACER_PROVIDER", Provider())
    instrumentor.instrument(methods=[targets.add, targets.fail], on_error=errors)
    if raises:
        boom = ValueError("boom")
        with pytest.raises(ValueError) as raised:
            targets.fail(boom)
        assert raised.value is boom
        assert exits[0][:2] == (ValueError, boom)
    else:
        assert targets.add(1) == 2
        assert exits == [(None, None, None)]
    assert [str(e.args[0]) for e in errors] == [message]


def test_on_error_none_contains_failures_silently(instrumentor, exporter, caplog):
    instrumentor.instrument(methods=[targets.echo, targets.fail], collect_input=True, on_error=None)
    assert targets.echo(Unprintable(), 1) is not None
    with pytest.raises(UnprintableError):
        targets.fail(UnprintableError())
    assert caplog.records == []
    assert len(exporter.get_finished_spans()) == 2


def test_default_on_error_logs_the_failure(instrumentor, exporter, caplog):
    instrumentor.instrument(methods=[targets.echo], collect_input=True)
    targets.echo(Unprintable())
    [record] = [r for r in caplog.records if r.name == "vistrel.errors"]
    assert record.levelno == logging.ERROR and record.getMessage().endswith(capture_failed("input.args[0]"))
    assert isinstance(record.exc_info[1], InstrumentationError)


# ============================================================================
# Coroutine functions
# ============================================================================


def test_async_span_is_current_across_the_whole_await(instrumentor, exporter):
    instrumentor.instrument(methods=[targets.current_spans, targets.Base.async_method], collect_input=True)

    async def main():
        outside = trace.get_current_span()
        first, second = await asyncio.gather(targets.current_spans(3), targets.current_spans(3))
        assert trace.get_current_span() is outside
        assert await targets.Base().async_method(7) == 7
        return first, second

    first, second = asyncio.run(main())
    spans = exporter.get_finished_spans()
    assert [s.name for s in spans] == ["current_spans", "current_spans", "Base.async_method"]
    assert [s.context.span_id for s in first] == [spans[0].context.span_id] * 3
    assert [s.context.span_id for s in second] == [spans[1].context.span_id] * 3
    assert spans[0].attributes["input.args[0]"] == "3"
    assert spans[2].attributes["input.args[0]"] == "7"


def test_async_children_and_results(instrumentor, exporter):
    tracer = trace.get_tracer("test")

    async def work(value):
        with tracer.start_as_current_span("inner"):
            await asyncio.sleep(0.001)
        return value

    targets.async_work = work
    work.__qualname__ = "async_work"
    work.__module__ = targets.__name__
    try:
        instrumentor.instrument(methods=[targets.async_work], collect_output=True)

        async def main():
            return await asyncio.gather(targets.async_work((1, 2)), targets.async_work(ValueError("as value")))

        result, error = asyncio.run(main())
    finally:
        instrumentor.uninstrument()
        del targets.async_work
    assert result == (1, 2) and isinstance(error, ValueError)
    spans = exporter.get_finished_spans()
    outer = [s for s in spans if s.name == "async_work"]
    inner = [s for s in spans if s.name == "inner"]
    assert {s.attributes["output"] for s in outer} == {"(1, 2)", "as value"}
    assert {s.parent.span_id for s in inner} == {s.context.span_id for s in outer}


def test_async_exception_and_cancellation(instrumentor, exporter):
    instrumentor.instrument(methods=[targets.async_fail, targets.async_echo])
    boom = KeyError("k")
    with pytest.raises(KeyError) as raised:
        asyncio.run(targets.async_fail(boom))
    assert raised.value is boom
    failed = only_span(exporter)
    assert failed.status.status_code is StatusCode.ERROR
    exporter.clear()

    async def cancel():
        task = asyncio.ensure_future(targets.async_echo("value"))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return task

    assert asyncio.run(cancel()).cancelled()
    cancelled = only_span(exporter)
    assert cancelled.events == () and cancelled.status.status_code is StatusCode.UNSET


def test_unawaited_coroutine_makes_no_span(instrumentor, exporter):
    instrumentor.instrument(methods=[targets.async_add])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        coroutine = targets.async_add(1)
        del coroutine
    assert exporter.get_finished_spans() == ()
    assert [str(w.message) for w in caught] == [
        "coroutine 'FunctionsInstrumentor._create_trace_wrapper_method.<locals>.trace_async_method' was never "
        "awaited"]


# ============================================================================
# Interrupts inside the wrapper's own steps
# ============================================================================


def text_raising(exc, base=object):
    """An object (an instance of `base`) whose text raises `exc`."""

    class Raising(base):
        def __str__(self):
            raise exc

        __repr__ = __str__

    return Raising()


def raising_hook(exc):
    def on_error(error):
        raise exc

    return on_error


class InterruptAtEnd(SpanProcessor):
    """Raises `interrupt` from the first span end it sees, once the processors
    before it have exported the span."""

    def __init__(self, interrupt):
        self.interrupt = interrupt

    def on_end(self, span):
        interrupt, self.interrupt = self.interrupt, None
        if interrupt is not None:
            raise interrupt


def drive(coroutine):
    """Runs a coroutine to its end by hand, in the caller's own context."""
    try:
        while True:
            coroutine.send(None)
    except StopIteration as stop:
        return stop.value


def call_traced(kind, name, *args):
    if kind == "sync":
        return getattr(targets, name)(*args)
    return drive(getattr(targets, f"async_{name}")(*args))


# Each step an interrupt can leave: (interrupt class, traced target, its
# argument made from the interrupt, instrument options, on_error raises it).
INTERRUPTED_STEPS = {
    "the exception's text": (KeyboardInterrupt, "fail", lambda i: text_raising(i, ValueError), {}, False),
    "on_error answers the recording with KeyboardInterrupt": (
        KeyboardInterrupt, "fail", lambda i: UnprintableError(), {}, True),
    "on_error answers the recording with SystemExit": (SystemExit, "fail", lambda i: UnprintableError(), {}, True),
    "output capture": (KeyboardInterrupt, "echo", text_raising, {"collect_output": True}, False),
    "input capture": (KeyboardInterrupt, "echo", text_raising, {"collect_input": True}, False),
    "on_error answers a capture": (KeyboardInterrupt, "echo", lambda i: Unprintable(), {"collect_input": True}, True),
    "the span's end": (KeyboardInterrupt, "echo", lambda i: "value", {}, False),
}


@pytest.mark.parametrize("kind", ["sync", "async"])
@pytest.mark.parametrize("step", list(INTERRUPTED_STEPS))
def test_an_interrupt_from_any_step_ends_the_span_and_restores_the_context(instrumentor, exporter, errors, kind,
                                                                             step):
    interrupt_type, target, argument, options, hook_raises = INTERRUPTED_STEPS[step]
    interrupt = interrupt_type()
    if step == "the span's end":
        trace.get_tracer_provider().add_span_processor(InterruptAtEnd(interrupt))
    instrumentor.instrument(
        methods=[targets.add, targets.echo, targets.fail, targets.async_add, targets.async_echo,
                 targets.async_fail],
        on_error=raising_hook(interrupt) if hook_raises else errors, **options)

    def interrupted_then_next():
        with pytest.raises(BaseException) as raised:
            call_traced(kind, target, argument(interrupt))
        current = trace.get_current_span()
        call_traced(kind, "add", 1)
        return raised.value, current

    # A span left current must not reach the other tests.
    raised, current = contextvars.copy_context().run(interrupted_then_next)
    assert raised is interrupt
    assert current is trace.INVALID_SPAN
    prefix = "" if kind == "sync" else "async_"
    spans = exporter.get_finished_spans()
    assert [s.name for s in spans] == [prefix + target, prefix + "add"]
    # An interrupted step hands the span context no exception to record.
    assert spans[0].events == () and spans[0].status.status_code is StatusCode.UNSET
    assert spans[1].parent is None
    assert errors == []


@pytest.mark.parametrize("kind", ["sync", "async"])
def test_after_an_interrupted_recording_an_exit_failure_is_a_span_failure(instrumentor, exporter, errors, kind):
    trace.get_tracer_provider().add_span_processor(FailingProcessor("end"))
    instrumentor.instrument(methods=[targets.fail, targets.async_fail], on_error=errors)
    interrupt = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt) as raised:
        contextvars.copy_context().run(call_traced, kind, "fail", text_raising(interrupt, ValueError))
    assert raised.value is interrupt
    span = only_span(exporter)
    assert span.events == () and span.status.status_code is StatusCode.UNSET
    assert [(str(e.args[0]), str(e.__cause__)) for e in errors] == [(SPAN_FAILED, "on_end broke")]


# A fresh interpreter takes `kind`, `path` and `calls`, then runs `calls` calls
# of a traced function that works a while and raises, each with a Ctrl-C due at
# a random moment within about the length of one call. It prints the calls,
# those the interrupt reached inside the call, the spans started and ended, and
# the calls that left a span current.
#
# OpenTelemetry's own steps can lose a span to an interrupt too, as they would
# around any `with` statement (one inside `Span.end` before the processors
# see the span, inside `attach` or `detach` before the context changes). The
# function's work keeps their share of the call well below 1%, and the share of
# the wrapper's own steps, the recording of the exception among them, well above.
CTRL_C_AT_RANDOM = """
import random
import signal
import time
import warnings

from opentelemetry import context, trace
from opentelemetry.sdk.trace import SpanProcessor, TracerProvider

from vistrel.traces.instrument.functions import FunctionsInstrumentor

warnings.simplefilter("ignore")


class Counting(SpanProcessor):
    started = ended = 0

    def on_start(self, span, parent_context=None):
        Counting.started += 1

    def on_end(self, span):
        Counting.ended += 1


def busy_then_fail(n):
    for _ in range(n):
        pass
    raise ValueError("boom")


def work_then_fail(n):
    busy_then_fail(n)


async def async_work_then_fail(n):
    busy_then_fail(n)


trace.set_tracer_provider(TracerProvider())
trace.get_tracer_provider().add_span_processor(Counting())
if path == "as-written":
    use_span = trace.use_span
    trace.use_span = lambda *a, **k: use_span(*a, **k)
FunctionsInstrumentor().instrument(methods=[work_then_fail, async_work_then_fail])


def call(n):
    global kept
    if kind == "sync":
        work_then_fail(n)
    # Kept until the next call, as a task keeps its coroutine.
    kept = coroutine = async_work_then_fail(n)
    try:
        coroutine.send(None)
    finally:
        coroutine.close()


def uninterrupted(n):
    try:
        call(n)
    except ValueError:
        pass


def length_of(fn, n):
    begin = time.perf_counter()
    for _ in range(200):
        fn(n)
    return (time.perf_counter() - begin) / 200


# The function works about six times as long as the wrapper's steps take.
steps = length_of(uninterrupted, 0)
work = int(6 * steps / (length_of(uninterrupted, 10_000) - steps) * 10_000)
length = length_of(uninterrupted, work)
Counting.started = Counting.ended = 0

""" + SIGALRM_CTRL_C + """
random.seed(1215)
inside = left_current = 0
for _ in range(calls):
    fired = waiting = False
    try:
        signal.setitimer(signal.ITIMER_REAL, random.uniform(1e-6, 1.2 * length))
        uninterrupted(work)
        waiting = True
        until_fired()
    except KeyboardInterrupt:
        inside += not waiting
    if trace.get_current_span() is not trace.INVALID_SPAN:
        left_current += 1
        context.attach(context.Context())
print(calls, inside, Counting.started, Counting.ended, left_current)
"""


# On the as-written path a synchronous call holds its span context only for the
# call itself, and releasing a context left unexited closes its generator, which
# ends the span and restores the context all the same: only a coroutine, which
# a task keeps, shows there whether the exit ran.
@pytest.mark.parametrize("kind,path", [("sync", "native"), ("async", "native"), ("async", "as-written")])
def test_ctrl_c_at_random_moments_leaves_no_span_open_or_current(run_python, kind, path):
    code = f"kind, path, calls = {kind!r}, {path!r}, 1500\n" + CTRL_C_AT_RANDOM
    calls, inside, started, ended, left_current = map(int, run_python(code).stdout.split())
    assert inside > calls // 4, inside
    assert started - ended <= calls // 100, (started, ended)
    assert left_current <= calls // 100, left_current


# ============================================================================
# The span scope: natively, and through the SDK's context managers
# ============================================================================


def fresh_provider(patch, *processors):
    recorded = InMemorySpanExporter()
    provider = TracerProvider()
    for processor in (SimpleSpanProcessor(recorded), *processors):
        provider.add_span_processor(processor)
    patch.setattr(trace, "_TRACER_PROVIDER", provider)
    return recorded


class FailingProcessor(SpanProcessor):
    def __init__(self, step):
        self.step = step

    def on_start(self, span, parent_context=None):
        if self.step == "start":
            raise RuntimeError("on_start broke")

    def on_end(self, span):
        if self.step == "end":
            raise OSError("on_end broke")


def fail_on_our_span(patch, name):
    """Makes `opentelemetry.context.<name>` raise while it handles the span of
    a traced call (and only then: the span processors use it too)."""
    original = getattr(context_api, name)

    def replacement(value):
        current = value if name == "attach" else None
        if trace.get_current_span(current).name in {"add", "fail", "async_add", "async_fail"}:
            raise LookupError(f"{name} broke")
        return original(value)

    patch.setattr(context_api, name, replacement)


def safe_text(exc):
    try:
        return str(exc)
    except Exception:
        return "<no text>"


SCOPE_CASES = {
    "return": (lambda: targets.add(1), None),
    "raise": (lambda: targets.fail(ValueError("boom")), None),
    "raise StopIteration": (lambda: targets.fail(StopIteration("stop")), None),
    "raise without text": (lambda: targets.fail(UnprintableError()), None),
    "interrupt": (lambda: targets.fail(KeyboardInterrupt()), None),
    "start fails": (lambda: targets.add(1), "start"),
    "end fails": (lambda: targets.add(1), "end"),
    "end fails while raising": (lambda: targets.fail(ValueError("boom")), "end"),
    "attach fails": (lambda: targets.add(1), "attach"),
    "detach fails": (lambda: targets.add(1), "detach"),
    "detach fails while raising": (lambda: targets.fail(ValueError("boom")), "detach"),
    "async return": (lambda: asyncio.run(targets.async_add(1)), None),
    "async raise": (lambda: asyncio.run(targets.async_fail(KeyError("k"))), None),
    "async end fails": (lambda: asyncio.run(targets.async_fail(KeyError("k"))), "end"),
}


def run_scope_case(monkeypatch, case, as_written):
    call, failing = SCOPE_CASES[case]
    with monkeypatch.context() as patch:
        recorded = fresh_provider(patch, *([FailingProcessor(failing)] if failing in {"start", "end"} else []))
        if failing in {"attach", "detach"}:
            fail_on_our_span(patch, failing)
        if as_written:
            use_span_as_written(patch)
        errors = []
        instrumentor = FunctionsInstrumentor()
        instrumentor.instrument(
            methods=[targets.add, targets.fail, targets.async_add, targets.async_fail],
            collect_input=True, collect_output=True, on_error=errors.append)

        def body():
            try:
                outcome = ("returned", repr(call()))
            except BaseException as exc:
                outcome = ("raised", type(exc).__name__, safe_text(exc))
            return outcome, trace.get_current_span().name if trace.get_current_span().is_recording() else None

        try:
            # A failed detach leaves its context behind: keep it out of the other tests.
            outcome, current = contextvars.copy_context().run(body)
        finally:
            instrumentor.uninstrument()
    spans = [
        (span.name, span.status.status_code.name, span.status.description, dict(span.attributes),
         [(e.name, {k: v for k, v in e.attributes.items() if k != "exception.stacktrace"}) for e in span.events])
        for span in recorded.get_finished_spans()
    ]
    delivered = [(str(e.args[0]), type(e.__cause__).__name__, safe_text(e.__cause__)) for e in errors]
    return outcome, current, spans, delivered


@pytest.mark.parametrize("case", list(SCOPE_CASES))
def test_native_scope_matches_the_sdk_context_managers(monkeypatch, case):
    native = run_scope_case(monkeypatch, case, as_written=False)
    assert native == run_scope_case(monkeypatch, case, as_written=True)
    outcome, current, spans, delivered = native
    if case == "end fails while raising":
        assert outcome == ("raised", "ValueError", "boom")
        [(_, status, description, _, events)] = spans
        assert (status, description, len(events)) == ("ERROR", "ValueError: boom", 2)
        assert delivered == [(RECORD_FAILED, "OSError", "on_end broke")]
    if case == "attach fails":
        # The SDK records the failure on the span it could not make current, and ends it.
        assert outcome == ("returned", "2")
        [(_, status, description, attributes, events)] = spans
        assert (status, description, attributes) == ("ERROR", "LookupError: attach broke", {})
        assert delivered == [(SPAN_FAILED, "LookupError", "attach broke")]
    if case == "raise StopIteration":
        assert outcome == ("raised", "StopIteration", "stop") and delivered == []


def test_a_trace_module_whose_class_answers_get_tracer_is_asked_each_call(instrumentor, exporter):
    asked = []

    class Answering(types.ModuleType):
        @property
        def get_tracer(self):
            lookup = vars(self)["get_tracer"]

            def get_tracer(*args, **kwargs):
                asked.append(args[0])
                return lookup(*args, **kwargs)

            return get_tracer

    instrumentor.instrument(methods=[targets.add])
    targets.add(1)
    trace.__class__ = Answering
    try:
        targets.add(1)
        targets.add(1)
    finally:
        trace.__class__ = types.ModuleType
    targets.add(1)
    assert asked == ["vistrel.traces.instrument.functions"] * 2
    assert [span.name for span in exporter.get_finished_spans()] == ["add"] * 4


# What the fast path stands for, from the module's own table, as OpenTelemetry
# defines it (a path's own replacements come later): path -> function.
STANDS_FOR = {
    dotted: resolve(module, dotted)[1]
    for _id, module, dotted, _part in table(functions, "VISTREL_CALLS")
}


def runs_per_traced_calls(code):
    """Runs of `code` for one traced call and one traced coroutine."""
    loop = asyncio.new_event_loop()
    try:
        return runs_of(code, lambda: (targets.add(1), loop.run_until_complete(targets.async_add(1))))
    finally:
        loop.close()


@pytest.mark.parametrize("change", FUNCTION_CHANGES)
@pytest.mark.parametrize("dotted", STANDS_FOR)
def test_a_changed_function_the_fast_path_stands_for_runs_as_written(
    instrumentor, exporter, monkeypatch, dotted, change
):
    instrumentor.instrument(methods=[targets.add, targets.async_add])
    code = FUNCTION_CHANGES[change](monkeypatch, STANDS_FOR[dotted])
    runs = runs_per_traced_calls(code)
    tracer_lookup_as_written(monkeypatch)
    use_span_as_written(monkeypatch)
    assert runs == runs_per_traced_calls(code) > 0
    assert [span.name for span in exporter.get_finished_spans()] == ["add", "async_add"] * 2


def test_get_tracers_changed_defaults_and_code_are_honoured(instrumentor, exporter, monkeypatch):
    instrumentor.instrument(methods=[targets.add])
    other = InMemorySpanExporter()
    other_provider = TracerProvider()
    other_provider.add_span_processor(SimpleSpanProcessor(other))

    def get_tracer(instrumenting_module_name, instrumenting_library_version=None, tracer_provider=None,
                   schema_url=None, attributes=None):
        return NoOpTracer()  # a name of opentelemetry.trace, where the code then runs

    with monkeypatch.context() as patch:
        # The default tracer_provider of `get_tracer` becomes another provider.
        version, _, schema_url, attributes = STANDS_FOR["get_tracer"].__defaults__
        patch.setattr(STANDS_FOR["get_tracer"], "__defaults__", (version, other_provider, schema_url, attributes))
        targets.add(1)
        assert (len(exporter.get_finished_spans()), len(other.get_finished_spans())) == (0, 1)
        patch.setattr(STANDS_FOR["get_tracer"], "__code__", get_tracer.__code__)
        targets.add(2)
        assert (len(exporter.get_finished_spans()), len(other.get_finished_spans())) == (0, 1)
    assert targets.add(3) == 4 and len(exporter.get_finished_spans()) == 1


def test_without_a_free_function_watcher_a_changed_function_is_still_honoured():
    # Other extensions hold every function watcher slot before the package loads:
    # the guards then compare code and defaults on every call.
    out = run_isolated(taking_every_watcher("PyFunction_AddWatcher") + textwrap.dedent("""
        from opentelemetry import trace
        from opentelemetry.sdk.trace import TracerProvider
        from vistrel.traces.instrument.functions import FunctionsInstrumentor
        from tests.support.name_tables import runs_of
        from tests.traces.instrument.fixtures import targets

        trace.set_tracer_provider(TracerProvider())
        FunctionsInstrumentor().instrument(methods=[targets.add])
        code = trace.get_tracer.__code__
        first = runs_of(code, lambda: targets.add(1))
        trace.get_tracer.__code__ = code = code.replace()
        second = runs_of(code, lambda: targets.add(1))
        print(taken > 0, first, second)
    """))
    assert out.split() == ["True", "0", "1"]


# Each replacement the native scope must step aside for. A class changed stays
# changed for the scope's guard, even once restored: that case runs in a fresh
# interpreter, so that the scope stays on for the tests after it.
@pytest.mark.parametrize("replace", ["nothing", "use_span", "start_as_current_span", "context manager", "defaults"])
def test_native_scope_steps_aside_for_any_replacement(monkeypatch, replace):
    generator = sdk_trace.Tracer.start_as_current_span.__wrapped__
    if replace == "use_span":
        use_span_as_written(monkeypatch)
    elif replace == "start_as_current_span":
        original = sdk_trace.Tracer.start_as_current_span
        monkeypatch.setattr(sdk_trace.Tracer, "start_as_current_span", lambda self, *a, **k: original(self, *a, **k))
    elif replace == "defaults":
        # record_exception=False: the SDK no longer records what its span context is handed.
        defaults = list(generator.__defaults__)
        defaults[5] = False
        monkeypatch.setattr(generator, "__defaults__", tuple(defaults))
    if replace == "context manager":
        runs, events, status = json.loads(run_isolated("""
            import contextlib, json
            from tests.support.native_paths import traced_call
            from tests.traces.instrument.fixtures import targets

            original_exit = contextlib._GeneratorContextManager.__exit__
            contextlib._GeneratorContextManager.__exit__ = lambda *a: original_exit(*a)
            runs, (span,), raised = traced_call(targets.fail, ValueError("boom"))
            assert type(raised) is ValueError
            print(json.dumps([runs, len(span.events), span.status.status_code.name]))
        """))
    else:
        runs, (span,), raised = traced_call(targets.fail, ValueError("boom"))
        assert type(raised) is ValueError
        events, status = len(span.events), span.status.status_code.name
    assert bool(runs) is (replace != "nothing")
    assert events == (1 if replace == "defaults" else 2)
    assert status == "ERROR"


def test_traced_calls_do_not_leak(instrumentor, monkeypatch, path):
    monkeypatch.setattr(trace, "_TRACER_PROVIDER", TracerProvider())
    instrumentor.instrument(methods=[targets.echo, targets.reject, targets.async_echo], collect_input=True,
                            collect_output=True, on_error=None)

    async def many(n):
        for i in range(n):
            targets.echo(i, key=[i, {"k": "v" * 300}])
            try:
                targets.reject(i)
            except ValueError:
                pass
            await targets.async_echo((i, i))

    loop = asyncio.new_event_loop()
    try:
        loop.run_until_complete(many(300))
        growth = traced_growth(lambda: loop.run_until_complete(many(1000)))
    finally:
        loop.close()
    assert growth < 64 * 1024, growth


def test_tracer_cache_follows_a_replaced_get_tracer(instrumentor, exporter, monkeypatch):
    instrumentor.instrument(methods=[targets.add])
    targets.add(1)
    other = InMemorySpanExporter()
    other_provider = TracerProvider()
    other_provider.add_span_processor(SimpleSpanProcessor(other))
    monkeypatch.setattr(trace.get_tracer_provider(), "get_tracer", other_provider.get_tracer)
    targets.add(2)
    assert len(exporter.get_finished_spans()) == 1
    assert [s.name for s in other.get_finished_spans()] == ["add"]


# ============================================================================
# Process-wide provider
# ============================================================================


def test_provider_registered_after_instrumentation_is_used(run_python):
    # The module is imported first: it loads what it needs of OpenTelemetry itself.
    run_python(
        """
        from vistrel.traces.instrument.functions import FunctionsInstrumentor
        import asyncio
        from opentelemetry import trace
        from opentelemetry.sdk.trace import TracerProvider
        from opentelemetry.sdk.trace.export import SimpleSpanProcessor
        from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
        from tests.traces.instrument.fixtures import targets

        FunctionsInstrumentor().instrument(methods=[targets.add, targets.async_add], collect_output=True)
        assert targets.add(1) == 2 and asyncio.run(targets.async_add(1)) == 2
        exporter = InMemorySpanExporter()
        provider = TracerProvider()
        provider.add_span_processor(SimpleSpanProcessor(exporter))
        trace.set_tracer_provider(provider)
        assert targets.add(2) == 3 and asyncio.run(targets.async_add(2)) == 3
        spans = exporter.get_finished_spans()
        assert [(s.name, s.attributes["output"]) for s in spans] == [("add", "3"), ("async_add", "3")]
        """
    )


def test_module_surface():
    assert functions.logger.name == "vistrel.traces.instrument.functions"
    for name in ("trace", "wrapt", "inspect", "importlib", "BaseInstrumentor", "InstrumentationError",
                 "_deliver_error", "default_on_error", "OnErrorHook"):
        assert hasattr(functions, name), name
    import vistrel.traces.instrument as package

    assert package.__doc__ == "Vistrel Custom OpenTelemetry Instrumentations."
