"""A loopback HTTP server whose replies a test scripts, and which records what it got.

The server runs in the calling process on background threads, binds 127.0.0.1
on an ephemeral port and answers every request with the next scripted `Reply`
(or the default reply once the script is used up). A reply can carry any
status, body and headers, wait before answering, redirect, or never answer at
all. Every request is recorded as it arrived: method, path, headers and body.

    with scripted_http_server() as server:
        server.script(Reply(json={"text": "masked"}), Reply(status=500))
        requests.post(server.url("/ner"), json={...})
        (request,) = server.received
        assert request.headers["X-Api-Key"] == "key"

A `Reply` may also be a callable that takes the `Received` request and returns
the `Reply`, for a service whose answer depends on what it was sent.
"""

from __future__ import annotations

import contextlib
import http.server
import json as jsonlib
import threading
import time
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from email.message import Message
from typing import Any

from tests.support.loopback import LOOPBACK, serve_in_background, stop_serving

__all__ = ["Received", "Reply", "ScriptedHttpServer", "scripted_http_server"]

_UNSET: Any = object()


@dataclass(frozen=True)
class Reply:
    status: int = 200
    json: Any = _UNSET  # serialised as the body with a JSON content type
    body: bytes | str = b""
    headers: dict[str, str] = field(default_factory=dict)
    delay: float = 0.0  # seconds to wait before answering
    no_reply: bool = False  # read the request, then hold the connection without answering
    redirect: str | None = None  # Location header; status defaults to 307 when 200 is left

    def payload(self) -> bytes:
        if self.json is not _UNSET:
            return jsonlib.dumps(self.json).encode()
        return self.body.encode() if isinstance(self.body, str) else self.body


@dataclass(frozen=True)
class Received:
    method: str
    path: str
    headers: Message  # case-insensitive lookup, as sent
    body: bytes

    def json(self) -> Any:
        return jsonlib.loads(self.body)


Script = Reply | Callable[[Received], Reply]


class ScriptedHttpServer:
    def __init__(self) -> None:
        self.received: list[Received] = []
        self._script: list[Script] = []
        self.default: Script = Reply(json={})
        self._lock = threading.Lock()
        self._arrived = threading.Condition(self._lock)
        self._closing = threading.Event()
        self._httpd = http.server.ThreadingHTTPServer((LOOPBACK, 0), self._handler_class())
        self._httpd.daemon_threads = True
        self.port = self._httpd.server_address[1]
        self.origin = f"http://{LOOPBACK}:{self.port}"
        self._thread: threading.Thread | None = None

    def url(self, path: str = "/") -> str:
        return self.origin + path

    def script(self, *replies: Script) -> None:
        """Replies for the next requests, in order; afterwards `default` answers."""
        with self._lock:
            self._script = list(replies)

    def wait_for(self, count: int, timeout: float = 10.0) -> list[Received]:
        deadline = time.monotonic() + timeout
        with self._arrived:
            while len(self.received) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"expected {count} requests, got {len(self.received)}")
                self._arrived.wait(left)
            return list(self.received)

    def start(self) -> ScriptedHttpServer:
        self._thread = serve_in_background(self._httpd, poll_interval=0.05)
        return self

    def stop(self) -> None:
        self._closing.set()  # releases replies that wait or never answer
        stop_serving(self._httpd, self._thread, 5)

    def _next(self, request: Received) -> Reply:
        with self._arrived:
            self.received.append(request)
            self._arrived.notify_all()
            script = self._script.pop(0) if self._script else self.default
        return script(request) if callable(script) else script

    def _handler_class(self) -> type[http.server.BaseHTTPRequestHandler]:
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, format: str, *args: Any) -> None:  # noqa: A002
                pass

            def _serve(self) -> None:
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                reply = server._next(Received(self.command, self.path, self.headers, body))
                if reply.no_reply:
                    server._closing.wait(30)
                    self.close_connection = True
                    return
                if reply.delay and server._closing.wait(reply.delay):
                    self.close_connection = True
                    return
                payload = reply.payload()
                status = reply.status
                if reply.redirect is not None and status == 200:
                    status = 307
                self.send_response(status)
                if reply.redirect is not None:
                    self.send_header("Location", reply.redirect)
                if reply.json is not _UNSET:
                    self.send_header("Content-Type", "application/json")
                for name, value in reply.headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            do_GET = do_POST = do_PUT = _serve

        return Handler


@contextlib.contextmanager
def scripted_http_server() -> Iterator[ScriptedHttpServer]:
    server = ScriptedHttpServer().start()
    try:
        yield server
    finally:
        server.stop()
