"""The http.client tracer, driven through real loopback HTTP and HTTPS servers.

Every behaviour runs on both of the wrappers' paths: the C++ path taken while
the module binds what it was built with, and the path through the module's
names taken once anything there is rebound (`path` fixture).
"""

import email.message
import gc
import http.client
import inspect
import io
import json
import logging
import socket
import sys
import types
import urllib.parse
import urllib.request

import pytest
import wrapt
from opentelemetry import propagate, trace
from opentelemetry.sdk.trace import SpanProcessor, TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
from opentelemetry.trace import SpanKind, StatusCode
from requests.structures import CaseInsensitiveDict
from urllib3 import HTTPHeaderDict

from tests.support.echo_http import echo_http_server
from tests.support.isolated import run_isolated
from tests.support.name_tables import FUNCTION_CHANGES, resolve, runs_of, table
from tests.support.paths import both_paths, pass_through
from vistrel.errors import InstrumentationError, default_on_error
from vistrel.traces.instrument import http as tracer_module
from vistrel.traces.instrument.http import (
    HTTPClientInstrumentor,
    InstrumentationContext,
    RequestInfo,
    ResponseInfo,
)

HEADERS_UNREADABLE = (
    "HTTP instrumentation could not read the request headers, so the request was sent "
    "untraced. Pass headers as a mapping or an iterable of pairs."
)
URL_UNREADABLE = (
    "HTTP instrumentation could not read the request URL, so the request was sent untraced. "
    "Pass the URL as a string."
)
SPAN_NOT_STARTED = (
    "HTTP instrumentation could not start the request's span, so the request was sent "
    "untraced. Check the tracer provider and span processors."
)
SPAN_NOT_KEPT = (
    "HTTP instrumentation could not keep the request's span for its response, so the span will "
    "not be ended; the request was not affected. Use a connection object that accepts new "
    "attributes."
)
REQUEST_ATTRIBUTES = (
    "HTTP instrumentation could not set the request attributes on the span; the request was "
    "not affected. Check the span processors."
)
PROPAGATION = (
    "HTTP instrumentation could not add the propagation headers, so the request was sent "
    "without them. Check the configured propagator."
)
REQUEST_HOOK_ARGUMENT = (
    "HTTP instrumentation could not prepare the request_hook argument, so request_hook was "
    "skipped. Report it to the Vistrel team."
)
REQUEST_HOOK = (
    "request_hook raised; the request was sent with the headers as the hook left them. Fix "
    "request_hook."
)
NOT_RECORDED = (
    "HTTP instrumentation could not record the request's exception on the span; the exception "
    "was raised unchanged. Make the exception convertible to a string."
)
RESPONSE_ATTRIBUTES = (
    "HTTP instrumentation could not set the response attributes on the span; the response was "
    "returned. Check the span processors."
)
RESPONSE_HOOK_ARGUMENT = (
    "HTTP instrumentation could not prepare the response_hook argument, so response_hook was "
    "skipped. Report it to the Vistrel team."
)
RESPONSE_HOOK = "response_hook raised; the response was returned. Fix response_hook."
NOT_FOUND = (
    "HTTP instrumentation could not find the request's span, so the span was not ended; the "
    "response was returned. Use a connection object that allows reading its attributes."
)
INTERNAL = (
    "HTTP instrumentation failed; the request and its response were not affected. Check the "
    "tracer provider and span processors; if they are correct, report it to the Vistrel team."
)


# --------------------------------------------------------------------------
# Fixtures
# --------------------------------------------------------------------------


@pytest.fixture(scope="module")
def echo():
    with echo_http_server() as server:
        yield server


@pytest.fixture(scope="module")
def echo_tls():
    with echo_http_server(tls=True) as server:
        yield server


@pytest.fixture
def exporter():
    return InMemorySpanExporter()


@pytest.fixture
def provider(exporter):
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    return provider


# As written: one module global rebound to an equivalent callable sends every
# call through the module's names.
path = both_paths(as_written=lambda monkeypatch: pass_through(monkeypatch, tracer_module, "urlparse", record=False))


class Delivered(list):
    """An on_error hook that keeps (message, cause) of each delivered error."""

    def __call__(self, error):
        assert type(error) is InstrumentationError
        self.append((str(error.args[0]), error.__cause__))

    @property
    def messages(self):
        return [message for message, _ in self]


@pytest.fixture
def delivered():
    return Delivered()


@pytest.fixture
def instrument(provider, delivered, path):
    """Installs the tracer for one test and restores http.client afterwards."""
    instrumentor = HTTPClientInstrumentor()

    def install(**options):
        options.setdefault("tracer_provider", provider)
        options.setdefault("on_error", delivered)
        instrumentor.instrument(**options)
        return instrumentor

    yield install
    instrumentor.uninstrument()


@pytest.fixture
def parent(provider):
    """A current span for the caller, so the propagation headers have a context to carry."""
    with provider.get_tracer("test").start_as_current_span("caller") as span:
        yield span


@pytest.fixture
def textmap():
    """Sets the global propagator for one test and puts the previous one back."""
    previous = propagate.get_global_textmap()
    yield propagate.set_global_textmap
    propagate.set_global_textmap(previous)


def received_headers(response_body):
    return json.loads(response_body)["headers"]


def header(headers, name):
    values = [v for k, v in headers if k.lower() == name.lower()]
    assert len(values) <= 1, values
    return values[0] if values else None


def traceparent_of(span):
    ctx = span.get_span_context()
    return f"00-{ctx.trace_id:032x}-{ctx.span_id:016x}-{ctx.trace_flags:02x}"


def get(server, url="/echo", headers=None, **kwargs):
    conn = connect(server, **kwargs)
    try:
        conn.request("GET", url, headers=headers or {})
        response = conn.getresponse()
        return response.status, response.read()
    finally:
        conn.close()


def connect(server, timeout=5, cls=None):
    if server.scheme == "https":
        cls = cls or http.client.HTTPSConnection
        return cls(server.host, server.port, timeout=timeout, context=server.client_context())
    return (cls or http.client.HTTPConnection)(server.host, server.port, timeout=timeout)


# --------------------------------------------------------------------------
# Spans and propagation over the wire
# --------------------------------------------------------------------------


@pytest.mark.parametrize("caller", ["http.client", "urllib"])
@pytest.mark.parametrize("tls", [False, True], ids=["http", "https"])
def test_request_span_and_traceparent_on_the_wire(
    instrument, exporter, parent, echo, echo_tls, caller, tls
):
    server = echo_tls if tls else echo
    instrument()
    url = "/echo/a%20b?x=1&y=2#frag"
    if caller == "urllib":
        request = urllib.request.Request(server.base_url + url, headers={"X-Caller": "u"})
        kwargs = {"context": server.client_context()} if tls else {}
        with urllib.request.urlopen(request, timeout=5, **kwargs) as response:
            body = response.read()
        sent_url = "/echo/a%20b?x=1&y=2"  # urllib drops the fragment
    else:
        caller_headers = {"X-Caller": "h"}
        conn = connect(server)
        conn.request("GET", url, headers=caller_headers)
        body = conn.getresponse().read()
        conn.close()
        assert caller_headers == {"X-Caller": "h"}
        sent_url = url

    (span,) = exporter.get_finished_spans()
    headers = received_headers(body)
    # The caller's context goes over the wire, not the request span's.
    assert header(headers, "traceparent") == traceparent_of(parent)
    assert span.parent.span_id == parent.get_span_context().span_id
    assert header(headers, "X-Caller") in ("u", "h")

    full = f"{server.scheme}://127.0.0.1:{server.port}{sent_url}"
    assert span.name == f"GET {full}"
    assert span.kind is SpanKind.CLIENT
    assert span.instrumentation_scope.name == "vistrel.traces.instrument.http"
    expected = {
        "http.request.method": "GET",
        "url.full": full,
        "url.scheme": server.scheme,
        "server.address": "127.0.0.1",
        "server.port": server.port,
        "url.path": "/echo/a%20b",
        "url.query": "x=1&y=2",
        "http.response.status_code": 200,
        "http.response.body.size": len(body),
    }
    if caller != "urllib":
        expected["url.fragment"] = "frag"
    assert dict(span.attributes) == expected
    assert span.status.status_code is StatusCode.OK
    assert span.end_time is not None


def test_reused_connection_traces_each_request(instrument, exporter, parent, echo):
    instrument()
    conn = connect(echo)
    for i in range(3):
        conn.request("POST", f"/echo/{i}", body=b"x" * i)
        response = conn.getresponse()
        received = json.loads(response.read())
        assert received["body"] == "x" * i
        assert header(received["headers"], "traceparent") == traceparent_of(parent)
        assert not hasattr(conn, "_otel_span")
    conn.close()
    spans = exporter.get_finished_spans()
    assert [s.name for s in spans] == [f"POST http://127.0.0.1:{echo.port}/echo/{i}" for i in range(3)]
    assert len({s.context.span_id for s in spans}) == 3


def test_no_current_span_sends_no_traceparent(instrument, exporter, echo):
    instrument()
    status, body = get(echo)
    assert status == 200
    assert header(received_headers(body), "traceparent") is None
    assert len(exporter.get_finished_spans()) == 1


# --------------------------------------------------------------------------
# The application's request and response are its own
# --------------------------------------------------------------------------


def outcome(server, method="POST", url="/echo", body=None, headers=None, positional=False, strip=True):
    """What the server received (without propagation headers, unless `strip`
    is false), or the exception the caller got."""
    conn = connect(server)
    try:
        if positional:
            conn.request(method, url, body, headers)
        elif headers is None:
            conn.request(method, url, body=body)
        else:
            conn.request(method, url, body=body, headers=headers)
        received = json.loads(conn.getresponse().read())
        if not strip:
            return received
        received["headers"] = [
            [k, v] for k, v in received["headers"] if k.lower() not in ("traceparent", "tracestate")
        ]
        return received
    except Exception as exc:  # the application's own failure
        return (type(exc), str(exc))
    finally:
        conn.close()


class Chunks:
    def __iter__(self):
        return iter([b"ab", b"cd"])


BODIES = {
    "none": lambda: None,
    "bytes": lambda: b"payload",
    "str": lambda: "text body",
    "bytearray": lambda: bytearray(b"array"),
    "file": lambda: io.BytesIO(b"from a file"),
    "iterable": lambda: Chunks(),
    "generator": lambda: (part for part in [b"g1", b"g2"]),
}

def message_of(*lines):
    """An email `Message` holding the lines, as a proxy hands on what it received."""
    message = email.message.Message()
    for name, value in lines:
        message[name] = value
    return message


def header_dict_of(*lines):
    headers = HTTPHeaderDict()
    for name, value in lines:
        headers.add(name, value)
    return headers


FORWARDED = [("Via", "1.1 a"), ("X-Forwarded-For", "10.0.0.1"), ("Via", "1.1 b"),
             ("X-Forwarded-For", "10.0.0.2")]

HEADERS = {
    "dict": lambda: {"X-A": "1", "Content-Type": "text/plain"},
    "message": lambda: message_of(*FORWARDED),
    "header dict": lambda: header_dict_of(("Cookie", "c=1"), ("X-A", "1"), ("Cookie", "d=2")),
    "bytes": lambda: {b"X-Bytes": b"raw", "X-Mixed": b"v"},
    "int value": lambda: {"X-Int": 5},
    "list value": lambda: {"X-List": ["a", "b"]},
    "empty": lambda: {},
    "illegal value": lambda: {"X-Bad": "a\r\nInjected: 1"},
    "text": lambda: "not headers",
}


@pytest.mark.parametrize("body", BODIES.keys())
@pytest.mark.parametrize("headers", HEADERS.keys())
def test_request_goes_out_as_without_the_library(instrument, parent, echo, body, headers):
    positional = headers == "bytes"
    expected = outcome(echo, body=BODIES[body](), headers=HEADERS[headers](), positional=positional)
    instrument()
    assert outcome(echo, body=BODIES[body](), headers=HEADERS[headers](), positional=positional) == expected


@pytest.mark.parametrize(
    "headers,sent",
    [
        ([("X-Pair", "1")], [["X-Pair", "1"]]),  # read as pairs, sent as a mapping
        (42, []),  # no __iter__: no headers of the caller's
    ],
)
def test_headers_that_http_client_cannot_take_are_normalised(
    instrument, exporter, parent, echo, delivered, headers, sent
):
    instrument()
    received = outcome(echo, headers=headers, strip=False)
    names = [[k, v] for k, v in received["headers"] if k.startswith("X-")]
    assert names == sent
    assert header(received["headers"], "traceparent") == traceparent_of(parent)
    assert delivered == [] and len(exporter.get_finished_spans()) == 1


def test_caller_headers_are_copied_and_the_propagation_key_replaced(instrument, parent, echo):
    instrument()
    mine = {"traceparent": "00-stale", "Traceparent": "kept"}
    received = outcome(echo, headers=mine, strip=False)
    assert mine == {"traceparent": "00-stale", "Traceparent": "kept"}
    values = [v for k, v in received["headers"] if k.lower() == "traceparent"]
    assert sorted(values) == sorted([traceparent_of(parent), "kept"])


TRACEPARENT = object()  # stands for the parent's traceparent in the tables below


@pytest.mark.parametrize(
    "make,sent,as_dict",
    [
        (lambda: message_of(*FORWARDED), [*FORWARDED, ("traceparent", TRACEPARENT)], False),
        (lambda: header_dict_of(("Cookie", "c=1"), ("X-A", "1"), ("Cookie", "d=2")),
         [("Cookie", "c=1"), ("Cookie", "d=2"), ("X-A", "1"), ("traceparent", TRACEPARENT)], False),
        # The propagation header replaces every line of exactly its name, in
        # the place of the first; another spelling stays beside it.
        (lambda: message_of(("traceparent", "00-stale"), ("Via", "1.1 a"), ("traceparent", "00-old"),
                            ("Traceparent", "kept"), ("Via", "1.1 b")),
         [("traceparent", TRACEPARENT), ("Via", "1.1 a"), ("Traceparent", "kept"), ("Via", "1.1 b")], False),
        # Headers that a dict holds whole are copied into one, as ever.
        (lambda: message_of(("Via", "1.1 a"), ("X-A", "1")),
         [("Via", "1.1 a"), ("X-A", "1"), ("traceparent", TRACEPARENT)], True),
        (lambda: {"Via": "1.1 a", "X-A": "1"}, [("Via", "1.1 a"), ("X-A", "1"), ("traceparent", TRACEPARENT)], True),
        (lambda: CaseInsensitiveDict({"Via": "1.1 a"}), [("Via", "1.1 a"), ("traceparent", TRACEPARENT)], True),
        # Pairs that http.client could not take at all are read into a dict.
        (lambda: [("Via", "1.1 a"), ("X-A", "1"), ("Via", "1.1 b")],
         [("Via", "1.1 b"), ("X-A", "1"), ("traceparent", TRACEPARENT)], True),
    ],
    ids=["message", "header dict", "message with traceparent", "message without repeats", "dict",
         "case-insensitive dict", "pairs"],
)
def test_every_header_line_reaches_the_wire_in_order(instrument, parent, echo, make, sent, as_dict):
    seen = []

    def request_hook(span, info):
        seen.append(info.headers)
        info.headers["X-Hook"] = "added"

    instrument(request_hook=request_hook)
    caller = make()
    before = list(caller.items()) if hasattr(caller, "items") else list(caller)
    received = outcome(echo, headers=caller, strip=False)
    lines = [tuple(line) for line in received["headers"]
             if line[0] not in ("Host", "Accept-Encoding", "Content-Length")]
    expected = [(k, traceparent_of(parent) if v is TRACEPARENT else v) for k, v in sent]
    assert lines == [*expected, ("X-Hook", "added")]
    # The hook had the very object that went out, and the caller's own is untouched.
    (headers,) = seen
    assert list(headers.items()) == lines and isinstance(headers, dict) is as_dict
    assert (list(caller.items()) if hasattr(caller, "items") else list(caller)) == before


def test_text_headers_go_untraced_with_the_callers_arguments(instrument, exporter, echo, delivered):
    instrument()
    expected_error = outcome(echo, headers="x")
    assert expected_error[0] is AttributeError
    assert delivered.messages == [HEADERS_UNREADABLE]
    assert isinstance(delivered[0][1], ValueError)
    assert exporter.get_finished_spans() == ()


# --------------------------------------------------------------------------
# Hooks
# --------------------------------------------------------------------------


def test_hooks_see_the_request_and_response(instrument, exporter, parent, echo):
    seen = []

    def request_hook(span, info):
        seen.append(info)
        info.headers["X-Hook"] = "added"
        info.headers.pop("traceparent")
        info.method, info.url, info.body, info.headers = "DELETE", "/elsewhere", b"no", {}

    def response_hook(span, info):
        seen.append(info)
        span.set_attribute("hooked", dict(span.attributes)["http.response.status_code"])

    instrument(request_hook=request_hook, response_hook=response_hook)
    conn = connect(echo)
    conn.request("POST", "/respond?header=X-Dup:a&header=X-Dup:b&body=hi", body=b"sent")
    response = conn.getresponse()
    assert response.read() == b"hi"

    _, response_info = seen
    received = echo.received[-1]
    assert received["method"] == "POST" and received["body"] == "sent"
    assert header(received["headers"], "X-Hook") == "added"
    assert header(received["headers"], "traceparent") is None
    assert response_info.status_code == 200
    assert response_info.response is response and response_info.connection is conn
    assert response_info.headers["X-Dup"] == "b"
    (span,) = exporter.get_finished_spans()
    assert span.attributes["hooked"] == 200


def test_request_info_fields(instrument, parent, echo):
    seen = []
    instrument(request_hook=lambda span, info: seen.append((span, info)))
    conn = connect(echo)
    body = b"exact"
    conn.request("PUT", "/echo", body)
    conn.getresponse().read()
    span, info = seen[0]
    assert info.method == "PUT" and info.body is body and info.connection is conn
    assert info.url == f"http://127.0.0.1:{echo.port}/echo"
    assert info.headers["traceparent"] == traceparent_of(parent)
    assert isinstance(span, trace.Span) and span is not parent


def test_interrupt_from_a_hook_propagates_and_sends_nothing(instrument, echo):
    def request_hook(span, info):
        raise KeyboardInterrupt

    instrument(request_hook=request_hook)
    conn = connect(echo)
    before = len(echo.received)
    with pytest.raises(KeyboardInterrupt):
        conn.request("GET", "/echo")
    assert len(echo.received) == before
    assert conn._otel_span is not None  # left pending, as for any interrupt
    conn.close()


# --------------------------------------------------------------------------
# Failures are contained and delivered once each
# --------------------------------------------------------------------------


class SpanProxy:
    """A real SDK span whose named methods raise."""

    def __init__(self, span, failing):
        self._span, self._failing = span, failing

    def __getattr__(self, name):
        if name in self._failing:
            def fail(*args, **kwargs):
                raise RuntimeError(f"{name} failed")

            return fail
        return getattr(self._span, name)


class FaultyProvider(trace.TracerProvider):
    def __init__(self, provider, failing=(), start_fails=False):
        self.provider, self.failing, self.start_fails = provider, set(failing), start_fails

    def get_tracer(self, *args, **kwargs):
        real = self.provider.get_tracer(*args, **kwargs)
        outer = self

        class Tracer(trace.Tracer):
            def start_span(self, *a, **kw):
                if outer.start_fails:
                    raise RuntimeError("no spans today")
                return SpanProxy(real.start_span(*a, **kw), outer.failing)

            def start_as_current_span(self, *a, **kw):
                return real.start_as_current_span(*a, **kw)

        return Tracer()


class FailingPropagator:
    fields = {"traceparent"}

    def inject(self, carrier, context=None, setter=None):
        carrier["half"] = "written"
        raise RuntimeError("propagator down")

    def extract(self, carrier, context=None, getter=None):
        return context


class NoNewAttributes(http.client.HTTPConnection):
    def __setattr__(self, name, value):
        if name == "_otel_span":
            raise AttributeError("frozen")
        super().__setattr__(name, value)


class UnreadableSpanSlot(http.client.HTTPConnection):
    def __getattribute__(self, name):
        if name == "_otel_span":
            raise RuntimeError("unreadable")
        return super().__getattribute__(name)


class UndeletableSpanSlot(http.client.HTTPConnection):
    def __delattr__(self, name):
        raise RuntimeError("undeletable")


class Unformattable:
    def __format__(self, spec):
        raise RuntimeError("no text")


def raising_hook(span, info):
    if isinstance(info, RequestInfo):
        info.headers["X-Before-Raise"] = "yes"
    raise ValueError("hook bug")


def boom(*args, **kwargs):
    raise RuntimeError("rebound step failed")


# name -> (instrument options, rebinding, connection class, call, delivered (text, cause type), ends)
FAILURES = {
    "start": (dict(provider_faults={"start_fails": True}), {}, None, "/echo", [(SPAN_NOT_STARTED, RuntimeError)], 0),
    "keep": ({}, {}, NoNewAttributes, "/echo", [(SPAN_NOT_KEPT, AttributeError)], 0),
    "request attributes": (dict(provider_faults={"failing": {"set_attribute"}}), {}, None, "/echo",
                           [(REQUEST_ATTRIBUTES, RuntimeError), (RESPONSE_ATTRIBUTES, RuntimeError)], 1),
    "request hook": (dict(request_hook=raising_hook), {}, None, "/echo", [(REQUEST_HOOK, ValueError)], 1),
    "request hook argument": (dict(request_hook=lambda s, i: None), {"RequestInfo": boom}, None, "/echo",
                              [(REQUEST_HOOK_ARGUMENT, RuntimeError)], 1),
    "response status": (dict(provider_faults={"failing": {"set_status"}}), {}, None, "/echo",
                        [(RESPONSE_ATTRIBUTES, RuntimeError)], 1),
    "response hook": (dict(response_hook=raising_hook), {}, None, "/echo", [(RESPONSE_HOOK, ValueError)], 1),
    "response hook argument": (dict(response_hook=lambda s, i: None), {"ResponseInfo": boom}, None, "/echo",
                               [(RESPONSE_HOOK_ARGUMENT, RuntimeError)], 1),
    "end": (dict(provider_faults={"failing": {"end"}}), {}, None, "/echo", [(INTERNAL, RuntimeError)], 0),
    "not found": ({}, {}, UnreadableSpanSlot, "/echo", [(NOT_FOUND, RuntimeError)], 0),
    "clear": ({}, {}, UndeletableSpanSlot, "/echo", [(INTERNAL, RuntimeError)], 1),
    "rebound attributes step": ({}, {"_set_request_span_attributes": boom}, None, "/echo",
                                [(REQUEST_ATTRIBUTES, RuntimeError)], 1),
    "rebound start step": ({}, {"_start_request_span": boom}, None, "/echo", [(INTERNAL, RuntimeError)], 0),
}


@pytest.mark.parametrize("case", FAILURES.keys())
def test_failures_are_contained_and_delivered_once(
    instrument, provider, exporter, delivered, parent, echo, monkeypatch, case
):
    options, rebind, cls, url, expected, ended = FAILURES[case]
    baseline = outcome(echo, method="GET", url=url, headers={"X-Keep": "1"})
    options = dict(options)
    faults = options.pop("provider_faults", None)
    if faults:
        options["tracer_provider"] = FaultyProvider(provider, **faults)
    for name, value in rebind.items():
        monkeypatch.setattr(tracer_module, name, value)
    instrument(**options)

    conn = connect(echo, cls=cls)
    conn.request("GET", url, headers={"X-Keep": "1"})
    response = conn.getresponse()
    received = json.loads(response.read())
    conn.close()
    assert response.status == 200
    assert received["method"] == baseline["method"] and received["body"] == baseline["body"]
    assert header(received["headers"], "X-Keep") == "1"
    if case == "request hook":
        assert header(received["headers"], "X-Before-Raise") == "yes"
    assert [(m, type(c)) for m, c in delivered] == expected
    assert len(exporter.get_finished_spans()) == ended


class DropUrlAttributes(SpanProcessor):
    """A privacy filter that keeps URLs off spans by screening what each span's
    set_attribute receives."""

    def on_start(self, span, parent_context=None):
        original = span.set_attribute

        def set_attribute(key, value):
            if not key.startswith("url."):
                original(key, value)

        span.set_attribute = set_attribute


def test_request_attributes_go_through_the_spans_own_set_attribute(instrument, exporter, echo):
    provider = TracerProvider()
    provider.add_span_processor(DropUrlAttributes())
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    instrument(tracer_provider=provider)
    get(echo, "/echo?secret=1")
    (span,) = exporter.get_finished_spans()
    assert sorted(span.attributes) == [
        "http.request.method",
        "http.response.body.size",
        "http.response.status_code",
        "server.address",
        "server.port",
    ]


def test_headers_of_a_replaced_normaliser_take_the_propagation_headers(
    instrument, delivered, parent, echo, monkeypatch
):
    # An application that prefers case-insensitive headers swaps the copying step.
    monkeypatch.setattr(tracer_module, "_normalize_headers", lambda headers, on_error: CaseInsensitiveDict(headers))
    instrument()
    received = outcome(echo, headers={"X-A": "1"}, strip=False)
    assert header(received["headers"], "traceparent") == traceparent_of(parent)
    assert header(received["headers"], "X-A") == "1"
    assert delivered == []


def test_failing_propagator_sends_without_propagation_headers(
    instrument, exporter, delivered, parent, echo, textmap
):
    textmap(FailingPropagator())
    hook_calls = []
    instrument(request_hook=lambda span, info: hook_calls.append(dict(info.headers)))
    received = outcome(echo, headers={"X-A": "1"})
    assert header(received["headers"], "half") is None
    assert hook_calls == [{"X-A": "1"}]
    assert delivered.messages == [PROPAGATION]
    assert len(exporter.get_finished_spans()) == 1


def test_unreadable_url_goes_untraced(instrument, exporter, delivered, echo):
    with pytest.raises(TypeError) as without:
        connect(echo).request("GET", Unformattable())
    instrument()
    with pytest.raises(TypeError) as traced:
        connect(echo).request("GET", Unformattable())
    assert str(traced.value) == str(without.value)
    assert delivered.messages == [URL_UNREADABLE]
    assert exporter.get_finished_spans() == ()


def test_on_error_none_is_silent_and_default_logs(instrument, provider, echo, caplog):
    instrument(on_error=None, request_hook=raising_hook)
    with caplog.at_level(logging.ERROR, logger="vistrel.errors"):
        assert get(echo)[0] == 200
    assert caplog.records == []
    HTTPClientInstrumentor().uninstrument()
    HTTPClientInstrumentor().instrument(tracer_provider=provider, request_hook=raising_hook)
    with caplog.at_level(logging.ERROR, logger="vistrel.errors"):
        assert get(echo)[0] == 200
    (record,) = caplog.records
    assert isinstance(record.exc_info[1], InstrumentationError)
    assert isinstance(record.exc_info[1].__cause__, ValueError)


def test_rebinding_back_restores_the_direct_path(instrument, exporter, delivered, echo):
    instrument()
    original = tracer_module._set_request_span_attributes
    tracer_module._set_request_span_attributes = boom
    try:
        get(echo)
    finally:
        tracer_module._set_request_span_attributes = original
    get(echo)
    assert delivered.messages == [REQUEST_ATTRIBUTES]
    first, second = exporter.get_finished_spans()
    assert "url.full" not in first.attributes and "url.full" in second.attributes


# --------------------------------------------------------------------------
# What the fast path stands for, generated from the module's own tables
# --------------------------------------------------------------------------

MODULE_NAMES = {enumerator: name for _kind, enumerator, name in table(tracer_module, "VISTREL_STANDS_FOR")}
# What the wrappers read: (the module's name for the holder, the attribute).
READS = [
    (MODULE_NAMES[holder], attribute) for _id, holder, attribute in table(tracer_module, "VISTREL_READS")
]
MODULE_READS = [read for read in READS if isinstance(getattr(tracer_module, read[0]), types.ModuleType)]
# The outside functions the fast path stands for: path -> function.
OUTSIDE = {
    dotted: resolve(module, dotted)[1] for _id, module, dotted in table(tracer_module, "VISTREL_CALLS")
}


def spans_of(exporter):
    return [(span.kind.name, span.status.status_code.name, span.status.description, dict(span.attributes))
            for span in exporter.get_finished_spans()]


@pytest.mark.parametrize("holder,attribute", MODULE_READS, ids=[attribute for _, attribute in MODULE_READS])
def test_a_rebound_semantic_convention_key_is_read_at_each_request(
    instrument, exporter, echo, monkeypatch, holder, attribute
):
    instrument()
    module = getattr(tracer_module, holder)
    original, key = getattr(module, attribute), f"rebound.{attribute.lower()}"
    monkeypatch.setattr(module, attribute, key)
    get(echo, "/echo?q=1#top")
    (span,) = exporter.get_finished_spans()
    assert key in span.attributes and original not in span.attributes


@pytest.mark.parametrize("change", FUNCTION_CHANGES)
@pytest.mark.parametrize("dotted", OUTSIDE)
def test_a_changed_outside_function_runs_as_written(instrument, exporter, echo, monkeypatch, dotted, change):
    instrument()
    code = FUNCTION_CHANGES[change](monkeypatch, OUTSIDE[dotted])
    runs = runs_of(code, lambda: get(echo, "/echo?q=1"))
    pass_through(monkeypatch, tracer_module, "urlparse", record=False)
    assert runs == runs_of(code, lambda: get(echo, "/echo?q=1"))
    first, second = spans_of(exporter)
    assert first == second


# A change to a class stays a change for the guard, so each runs in a fresh
# interpreter: each class the wrappers read from gets its last other member
# under the name read (one the SDK's own status rules do not hide), and `Status.__init__` is replaced on its class by one that keeps
# OK out of the span status.
CLASS_CHANGES = {
    f"{holder}.{attribute}": f"""
        cls = module.{holder}
        type.__setattr__(cls, "{attribute}", next(m for m in reversed(cls) if m is not cls.{attribute}))
    """
    for holder, attribute in READS
    if (holder, attribute) not in MODULE_READS
} | {
    "Status.__init__": """
        init, StatusCode = module.Status.__init__, module.StatusCode
        module.Status.__init__ = lambda self, code=StatusCode.UNSET, description=None: init(
            self, StatusCode.UNSET if code is StatusCode.OK else code, description)
    """,
}


@pytest.mark.parametrize("case", CLASS_CHANGES)
def test_a_changed_class_is_honoured_as_written(case):
    out = run_isolated("""
        import http.client, json, textwrap
        from opentelemetry.sdk.trace import TracerProvider
        from opentelemetry.sdk.trace.export import SimpleSpanProcessor
        from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
        from tests.support.echo_http import echo_http_server
        from vistrel.traces.instrument import http as module

        exporter = InMemorySpanExporter()
        provider = TracerProvider()
        provider.add_span_processor(SimpleSpanProcessor(exporter))
        module.HTTPClientInstrumentor().instrument(tracer_provider=provider)

        def spans(server):
            exporter.clear()
            for url in ("/echo", "/respond?status=500"):
                conn = http.client.HTTPConnection(server.host, server.port, timeout=5)
                conn.request("GET", url)
                conn.getresponse().read()
                conn.close()
            return [[s.kind.name, s.status.status_code.name, s.status.description]
                    for s in exporter.get_finished_spans()]

        with echo_http_server() as server:
            before = spans(server)
            exec(textwrap.dedent(CHANGE))
            changed = spans(server)
            urlparse = module.urlparse
            module.urlparse = lambda *a, **k: urlparse(*a, **k)  # every step as written
            written = spans(server)
        print(json.dumps([before, changed, written]))
    """.replace("CHANGE", repr(CLASS_CHANGES[case])))
    before, changed, written = json.loads(out)
    assert changed == written != before


# --------------------------------------------------------------------------
# Requests and responses that fail
# --------------------------------------------------------------------------


def test_request_that_raises_is_recorded_ended_and_cleared(instrument, exporter, delivered):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    listener.close()  # nothing listens there now
    instrument()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
    with pytest.raises(ConnectionRefusedError) as raised:
        conn.request("GET", "/x")
    assert not hasattr(conn, "_otel_span")
    (span,) = exporter.get_finished_spans()
    assert span.status.status_code is StatusCode.ERROR
    assert span.status.description == str(raised.value)
    assert span.events[0].name == "exception"
    assert span.events[0].attributes["exception.type"] == "ConnectionRefusedError"
    assert delivered == []


@pytest.mark.parametrize(
    "url,timeout,error",
    [("/close", 5, http.client.RemoteDisconnected), ("/hang", 0.3, TimeoutError)],
)
def test_response_that_fails_is_recorded_and_ended(instrument, exporter, echo, url, timeout, error):
    instrument()
    conn = connect(echo, timeout=timeout)
    conn.request("GET", url)
    with pytest.raises(error) as raised:
        conn.getresponse()
    (span,) = exporter.get_finished_spans()
    assert span.status.status_code is StatusCode.ERROR
    assert span.status.description == str(raised.value)
    assert [e.name for e in span.events] == ["exception"]
    conn.close()


def test_unconvertible_exception_is_raised_unchanged(instrument, exporter, delivered, echo):
    class Unprintable(Exception):
        def __str__(self):
            raise RuntimeError("cannot show")

    failure = Unprintable()
    instrument()
    conn = connect(echo)
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(http.client.HTTPConnection, "send", lambda self, data: (_ for _ in ()).throw(failure))
        with pytest.raises(Unprintable) as raised:
            conn.request("GET", "/echo")
    assert raised.value is failure
    (span,) = exporter.get_finished_spans()
    assert span.events == () and span.status.status_code is StatusCode.UNSET
    assert [(m, type(c)) for m, c in delivered] == [(NOT_RECORDED, RuntimeError)]


def test_second_request_before_the_response_replaces_the_pending_span(instrument, exporter, echo):
    instrument()
    conn = connect(echo)
    conn.request("GET", "/echo")
    first = conn._otel_span
    with pytest.raises(http.client.CannotSendRequest):
        conn.request("GET", "/echo")
    assert not hasattr(conn, "_otel_span")
    (second,) = exporter.get_finished_spans()
    assert second.context.span_id != first.get_span_context().span_id
    assert first.end_time is None
    conn.close()


@pytest.mark.parametrize(
    "query,size,status,description",
    [
        ("status=404&length=0", 0, StatusCode.OK, None),
        ("status=499&length=%2042%20&body=" + "x" * 42, 42, StatusCode.OK, None),
        ("status=500", None, StatusCode.ERROR, "HTTP 500"),
        ("status=503&length=12abc", None, StatusCode.ERROR, "HTTP 503"),
        ("length=12.5", None, StatusCode.OK, None),
        ("length=", None, StatusCode.OK, None),
        ("length=1_0&body=0123456789", 10, StatusCode.OK, None),
        ("length=10&length=10&body=0123456789", None, StatusCode.OK, None),
    ],
)
def test_response_status_and_body_size(instrument, exporter, delivered, echo, query, size, status, description):
    instrument()
    conn = connect(echo)
    conn.request("GET", "/respond?" + query)
    conn.getresponse().read()
    conn.close()
    (span,) = exporter.get_finished_spans()
    assert span.attributes.get("http.response.body.size") == size
    assert span.status.status_code is status and span.status.description == description
    assert delivered == []


# --------------------------------------------------------------------------
# URL building
# --------------------------------------------------------------------------


class Offline(http.client.HTTPConnection):
    """Records what the real request would send instead of sending it."""

    def _send_request(self, method, url, body, headers, encode_chunked):
        self.sent = (method, url, body, headers)


class OfflineTLS(http.client.HTTPSConnection):
    def _send_request(self, method, url, body, headers, encode_chunked):
        self.sent = (method, url, body, headers)


@pytest.mark.parametrize(
    "cls,host,port,url,full,extra",
    [
        (Offline, "example.test", 80, "/p?q=1#f", "http://example.test/p?q=1#f", {"url.query": "q=1", "url.fragment": "f"}),
        (OfflineTLS, "example.test", 8443, "/p", "https://example.test:8443/p", {}),
        (OfflineTLS, "example.test", 443, "/p", "https://example.test/p", {}),
        (Offline, "proxy.test", 3128, "http://origin.test/x", "http://origin.test/x", {}),
        (Offline, "proxy.test", 3128, "https://origin.test/x", "https://origin.test/x", {}),
        (Offline, "h.test", 80, "HTTP://h.test/x", "http://h.testHTTP://h.test/x", {}),
        (Offline, "h.test", 80, "", "http://h.test", {}),
        (Offline, "::1", 8080, "/v6", "http://[::1]:8080/v6", {}),
    ],
)
def test_full_url_and_request_attributes(instrument, exporter, cls, host, port, url, full, extra):
    instrument()
    conn = cls(host, port)
    conn.request("GET", url)
    span = conn._otel_span
    path = urllib.parse.urlparse(full).path or "/"
    scheme = "https" if cls is OfflineTLS else "http"
    assert span.name == f"GET {full}"
    assert dict(span.attributes) == {
        "http.request.method": "GET",
        "url.full": full,
        "url.scheme": scheme,
        "server.address": host,
        "server.port": port,
        "url.path": path,
        **extra,
    }


@pytest.fixture
def inner_calls():
    """What reaches the real request: a recorder wrapped in before instrumentation."""
    calls = []

    def record(wrapped, instance, args, kwargs):
        calls.append((args, kwargs))
        return wrapped(*args, **kwargs)

    original = own(http.client.HTTPConnection, "request")
    wrapt.wrap_function_wrapper("http.client", "HTTPConnection.request", record)
    yield calls
    http.client.HTTPConnection.request = original


@pytest.mark.parametrize(
    "args,kwargs,where",
    [
        (("GET", "/", b"b", {"A": "1"}), {"encode_chunked": False}, "args"),
        (("GET", "/", b"b", {"A": "1"}, "surplus"), {}, "args"),
        (("GET", "/"), {"headers": {"A": "1"}, "body": b"b"}, "kwargs"),
        (("GET", "/"), {}, "kwargs"),
    ],
)
def test_headers_go_where_the_caller_put_them(inner_calls, instrument, parent, args, kwargs, where):
    instrument()
    conn = Offline("h.test", 80)
    try:
        conn.request(*args, **kwargs)
    except TypeError:
        assert len(args) == 5  # the real request's own argument error
    ((sent_args, sent_kwargs),) = inner_calls
    headers = sent_args[3] if where == "args" else sent_kwargs["headers"]
    assert headers == {**(args[3] if len(args) > 3 else kwargs.get("headers", {})),
                       "traceparent": traceparent_of(parent)}
    if where == "args":
        assert sent_args[:3] + sent_args[4:] == args[:3] + args[4:] and sent_kwargs == kwargs
    else:
        assert sent_args == args and {**sent_kwargs, "headers": None} == {**kwargs, "headers": None}


def test_missing_method_and_url_record_the_argument_error(instrument, exporter):
    instrument()
    conn = http.client.HTTPConnection("h.test", 80)
    with pytest.raises(TypeError):
        conn.request()
    (span,) = exporter.get_finished_spans()
    assert span.name == "GET http://h.test/"
    assert span.status.status_code is StatusCode.ERROR


# --------------------------------------------------------------------------
# Installation and restore
# --------------------------------------------------------------------------


def own(cls, name):
    return vars(cls).get(name)


@pytest.mark.parametrize("added", [lambda self, *a, **k: None, None], ids=["method", "None"])
def test_instrument_saves_wraps_and_restores_exactly(provider, added):
    before = {(c, n): own(c, n) for c in (http.client.HTTPConnection, http.client.HTTPSConnection)
              for n in ("request", "getresponse")}
    instrumentor = HTTPClientInstrumentor()
    assert instrumentor.instrumentation_dependencies() == []
    try:
        assert instrumentor.instrument(tracer_provider=provider) is None
        assert instrumentor._original_methods == before
        assert list(instrumentor._original_methods) == list(before)
        assert isinstance(own(http.client.HTTPConnection, "request"), wrapt.FunctionWrapper)
        assert own(http.client.HTTPSConnection, "request") is None
        # An own entry added after installation is removed by the restore, whatever it holds.
        http.client.HTTPSConnection.request = added
    finally:
        HTTPClientInstrumentor().uninstrument()
    assert {k: own(*k) for k in before} == before
    assert "request" not in vars(http.client.HTTPSConnection)
    assert instrumentor._original_methods == {}


def test_wrapping_before_is_kept_and_after_is_discarded(provider):
    def passthrough(wrapped, instance, args, kwargs):
        return wrapped(*args, **kwargs)

    original = own(http.client.HTTPConnection, "request")
    wrapt.wrap_function_wrapper("http.client", "HTTPConnection.request", passthrough)
    earlier = own(http.client.HTTPConnection, "request")
    try:
        instrumentor = HTTPClientInstrumentor()
        instrumentor.instrument(tracer_provider=provider)
        wrapt.wrap_function_wrapper("http.client", "HTTPConnection.request", passthrough)
        instrumentor.uninstrument()
        assert own(http.client.HTTPConnection, "request") is earlier
    finally:
        http.client.HTTPConnection.request = original


def test_own_methods_of_a_subclass_are_saved_and_wrapped(provider, exporter, echo_tls):
    assert own(http.client.HTTPSConnection, "getresponse") is None
    http.client.HTTPSConnection.getresponse = lambda self: http.client.HTTPConnection.getresponse(self)
    own_method = own(http.client.HTTPSConnection, "getresponse")
    try:
        instrumentor = HTTPClientInstrumentor()
        instrumentor.instrument(tracer_provider=provider)
        assert isinstance(own(http.client.HTTPSConnection, "getresponse"), wrapt.FunctionWrapper)
        get(echo_tls)
        instrumentor.uninstrument()
        assert own(http.client.HTTPSConnection, "getresponse") is own_method
    finally:
        HTTPClientInstrumentor().uninstrument()
        del http.client.HTTPSConnection.getresponse
    (span,) = exporter.get_finished_spans()
    assert span.attributes["url.scheme"] == "https"


def test_first_installation_stays_in_force_until_uninstrument(provider, echo):
    calls = []
    instrumentor = HTTPClientInstrumentor()
    try:
        instrumentor.instrument(tracer_provider=provider, request_hook=lambda s, i: calls.append("first"))
        HTTPClientInstrumentor().instrument(tracer_provider=provider, request_hook=lambda s, i: calls.append("second"))
        get(echo)
        instrumentor.uninstrument()
        instrumentor.instrument(tracer_provider=provider, request_hook=lambda s, i: calls.append("third"))
        get(echo)
    finally:
        instrumentor.uninstrument()
    get(echo)
    assert calls == ["first", "third"]


def test_public_surface():
    ctx = InstrumentationContext(tracer=None, request_hook=None, response_hook=None)
    assert ctx.on_error is default_on_error
    info = RequestInfo("GET", "u", {}, None, None)
    assert info == RequestInfo(method="GET", url="u", headers={}, body=None, connection=None)
    with pytest.raises(TypeError):
        hash(info)
    assert [f for f in ResponseInfo.__dataclass_fields__] == ["status_code", "headers", "response", "connection"]
    params = inspect.signature(HTTPClientInstrumentor().instrument).parameters
    assert list(params) == ["tracer_provider", "request_hook", "response_hook", "on_error", "kwargs"]
    assert params["on_error"].default is default_on_error
    for name in ("_normalize_headers", "_build_full_url", "_start_request_span", "_prepare_traced_request",
                 "_finish_response_span", "_report", "_record_exception", "_end_span", "_clear_span"):
        inspect.signature(getattr(tracer_module, name))
    wrapper = tracer_module._create_request_wrapper(ctx)
    assert str(inspect.signature(wrapper)) == "(wrapped, instance, args, kwargs)"
    assert (tracer_module.METHOD_INDEX, tracer_module.URL_INDEX, tracer_module.BODY_INDEX,
            tracer_module.HEADERS_INDEX) == (0, 1, 2, 3)


class CannedSocket:
    """Answers every request on the connection with the same short response."""

    def sendall(self, data):
        pass

    def makefile(self, mode):
        return io.BytesIO(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")

    def close(self):
        pass


class Canned(http.client.HTTPConnection):
    def connect(self):
        self.sock = CannedSocket()


@pytest.mark.parametrize("headers", [{"X": "1"}, message_of(*FORWARDED)], ids=["dict", "repeated names"])
def test_requests_do_not_leak(instrument, exporter, parent, headers):
    instrument(request_hook=lambda s, i: None, response_hook=lambda s, i: None)
    conn = Canned("h.test", 80)

    def burst(n):
        for _ in range(n):
            conn.request("GET", "/x", headers=headers)
            assert conn.getresponse().read() == b"ok"
        exporter.clear()
        gc.collect()

    burst(3000)  # warms the interpreter's own caches
    before = sys.getallocatedblocks()
    burst(3000)
    assert sys.getallocatedblocks() - before < 300  # a block kept per request would show 3000
