"""Real HTTP peers on loopback for start-up tests, the demo and the benchmarks.

`serve_asgi(app)` runs an ASGI application (a FastAPI app) under uvicorn on
127.0.0.1 with an ephemeral port, on a background thread, and yields its base
URL. `echo_server()` is a plain HTTP server on 127.0.0.1 that answers every
GET and POST with a small JSON body naming the path it got; it stands in for
the partner services an application calls. `llm_server(reply)` answers the
OpenAI chat-completions call (`POST .../chat/completions`) with `reply` as the
assistant's message, so a real OpenAI client can be pointed at it through its
`base_url`. Nothing here imports vistrel.

    with echo_server() as partner, serve_asgi(app) as base_url:
        requests.post(f"{base_url}/login", json={...})
"""

from __future__ import annotations

import contextlib
import http.server
import json
import threading
import time
from collections.abc import Iterator
from typing import Any

from tests.support.loopback import LOOPBACK, serving

__all__ = ["echo_server", "llm_server", "serve_asgi"]


@contextlib.contextmanager
def serve_asgi(app: Any, timeout: float = 10) -> Iterator[str]:
    import uvicorn

    config = uvicorn.Config(app, host=LOOPBACK, port=0, log_level="warning", lifespan="off")
    server = uvicorn.Server(config)
    thread = threading.Thread(target=server.run, name="asgi-server", daemon=True)
    thread.start()
    deadline = time.monotonic() + timeout
    while not server.started:
        if not thread.is_alive() or time.monotonic() > deadline:
            raise RuntimeError("the ASGI server did not start")
        time.sleep(0.01)
    port = server.servers[0].sockets[0].getsockname()[1]
    try:
        yield f"http://{LOOPBACK}:{port}"
    finally:
        server.should_exit = True
        thread.join(timeout)


class _Echo(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def _answer(self) -> None:
        length = int(self.headers.get("content-length") or 0)
        if length:
            self.rfile.read(length)
        body = json.dumps({"path": self.path.split("?")[0], "ok": True}).encode()
        self.send_response(200)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_POST = _answer

    def log_message(self, format: str, *args: Any) -> None:
        pass


@contextlib.contextmanager
def echo_server() -> Iterator[str]:
    server = http.server.ThreadingHTTPServer((LOOPBACK, 0), _Echo)
    server.daemon_threads = True
    with serving(server, "echo-server"):
        yield f"http://{LOOPBACK}:{server.server_port}"


def _llm_handler(reply: str) -> type[http.server.BaseHTTPRequestHandler]:
    class _Llm(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_POST(self) -> None:
            request = json.loads(self.rfile.read(int(self.headers.get("content-length") or 0)) or b"{}")
            body = json.dumps(
                {
                    "id": "chatcmpl-loopback",
                    "object": "chat.completion",
                    "created": int(time.time()),
                    "model": request.get("model", "unknown"),
                    "choices": [
                        {"index": 0, "finish_reason": "stop", "message": {"role": "assistant", "content": reply}}
                    ],
                    "usage": {"prompt_tokens": 12, "completion_tokens": 6, "total_tokens": 18},
                }
            ).encode()
            self.send_response(200)
            self.send_header("content-type", "application/json")
            self.send_header("content-length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, format: str, *args: Any) -> None:
            pass

    return _Llm


@contextlib.contextmanager
def llm_server(reply: str = "Your order ships tomorrow.") -> Iterator[str]:
    """Yields the base URL to hand to an OpenAI client (it ends in /v1)."""
    server = http.server.ThreadingHTTPServer((LOOPBACK, 0), _llm_handler(reply))
    server.daemon_threads = True
    with serving(server, "llm-server"):
        yield f"http://{LOOPBACK}:{server.server_port}/v1"
