"""A stand-in NER service on loopback, in a process of its own.

A service served from the test's own process would share its garbage
collector, its signal handlers and the log handler's lock with the code under
test, and its own threads would run Python code in the middle of an exchange.
This one runs in a child interpreter that imports nothing but the standard
library, so the only code that runs during an exchange is the code under test.

Every POST gets the JSON object {"masked": text}, with each e-mail address of
the request's "text" member replaced by "[EMAIL]". A text holding "(slow)" is
answered after `slow` seconds; a text holding "(bare)" gets the body `{}` with
no content type, which sends the HTTP client guessing the reply's encoding.
`received()` lists the texts that arrived, in order.

    with ner_service() as service:
        handler = NerLoggerHandler(service.url("/v1/ner"), "key", "masked", True)
        ...
        assert service.received() == ["mail a.b@example.com"]
"""

from __future__ import annotations

import contextlib
import http.server
import json
import re
import subprocess
import sys
import threading
import time
import urllib.request
from collections.abc import Iterator

__all__ = ["NerService", "ner_service"]

LOOPBACK = "127.0.0.1"  # as tests.support.loopback, which the child cannot import
EMAIL = re.compile(r"[\w.+-]+@[\w-]+(?:\.[\w-]+)+")


class NerService:
    def __init__(self, slow: float) -> None:
        self._proc = subprocess.Popen(
            [sys.executable, "-I", __file__, str(slow)], stdout=subprocess.PIPE, text=True
        )
        self.port = int(self._proc.stdout.readline())
        self.origin = f"http://{LOOPBACK}:{self.port}"

    def url(self, path: str = "/") -> str:
        return self.origin + path

    def received(self) -> list[str]:
        # urllib, not requests: the client under test must log nothing here.
        with urllib.request.urlopen(self.url("/received"), timeout=10) as reply:
            return json.load(reply)

    def stop(self) -> None:
        self._proc.terminate()
        self._proc.wait(10)
        self._proc.stdout.close()


@contextlib.contextmanager
def ner_service(slow: float = 1.0) -> Iterator[NerService]:
    service = NerService(slow)
    try:
        yield service
    finally:
        service.stop()


def _serve(slow: float) -> None:
    received: list[str] = []
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, format: str, *args: object) -> None:  # noqa: A002
            pass

        def _answer(self, body: bytes, content_type: str | None) -> None:
            self.send_response(200)
            if content_type:
                self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self) -> None:
            with lock:
                body = json.dumps(received).encode()
            self._answer(body, "application/json")

        def do_POST(self) -> None:
            text = json.loads(self.rfile.read(int(self.headers["Content-Length"])))["text"]
            with lock:
                received.append(text)
            if "(slow)" in text:
                time.sleep(slow)
            if "(bare)" in text:
                self._answer(b"{}", None)
            else:
                self._answer(json.dumps({"masked": EMAIL.sub("[EMAIL]", text)}).encode(), "application/json")

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True

        def handle_error(self, request: object, client_address: object) -> None:
            pass  # a caller interrupted mid-exchange has closed its end

    server = Server((LOOPBACK, 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever(poll_interval=0.05)


if __name__ == "__main__":
    _serve(float(sys.argv[1]))
