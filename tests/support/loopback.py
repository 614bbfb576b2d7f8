"""What the loopback peers share: HTTP servers on 127.0.0.1 with an ephemeral
port, served from a background thread, the decoding of compressed bodies, and
the recording side of a peer that tests wait on.

Nothing here imports vistrel.
"""

from __future__ import annotations

import contextlib
import gzip
import http.server
import threading
import time
import zlib
from collections.abc import Callable, Iterator
from typing import Any

__all__ = [
    "LOOPBACK",
    "JoiningHTTPServer",
    "RecordingPeer",
    "decode_content",
    "serve_in_background",
    "serving",
    "stop_serving",
]

LOOPBACK = "127.0.0.1"


def decode_content(body: bytes, encoding: str) -> bytes:
    match encoding:
        case "" | "identity":
            return body
        case "gzip":
            return gzip.decompress(body)
        case "deflate":
            # The word means zlib-wrapped data, but some senders send raw deflate.
            try:
                return zlib.decompress(body)
            except zlib.error:
                return zlib.decompress(body, -zlib.MAX_WBITS)
    raise ValueError(f"unsupported Content-Encoding {encoding!r}")


class JoiningHTTPServer(http.server.ThreadingHTTPServer):
    """Binds 127.0.0.1 on an ephemeral port. Non-daemon handler threads are
    joined by server_close(), which is what keeps a stop from leaving threads
    behind."""

    daemon_threads = False
    block_on_close = True

    def __init__(self, handler_class: type[http.server.BaseHTTPRequestHandler]) -> None:
        super().__init__((LOOPBACK, 0), handler_class)


def serve_in_background(
    server: http.server.HTTPServer, name: str | None = None, poll_interval: float = 0.5
) -> threading.Thread:
    thread = threading.Thread(
        target=server.serve_forever, kwargs={"poll_interval": poll_interval}, name=name, daemon=True
    )
    thread.start()
    return thread


def stop_serving(server: http.server.HTTPServer, thread: threading.Thread, timeout: float | None = None) -> None:
    server.shutdown()
    server.server_close()
    thread.join(timeout)


@contextlib.contextmanager
def serving(
    server: http.server.HTTPServer,
    name: str | None = None,
    poll_interval: float = 0.5,
    join_timeout: float | None = None,
) -> Iterator[http.server.HTTPServer]:
    """Serves until the block ends."""
    thread = serve_in_background(server, name, poll_interval)
    try:
        yield server
    finally:
        stop_serving(server, thread, join_timeout)


class RecordingPeer:
    """A peer that server threads record into and tests wait on; used as a
    with block, it runs from `start()` to `stop()`."""

    def __init__(self) -> None:
        self._changed = threading.Condition()
        self._problems: list[str] = []

    # -- called from server threads --

    def _record_problem(self, problem: str) -> None:
        with self._changed:
            self._problems.append(problem)
            self._changed.notify_all()

    # -- what tests read --

    @property
    def problems(self) -> list[str]:
        """Requests the peer could not make sense of (wrong path, type, encoding, body)."""
        with self._changed:
            return list(self._problems)

    def _wait_until(self, count: Callable[[], int], n: int, timeout: float, expected: str) -> None:
        """Blocks until `count()` reaches `n`; `expected` opens the failure's text."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while (got := count()) < n:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError(
                        f"{expected} within {timeout}s, got {got}"
                        + (f"; problems: {self._problems}" if self._problems else "")
                    )
                self._changed.wait(remaining)

    # -- lifetime --

    def start(self) -> None:
        raise NotImplementedError

    def stop(self) -> None:
        raise NotImplementedError

    def __enter__(self) -> Any:
        self.start()
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.stop()
