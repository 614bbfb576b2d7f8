"""The loopback OTLP receivers, driven by the real OpenTelemetry SDK exporters."""

import contextlib
import threading
import urllib.error
import urllib.request

import grpc
import pytest
from opentelemetry.exporter.otlp.proto.grpc.trace_exporter import (
    OTLPSpanExporter as GrpcSpanExporter,
)
from opentelemetry.exporter.otlp.proto.http import Compression as HttpCompression
from opentelemetry.exporter.otlp.proto.http.trace_exporter import (
    OTLPSpanExporter as HttpSpanExporter,
)
from opentelemetry.sdk.resources import Resource
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import BatchSpanProcessor, SimpleSpanProcessor, SpanExportResult
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
from opentelemetry.trace import Link, SpanKind, Status, StatusCode

from tests.support.otlp import all_text, otlp_receiver


@pytest.fixture(params=["http", "grpc"])
def receiver(request):
    with otlp_receiver(request.param) as started:
        yield started


def exporter_for(receiver, **options):
    exporter_class = GrpcSpanExporter if receiver.use_grpc else HttpSpanExporter
    return exporter_class(endpoint=receiver.endpoint, **options)


@contextlib.contextmanager
def provider_exporting_to(exporter, processor_class=BatchSpanProcessor):
    provider = TracerProvider(resource=Resource.create({"service.name": "checkout"}))
    provider.add_span_processor(processor_class(exporter))
    try:
        yield provider
    finally:
        provider.shutdown()


def test_span_and_headers_arrive_decoded(receiver):
    exporter = exporter_for(receiver, headers={"x-api-key": "k-123", "x-tenant": "acme"})
    with provider_exporting_to(exporter) as provider:
        tracer = provider.get_tracer("tests.support", "1.2")
        with tracer.start_as_current_span("parent") as parent:
            pass
        with tracer.start_as_current_span(
            "charge card",
            kind=SpanKind.CLIENT,
            links=[Link(parent.get_span_context(), {"link.reason": "retry"})],
        ) as span:
            span.set_attributes(
                {
                    "user.email": "[EMAIL]",
                    "tags": ["alpha", "beta"],
                    "attempt": 3,
                    "ratio": 0.5,
                    "cached": False,
                }
            )
            span.add_event("card declined", {"decline.code": "do_not_honor"})
            span.set_status(Status(StatusCode.ERROR, "declined"))
        assert provider.force_flush(10_000)

    receiver.wait_for_spans(2)
    span = receiver.span("charge card")
    assert span.attributes == {
        "user.email": "[EMAIL]",
        "tags": ["alpha", "beta"],
        "attempt": 3,
        "ratio": 0.5,
        "cached": False,
    }
    assert span.kind is SpanKind.CLIENT
    assert (span.status.code, span.status.description) == (StatusCode.ERROR, "declined")
    assert [(e.name, e.attributes) for e in span.events] == [("card declined", {"decline.code": "do_not_honor"})]
    (link,) = span.links
    assert (link.span_id, link.attributes) == (receiver.span("parent").span_id, {"link.reason": "retry"})
    assert span.resource["service.name"] == "checkout"
    assert (span.scope, span.scope_version) == ("tests.support", "1.2")
    assert span.parent_span_id is None
    assert all(request.headers["x-api-key"] == "k-123" for request in receiver.requests)
    assert all(request.headers["x-tenant"] == "acme" for request in receiver.requests)

    text = all_text(receiver)
    for expected in ("charge card", "user.email", "[EMAIL]", "beta", "do_not_honor", "retry", "declined", "checkout"):
        assert expected in text
    assert "k-123" not in text


@pytest.mark.parametrize(
    ("transport", "compression"),
    [("http", HttpCompression.Gzip), ("http", HttpCompression.Deflate), ("grpc", grpc.Compression.Gzip)],
)
def test_compressed_exports_are_decoded(transport, compression):
    with otlp_receiver(transport) as receiver:
        with provider_exporting_to(exporter_for(receiver, compression=compression), SimpleSpanProcessor) as provider:
            with provider.get_tracer("tests.support").start_as_current_span("compressed") as span:
                span.set_attribute("payload", "x" * 2000)
        (received,) = receiver.wait_for_spans(1)
    assert received.attributes["payload"] == "x" * 2000
    if transport == "http":
        assert receiver.requests[0].headers["content-encoding"] == compression.value


def test_rejecting_receiver_fails_the_export_without_retrying(receiver):
    recorder = InMemorySpanExporter()
    with provider_exporting_to(recorder, SimpleSpanProcessor) as provider:
        with provider.get_tracer("tests.support").start_as_current_span("refused"):
            pass
    receiver.reject_requests = True
    exporter = exporter_for(receiver)
    try:
        assert exporter.export(recorder.get_finished_spans()) is SpanExportResult.FAILURE
    finally:
        exporter.shutdown()
    (request,) = receiver.requests
    assert not request.accepted
    assert [span.name for span in request.spans] == ["refused"]
    assert receiver.spans == []


def test_http_receiver_reports_requests_it_cannot_read():
    with otlp_receiver("http") as receiver:
        post = urllib.request.Request(
            receiver.endpoint, data=b"{}", headers={"Content-Type": "application/json"}, method="POST"
        )
        with pytest.raises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(post, timeout=5)
        refused.value.close()
        assert refused.value.code == 415
        with pytest.raises(AssertionError, match="application/json"):
            receiver.wait_for_spans(1, timeout=0.1)


@pytest.mark.parametrize("transport", ["http", "grpc"])
def test_stopping_leaves_no_threads_behind(transport):
    before = set(threading.enumerate())
    with otlp_receiver(transport) as receiver:
        with provider_exporting_to(exporter_for(receiver)) as provider:
            with provider.get_tracer("tests.support").start_as_current_span("last"):
                pass
        receiver.wait_for_spans(1)
    assert set(threading.enumerate()) - before == set()
    with pytest.raises(RuntimeError, match="not running"):
        receiver.endpoint
