"""The LangGraph stream patch: its gates, apply and revert on small fake
instrumentation packages, its replacements, and the real pinned LangChain
instrumentation streaming a real LangGraph graph."""

import contextvars
import inspect
import json
import logging
import sys
import types

import pytest
from opentelemetry import context as context_api
from packaging.version import Version

from tests.support.pycompat import assert_same_type_error
from tests.traces.instrument.streams import (
    Graph,
    Tracing,
    flow_value,
    in_fresh_context,
    native_wrapper,
)
from vistrel.traces.instrument._patch import langgraph_stream_patch as lsp

PKG = "opentelemetry.instrumentation.langchain"
LOGGER = "vistrel.traces.instrument._patch.langgraph_stream_patch"
DIST = "opentelemetry-instrumentation-langchain"


# ----------------------------------------------------------------------------
# Fake instrumentation packages
# ----------------------------------------------------------------------------


class FakePackage(types.ModuleType):
    refuse_rebinding = False

    def __setattr__(self, name, value):
        if name == "create_graph_invocation_wrapper" and type(self).refuse_rebinding:
            raise AttributeError("read-only")
        super().__setattr__(name, value)


def original_factory(tracer, is_async=False, *a, **kw):
    return ("original", tracer, is_async, a, kw)


class Fake:
    def __init__(self):
        self.calls = []
        self.package = FakePackage(PKG)
        self.package.__path__ = []
        self.patch = types.ModuleType(PKG + ".patch")
        for name in lsp._REQUIRED_PATCH_ATTRS:
            setattr(self.patch, name, object())
        self.patch.create_graph_invocation_wrapper = original_factory
        self.package.create_graph_invocation_wrapper = original_factory
        self.span_utils = types.ModuleType(PKG + ".span_utils")
        self.span_utils.SpanHolder = dict
        self.handler_module = types.ModuleType(PKG + ".callback_handler")
        calls = self.calls

        class Handler:
            def _handle_error(self, error, run_id, parent_run_id=None, **kwargs):
                calls.append(("original", type(error).__name__, run_id, parent_run_id, kwargs))
                return "original result"

            def _get_span(self, run_id):
                return ("span", run_id)

            def _end_span(self, span, run_id):
                calls.append(("end", span, run_id))

        self.Handler = Handler
        self.original_handle_error = Handler._handle_error
        self.handler_module.TraceloopCallbackHandler = Handler
        self.handler_module._SUPPRESS_INSTRUMENTATION_KEY = context_api.create_key("suppress")
        self.handler_module.SpanAttributes = types.SimpleNamespace(GEN_AI_TASK_STATUS="gen_ai.task.status")
        self.handler_module._set_span_attribute = lambda span, key, value: calls.append(("set", span, key, value))

        class Instrumentor:
            _is_instrumented_by_opentelemetry = False

        self.package.LangchainInstrumentor = Instrumentor
        self.package.patch = self.patch
        self.package.callback_handler = self.handler_module
        self.package.span_utils = self.span_utils


@pytest.fixture
def fake(monkeypatch, caplog):
    f = Fake()
    for name, module in [(PKG, f.package), (PKG + ".patch", f.patch), (PKG + ".span_utils", f.span_utils),
                         (PKG + ".callback_handler", f.handler_module)]:
        monkeypatch.setitem(sys.modules, name, module)
    monkeypatch.setattr(lsp, "get_installed_version", lambda name: Version("0.61.0"))
    monkeypatch.setattr(FakePackage, "refuse_rebinding", False)
    lsp.revert_langgraph_stream_patch()
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    yield f
    lsp.revert_langgraph_stream_patch()


def records(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


def is_patched(f):
    return f.patch.create_graph_invocation_wrapper is not original_factory


APPLIED = ("DEBUG", f"Applied LangGraph stream closure backport to {DIST} 0.61.0")


# ----------------------------------------------------------------------------
# Gates, apply and revert
# ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "installed,expected",
    [
        (None, []),
        ("0.52.0", [("DEBUG", f"{DIST} 0.52.0 is not in the backported version range <=0.61,>=0.53.0; backport skipped")]),
        ("0.53.0rc1", [("DEBUG", f"{DIST} 0.53.0rc1 is not in the backported version range <=0.61,>=0.53.0; backport skipped")]),
        ("0.62.0", [("WARNING", f"{DIST} 0.62.0 is not in the backported version range <=0.61,>=0.53.0; backport skipped")]),
        ("0.61.1", [("WARNING", f"{DIST} 0.61.1 is not in the backported version range <=0.61,>=0.53.0; backport skipped")]),
        ("0.53.0", None),
        ("0.60.0rc1", None),
        ("0.61", None),
        ("0.61.0", None),
    ],
)
def test_version_gate(fake, monkeypatch, caplog, installed, expected):
    version = Version(installed) if installed else None
    monkeypatch.setattr(lsp, "get_installed_version", lambda name: version)
    lsp.apply_langgraph_stream_patch()
    assert lsp._applied is True
    if expected is None:
        assert is_patched(fake)
        assert records(caplog) == [("DEBUG", f"Applied LangGraph stream closure backport to {DIST} {installed}")]
    else:
        assert not is_patched(fake) and lsp._revert is None
        assert records(caplog) == expected


def test_fixed_release_and_missing_names_are_left_alone(fake, caplog):
    fake.patch._safe_detach_context = object()
    lsp.apply_langgraph_stream_patch()
    assert records(caplog) == [("DEBUG", f"{DIST} already contains the fix; backport skipped")]
    del fake.patch._safe_detach_context
    del fake.patch.LANGGRAPH_GRAPH_SPAN_KEY, fake.patch._get_graph_name
    caplog.clear()
    lsp.revert_langgraph_stream_patch()
    lsp.apply_langgraph_stream_patch()
    assert records(caplog) == [
        ("WARNING", f"{DIST} is missing _get_graph_name, LANGGRAPH_GRAPH_SPAN_KEY; backport skipped to avoid breaking live streams")
    ]
    assert not is_patched(fake) and fake.Handler._handle_error is fake.original_handle_error
    assert lsp._applied is True and lsp._revert is None


def test_apply_revert_and_apply_again(fake, caplog):
    lsp.apply_langgraph_stream_patch()
    replacement = fake.patch.create_graph_invocation_wrapper
    assert fake.package.create_graph_invocation_wrapper is replacement
    assert replacement.__name__ == "create_graph_invocation_wrapper"
    assert str(inspect.signature(replacement)) == "(tracer, is_async=False, *_a, **_kw)"
    assert fake.Handler._handle_error.__vistrel_patched__ is True
    assert records(caplog) == [APPLIED]
    lsp.apply_langgraph_stream_patch()  # applied already: nothing happens
    assert records(caplog) == [APPLIED] and fake.patch.create_graph_invocation_wrapper is replacement

    lsp.revert_langgraph_stream_patch()
    assert fake.patch.create_graph_invocation_wrapper is original_factory
    assert fake.package.create_graph_invocation_wrapper is original_factory
    assert fake.Handler._handle_error is fake.original_handle_error
    assert (lsp._applied, lsp._revert) == (False, None)
    lsp.apply_langgraph_stream_patch()
    assert is_patched(fake)


def test_revert_without_apply_and_settled_revert_probe_again(fake, monkeypatch):
    probes = []
    monkeypatch.setattr(lsp, "get_installed_version", lambda name: probes.append(name))
    lsp.revert_langgraph_stream_patch()
    assert lsp._applied is False
    lsp.apply_langgraph_stream_patch()
    lsp.apply_langgraph_stream_patch()
    assert probes == [DIST] and lsp._applied is True
    lsp.revert_langgraph_stream_patch()
    lsp.apply_langgraph_stream_patch()
    assert probes == [DIST, DIST]


def test_already_instrumented_warns_and_applies(fake, caplog):
    fake.package.LangchainInstrumentor._is_instrumented_by_opentelemetry = True
    lsp.apply_langgraph_stream_patch()
    assert records(caplog) == [
        ("WARNING", f"{DIST} was already instrumented before the LangGraph stream closure backport was applied; "
                    "the wrappers are already bound and the backport will have no effect"),
        APPLIED,
    ]
    assert is_patched(fake)


def test_failed_apply_is_contained_and_not_undone(fake, caplog):
    FakePackage.refuse_rebinding = True
    lsp.apply_langgraph_stream_patch()
    [record] = [r for r in caplog.records if r.name == LOGGER]
    assert (record.levelname, record.getMessage()) == ("WARNING", "Failed to apply LangGraph stream closure backport")
    assert isinstance(record.exc_info[1], AttributeError)
    first = fake.Handler._handle_error
    left_behind = fake.patch.create_graph_invocation_wrapper
    assert first.__vistrel_patched__ and left_behind is not original_factory  # no rollback
    assert (lsp._applied, lsp._revert) == (True, None)

    lsp.revert_langgraph_stream_patch()  # nothing to restore
    assert fake.Handler._handle_error is first
    FakePackage.refuse_rebinding = False
    lsp.apply_langgraph_stream_patch()
    assert fake.Handler._handle_error is first  # found marked, not wrapped again
    lsp.revert_langgraph_stream_patch()
    assert fake.Handler._handle_error is first
    # what the failed apply changed stays changed
    assert fake.patch.create_graph_invocation_wrapper is left_behind
    assert fake.package.create_graph_invocation_wrapper is original_factory


def test_missing_package_is_a_contained_failure(fake, monkeypatch, caplog):
    monkeypatch.setitem(sys.modules, PKG + ".patch", None)
    monkeypatch.delattr(fake.package, "patch")
    lsp.apply_langgraph_stream_patch()
    assert records(caplog) == [("WARNING", "Failed to apply LangGraph stream closure backport")]
    assert lsp._applied is True


def test_interrupt_propagates_and_leaves_the_state(fake, monkeypatch):
    def interrupted():
        raise KeyboardInterrupt

    monkeypatch.setattr(lsp, "_should_apply", interrupted)
    with pytest.raises(KeyboardInterrupt):
        lsp.apply_langgraph_stream_patch()
    assert lsp._applied is False


def test_failing_restore_propagates_and_keeps_the_state(fake):
    lsp.apply_langgraph_stream_patch()
    revert = lsp._revert
    FakePackage.refuse_rebinding = True
    with pytest.raises(AttributeError):
        lsp.revert_langgraph_stream_patch()
    assert lsp._revert is revert and lsp._applied is True
    FakePackage.refuse_rebinding = False


def test_module_names():
    assert lsp.__all__ == ["apply_langgraph_stream_patch", "revert_langgraph_stream_patch"]
    assert lsp.logger.name == LOGGER
    assert str(lsp.AFFECTED_VERSION) == "<=0.61,>=0.53.0" and lsp.AFFECTED_VERSION.prereleases is True
    assert lsp.AFFECTED_VERSION_CEILING == Version("0.61")
    assert lsp.__annotations__ == {"_revert": "Callable[[], None] | None"}
    for fn in (lsp.apply_langgraph_stream_patch, lsp.revert_langgraph_stream_patch, lsp._should_apply):
        assert str(inspect.signature(fn)) == "()"


# ----------------------------------------------------------------------------
# The replacements
# ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args,kwargs,expected",
    [
        (("t",), {}, ("original", "t", False, (), {})),
        (("t", 0, "x"), {"y": 1}, ("original", "t", 0, ("x",), {"y": 1})),
        ((), {"tracer": "t", "is_async": None}, ("original", "t", None, (), {})),
    ],
)
def test_factory_sync_path_is_the_original(fake, args, kwargs, expected):
    assert lsp._build_patched_factory(original_factory)(*args, **kwargs) == expected


def test_factory_async_path_makes_a_new_wrapper_each_call(fake):
    factory = lsp._build_patched_factory(original_factory)
    first, second = factory("t", True, "ignored", extra=1), factory("t", is_async=True)
    assert first is not second and first.__name__ == "async_wrapper"
    assert first.__doc__ == "Wrapper for Pregel.astream - yields from the async generator while managing span lifecycle."
    assert str(inspect.signature(first)) == "(wrapped, instance, args, kwargs)"
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'tracer'"):
        factory()


def test_async_wrapper_is_an_async_generator_function_to_inspect(fake):
    factory = lsp._build_patched_factory(original_factory)
    ours, again = factory("t", True), factory("t", True)
    theirs = _build_patched_factory()("t", True)

    def seen(fn):
        code = fn.__code__
        kinds = (inspect.isasyncgenfunction(fn), inspect.iscoroutinefunction(fn),
                 inspect.isgeneratorfunction(fn))
        return (kinds, code.co_flags, code.co_varnames[: code.co_argcount], code.co_name,
                code.co_qualname, fn.__defaults__, fn.__kwdefaults__, fn.__annotations__,
                inspect.getfullargspec(fn))

    assert seen(ours) == seen(theirs)
    assert inspect.isasyncgenfunction(ours)
    # one code object for every wrapper, as a nested `def` has, and each
    # wrapper's own annotations
    assert ours.__code__ is again.__code__ and ours.__annotations__ is not again.__annotations__
    assert ours(None, None, (), {}).ag_code is ours.__code__
    assert not inspect.isasyncgenfunction(factory)


def _patch_callback_handler():
    def _handle_error(self, error, run_id, parent_run_id=None, **kwargs):
        pass

    return _handle_error


def _build_patched_factory():
    def create_graph_invocation_wrapper(tracer, is_async=False, *_a, **_kw):
        async def async_wrapper(wrapped, instance, args, kwargs):
            yield

        return async_wrapper

    return create_graph_invocation_wrapper


@pytest.mark.parametrize(
    "which,args,kwargs",
    [
        ("handler", (), {}),
        ("handler", (1, 2, 3, 4, 5), {}),
        ("handler", (1, 2, 3), {"error": 2}),
        ("factory", (), {"is_async": True}),
        ("factory", (1,), {"tracer": 1}),
        ("wrapper", (1, 2, 3, 4, 5), {}),
        ("wrapper", (1, 2, 3), {"wrapped": 1}),
    ],
)
def test_argument_errors_name_the_closure_as_python_does(fake, which, args, kwargs):
    restore = lsp._patch_callback_handler()
    ours = {"handler": fake.Handler._handle_error, "factory": lsp._build_patched_factory(original_factory)}
    restore()
    theirs = {"handler": _patch_callback_handler(), "factory": _build_patched_factory()}
    ours["wrapper"], theirs["wrapper"] = ours["factory"]("t", True), theirs["factory"]("t", True)
    assert_same_type_error(lambda: ours[which](*args, **kwargs), lambda: theirs[which](*args, **kwargs), ("", ""))


def handler_case(fake, error, suppressed=False):
    restore = lsp._patch_callback_handler()
    try:
        ctx = context_api.set_value(fake.handler_module._SUPPRESS_INSTRUMENTATION_KEY, suppressed)
        token = context_api.attach(ctx)
        try:
            return fake.Handler()._handle_error(error, "run", "parent", extra=1)
        finally:
            context_api.detach(token)
    finally:
        restore()


def test_handler_ends_a_closed_run_as_success(fake):
    assert handler_case(fake, GeneratorExit()) is None
    assert fake.calls == [("set", ("span", "run"), "gen_ai.task.status", "success"), ("end", ("span", "run"), "run")]
    assert fake.Handler._handle_error is fake.original_handle_error


@pytest.mark.parametrize("error,suppressed", [(GeneratorExit(), True), (ValueError("x"), False), (KeyboardInterrupt(), False)])
def test_handler_hands_everything_else_to_the_original(fake, error, suppressed):
    assert handler_case(fake, error, suppressed) == "original result"
    assert fake.calls == [("original", type(error).__name__, "run", "parent", {"extra": 1})]


def test_handler_is_wrapped_once(fake):
    restore = lsp._patch_callback_handler()
    first = fake.Handler._handle_error
    assert lsp._patch_callback_handler() is None and fake.Handler._handle_error is first
    assert str(inspect.signature(first)) == "(self, error, run_id, parent_run_id=None, **kwargs)"
    restore()
    assert fake.Handler._handle_error is fake.original_handle_error


def test_safe_detach_gives_up_only_on_refused_detaches():
    token = context_api.attach(context_api.set_value("k", 1))
    contextvars.copy_context().run(lambda: None)
    other = contextvars.Context().run(lambda: context_api.attach(context_api.set_value("k", 2)))
    assert lsp._safe_detach_context(other) is None  # another context's token: silent
    assert lsp._safe_detach_context(token) is None and context_api.get_value("k") is None
    with pytest.raises(TypeError):
        lsp._safe_detach_context(object())


class RuntimeContext:
    def __init__(self, exc):
        self.exc = exc
        self.seen = []

    def detach(self, token):
        self.seen.append(token)
        raise self.exc


@pytest.mark.parametrize(
    "exc,swallowed",
    [(ValueError("v"), True), (type("Refused", (RuntimeError,), {})(), True), (LookupError("l"), False),
     (KeyboardInterrupt(), False)],
)
def test_safe_detach_reads_the_runtime_context_at_each_call(monkeypatch, exc, swallowed):
    import opentelemetry.context

    runtime_context = RuntimeContext(exc)
    monkeypatch.setattr(opentelemetry.context, "_RUNTIME_CONTEXT", runtime_context)
    if swallowed:
        assert lsp._safe_detach_context("token") is None
    else:
        with pytest.raises(type(exc)):
            lsp._safe_detach_context("token")
    assert runtime_context.seen == ["token"]


def test_safe_detach_without_a_runtime_context_fails_as_the_import_does(monkeypatch):
    import opentelemetry.context

    monkeypatch.delattr(opentelemetry.context, "_RUNTIME_CONTEXT")
    with pytest.raises(ImportError, match=r"^cannot import name '_RUNTIME_CONTEXT' from 'opentelemetry.context' \("):
        lsp._safe_detach_context("token")


def test_an_interrupt_while_the_failure_is_recorded_still_ends_the_span_and_detaches():
    interrupt = KeyboardInterrupt()

    class TextInterrupts(ValueError):
        def __str__(self):
            raise interrupt

    async def source():
        yield "a"
        raise TextInterrupts()

    tracing = Tracing()

    def consume():
        stream = native_wrapper(tracing.tracer)(source, Graph(), (), {})
        with pytest.raises(StopIteration):
            stream.__anext__().send(None)  # the first item
        inside = flow_value()
        with pytest.raises(KeyboardInterrupt) as caught:
            stream.__anext__().send(None)
        return inside, caught.value, flow_value()

    assert in_fresh_context(consume) == ("G", interrupt, None)
    # Ended and exported, with nothing of the failure recorded before the interrupt.
    assert tracing.spans() == [("invoke_agent G", "UNSET", None, [])]


# ----------------------------------------------------------------------------
# The real instrumentation and a real graph
# ----------------------------------------------------------------------------

SCENARIO = r"""
import asyncio, gc, json, logging, sys
from typing import TypedDict

patched = sys.argv[1] == "patched"

class Collect(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.seen = []
    def emit(self, record):
        self.seen.append((record.name, record.levelname, record.getMessage()))

collect = Collect()
logging.getLogger().addHandler(collect)
logging.getLogger().setLevel(logging.DEBUG)

from opentelemetry import trace
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
exporter = InMemorySpanExporter()
provider = TracerProvider()
provider.add_span_processor(SimpleSpanProcessor(exporter))
trace.set_tracer_provider(provider)

if patched:
    from vistrel.traces import config
    config._init_langchain()  # the set-up step: the patch, then the instrumentor
else:
    from opentelemetry.instrumentation.langchain import LangchainInstrumentor
    LangchainInstrumentor().instrument()

from langgraph.graph import StateGraph, START, END

class State(TypedDict):
    n: int

def build(fail=False):
    def a(s): return {"n": s["n"] + 1}
    def b(s):
        if fail: raise ValueError("node b failed")
        return {"n": s["n"] * 2}
    def c(s): return {"n": s["n"] - 1}
    g = StateGraph(State)
    for name, fn in (("a", a), ("b", b), ("c", c)):
        g.add_node(name, fn)
    g.add_edge(START, "a"); g.add_edge("a", "b"); g.add_edge("b", "c"); g.add_edge("c", END)
    return g.compile()

async def run(mode):
    graph = build(fail=mode == "error")
    stream = graph.astream({"n": 1})
    got = []
    async def reader():
        async for chunk in stream:
            got.append(chunk)
            if mode == "cancel" and len(got) == 1:
                await asyncio.sleep(10)
            if mode in ("close", "abandon") and len(got) == 2:
                break
    task = asyncio.ensure_future(reader())
    if mode == "cancel":
        await asyncio.sleep(0.05)
        task.cancel()
    outcome = (await asyncio.gather(task, return_exceptions=True))[0]
    if mode == "close":
        await stream.aclose()
    del stream, task
    gc.collect()
    await asyncio.sleep(0.05)
    return got, type(outcome).__name__

results = {"stream type": None, "modes": {}}
for mode in ("full", "close", "abandon", "cancel", "error"):
    exporter.clear()
    collect.seen.clear()
    got, outcome = asyncio.run(run(mode))
    spans = [
        {"name": s.name, "status": s.status.status_code.name, "description": s.status.description,
         "exceptions": [e.attributes.get("exception.type") for e in s.events if e.name == "exception"],
         "task_status": s.attributes.get("gen_ai.task.status")}
        for s in exporter.get_finished_spans()
    ]
    logs = [r for r in collect.seen if r[0].startswith("opentelemetry.context") or r[1] in ("ERROR", "CRITICAL")]
    results["modes"][mode] = {"items": len(got), "outcome": outcome, "spans": spans, "logs": logs}
print(json.dumps(results))
"""


@pytest.fixture(scope="module")
def graph_runs(tmp_path_factory):
    import subprocess

    script = tmp_path_factory.mktemp("scenario") / "scenario.py"
    script.write_text(SCENARIO)
    out = {}
    for mode in ("patched", "unpatched"):
        proc = subprocess.run([sys.executable, str(script), mode], capture_output=True, text=True, timeout=300)
        assert proc.returncode == 0, proc.stderr
        out[mode] = json.loads(proc.stdout.strip().splitlines()[-1])["modes"]
    return out


def graph_spans(run):
    return [s for s in run["spans"] if s["name"] == "invoke_agent LangGraph"]


@pytest.mark.parametrize(
    "mode,items,status",
    [("full", 3, "UNSET"), ("close", 2, "UNSET"), ("abandon", 2, "UNSET"), ("cancel", 1, "UNSET"), ("error", 1, "ERROR")],
)
def test_graph_span_ends_once_with_the_right_status(graph_runs, mode, items, status):
    run = graph_runs["patched"][mode]
    assert run["items"] == items
    [span] = graph_spans(run)
    assert span["status"] == status
    if mode == "error":
        assert run["outcome"] == "ValueError"
        assert span["description"] == "node b failed" and span["exceptions"] == ["ValueError"]
    else:
        assert span["exceptions"] == []
    assert run["logs"] == []  # nothing from the context machinery, no error record


@pytest.mark.parametrize("mode", ["close", "abandon"])
def test_chain_span_of_a_closed_stream_is_a_success(graph_runs, mode):
    [workflow] = [s for s in graph_runs["patched"][mode]["spans"] if s["name"] == "LangGraph.workflow"]
    assert (workflow["status"], workflow["task_status"], workflow["exceptions"]) == ("UNSET", "success", [])


def test_without_the_patch_an_early_close_is_a_failure(graph_runs):
    closed = graph_runs["unpatched"]["close"]
    [span] = graph_spans(closed)
    assert span["status"] == "ERROR" and span["exceptions"] == ["GeneratorExit"]
    abandoned = graph_runs["unpatched"]["abandon"]
    assert [s["exceptions"] for s in graph_spans(abandoned)] == [["GeneratorExit"]]
    assert ("opentelemetry.context", "ERROR", "Failed to detach context") in [tuple(r) for r in abandoned["logs"]]
