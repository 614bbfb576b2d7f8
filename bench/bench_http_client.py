"""Per-request cost of the http.client tracer on loopback, against the same
requests untraced and against OpenTelemetry's pure-Python urllib instrumentation.

    python bench/bench_http_client.py [--requests 200] [--rounds 15]

One loopback echo server (tests/support/echo_http.py) answers every request.
All traced requests run under one current span, so the propagation headers
are really written, and both instrumentations record into the same SDK tracer
provider, whose processor hands each span to an exporter that keeps nothing.

  urllib.request.urlopen, a new connection per request:
    plain         no instrumentation
    vistrel       HTTPClientInstrumentor (spans made in http.client)
    otel-urllib   opentelemetry-instrumentation-urllib's URLLibInstrumentor
  http.client, one keep-alive connection:
    plain / vistrel

Each round times `--requests` calls in every mode, in rotating order, with the
instrumentation installed only around its own timing; the figures are the
medians over the rounds. Overhead is a mode's time per request minus plain's.
Goal: vistrel's overhead at most half of otel-urllib's (ratio <= 0.5).
"""

from __future__ import annotations

import argparse
import http.client
import os
import statistics
import sys
import time
import urllib.request
from collections.abc import Callable, Sequence

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from opentelemetry.instrumentation.urllib import URLLibInstrumentor  # noqa: E402
from opentelemetry.sdk.trace import ReadableSpan, TracerProvider  # noqa: E402
from opentelemetry.sdk.trace.export import (  # noqa: E402
    SimpleSpanProcessor,
    SpanExporter,
    SpanExportResult,
)

from tests.support.echo_http import echo_http_server  # noqa: E402
from vistrel.traces.instrument.http import HTTPClientInstrumentor  # noqa: E402

GOAL = 0.5


class NullExporter(SpanExporter):
    def __init__(self) -> None:
        self.count = 0

    def export(self, spans: Sequence[ReadableSpan]) -> SpanExportResult:
        self.count += len(spans)
        return SpanExportResult.SUCCESS


class Mode:
    def __init__(self, name: str, call: Callable[[], None], on: Callable[[], None], off: Callable[[], None]):
        self.name, self.call, self.on, self.off = name, call, on, off
        self.per_request: list[float] = []

    def run(self, count: int) -> None:
        self.on()
        try:
            start = time.perf_counter()
            for _ in range(count):
                self.call()
            self.per_request.append((time.perf_counter() - start) / count)
        finally:
            self.off()

    @property
    def median(self) -> float:
        return statistics.median(self.per_request)


def nothing() -> None:
    pass


def measure(modes: list[Mode], count: int, rounds: int) -> None:
    for mode in modes:  # warm-up
        mode.run(max(count // 4, 10))
        mode.per_request.clear()
    for r in range(rounds):
        shift = r % len(modes)
        for mode in modes[shift:] + modes[:shift]:
            mode.run(count)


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

    with echo_http_server() as server, provider.get_tracer("bench").start_as_current_span("caller"):
        url = server.base_url + "/echo?bench=1"

        def urlopen() -> None:
            with urllib.request.urlopen(url, timeout=10) as response:
                response.read()

        connection = http.client.HTTPConnection(server.host, server.port, timeout=10)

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
        ]
        conn_modes = [
            Mode("plain", keep_alive, nothing, nothing),
            Mode("vistrel", keep_alive, ours_on, ours.uninstrument),
        ]
        started = time.perf_counter()
        measure(url_modes, options.requests, options.rounds)
        measure(conn_modes, options.requests, options.rounds)
        elapsed = time.perf_counter() - started
        connection.close()

    def table(title: str, modes: list[Mode]) -> dict[str, float]:
        plain = modes[0].median
        print(f"\n{title}")
        print(f"  {'mode':<12} {'per request':>12} {'overhead':>10}")
        overheads = {}
        for mode in modes:
            overheads[mode.name] = mode.median - plain
            extra = "" if mode is modes[0] else f"{overheads[mode.name] * 1e6:>8.1f} us"
            print(f"  {mode.name:<12} {mode.median * 1e6:>9.1f} us {extra:>10}")
        return overheads

    print(f"{options.rounds} rounds x {options.requests} requests per mode, {elapsed:.1f} s, "
          f"{exporter.count} spans exported")
    url_overheads = table("urllib.request.urlopen (new connection per request)", url_modes)
    table("http.client keep-alive connection", conn_modes)
    ratio = url_overheads["vistrel"] / url_overheads["otel-urllib"]
    verdict = "meets" if ratio <= GOAL else "misses"
    print(f"\noverhead vistrel / otel-urllib on urlopen: {ratio:.2f} ({verdict} the goal <= {GOAL})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
