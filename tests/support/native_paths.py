"""Whether the tracers' native paths are on, as a plain traced call shows it.

On its native path the function tracer opens a span's scope in C++, and the
`http.client` tracer ends a successful request with one prebuilt `Status(OK)`;
as written, the SDK's `start_as_current_span` generator runs for every traced
call and `Status.__init__` for every response. A profile hook sees those
Python frames, so one plain call tells the two paths apart.

A guard that stands for a class exactly as it is (`Status`, the SDK's context
manager and their bases) stays off for the rest of the process once that class
changed, even when the change is undone: a test that changes one runs in a
fresh interpreter, and the instrumentation tests check after each test that
both paths are still on (tests/traces/instrument/conftest.py).
"""

import http.client
import sys

from opentelemetry import trace
from opentelemetry.sdk import trace as sdk_trace
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

from tests.support.name_tables import runs_of
from vistrel.traces.instrument.functions import FunctionsInstrumentor
from vistrel.traces.instrument.http import HTTPClientInstrumentor

SCOPE_GENERATOR = sdk_trace.Tracer.start_as_current_span.__wrapped__.__code__
STATUS_INIT = trace.Status.__init__.__code__


def traced_call(fn, *args):
    """Runs `fn(*args)` once, traced, with a fresh SDK provider as the global one
    for the call. Returns how many times the SDK's span-scope generator ran, the
    finished spans, and what the call raised (None when it returned)."""
    recorded = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(recorded))
    saved, trace._TRACER_PROVIDER = trace._TRACER_PROVIDER, provider
    instrumentor = FunctionsInstrumentor()
    instrumentor.instrument(methods=[fn])
    raised = None

    def call():
        nonlocal raised
        try:
            getattr(sys.modules[fn.__module__], fn.__name__)(*args)
        except Exception as exc:
            raised = exc

    try:
        runs = runs_of(SCOPE_GENERATOR, call)
    finally:
        instrumentor.uninstrument()
        trace._TRACER_PROVIDER = saved
    return runs, recorded.get_finished_spans(), raised


def traced_request_runs_status_init(server):
    """How many times `Status.__init__` runs for one traced GET of `server`'s
    /echo (an `echo_http_server`): 0 on the native path."""
    instrumentor = HTTPClientInstrumentor()
    instrumentor.instrument(tracer_provider=TracerProvider())

    def get():
        conn = http.client.HTTPConnection(server.host, server.port, timeout=5)
        try:
            conn.request("GET", "/echo")
            conn.getresponse().read()
        finally:
            conn.close()

    try:
        return runs_of(STATUS_INIT, get)
    finally:
        instrumentor.uninstrument()
