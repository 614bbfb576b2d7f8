"""Masking cost of the OTLP path: RedactedSpanExporter against the bare regular expressions.

    python bench/bench_masking_export.py [--spans 500] [--repeat 15]

Both sides work on the same batch of real SDK spans (recorded once through an
in-memory exporter) under the same compiled policy, the 28 built-in rules plus
two deny patterns:

  exporter   RedactedSpanExporter.export(batch), wrapping an exporter that does
             nothing: per span a masking session, a new attribute mapping, the
             deny test of every key and the rules on the name and every string
             value, then a rebuilt span.
  baseline   a plain Python loop that applies each compiled rule's
             `pattern.sub(placeholder, text)`, in policy order, to exactly the
             strings the exporter runs the rules on (names, string values and
             string-list items of keys that are not denied): the cost of the
             regular expressions themselves.

The two are timed alternately, after a warm-up; each repetition times the whole
batch once. Spans per second are reported for the best and the median
repetition, and the ratio exporter/baseline time against the goal (1.2x).
"""

from __future__ import annotations

import argparse
import statistics
import sys
import time
from collections.abc import Callable, Sequence

from opentelemetry.sdk.resources import Resource
from opentelemetry.sdk.trace import ReadableSpan, TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor, SpanExporter, SpanExportResult
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
from opentelemetry.trace import SpanKind

from vistrel.traces.backend.opentelemetry import RedactedSpanExporter
from vistrel.traces.masking.config import CompiledMaskingConfig, DenyFields, MaskingConfig

GOAL = 1.2
POLICY = MaskingConfig(deny_fields=DenyFields(fields=(r".*password", r"session\.")))

USER_AGENT = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 Safari/537.36"


class NullExporter(SpanExporter):
    def __init__(self) -> None:
        self.last: Sequence[ReadableSpan] = ()

    def export(self, spans: Sequence[ReadableSpan]) -> SpanExportResult:
        self.last = spans
        return SpanExportResult.SUCCESS


def record_spans(count: int) -> tuple[ReadableSpan, ...]:
    """`count` finished spans of three shapes, each with 10 string attributes
    (about a third of them holding a secret) plus a few others."""
    recorded = InMemorySpanExporter()
    provider = TracerProvider(resource=Resource.create({"service.name": "bench"}))
    provider.add_span_processor(SimpleSpanProcessor(recorded))
    tracer = provider.get_tracer("bench")
    for i in range(count):
        email = f"user{i}.name@example.com"
        shape = i % 3
        if shape == 0:
            with tracer.start_as_current_span(f"POST /api/orders/{i}", kind=SpanKind.SERVER) as span:
                span.set_attribute("http.request.method", "POST")
                span.set_attribute("http.route", "/api/orders/{order_id}")
                span.set_attribute("url.full", f"https://shop.example.com/api/orders/{i}?expand=items&page=2")
                span.set_attribute("user_agent.original", USER_AGENT)
                span.set_attribute("client.address", f"203.0.113.{i % 250}")
                span.set_attribute("enduser.email", email)
                span.set_attribute("order.note", f"leave at the door, call {email} if needed")
                span.set_attribute("payment.card", f"card 4111 1111 1111 {1000 + i % 9000} charged")
                span.set_attribute("http.request.header.accept", ["application/json", "text/plain"])
                span.set_attribute("server.address", "shop.example.com")
                span.set_attribute("user.password", f"hunter{i}-correct-horse")
                span.set_attribute("http.response.status_code", 201)
        elif shape == 1:
            with tracer.start_as_current_span("chat gpt-4o-mini", kind=SpanKind.CLIENT) as span:
                span.set_attribute("gen_ai.system", "openai")
                span.set_attribute("gen_ai.operation.name", "chat")
                span.set_attribute("gen_ai.request.model", "gpt-4o-mini")
                span.set_attribute("gen_ai.response.model", "gpt-4o-mini-2024-07-18")
                span.set_attribute("gen_ai.response.id", f"chatcmpl-9x{i:08d}AbCdEf")
                span.set_attribute(
                    "gen_ai.prompt",
                    "You are a support assistant for an online shop. Answer briefly and politely. "
                    f"Customer {email} asks why order {i} has not shipped yet and whether the "
                    "delivery address can still be changed before dispatch.",
                )
                span.set_attribute(
                    "gen_ai.completion",
                    "Your order is being packed and will ship tomorrow. You can still change the "
                    "address from the order page until it is dispatched.",
                )
                span.set_attribute("gen_ai.request.api_key_hint", f"sk-proj-{i:04d}Xq3vN8tLw2Zr6Yp1Bc7Dm9Kf")
                span.set_attribute("gen_ai.response.finish_reasons", ["stop"])
                span.set_attribute("session.id", f"sess-{i:06d}")
                span.set_attribute("gen_ai.usage.input_tokens", 412)
                span.set_attribute("gen_ai.usage.output_tokens", 57)
        else:
            with tracer.start_as_current_span("GET", kind=SpanKind.CLIENT) as span:
                span.set_attribute("http.request.method", "GET")
                span.set_attribute("url.full", f"https://api.partner.example/v2/stock?sku=SKU-{i:05d}")
                span.set_attribute("server.address", "api.partner.example")
                span.set_attribute(
                    "http.request.header.authorization",
                    ["Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJiZW5jaCJ9.c2lnbmF0dXJlX2JlbmNo"],
                )
                span.set_attribute("http.request.header.accept", ["application/json"])
                span.set_attribute("db.system", "postgresql")
                span.set_attribute("db.connection_string", "postgresql://stock:S3cretPw@db.internal:5432/stock")
                span.set_attribute("db.statement", "SELECT sku, quantity FROM stock WHERE sku = $1 AND warehouse = $2")
                span.set_attribute("peer.service", "partner-stock")
                span.set_attribute("network.protocol.version", "1.1")
                span.set_attribute("session.cookie", f"sid=abc{i:06d}")
                span.set_attribute("http.response.status_code", 200)
    provider.shutdown()
    return recorded.get_finished_spans()


def strings_the_rules_see(spans: Sequence[ReadableSpan], compiled: CompiledMaskingConfig) -> list[str]:
    deny = compiled.deny_fields.fields
    strings = []
    for span in spans:
        strings.append(span.name)
        for key, value in (span.attributes or {}).items():
            if any(pattern.match(key) for pattern in deny):
                continue
            if isinstance(value, str):
                strings.append(value)
            elif isinstance(value, (list, tuple)) and all(isinstance(item, str) for item in value):
                strings.extend(value)
    return strings


def time_once(work: Callable[[], object]) -> float:
    start = time.perf_counter()
    work()
    return time.perf_counter() - start


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--spans", type=int, default=500, help="spans in the batch (default 500)")
    parser.add_argument("--repeat", type=int, default=15, help="timed repetitions of each side (default 15)")
    parser.add_argument("--warmup", type=int, default=3, help="untimed runs of each side first (default 3)")
    args = parser.parse_args()

    compiled = CompiledMaskingConfig.from_masking_config(POLICY)
    spans = record_spans(args.spans)
    sink = NullExporter()
    exporter = RedactedSpanExporter(sink, compiled)
    strings = strings_the_rules_see(spans, compiled)
    subs = [(rule.pattern.sub, rule.placeholder) for rule in compiled.rules]

    def run_exporter() -> None:
        exporter.export(spans)

    def run_baseline() -> None:
        for text in strings:
            for sub, placeholder in subs:
                text = sub(placeholder, text)

    # The exporter must really be masking what the baseline masks.
    run_exporter()
    exported = "\n".join(
        str(value) for span in sink.last for value in [span.name, *(span.attributes or {}).values()]
    )
    if "@example.com" in exported or "sk-proj-" in exported or "hunter" in exported:
        print("the exporter let a secret through; the numbers below would mean nothing", file=sys.stderr)
        return 1

    for _ in range(args.warmup):
        run_exporter()
        run_baseline()
    exporter_times, baseline_times = [], []
    for _ in range(args.repeat):
        exporter_times.append(time_once(run_exporter))
        baseline_times.append(time_once(run_baseline))

    values = sum(len(span.attributes or {}) for span in spans)
    print(
        f"{len(spans)} spans, {values} attribute values, {len(strings)} strings through "
        f"{len(compiled.rules)} rules; {len(compiled.deny_fields.fields)} deny patterns; "
        f"{args.repeat} repetitions after {args.warmup} warm-up runs"
    )
    print(f"{'':30}{'best':>14}{'median':>14}")
    rows = [
        ("RedactedSpanExporter.export", exporter_times),
        ("baseline: rules' sub only", baseline_times),
    ]
    for label, times in rows:
        best, median = len(spans) / min(times), len(spans) / statistics.median(times)
        print(f"{label:30}{best:>10,.0f} sp/s{median:>10,.0f} sp/s")
    best_ratio = min(exporter_times) / min(baseline_times)
    median_ratio = statistics.median(exporter_times) / statistics.median(baseline_times)
    print(f"{'ratio exporter/baseline time':30}{best_ratio:>13.3f}x{median_ratio:>13.3f}x")
    verdict = "met" if median_ratio <= GOAL else "NOT met"
    print(f"goal: within {GOAL}x of the baseline -- {verdict} (median {median_ratio:.3f}x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
