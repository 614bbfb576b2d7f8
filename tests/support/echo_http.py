"""A loopback HTTP(S) server that echoes what it received, for the tests and benchmarks.

The server binds 127.0.0.1 on an ephemeral port and serves on background
threads, speaking HTTP/1.1 with keep-alive so one client connection can carry
several requests. Nothing here imports vistrel: it judges requests as any
server on the wire would.

Paths:
    /echo...        200 with a JSON body: method, path, the header lines as
                    received (a list of [name, value]) and the body as text
                    (chunked bodies are decoded).
    /respond?...    a response built from the query: `status` (default 200),
                    `length` (each occurrence is one Content-Length line, sent
                    as given), `header` (name:value, repeatable) and `body`;
                    the connection is then closed, so odd lengths cannot
                    desynchronise it.
    /close          reads the request and closes the connection unanswered.
    /hang           never answers (until the server stops).

    with echo_http_server() as server:            # or echo_http_server(tls=True)
        conn = http.client.HTTPConnection(server.host, server.port)
        ...
        received = server.client_context()         # TLS: trusts the test certificate
"""

from __future__ import annotations

import contextlib
import datetime
import http.server
import ipaddress
import json
import os
import ssl
import tempfile
import threading
from collections.abc import Iterator
from dataclasses import dataclass, field
from urllib.parse import parse_qs, urlsplit

from tests.support.loopback import LOOPBACK, serving

__all__ = ["EchoServer", "echo_http_server", "self_signed_certificate"]



def self_signed_certificate(directory: str) -> tuple[str, str]:
    """Writes a fresh key and a self-signed certificate for 127.0.0.1; returns their paths."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, LOOPBACK)])
    now = datetime.datetime.now(datetime.timezone.utc)
    certificate = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(minutes=5))
        .not_valid_after(now + datetime.timedelta(days=1))
        .add_extension(
            x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address(LOOPBACK))]),
            critical=False,
        )
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .sign(key, hashes.SHA256())
    )
    cert_path = os.path.join(directory, "cert.pem")
    key_path = os.path.join(directory, "key.pem")
    with open(cert_path, "wb") as out:
        out.write(certificate.public_bytes(serialization.Encoding.PEM))
    with open(key_path, "wb") as out:
        out.write(
            key.private_bytes(
                serialization.Encoding.PEM,
                serialization.PrivateFormat.PKCS8,
                serialization.NoEncryption(),
            )
        )
    return cert_path, key_path


@dataclass
class EchoServer:
    host: str
    port: int
    scheme: str
    cert_path: str | None = None
    received: list[dict] = field(default_factory=list)

    @property
    def base_url(self) -> str:
        return f"{self.scheme}://{self.host}:{self.port}"

    def client_context(self) -> ssl.SSLContext:
        """A client TLS context that trusts this server's certificate."""
        return ssl.create_default_context(cafile=self.cert_path)


def _read_body(handler: http.server.BaseHTTPRequestHandler) -> bytes:
    if handler.headers.get("Transfer-Encoding", "").lower() == "chunked":
        chunks = []
        while True:
            size = int(handler.rfile.readline().split(b";")[0].strip(), 16)
            if size == 0:
                while handler.rfile.readline() not in (b"\r\n", b"\n", b""):
                    pass
                return b"".join(chunks)
            chunks.append(handler.rfile.read(size))
            handler.rfile.readline()
    length = int(handler.headers.get("Content-Length") or 0)
    return handler.rfile.read(length) if length else b""


def _make_handler(server: EchoServer, stopping: threading.Event):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        # One write per response, sent at once: keep-alive requests must not
        # wait out delayed acknowledgements.
        wbufsize = -1
        disable_nagle_algorithm = True

        def log_message(self, *args):  # quiet
            pass

        def _handle(self):
            body = _read_body(self)
            received = {
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("latin-1"),
            }
            server.received.append(received)
            route = urlsplit(self.path)
            if route.path == "/close":
                self.close_connection = True
                return
            if route.path == "/hang":
                stopping.wait(30)
                self.close_connection = True
                return
            if route.path == "/respond":
                query = parse_qs(route.query, keep_blank_values=True)
                payload = query.get("body", [""])[0].encode()
                self.send_response(int(query.get("status", ["200"])[0]))
                for length in query.get("length", []):
                    self.send_header("Content-Length", length)
                for line in query.get("header", []):
                    name, _, value = line.partition(":")
                    self.send_header(name, value)
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(payload)
                self.close_connection = True
                return
            payload = json.dumps(received).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(payload)

        do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = _handle

    return Handler


@contextlib.contextmanager
def echo_http_server(tls: bool = False) -> Iterator[EchoServer]:
    """Serves on 127.0.0.1:0 until the block ends; with `tls`, over HTTPS with a
    certificate made for this server alone."""
    with tempfile.TemporaryDirectory() as directory:
        stopping = threading.Event()
        server = EchoServer(host=LOOPBACK, port=0, scheme="https" if tls else "http")
        httpd = http.server.ThreadingHTTPServer((LOOPBACK, 0), _make_handler(server, stopping))
        httpd.daemon_threads = True
        if tls:
            cert_path, key_path = self_signed_certificate(directory)
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(cert_path, key_path)
            httpd.socket = context.wrap_socket(httpd.socket, server_side=True)
            server.cert_path = cert_path
        server.port = httpd.server_address[1]
        with serving(httpd, poll_interval=0.05, join_timeout=5):
            try:
                yield server
            finally:
                stopping.set()
