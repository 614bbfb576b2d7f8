"""Masking cost of the OTLP path: RedactedSpanExporter against the bare regular expressions.

    python bench/bench_masking_export.py [--spans 500] [--repeat 15]

All sides work on the same batch of real SDK spans (recorded once through an
in-memory exporter) under the same compiled policy, the 28 built-in rules plus
two deny patterns. Two batches are measured: a mix in which about a third of
the values hold a secret, and the same spans with clean values only. Then
near misses: long strings of one, two and four bytes a character that keep
almost matching the literals of an application rule that does not match them
(the only rule of its policy), where deciding to skip the rule must not cost
much more than running it. Each shape is its own batch:

  a*bcd      `aaaaaaaaaaaaaaab.*aaaaaaaaaaaaaaac.*aaaaaaaaaaaaaaad` on "a" repeated
             and then "bcd";
  (ab)*32c   the literal "ab" * 32 + "c", longer than a machine word, on "ab" * 31
             + "c" repeated, and on "c" and then "ab" repeated;
  a{30}b     the literal "a" * 30 + "b" on "a" * 29 + "b" repeated;
  a{30}c     the literal "a" * 30 + "c" on "a" repeated and then "bcd".

Then crafted values under the built-in rules: one long run that holds a rule's
lead again and again, on which the host `re` alone costs the square of the
length (about 16,000 characters, each shape its own batch):

  eyJ*k..          "eyJ" repeated and then "..", for JWT;
  redis://a:*k @   "redis://a:" repeated and then " @", for CONN_STRING_CREDS;
  postgresql://*k  "postgresql://" repeated, for CONN_STRING_CREDS.

Then values packed with those two rules' leads, whose attempts end soon, so
that the host `re` alone stays linear on them (100,000 characters, each shape
its own batch); here the exporter must cost about what it costs when both rules
are left to plain `sub`:

  redis://u:p@h *k   one connection string after another, each matching;
  redis://a/@*k      "redis://a/@" repeated: a user part that ends at "/";
  JWT *k             tokens separated by spaces;
  log lines          log lines, each holding a token and a PostgreSQL URL.

Then a policy of many rules, 3,200 rules of the form `[0-9abc]{12}`, each with
a set of its own, on two spans of fifty ordinary values: every rule asks
whether a string holds a stretch of its set.

  exporter   RedactedSpanExporter.export(batch), wrapping an exporter that does
             nothing: per span a masking session, a new attribute mapping, the
             deny test of every key and the rules on the name and every string
             value, then a rebuilt span.
  baseline   a plain Python loop that applies each compiled rule's
             `pattern.sub(placeholder, text)`, in policy order, to exactly the
             strings the exporter runs the rules on (names, string values and
             string-list items of keys that are not denied): the cost of the
             regular expressions themselves.
  python     the same masking exporter written in plain Python (deny test,
             every rule's `sub`, a rebuilt ReadableSpan): what an application
             would write without the library.
  by sub     (packed values only) RedactedSpanExporter.export under the same
             policy with JWT's and CONN_STRING_CREDS's patterns flagged
             MULTILINE: the same matches, run by their plain `sub`.

The exporter skips the rules that cannot match a string, so it can cost less
than the baseline. The sides are timed alternately, after a warm-up; each
repetition times the whole batch once. Spans per second are reported for the
best and the median repetition, and the exporter/baseline time ratio against
the goals: at most 0.25x on the mix, 0.1x on clean values, 1.5x on the
near misses, 0.25x on the crafted values and 0.25x on the many rules; on the
packed values, the exporter against "by sub", at most 1.1x.
"""

from __future__ import annotations

import argparse
import itertools
import re
import string
import sys
from collections.abc import Sequence

from opentelemetry.sdk.resources import Resource
from opentelemetry.sdk.trace import ReadableSpan, TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor, SpanExporter, SpanExportResult
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
from opentelemetry.trace import SpanKind

from timing import print_against_baseline, print_goal, time_sides
from vistrel.traces.backend.opentelemetry import RedactedSpanExporter
from vistrel.traces.masking.config import (
    CompiledMaskingConfig,
    CompiledMaskingRule,
    DenyFields,
    MaskingConfig,
    MaskingRule,
)

GOALS = {"mix": 0.25, "clean": 0.1, "near misses": 1.5, "crafted": 0.25, "packed": 1.1, "many rules": 0.25}
POLICY = MaskingConfig(deny_fields=DenyFields(fields=(r".*password", r"session\.")))

# Near-miss shapes: (label, the rule's pattern, text makers taking a length,
# the length).
NEAR_MISSES = [
    (
        "a*bcd",
        "aaaaaaaaaaaaaaab.*aaaaaaaaaaaaaaac.*aaaaaaaaaaaaaaad",
        [lambda n: "a" * n + "bcd"],
        100_000,
    ),
    (
        "(ab)*32c",
        "ab" * 32 + "c",
        [lambda n: ("ab" * 31 + "c") * (n // 63), lambda n: "c" + "ab" * (n // 2)],
        1_000_000,
    ),
    ("a{30}b", "a" * 30 + "b", [lambda n: ("a" * 29 + "b") * (n // 30)], 1_000_000),
    ("a{30}c", "a" * 30 + "c", [lambda n: "a" * n + "bcd"], 1_000_000),
]

# Crafted shapes under the built-in rules: (label, text maker taking a length).
CRAFTED = [
    ("eyJ*k..", lambda n: "eyJ" * (n // 3) + ".."),
    ("redis://a:*k @", lambda n: "redis://a:" * (n // 10) + " @"),
    ("postgresql://*k", lambda n: "postgresql://" * (n // 13)),
]
CRAFTED_LENGTH = 16_000

JWT = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c"
LOG_LINE = f"2026-05-01T10:00:00Z INFO api request user=42 jwt {JWT} db=postgresql://app:secret@db.internal:5432/app\n"

# Packed shapes: (label, the unit repeated up to the length).
PACKED = [
    ("redis://u:p@h *k", "redis://u:p@h "),
    ("redis://a/@*k", "redis://a/@"),
    ("JWT *k", JWT + " "),
    ("log lines", LOG_LINE),
]
PACKED_LENGTH = 100_000
SWEPT_RULES = ("JWT", "CONN_STRING_CREDS")

MANY_RULES = 3_200

USER_AGENT = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 Safari/537.36"


class NullExporter(SpanExporter):
    def __init__(self) -> None:
        self.last: Sequence[ReadableSpan] = ()

    def export(self, spans: Sequence[ReadableSpan]) -> SpanExportResult:
        self.last = spans
        return SpanExportResult.SUCCESS


class PythonMaskingExporter(SpanExporter):
    """The masking exporter as an application would write it in Python."""

    def __init__(self, wrapped: SpanExporter, compiled: CompiledMaskingConfig) -> None:
        self.wrapped = wrapped
        self.rules = [(rule.pattern.sub, rule.placeholder) for rule in compiled.rules]
        self.deny = [pattern.match for pattern in compiled.deny_fields.fields]
        self.deny_mask = compiled.deny_fields.mask

    def _mask(self, text: str) -> str:
        for sub, placeholder in self.rules:
            text = sub(placeholder, text)
        return text

    def export(self, spans: Sequence[ReadableSpan]) -> SpanExportResult:
        masked = []
        for span in spans:
            attributes: dict[str, object] = {}
            for key, value in (span.attributes or {}).items():
                if any(match(key) for match in self.deny):
                    attributes[key] = self.deny_mask
                elif isinstance(value, str):
                    attributes[key] = self._mask(value)
                elif isinstance(value, (list, tuple)) and all(isinstance(v, str) for v in value):
                    attributes[key] = [self._mask(v) for v in value]
                else:
                    attributes[key] = value
            masked.append(
                ReadableSpan(
                    name=self._mask(span.name),
                    context=span.context,
                    parent=span.parent,
                    resource=span.resource,
                    attributes=attributes,
                    events=span.events,
                    links=span.links,
                    kind=span.kind,
                    status=span.status,
                    start_time=span.start_time,
                    end_time=span.end_time,
                    instrumentation_scope=span.instrumentation_scope,
                )
            )
        return self.wrapped.export(masked)


def record_spans(count: int, secrets: bool = True) -> tuple[ReadableSpan, ...]:
    """`count` finished spans of three shapes, each with 10 string attributes
    plus a few others; with `secrets`, about a third of them hold one."""
    recorded = InMemorySpanExporter()
    provider = TracerProvider(resource=Resource.create({"service.name": "bench"}))
    provider.add_span_processor(SimpleSpanProcessor(recorded))
    tracer = provider.get_tracer("bench")
    for i in range(count):
        email = f"user{i}.name@example.com" if secrets else f"customer {i}"
        shape = i % 3
        if shape == 0:
            with tracer.start_as_current_span(f"POST /api/orders/{i}", kind=SpanKind.SERVER) as span:
                span.set_attribute("http.request.method", "POST")
                span.set_attribute("http.route", "/api/orders/{order_id}")
                span.set_attribute("url.full", f"https://shop.example.com/api/orders/{i}?expand=items&page=2")
                span.set_attribute("user_agent.original", USER_AGENT)
                span.set_attribute("client.address", f"203.0.113.{i % 250}" if secrets else "client.example.net")
                span.set_attribute("enduser.email", email)
                span.set_attribute("order.note", f"leave at the door, call {email} if needed")
                span.set_attribute("payment.card", f"card 4111 1111 1111 {1000 + i % 9000} charged" if secrets else "card on file charged")
                span.set_attribute("http.request.header.accept", ["application/json", "text/plain"])
                span.set_attribute("server.address", "shop.example.com")
                span.set_attribute("user.password", f"hunter{i}-correct-horse" if secrets else "not set")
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
                span.set_attribute("gen_ai.request.api_key_hint", f"sk-proj-{i:04d}Xq3vN8tLw2Zr6Yp1Bc7Dm9Kf" if secrets else "project key")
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
                    ["Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJiZW5jaCJ9.c2lnbmF0dXJlX2JlbmNo" if secrets else "none"],
                )
                span.set_attribute("http.request.header.accept", ["application/json"])
                span.set_attribute("db.system", "postgresql")
                span.set_attribute("db.connection_string", "postgresql://stock:S3cretPw@db.internal:5432/stock" if secrets else "db.internal/stock")
                span.set_attribute("db.statement", "SELECT sku, quantity FROM stock WHERE sku = $1 AND warehouse = $2")
                span.set_attribute("peer.service", "partner-stock")
                span.set_attribute("network.protocol.version", "1.1")
                span.set_attribute("session.cookie", f"sid=abc{i:06d}")
                span.set_attribute("http.response.status_code", 200)
    provider.shutdown()
    return recorded.get_finished_spans()


def repeated(unit: str):
    """A text maker: `unit` repeated up to the length."""
    return lambda n: (unit * (n // len(unit) + 1))[:n]


def record_near_misses(count: int, makers, length: int) -> tuple[ReadableSpan, ...]:
    """`count` spans whose name and note are made by each maker in turn at
    `length`, after a first character that makes the string one, two or four
    bytes a character: every needle of the near-miss rule almost occurs
    everywhere."""
    recorded = InMemorySpanExporter()
    provider = TracerProvider(resource=Resource.create({"service.name": "bench"}))
    provider.add_span_processor(SimpleSpanProcessor(recorded))
    tracer = provider.get_tracer("bench")
    for i in range(count):
        text = ("-", "\u4e2d", "\U0001f600")[i % 3] + makers[i // 3 % len(makers)](length)
        with tracer.start_as_current_span(text) as span:
            span.set_attribute("note", text)
    provider.shutdown()
    return recorded.get_finished_spans()


def many_rules(count: int) -> CompiledMaskingConfig:
    """`count` rules that each need twelve characters in a row from a set of
    its own: the decimal digits and three letters."""
    letters = itertools.combinations(string.ascii_letters, 3)
    rules = tuple(
        MaskingRule(name=f"R{i}", pattern=f"[0-9{''.join(next(letters))}]{{12}}") for i in range(count)
    )
    return CompiledMaskingConfig.from_masking_config(MaskingConfig(rules=rules, deny_fields=POLICY.deny_fields))


def record_value_spans(count: int) -> tuple[ReadableSpan, ...]:
    """`count` spans of fifty ordinary attribute values each."""
    recorded = InMemorySpanExporter()
    provider = TracerProvider(resource=Resource.create({"service.name": "bench"}))
    provider.add_span_processor(SimpleSpanProcessor(recorded))
    tracer = provider.get_tracer("bench")
    for i in range(count):
        with tracer.start_as_current_span(f"span {i}") as span:
            for k in range(50):
                span.set_attribute(f"value.{k}", f"an ordinary attribute value, number {k} of span {i}")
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


def by_sub(compiled: CompiledMaskingConfig) -> CompiledMaskingConfig:
    """`compiled` with the swept rules' patterns flagged MULTILINE: they hold
    no anchor, so they match as before, through plain `sub`."""
    rules = tuple(
        CompiledMaskingRule(
            name=rule.name,
            pattern=re.compile(rule.pattern.pattern, re.MULTILINE) if rule.name in SWEPT_RULES else rule.pattern,
            placeholder=rule.placeholder,
        )
        for rule in compiled.rules
    )
    return CompiledMaskingConfig(
        rules=rules, deny_fields=compiled.deny_fields, mode=compiled.mode, on_report=compiled.on_report
    )


def measure(
    label: str,
    spans: Sequence[ReadableSpan],
    compiled: CompiledMaskingConfig,
    args,
    reference_policy: CompiledMaskingConfig | None = None,
) -> bool:
    """With `reference_policy`, also times the exporter under that policy, and holds
    the exporter to the goal against it rather than against the baseline."""
    sink = NullExporter()
    exporter = RedactedSpanExporter(sink, compiled)
    python_exporter = PythonMaskingExporter(NullExporter(), compiled)
    strings = strings_the_rules_see(spans, compiled)
    subs = [(rule.pattern.sub, rule.placeholder) for rule in compiled.rules]

    def run_exporter() -> None:
        exporter.export(spans)

    def run_python() -> None:
        python_exporter.export(spans)

    def run_baseline() -> None:
        for text in strings:
            for sub, placeholder in subs:
                text = sub(placeholder, text)

    # The exporter must really be masking what the baseline masks.
    run_exporter()
    python_exporter.wrapped = reference = NullExporter()
    run_python()
    ours = [(s.name, dict(s.attributes or {})) for s in sink.last]
    theirs = [(s.name, dict(s.attributes or {})) for s in reference.last]
    if ours != theirs:
        print("the exporter's output differs from the plain rule loop's", file=sys.stderr)
        return False

    sides = [run_exporter, run_baseline, run_python]
    if reference_policy is not None:
        reference_exporter = RedactedSpanExporter(NullExporter(), reference_policy)
        sides.append(lambda: reference_exporter.export(spans))
    times = time_sides(sides, args.repeat, args.warmup)

    values = sum(len(span.attributes or {}) for span in spans)
    print(
        f"{label}: {len(spans)} spans, {values} attribute values, {len(strings)} strings through "
        f"{len(compiled.rules)} rules; {len(compiled.deny_fields.fields)} deny patterns; "
        f"{args.repeat} repetitions after {args.warmup} warm-up runs"
    )
    rows = [
        ("RedactedSpanExporter.export", times[0]),
        ("baseline: rules' sub only", times[1]),
        ("pure-Python masking exporter", times[2]),
    ]
    if reference_policy is not None:
        rows.append(("exporter, swept rules by sub", times[3]))
    print_against_baseline(rows, times[1], len(spans), "sp/s", 34)
    if reference_policy is None:
        print_goal(GOALS[label.split(":")[0]], times[0], times[1])
    else:
        print_goal(GOALS[label.split(":")[0]], times[0], times[3], against="the exporter with the swept rules by sub")
    return True


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--spans", type=int, default=500, help="spans in the batch (default 500)")
    parser.add_argument("--repeat", type=int, default=15, help="timed repetitions of each side (default 15)")
    parser.add_argument("--warmup", type=int, default=3, help="untimed runs of each side first (default 3)")
    args = parser.parse_args()

    compiled = CompiledMaskingConfig.from_masking_config(POLICY)
    ok = measure("mix", record_spans(args.spans), compiled, args)
    ok = measure("clean", record_spans(args.spans, secrets=False), compiled, args) and ok
    for label, pattern, makers, length in NEAR_MISSES:
        rule = MaskingRule(name="NEAR_MISS", pattern=pattern)
        policy = MaskingConfig(rules=(rule,), deny_fields=POLICY.deny_fields)
        # A million characters take three spans of each maker; shorter texts twelve spans.
        count = 3 * len(makers) if length >= 1_000_000 else 12
        spans = record_near_misses(count, makers, length)
        compiled = CompiledMaskingConfig.from_masking_config(policy)
        ok = measure(f"near misses: {label}", spans, compiled, args) and ok
    compiled = CompiledMaskingConfig.from_masking_config(POLICY)
    for label, maker in CRAFTED:
        spans = record_near_misses(3, [maker], CRAFTED_LENGTH)
        ok = measure(f"crafted: {label}", spans, compiled, args) and ok
    for label, unit in PACKED:
        spans = record_near_misses(3, [repeated(unit)], PACKED_LENGTH)
        ok = measure(f"packed: {label}", spans, compiled, args, reference_policy=by_sub(compiled)) and ok
    ok = measure(f"many rules: {MANY_RULES:,}", record_value_spans(2), many_rules(MANY_RULES), args) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
