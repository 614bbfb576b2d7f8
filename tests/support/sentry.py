"""A real Sentry envelope endpoint on loopback, for the test suite and the demo.

The endpoint runs inside the calling process on background threads, binds
127.0.0.1 on an ephemeral port and records every envelope the Sentry SDK
posts to it, decoded: the envelope header (with the dynamic sampling context
under "trace"), and each item's header and payload (JSON payloads parsed).
Nothing here imports vistrel; the endpoint only speaks the envelope protocol,
so it judges what left the process exactly as Sentry would.

    with sentry_endpoint() as endpoint:
        sentry_sdk.init(dsn=endpoint.dsn, traces_sample_rate=1.0)
        ...
        sentry_sdk.flush()
        (transaction,) = endpoint.wait_for_transactions(1)
        assert transaction.event["transaction"] == "GET /users/[EMAIL]"
        assert secret not in all_text(endpoint)
"""

from __future__ import annotations

import contextlib
import http.server
import json
import zlib
from collections.abc import Iterator
from dataclasses import dataclass
from typing import Any
from urllib.parse import urlsplit

from tests.support.loopback import (
    LOOPBACK,
    JoiningHTTPServer,
    RecordingPeer,
    decode_content,
    serve_in_background,
    stop_serving,
)

__all__ = [
    "EnvelopeItem",
    "ReceivedEnvelope",
    "ReceivedTransaction",
    "SentryEndpoint",
    "all_text",
    "parse_envelope",
    "sentry_endpoint",
]

PROJECT_ID = "1"
PUBLIC_KEY = "key"
ENVELOPE_PATH = f"/api/{PROJECT_ID}/envelope/"


# --------------------------------------------------------------------------
# Decoded view of what arrived
# --------------------------------------------------------------------------


@dataclass(frozen=True)
class EnvelopeItem:
    """One item: its header ("type", "length", ...) and its payload.

    `payload` is the parsed JSON for JSON items, else the raw bytes.
    """

    headers: dict[str, Any]
    payload: Any

    @property
    def type(self) -> str | None:
        return self.headers.get("type")


@dataclass(frozen=True)
class ReceivedEnvelope:
    request_headers: dict[str, str]
    headers: dict[str, Any]
    items: tuple[EnvelopeItem, ...]


@dataclass(frozen=True)
class ReceivedTransaction:
    """A transaction item with the header of the envelope that carried it."""

    envelope_headers: dict[str, Any]
    event: dict[str, Any]

    @property
    def trace_header(self) -> dict[str, Any]:
        """The dynamic sampling context as the envelope header carries it."""
        return self.envelope_headers.get("trace", {})

    @property
    def root(self) -> dict[str, Any]:
        """The root span's trace context."""
        return self.event.get("contexts", {}).get("trace", {})

    def span(self, description: str) -> dict[str, Any]:
        found = [span for span in self.event.get("spans", []) if span.get("description") == description]
        if len(found) != 1:
            names = [span.get("description") for span in self.event.get("spans", [])]
            raise AssertionError(f"expected one span described {description!r}, got {len(found)}: {names}")
        return found[0]


def parse_envelope(body: bytes) -> tuple[dict[str, Any], tuple[EnvelopeItem, ...]]:
    """Splits an envelope into its header and items.

    An item header with "length" gives the payload's size in bytes (the
    payload may then contain newlines); without it the payload runs to the
    next newline.
    """
    header_line, _, rest = body.partition(b"\n")
    headers = json.loads(header_line)
    items = []
    while rest.strip():
        item_line, _, rest = rest.partition(b"\n")
        if not item_line.strip():
            continue
        item_headers = json.loads(item_line)
        length = item_headers.get("length")
        if length is None:
            payload, _, rest = rest.partition(b"\n")
        else:
            if len(rest) < length:
                raise ValueError(f"item declares {length} bytes, {len(rest)} left")
            payload, rest = rest[:length], rest[length:]
            if rest.startswith(b"\n"):
                rest = rest[1:]
        items.append(EnvelopeItem(item_headers, _decode_payload(item_headers, payload)))
    return headers, tuple(items)


def _decode_payload(headers: dict[str, Any], payload: bytes) -> Any:
    content_type = headers.get("content_type", "application/json")
    if headers.get("type") in ("attachment",) or content_type != "application/json":
        return payload
    return json.loads(payload)


def _strings_in(value: Any, out: list[str]) -> None:
    # Keys too: a secret that became a key still left the process.
    if isinstance(value, str):
        out.append(value)
    elif isinstance(value, dict):
        for key, item in value.items():
            out.append(str(key))
            _strings_in(item, out)
    elif isinstance(value, list):
        for item in value:
            _strings_in(item, out)
    elif isinstance(value, bytes):
        out.append(value.decode("utf-8", "replace"))


def all_text(endpoint: SentryEndpoint) -> str:
    """Every string carried by the envelopes received so far (envelope and
    item headers, payloads at any depth, keys included), one per line.
    Meant for `secret not in all_text(endpoint)`."""
    out: list[str] = []
    for envelope in endpoint.envelopes:
        _strings_in(envelope.headers, out)
        for item in envelope.items:
            _strings_in(item.headers, out)
            _strings_in(item.payload, out)
    return "\n".join(out)


# --------------------------------------------------------------------------
# The endpoint
# --------------------------------------------------------------------------


class _Handler(http.server.BaseHTTPRequestHandler):
    # HTTP/1.0 closes each connection after its response, so no handler thread
    # lingers on an idle keep-alive connection and shutdown can join them all.
    protocol_version = "HTTP/1.0"
    timeout = 5
    server: _Server

    def do_POST(self) -> None:
        endpoint = self.server.endpoint
        raw = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        path = urlsplit(self.path).path
        if path != ENVELOPE_PATH:
            endpoint._record_problem(f"POST to {path!r}, expected {ENVELOPE_PATH!r}")
            self._reply(404)
            return
        auth = self.headers.get("X-Sentry-Auth", "")
        if f"sentry_key={PUBLIC_KEY}" not in auth:
            endpoint._record_problem(f"X-Sentry-Auth without the project key: {auth!r}")
            self._reply(401)
            return
        try:
            body = decode_content(raw, self.headers.get("Content-Encoding", "").strip().lower())
            headers, items = parse_envelope(body)
        except (ValueError, OSError, EOFError, zlib.error) as error:
            endpoint._record_problem(f"undecodable envelope: {error!r}")
            self._reply(400)
            return
        request_headers = {key.lower(): value for key, value in self.headers.items()}
        endpoint._record(ReceivedEnvelope(request_headers, headers, items))
        self._reply(200, b"{}")

    def _reply(self, status: int, body: bytes = b"") -> None:
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format: str, *args: Any) -> None:
        pass


class _Server(JoiningHTTPServer):
    def __init__(self, endpoint: SentryEndpoint) -> None:
        self.endpoint = endpoint
        super().__init__(_Handler)


class SentryEndpoint(RecordingPeer):
    """Sentry's envelope endpoint for project 1, public key "key"."""

    def __init__(self) -> None:
        super().__init__()
        self._envelopes: list[ReceivedEnvelope] = []
        self._server: _Server | None = None
        self._thread = None

    # -- recording, called from server threads --

    def _record(self, envelope: ReceivedEnvelope) -> None:
        with self._changed:
            self._envelopes.append(envelope)
            self._changed.notify_all()

    # -- what tests read --

    @property
    def port(self) -> int:
        if self._server is None:
            raise RuntimeError("SentryEndpoint is not running")
        return self._server.server_address[1]

    @property
    def dsn(self) -> str:
        return f"http://{PUBLIC_KEY}@{LOOPBACK}:{self.port}/{PROJECT_ID}"

    @property
    def envelopes(self) -> list[ReceivedEnvelope]:
        with self._changed:
            return list(self._envelopes)

    @property
    def transactions(self) -> list[ReceivedTransaction]:
        """Transaction items, in arrival order."""
        return [
            ReceivedTransaction(envelope.headers, item.payload)
            for envelope in self.envelopes
            for item in envelope.items
            if item.type == "transaction"
        ]

    def transaction(self, name: str) -> ReceivedTransaction:
        """The one received transaction called `name`."""
        found = [t for t in self.transactions if t.event.get("transaction") == name]
        if len(found) != 1:
            names = [t.event.get("transaction") for t in self.transactions]
            raise AssertionError(f"expected one transaction named {name!r}, got {len(found)}: {names}")
        return found[0]

    def wait_for_transactions(self, n: int, timeout: float = 10) -> list[ReceivedTransaction]:
        """Block until at least `n` transactions arrived; return all so far."""
        self._wait_until(lambda: len(self.transactions), n, timeout, f"expected at least {n} transaction(s)")
        return self.transactions

    def clear(self) -> None:
        with self._changed:
            self._envelopes.clear()
            self._problems.clear()

    # -- lifetime --

    def start(self) -> None:
        self._server = _Server(self)
        self._thread = serve_in_background(self._server, "sentry-endpoint")

    def stop(self) -> None:
        if self._server is None:
            return
        stop_serving(self._server, self._thread)
        self._server = None
        self._thread = None


@contextlib.contextmanager
def sentry_endpoint() -> Iterator[SentryEndpoint]:
    with SentryEndpoint() as endpoint:
        yield endpoint
