"""Real OTLP trace receivers on loopback, for the test suite and the demo.

Both receivers run inside the calling process on background threads, bind
127.0.0.1 on an ephemeral port and record every export request they get: its
headers and its spans, decoded into plain Python values. Nothing here imports
vistrel; the receivers only speak the wire protocol, so they judge the
library's exports exactly as a collector would.

    with otlp_http_receiver() as receiver:
        exporter = OTLPSpanExporter(endpoint=receiver.endpoint, headers=...)
        ...
        (span,) = receiver.wait_for_spans(1)
        assert span.attributes["user.email"] == "[EMAIL]"
        assert secret not in all_text(receiver)
"""

from __future__ import annotations

import contextlib
import http.server
import zlib
from collections.abc import Iterator
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Any
from urllib.parse import urlsplit

import grpc
from google.protobuf.descriptor import FieldDescriptor
from google.protobuf.message import DecodeError, Message
from opentelemetry.proto.collector.trace.v1 import trace_service_pb2, trace_service_pb2_grpc
from opentelemetry.proto.common.v1 import common_pb2
from opentelemetry.proto.trace.v1 import trace_pb2
from opentelemetry.trace import SpanKind, StatusCode

from tests.support.loopback import (
    LOOPBACK,
    JoiningHTTPServer,
    RecordingPeer,
    decode_content,
    serve_in_background,
    stop_serving,
)

__all__ = [
    "OtlpGrpcReceiver",
    "OtlpHttpReceiver",
    "ReceivedEvent",
    "ReceivedLink",
    "ReceivedRequest",
    "ReceivedSpan",
    "ReceivedStatus",
    "all_text",
    "otlp_grpc_receiver",
    "otlp_http_receiver",
    "otlp_receiver",
]

TRACES_PATH = "/v1/traces"
_PROTOBUF = "application/x-protobuf"


# --------------------------------------------------------------------------
# Decoded view of what arrived
# --------------------------------------------------------------------------


@dataclass(frozen=True)
class ReceivedStatus:
    code: StatusCode
    description: str


@dataclass(frozen=True)
class ReceivedEvent:
    name: str
    attributes: dict[str, Any]
    time_unix_nano: int


@dataclass(frozen=True)
class ReceivedLink:
    trace_id: str
    span_id: str
    attributes: dict[str, Any]


@dataclass(frozen=True)
class ReceivedSpan:
    """One span as it arrived, with OTLP values turned back into Python ones.

    Ids are lower-case hex; `parent_span_id` is None for a root span. `kind`
    is the API's `SpanKind` (None when the sender left it unspecified).
    """

    name: str
    attributes: dict[str, Any]
    events: tuple[ReceivedEvent, ...]
    links: tuple[ReceivedLink, ...]
    status: ReceivedStatus
    kind: SpanKind | None
    resource: dict[str, Any]
    scope: str
    scope_version: str
    trace_id: str
    span_id: str
    parent_span_id: str | None
    start_time_unix_nano: int
    end_time_unix_nano: int


@dataclass(frozen=True)
class ReceivedRequest:
    """One export call. `accepted` is False when the receiver was told to reject it."""

    headers: dict[str, Any]
    message: trace_service_pb2.ExportTraceServiceRequest
    spans: tuple[ReceivedSpan, ...]
    accepted: bool


def _any_value(value: common_pb2.AnyValue) -> Any:
    kind = value.WhichOneof("value")
    if kind is None:
        return None
    if kind == "array_value":
        return [_any_value(item) for item in value.array_value.values]
    if kind == "kvlist_value":
        return _key_values(value.kvlist_value.values)
    return getattr(value, kind)


def _key_values(pairs: Any) -> dict[str, Any]:
    return {pair.key: _any_value(pair.value) for pair in pairs}


def _decode_spans(message: trace_service_pb2.ExportTraceServiceRequest) -> tuple[ReceivedSpan, ...]:
    spans = []
    for resource_spans in message.resource_spans:
        resource = _key_values(resource_spans.resource.attributes)
        for scope_spans in resource_spans.scope_spans:
            for span in scope_spans.spans:
                spans.append(_decode_span(span, resource, scope_spans.scope))
    return tuple(spans)


def _decode_span(
    span: trace_pb2.Span, resource: dict[str, Any], scope: common_pb2.InstrumentationScope
) -> ReceivedSpan:
    unspecified = trace_pb2.Span.SpanKind.SPAN_KIND_UNSPECIFIED
    return ReceivedSpan(
        name=span.name,
        attributes=_key_values(span.attributes),
        events=tuple(
            ReceivedEvent(event.name, _key_values(event.attributes), event.time_unix_nano) for event in span.events
        ),
        links=tuple(
            ReceivedLink(link.trace_id.hex(), link.span_id.hex(), _key_values(link.attributes)) for link in span.links
        ),
        status=ReceivedStatus(StatusCode(span.status.code), span.status.message),
        # The wire enum reserves 0 for "unspecified", so it runs one ahead of the API's.
        kind=None if span.kind == unspecified else SpanKind(span.kind - 1),
        resource=dict(resource),
        scope=scope.name,
        scope_version=scope.version,
        trace_id=span.trace_id.hex(),
        span_id=span.span_id.hex(),
        parent_span_id=span.parent_span_id.hex() or None,
        start_time_unix_nano=span.start_time_unix_nano,
        end_time_unix_nano=span.end_time_unix_nano,
    )


def _strings_in(message: Message, out: list[str]) -> None:
    # A generic walk rather than a list of known fields: a leak through a field
    # nobody thought of (scope attributes, trace state, schema URL) still shows.
    for descriptor, value in message.ListFields():
        values = value if descriptor.is_repeated else (value,)
        if descriptor.type == FieldDescriptor.TYPE_MESSAGE:
            for item in values:
                _strings_in(item, out)
        elif descriptor.type == FieldDescriptor.TYPE_STRING:
            out.extend(values)
        elif descriptor.type == FieldDescriptor.TYPE_BYTES and descriptor.name == "bytes_value":
            out.extend(item.decode("utf-8", "replace") for item in values)


def all_text(receiver: _Receiver) -> str:
    """Every string carried by the payloads received so far, one per line.

    Names, attribute keys and values (inside arrays and maps too), event and
    link data, status messages, resource and scope data: anything a secret
    could ride on. Headers are not included. Meant for `secret not in all_text(r)`.
    """
    out: list[str] = []
    for request in receiver.requests:
        _strings_in(request.message, out)
    return "\n".join(out)


# --------------------------------------------------------------------------
# Shared recording
# --------------------------------------------------------------------------


class _Receiver(RecordingPeer):
    use_grpc: bool

    def __init__(self) -> None:
        super().__init__()
        self._requests: list[ReceivedRequest] = []
        self._port: int | None = None
        # Set to make every export fail with a non-retryable error, so the
        # exporter reports FAILURE at once instead of backing off.
        self.reject_requests = False

    # -- recording, called from server threads --

    def _record(self, headers: dict[str, Any], message: trace_service_pb2.ExportTraceServiceRequest) -> bool:
        accepted = not self.reject_requests
        request = ReceivedRequest(headers, message, _decode_spans(message), accepted)
        with self._changed:
            self._requests.append(request)
            self._changed.notify_all()
        return accepted

    # -- what tests read --

    @property
    def port(self) -> int:
        if self._port is None:
            raise RuntimeError(f"{type(self).__name__} is not running")
        return self._port

    @property
    def address(self) -> str:
        """host:port, without a scheme."""
        return f"{LOOPBACK}:{self.port}"

    @property
    def requests(self) -> list[ReceivedRequest]:
        with self._changed:
            return list(self._requests)

    @property
    def spans(self) -> list[ReceivedSpan]:
        """Spans of accepted requests, in arrival order."""
        with self._changed:
            return [span for request in self._requests if request.accepted for span in request.spans]

    def span(self, name: str) -> ReceivedSpan:
        """The one received span called `name`."""
        found = [span for span in self.spans if span.name == name]
        if len(found) != 1:
            raise AssertionError(f"expected one span named {name!r}, got {len(found)}: {[s.name for s in self.spans]}")
        return found[0]

    def wait_for_spans(self, n: int, timeout: float = 10) -> list[ReceivedSpan]:
        """Block until at least `n` spans were accepted; return all accepted so far."""
        self._wait_until(
            self._accepted_count, n, timeout, f"{type(self).__name__}: expected at least {n} span(s)"
        )
        return self.spans

    def _accepted_count(self) -> int:
        return sum(len(request.spans) for request in self._requests if request.accepted)

    def clear(self) -> None:
        with self._changed:
            self._requests.clear()
            self._problems.clear()


# --------------------------------------------------------------------------
# OTLP/HTTP
# --------------------------------------------------------------------------


def _read_chunked(stream: Any) -> bytes:
    body = bytearray()
    while True:
        size = int(stream.readline().split(b";", 1)[0].strip(), 16)
        if size == 0:
            while stream.readline() not in (b"\r\n", b"\n", b""):
                pass
            return bytes(body)
        body += stream.read(size)
        stream.readline()


class _HttpHandler(http.server.BaseHTTPRequestHandler):
    # HTTP/1.0 closes each connection after its response, so no handler thread
    # lingers on an idle keep-alive connection and shutdown can join them all.
    protocol_version = "HTTP/1.0"
    # Bounds how long a stalled client can hold up stop().
    timeout = 5
    server: _HttpServer

    def do_POST(self) -> None:
        receiver = self.server.receiver
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            raw = _read_chunked(self.rfile)
        else:
            raw = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        path = urlsplit(self.path).path
        if path != TRACES_PATH:
            receiver._record_problem(f"POST to {path!r}, expected {TRACES_PATH!r}")
            self._reply(404)
            return
        content_type = self.headers.get("Content-Type", "").split(";", 1)[0].strip().lower()
        if content_type != _PROTOBUF:
            receiver._record_problem(f"Content-Type {content_type!r}, expected {_PROTOBUF!r}")
            self._reply(415)
            return
        try:
            body = decode_content(raw, self.headers.get("Content-Encoding", "").strip().lower())
            message = trace_service_pb2.ExportTraceServiceRequest.FromString(body)
        except (ValueError, OSError, EOFError, zlib.error, DecodeError) as error:
            receiver._record_problem(f"undecodable body: {error!r}")
            self._reply(400)
            return
        headers = {key.lower(): value for key, value in self.headers.items()}
        if receiver._record(headers, message):
            self._reply(200, trace_service_pb2.ExportTraceServiceResponse().SerializeToString())
        else:
            # 400 is not retried by the exporter, so the export fails promptly.
            self._reply(400)

    def _reply(self, status: int, body: bytes = b"") -> None:
        self.send_response(status)
        self.send_header("Content-Type", _PROTOBUF)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format: str, *args: Any) -> None:
        pass


class _HttpServer(JoiningHTTPServer):
    def __init__(self, receiver: OtlpHttpReceiver) -> None:
        self.receiver = receiver
        super().__init__(_HttpHandler)


class OtlpHttpReceiver(_Receiver):
    """OTLP/HTTP trace receiver: POST /v1/traces with protobuf bodies (gzip or deflate too)."""

    use_grpc = False

    def __init__(self) -> None:
        super().__init__()
        self._server: _HttpServer | None = None
        self._thread = None

    @property
    def endpoint(self) -> str:
        """Full URL for the HTTP exporter's `endpoint` (it is used as given, path included)."""
        return f"http://{self.address}{TRACES_PATH}"

    def start(self) -> None:
        if self._server is not None:
            raise RuntimeError("OtlpHttpReceiver is already running")
        server = _HttpServer(self)
        thread = serve_in_background(server, "otlp-http-receiver", poll_interval=0.05)
        self._server, self._thread = server, thread
        self._port = server.server_address[1]

    def stop(self) -> None:
        server, thread = self._server, self._thread
        if server is None or thread is None:
            return
        self._server = self._thread = self._port = None
        stop_serving(server, thread)


# --------------------------------------------------------------------------
# OTLP/gRPC
# --------------------------------------------------------------------------


class _TraceService(trace_service_pb2_grpc.TraceServiceServicer):
    def __init__(self, receiver: OtlpGrpcReceiver) -> None:
        self._receiver = receiver

    def Export(self, request, context):  # noqa: N802 (the generated servicer's name)
        headers = {key.lower(): value for key, value in context.invocation_metadata()}
        if not self._receiver._record(headers, request):
            # Not among the codes the exporter retries.
            context.abort(grpc.StatusCode.INVALID_ARGUMENT, "rejected by the test receiver")
        return trace_service_pb2.ExportTraceServiceResponse()


class OtlpGrpcReceiver(_Receiver):
    """OTLP/gRPC trace receiver (TraceService/Export), insecure, on loopback."""

    use_grpc = True

    def __init__(self) -> None:
        super().__init__()
        self._server: grpc.Server | None = None
        self._executor: ThreadPoolExecutor | None = None

    @property
    def endpoint(self) -> str:
        """For the gRPC exporter's `endpoint`: the http scheme alone makes it use an insecure channel."""
        return f"http://{self.address}"

    def start(self) -> None:
        if self._server is not None:
            raise RuntimeError("OtlpGrpcReceiver is already running")
        executor = ThreadPoolExecutor(max_workers=4, thread_name_prefix="otlp-grpc-receiver")
        server = grpc.server(executor)
        try:
            trace_service_pb2_grpc.add_TraceServiceServicer_to_server(_TraceService(self), server)
            port = server.add_insecure_port(f"{LOOPBACK}:0")
            if port == 0:
                raise RuntimeError("gRPC receiver could not bind a loopback port")
            server.start()
        except BaseException:
            server.stop(None)
            executor.shutdown(wait=True)
            raise
        self._server, self._executor, self._port = server, executor, port

    def stop(self) -> None:
        server, executor = self._server, self._executor
        if server is None or executor is None:
            return
        self._server = self._executor = self._port = None
        server.stop(grace=1).wait()
        # grpc does not own the executor it was given.
        executor.shutdown(wait=True)


# --------------------------------------------------------------------------
# Context managers for fixtures
# --------------------------------------------------------------------------


@contextlib.contextmanager
def otlp_http_receiver() -> Iterator[OtlpHttpReceiver]:
    with OtlpHttpReceiver() as receiver:
        yield receiver


@contextlib.contextmanager
def otlp_grpc_receiver() -> Iterator[OtlpGrpcReceiver]:
    with OtlpGrpcReceiver() as receiver:
        yield receiver


@contextlib.contextmanager
def otlp_receiver(transport: str) -> Iterator[OtlpHttpReceiver | OtlpGrpcReceiver]:
    """`transport` is "http" or "grpc"; handy for tests parametrized over both."""
    classes = {"http": OtlpHttpReceiver, "grpc": OtlpGrpcReceiver}
    if transport not in classes:
        raise ValueError(f"transport must be 'http' or 'grpc', not {transport!r}")
    with classes[transport]() as receiver:
        yield receiver
