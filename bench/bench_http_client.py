"""Per-request cost of the http.client tracer on loopback, against the same
requests untraced and against OpenTelemetry's pure-Python urllib instrumentation.

    python bench/bench_http_client.py [--requests 200] [--rounds 15]

The loopback echo server (tests/support/echo_http.py) runs in a process of its
own, so its request handling never competes with the client for the GIL. All
traced requests run under one current span, so the propagation headers are
really written, and both instrumentations record into the same SDK tracer
provider, whose one processor hands each span to an exporter that keeps nothing.

  urllib.request.urlopen, a new connection per request:
    plain         no instrumentation
    vistrel       HTTPClientInstrumentor (spans made in http.client)
    otel-urllib   opentelemetry-instrumentation-urllib's URLLibInstrumentor
    sdk calls     the span's own SDK calls only (below)
  http.client, one keep-alive connection:
    plain / vistrel

Each round times `--requests` calls in every mode, in rotating order, with the
instrumentation installed only around its own timing. Every request is timed
on its own and the figures are the medians over all of a mode's requests.
Overhead is a mode's median minus plain's, as wall-clock time and as the client
process's CPU time (the server's work is not in the latter, so it is the
steadier figure).

The mode "sdk calls" makes, around each plain urlopen, the SDK calls that
record such a span (start, the request and response attributes, the
propagation headers, which it sends, status and end), directly and with
nothing else: any instrumentation that records this span and propagates its
context pays that much, so its overhead bounds how low the ratio can go.
Goal: vistrel's overhead at most half of otel-urllib's (ratio <= 0.5).
"""

from __future__ import annotations

import argparse
import http.client
import os
import statistics
import subprocess
import sys
import time
import urllib.request
from collections.abc import Callable, Sequence

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

from opentelemetry import propagate, trace  # noqa: E402
from opentelemetry.instrumentation.urllib import URLLibInstrumentor  # noqa: E402
from opentelemetry.sdk.trace import ReadableSpan, TracerProvider  # noqa: E402
from opentelemetry.sdk.trace.export import (  # noqa: E402
    SimpleSpanProcessor,
    SpanExporter,
    SpanExportResult,
)

from vistrel.traces.instrument.http import HTTPClientInstrumentor  # noqa: E402

GOAL = 0.5

# Runs the echo server until its standard input closes; its first line of
# output is the port.
SERVER = """
import sys
from tests.support.echo_http import echo_http_server
with echo_http_server() as server:
    print(server.port, flush=True)
    sys.stdin.read()
"""


class NullExporter(SpanExporter):
    def __init__(self) -> None:
        self.count = 0

    def export(self, spans: Sequence[ReadableSpan]) -> SpanExportResult:
        self.count += len(spans)
        return SpanExportResult.SUCCESS


class Mode:
    def __init__(self, name: str, call: Callable[[], None], on: Callable[[], None], off: Callable[[], None]):
        self.name, self.call, self.on, self.off = name, call, on, off
        self.wall: list[float] = []
        self.cpu: list[float] = []

    def run(self, count: int) -> None:
        # Each request is timed on its own: a burst of other work on the
        # machine then spoils a few samples, which the median leaves out.
        call, wall_clock, cpu_clock = self.call, time.perf_counter, time.process_time
        self.on()
        try:
            for _ in range(count):
                wall, cpu = wall_clock(), cpu_clock()
                call()
                self.cpu.append(cpu_clock() - cpu)
                self.wall.append(wall_clock() - wall)
        finally:
            self.off()


def nothing() -> None:
    pass


def measure(modes: list[Mode], count: int, rounds: int) -> None:
    for mode in modes:  # warm-up
        mode.run(max(count // 4, 10))
        mode.wall.clear()
        mode.cpu.clear()
    for r in range(rounds):
        shift = r % len(modes)
        for mode in modes[shift:] + modes[:shift]:
            mode.run(count)


def with_sdk_calls(provider: TracerProvider, port: int) -> Callable[[], None]:
    """A plain urlopen between the SDK calls that record its span, made
    directly (values as the instrumentations write them), with the propagation
    headers sent: no wrapper, no reading of the request, nothing else."""
    tracer = provider.get_tracer("sdk-calls")
    url = f"http://127.0.0.1:{port}/echo?bench=1"
    request = {
        "http.request.method": "GET",
        "url.full": url,
        "url.scheme": "http",
        "server.address": "127.0.0.1",
        "server.port": port,
        "url.path": "/echo",
        "url.query": "bench=1",
    }
    ok = trace.Status(trace.StatusCode.OK)

    def traced() -> None:
        span = tracer.start_span("GET " + url, kind=trace.SpanKind.CLIENT)
        span.set_attributes(request)
        headers: dict[str, str] = {}
        propagate.inject(headers)
        with urllib.request.urlopen(urllib.request.Request(url, headers=headers), timeout=10) as response:
            response.read()
        span.set_attribute("http.response.status_code", response.status)
        span.set_attribute("http.response.body.size", int(response.headers["Content-Length"]))
        span.set_status(ok)
        span.end()

    return traced


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--requests", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=15)
    options = parser.parse_args()

    exporter = NullExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    ours = HTTPClientInstrumentor()
    theirs = URLLibInstrumentor()

    server = subprocess.Popen(
        [sys.executable, "-c", SERVER],
        cwd=ROOT,
        env={**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [ROOT, os.environ.get("PYTHONPATH")]))},
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        port = int(server.stdout.readline())
        url = f"http://127.0.0.1:{port}/echo?bench=1"

        def urlopen() -> None:
            with urllib.request.urlopen(url, timeout=10) as response:
                response.read()

        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)

        def keep_alive() -> None:
            connection.request("GET", "/echo?bench=1", headers={"Accept": "application/json"})
            connection.getresponse().read()

        def ours_on() -> None:
            ours.instrument(tracer_provider=provider)

        def theirs_on() -> None:
            theirs.instrument(tracer_provider=provider)

        url_modes = [
            Mode("plain", urlopen, nothing, nothing),
            Mode("vistrel", urlopen, ours_on, ours.uninstrument),
            Mode("otel-urllib", urlopen, theirs_on, theirs.uninstrument),
            Mode("sdk calls", with_sdk_calls(provider, port), nothing, nothing),
        ]
        conn_modes = [
            Mode("plain", keep_alive, nothing, nothing),
            Mode("vistrel", keep_alive, ours_on, ours.uninstrument),
        ]
        with provider.get_tracer("bench").start_as_current_span("caller"):
            started = time.perf_counter()
            measure(url_modes, options.requests, options.rounds)
            measure(conn_modes, options.requests, options.rounds)
            elapsed = time.perf_counter() - started
        connection.close()
    finally:
        server.stdin.close()
        server.wait(10)

    def table(title: str, modes: list[Mode]) -> dict[str, tuple[float, float]]:
        plain_wall, plain_cpu = statistics.median(modes[0].wall), statistics.median(modes[0].cpu)
        print(f"\n{title}")
        print(f"  {'mode':<12} {'wall':>10} {'overhead':>10}   {'client cpu':>10} {'overhead':>10}")
        overheads = {}
        for mode in modes:
            wall, cpu = statistics.median(mode.wall), statistics.median(mode.cpu)
            overheads[mode.name] = (wall - plain_wall, cpu - plain_cpu)
            extra = ("", "") if mode is modes[0] else tuple(f"{o * 1e6:.1f} us" for o in overheads[mode.name])
            print(f"  {mode.name:<12} {wall * 1e6:>7.1f} us {extra[0]:>10}   {cpu * 1e6:>7.1f} us {extra[1]:>10}")
        return overheads

    print(f"{options.rounds} rounds x {options.requests} requests per mode, {elapsed:.1f} s, "
          f"{exporter.count} spans exported; echo server in process {server.pid}")
    url_overheads = table("urllib.request.urlopen (new connection per request)", url_modes)
    table("http.client keep-alive connection", conn_modes)

    ours_wall, ours_cpu = url_overheads["vistrel"]
    theirs_wall, theirs_cpu = url_overheads["otel-urllib"]
    floor_wall, floor_cpu = url_overheads["sdk calls"]
    ratio = ours_wall / theirs_wall
    verdict = "meets" if ratio <= GOAL else "misses"
    print(f"\noverhead vistrel / otel-urllib on urlopen: {ratio:.2f} wall, {ours_cpu / theirs_cpu:.2f} client cpu "
          f"({verdict} the goal <= {GOAL})")
    print(f"the span's own SDK calls alone: {floor_cpu / ours_cpu:.0%} of vistrel's overhead (client cpu); "
          f"an instrumentation doing nothing else would reach {floor_wall / theirs_wall:.2f} wall, "
          f"{floor_cpu / theirs_cpu:.2f} client cpu")
    return 0


if __name__ == "__main__":
    sys.exit(main())
