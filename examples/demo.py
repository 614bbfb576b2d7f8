"""vistrel demo: an application's spans, full of secrets, arrive masked at an OTLP collector.

Run from anywhere with the extension importable (`make demo` does the set-up):

    python examples/demo.py            # OTLP over HTTP
    python examples/demo.py --grpc     # OTLP over gRPC

A real OTLP receiver is started on loopback and stands in for the collector.
The application records a few spans on its own tracer provider with the OTLP
backend attached under the built-in rules and one deny pattern; each span is
then shown twice, as the application recorded it and as it arrived over the
wire. The exit code is 0 when every span arrived and no secret did, 1 otherwise.
"""

from __future__ import annotations

import argparse
import sys
import textwrap
from collections.abc import Iterable
from pathlib import Path

# The loopback receivers live with the test suite, in the repository root.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from opentelemetry.sdk.resources import Resource  # noqa: E402
from opentelemetry.sdk.trace import ReadableSpan, TracerProvider  # noqa: E402
from opentelemetry.sdk.trace.export import SimpleSpanProcessor  # noqa: E402
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter  # noqa: E402
from opentelemetry.trace import SpanKind  # noqa: E402

from tests.support.otlp import all_text, otlp_receiver  # noqa: E402
from vistrel.traces.backend.opentelemetry import (  # noqa: E402
    OpenTelemetryBackendConfig,
    init_otel_with_external_exporter,
)
from vistrel.traces.masking.config import CompiledMaskingConfig, DenyFields, MaskingConfig  # noqa: E402

EMAIL = "dana.whitaker@example.org"
CARD = "5555 5555 5555 4444"
PASSWORD = "Summer2024!vault"
OPENAI_KEY = "sk-proj-Xq3vN8tLw2Zr6Yp1Bc7Dm9Kf"
ACCESS_TOKEN = (
    "eyJhbGciOiJSUzI1NiIsImtpZCI6ImsxIn0"
    ".eyJzdWIiOiJkYW5hIiwic2NvcGUiOiJvcmRlcnM6cmVhZCJ9"
    ".TmV2ZXJTaGFyZVRoaXNTaWduYXR1cmVfMDAx"
)
CLIENT_IP = "198.51.100.23"
SECRETS = (EMAIL, CARD, PASSWORD, OPENAI_KEY, ACCESS_TOKEN, CLIENT_IP)

# The built-in rules, plus a deny pattern: whatever a key naming a password
# holds is replaced whole.
POLICY = MaskingConfig(deny_fields=DenyFields(fields=(r".*password",)))

CELL = 40


def run_application(provider: TracerProvider) -> None:
    tracer = provider.get_tracer("demo.shop", "1.0.0")

    with tracer.start_as_current_span("POST /login", kind=SpanKind.SERVER) as span:
        span.set_attribute("http.request.method", "POST")
        span.set_attribute("client.address", CLIENT_IP)
        span.set_attribute("enduser.email", EMAIL)
        span.set_attribute("user.password", PASSWORD)
        span.set_attribute("payment.card_on_file", f"card {CARD} verified")
        span.set_attribute("http.response.status_code", 200)

    with tracer.start_as_current_span("chat gpt-4o-mini", kind=SpanKind.CLIENT) as span:
        span.set_attribute("gen_ai.system", "openai")
        span.set_attribute("gen_ai.request.model", "gpt-4o-mini")
        span.set_attribute(
            "gen_ai.prompt",
            f"My API key is {OPENAI_KEY}; why does my order for {EMAIL} fail?",
        )
        span.set_attribute("gen_ai.usage.input_tokens", 41)

    with tracer.start_as_current_span("GET", kind=SpanKind.CLIENT) as span:
        span.set_attribute("url.full", "https://api.partner.example/v2/orders?page=2")
        span.set_attribute("http.request.header.authorization", [f"Bearer {ACCESS_TOKEN}"])
        span.set_attribute("http.request.header.accept", ["application/json"])
        span.set_attribute("http.response.status_code", 200)


def show(value: object) -> str:
    if isinstance(value, (list, tuple)):
        return repr(list(value))
    return str(value)


def table(recorded: ReadableSpan, received, key_width: int) -> Iterable[str]:
    """Rows of field, recorded value and received value; long values wrap within their column."""
    rows = [("name", recorded.name, received.name if received else "(missing)")]
    arrived = received.attributes if received else {}
    for key, value in (recorded.attributes or {}).items():
        rows.append((key, value, arrived.get(key, "(missing)")))
    yield f"  {'':{key_width}}  {'recorded by the application':{CELL}}  received by the collector"
    for key, before, after in rows:
        left = textwrap.wrap(show(before), CELL, break_on_hyphens=False) or [""]
        right = textwrap.wrap(show(after), CELL, break_on_hyphens=False) or [""]
        for i in range(max(len(left), len(right))):
            label = key if i == 0 else ""
            cell = left[i] if i < len(left) else ""
            yield f"  {label:{key_width}}  {cell:{CELL}}  {right[i] if i < len(right) else ''}".rstrip()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--grpc", action="store_true", help="export over OTLP/gRPC instead of OTLP/HTTP")
    args = parser.parse_args()

    with otlp_receiver("grpc" if args.grpc else "http") as receiver:
        recorded = InMemorySpanExporter()
        provider = TracerProvider(resource=Resource.create({"service.name": "demo-shop"}))
        provider.add_span_processor(SimpleSpanProcessor(recorded))
        init_otel_with_external_exporter(
            OpenTelemetryBackendConfig(
                endpoint=receiver.endpoint,
                use_grpc=receiver.use_grpc,
                headers={"x-demo-tenant": "shop-eu"},
            ),
            provider,
            CompiledMaskingConfig.from_masking_config(POLICY),
        )
        try:
            run_application(provider)
            provider.force_flush()
            finished = recorded.get_finished_spans()
            try:
                receiver.wait_for_spans(len(finished), timeout=15)
            except AssertionError as error:
                print(f"not every span arrived: {error}")
        finally:
            provider.shutdown()

        transport = "gRPC" if receiver.use_grpc else "HTTP"
        print(f"OTLP/{transport} collector on {receiver.address}; policy: the 28 built-in rules, deny pattern '.*password'\n")
        received = {span.span_id: span for span in receiver.spans}
        missing = 0
        key_width = max(len(key) for span in finished for key in ["name", *(span.attributes or {})])
        for span in finished:
            arrived = received.get(format(span.context.span_id, "016x"))
            missing += arrived is None
            print(f"span {span.name!r} ({span.kind.name.lower()})")
            for line in table(span, arrived, key_width):
                print(line)
            print()

        text = all_text(receiver)
        leaked = [secret for secret in SECRETS if secret in text]

    if missing:
        print(f"FAILED: {missing} of {len(finished)} spans did not arrive.")
    if leaked:
        print(f"FAILED: {len(leaked)} secret(s) reached the collector unmasked: {leaked}")
    if missing or leaked:
        return 1
    print(f"OK: all {len(finished)} spans arrived and none of the {len(SECRETS)} secrets left the process.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
