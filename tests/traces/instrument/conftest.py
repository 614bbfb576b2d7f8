import pytest
from opentelemetry import trace
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

from vistrel.traces.instrument.functions import FunctionsInstrumentor


@pytest.fixture(params=["cached-tracer", "tracer-lookup"])
def exporter(request, monkeypatch):
    """A fresh SDK provider recording into memory, as the global provider for
    this test only. The second run replaces `trace.get_tracer`, so every call
    looks its tracer up instead of reusing the cached one."""
    recorded = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(recorded))
    monkeypatch.setattr(trace, "_TRACER_PROVIDER", provider)
    if request.param == "tracer-lookup":
        original = trace.get_tracer
        monkeypatch.setattr(trace, "get_tracer", lambda *a, **k: original(*a, **k))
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
