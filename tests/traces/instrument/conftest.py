import pytest
from opentelemetry import trace
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

from vistrel.traces.instrument.functions import FunctionsInstrumentor


def use_span_as_written(monkeypatch):
    """Replaces `trace.use_span` by a pass-through: the span scope then runs
    through the SDK's context managers themselves instead of the native scope."""
    original = trace.use_span
    monkeypatch.setattr(trace, "use_span", lambda *a, **k: original(*a, **k))


@pytest.fixture(params=["native", "tracer-lookup", "as-written"])
def exporter(request, monkeypatch):
    """A fresh SDK provider recording into memory, as the global provider for
    this test only. "tracer-lookup" replaces `trace.get_tracer`, so every call
    looks its tracer up instead of reusing the cached one; "as-written" runs
    the span scope through the SDK's context managers."""
    recorded = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(recorded))
    monkeypatch.setattr(trace, "_TRACER_PROVIDER", provider)
    if request.param == "tracer-lookup":
        original = trace.get_tracer
        monkeypatch.setattr(trace, "get_tracer", lambda *a, **k: original(*a, **k))
    elif request.param == "as-written":
        use_span_as_written(monkeypatch)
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
