import pytest
from opentelemetry import trace
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

from tests.support.echo_http import echo_http_server
from tests.support.native_paths import traced_call, traced_request_runs_status_init
from tests.support.paths import both_paths
from tests.traces.instrument.fixtures import targets
from vistrel.traces.instrument.functions import FunctionsInstrumentor


def use_span_as_written(monkeypatch):
    """Replaces `trace.use_span` by a pass-through: the span scope then runs
    through the SDK's context managers themselves instead of the native scope."""
    original = trace.use_span
    monkeypatch.setattr(trace, "use_span", lambda *a, **k: original(*a, **k))


def tracer_lookup_as_written(monkeypatch):
    """Replaces `trace.get_tracer` by a pass-through: every call then looks its
    tracer up instead of reusing the cached one."""
    original = trace.get_tracer
    monkeypatch.setattr(trace, "get_tracer", lambda *a, **k: original(*a, **k))


# The function tracer's paths: natively, with the tracer looked up as written,
# and with the span scope run through the SDK's context managers.
path = both_paths(as_written=use_span_as_written, variants={"tracer-lookup": tracer_lookup_as_written})


@pytest.fixture
def exporter(path, monkeypatch):
    """A fresh SDK provider recording into memory, as the global provider for
    this test only, on each of the function tracer's paths."""
    recorded = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(recorded))
    monkeypatch.setattr(trace, "_TRACER_PROVIDER", provider)
    yield recorded
    provider.shutdown()


@pytest.fixture
def instrumentor():
    inst = FunctionsInstrumentor()
    yield inst
    inst.uninstrument()


@pytest.fixture
def errors():
    """An on_error hook that keeps what it is handed."""

    class Hook(list):
        def __call__(self, error):
            self.append(error)

    return Hook()


@pytest.fixture(scope="package")
def native_check_server():
    with echo_http_server() as server:
        yield server


@pytest.fixture(autouse=True)
def native_paths_stay_on(native_check_server):
    """After each test, once its own changes are undone: a plain traced call and
    a plain traced request still take the native paths. A change that leaves
    one off for good (a class a guard stands for, changed even once) belongs
    in a fresh interpreter; here it would quietly turn every later "native"
    case into an as-written one."""
    yield
    runs, spans, _ = traced_call(targets.echo, 1)
    assert (runs, len(spans)) == (0, 1), "the function tracer's native span scope is off"
    assert traced_request_runs_status_init(native_check_server) == 0, (
        "the http.client tracer's native path is off"
    )
