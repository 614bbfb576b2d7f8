"""vistrel demo: an application's spans, full of secrets, arrive masked at an OTLP collector.

Run from anywhere with the extension importable (`make demo` does the set-up):

    python examples/demo.py            # OTLP over HTTP
    python examples/demo.py --grpc     # OTLP over gRPC
    python examples/demo.py --sentry   # Sentry on OpenTelemetry, to a loopback envelope endpoint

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


# --------------------------------------------------------------------------
# Sentry mode: the same kind of application, with the Sentry backend attached
# --------------------------------------------------------------------------

SENTRY_USER = {"id": "cust-1042", "email": EMAIL, "ip_address": CLIENT_IP}


def run_sentry_application(provider: TracerProvider) -> None:
    import json

    import sentry_sdk

    # What a web framework integration attaches to the events of a request.
    def add_request(event, hint):
        event["request"] = {
            "method": "POST",
            "url": f"https://shop.example/api/orders?notify={EMAIL}",
            "headers": {"X-Client-IP": CLIENT_IP, "Accept": "application/json"},
            "data": {"card": CARD, "note": f"deliver to {EMAIL}"},
        }
        return event

    sentry_sdk.set_user(SENTRY_USER)
    sentry_sdk.get_isolation_scope().add_event_processor(add_request)

    tracer = provider.get_tracer("demo.shop", "1.0.0")
    with tracer.start_as_current_span(f"POST /orders for {EMAIL}", kind=SpanKind.SERVER) as root:
        root.set_attribute("enduser.email", EMAIL)
        root.set_attribute("user.password", PASSWORD)
        root.set_attribute("http.response.status_code", 201)
        with tracer.start_as_current_span(f"charge card {CARD}") as span:
            span.set_attribute("payment.card_on_file", f"card {CARD} verified")
            span.set_attribute("payment.amount_cents", 4999)
        with tracer.start_as_current_span("chat gpt-4o-mini", kind=SpanKind.CLIENT) as span:
            span.set_attribute("gen_ai.operation.name", "chat")
            span.set_attribute("gen_ai.request.model", "gpt-4o-mini")
            span.set_attribute(
                "gen_ai.input.messages",
                json.dumps([{"role": "user", "parts": [
                    {"type": "text", "content": f"My key is {OPENAI_KEY}; where is the order for {EMAIL}?"}
                ]}]),
            )
            span.set_attribute("gen_ai.usage.reasoning_tokens", 12)


def _sentry_rows(rows: list[tuple[str, object, object]], key_width: int) -> Iterable[str]:
    def text(value: object) -> str:
        return repr(value) if isinstance(value, (dict, list, tuple)) else str(value)

    yield f"  {'':{key_width}}  {'recorded by the application':{CELL}}  received by Sentry"
    for key, before, after in rows:
        left = textwrap.wrap(text(before), CELL, break_on_hyphens=False) or [""]
        right = textwrap.wrap(text(after), CELL, break_on_hyphens=False) or [""]
        for i in range(max(len(left), len(right))):
            label = key if i == 0 else ""
            cell = left[i] if i < len(left) else ""
            yield f"  {label:{key_width}}  {cell:{CELL}}  {right[i] if i < len(right) else ''}".rstrip()


def _span_rows(span: ReadableSpan, arrived: dict | None) -> list[tuple[str, object, object]]:
    missing = "(missing)"
    if arrived is None:
        return [("name", span.name, missing)]
    data = arrived.get("data", {})
    rows: list[tuple[str, object, object]] = [
        ("description", span.name, arrived.get("description")),
        ("op", span.name, arrived.get("op")),
    ]
    recorded = dict(span.attributes or {})
    for key, value in recorded.items():
        rows.append((key, value, data.get(key, "(converted)" if key.startswith("gen_ai.") else missing)))
    # Keys the gen-AI conversion wrote under Sentry's names.
    rows.extend((key, "", value) for key, value in data.items() if key.startswith("gen_ai.") and key not in recorded)
    return rows


def sentry_main() -> int:
    import sentry_sdk

    from tests.support.sentry import all_text as sentry_text
    from tests.support.sentry import sentry_endpoint
    from vistrel.traces.backend.sentry import SentryBackendConfig, init_sentry

    with sentry_endpoint() as endpoint:
        recorded = InMemorySpanExporter()
        provider = TracerProvider(resource=Resource.create({"service.name": "demo-shop"}))
        provider.add_span_processor(SimpleSpanProcessor(recorded))
        # send_default_pii: the SDK scrubs nothing itself, so all masking shown is the library's.
        init_sentry(
            SentryBackendConfig(dsn=endpoint.dsn, environment="demo", send_default_pii=True),
            provider,
            CompiledMaskingConfig.from_masking_config(POLICY),
        )
        run_sentry_application(provider)
        sentry_sdk.flush(timeout=10)
        finished = recorded.get_finished_spans()
        try:
            (transaction,) = endpoint.wait_for_transactions(1, timeout=15)
        except (AssertionError, ValueError) as error:
            print(f"FAILED: the transaction did not arrive: {error}")
            return 1
        leaked = [secret for secret in SECRETS if secret in sentry_text(endpoint)]
        dsn = endpoint.dsn

    event = transaction.event
    root_span = next(span for span in finished if span.parent is None)
    print(f"Sentry envelope endpoint at {dsn}; policy: the 28 built-in rules, deny pattern '.*password'\n")

    rows = [
        ("transaction", root_span.name, event.get("transaction")),
        ("trace header", root_span.name, transaction.trace_header.get("transaction")),
    ]
    attributes = event.get("contexts", {}).get("otel", {}).get("attributes", {})
    rows += [(key, value, attributes.get(key, "(missing)")) for key, value in (root_span.attributes or {}).items()]
    sections = [("transaction (root span)", rows)]
    children = {span["span_id"]: span for span in event.get("spans", [])}
    for span in finished:
        if span is not root_span:
            arrived = children.get(format(span.context.span_id, "016x"))
            sections.append((f"span {span.name!r}", _span_rows(span, arrived)))
    request = event.get("request", {})
    sections.append(("request (added by the framework)", [
        ("url", f"https://shop.example/api/orders?notify={EMAIL}", request.get("url")),
        ("headers", {"X-Client-IP": CLIENT_IP, "Accept": "application/json"}, request.get("headers")),
        ("data", {"card": CARD, "note": f"deliver to {EMAIL}"}, request.get("data")),
    ]))
    sections.append(("user", [(key, value, event.get("user", {}).get(key)) for key, value in SENTRY_USER.items()]))

    key_width = max(len(key) for _, section in sections for key, _, _ in section)
    for title, section in sections:
        print(title)
        for line in _sentry_rows(section, key_width):
            print(line)
        print()

    if leaked:
        print(f"FAILED: {len(leaked)} secret(s) reached Sentry unmasked: {leaked}")
        return 1
    print(f"OK: the transaction arrived and none of the {len(SECRETS)} secrets left the process.")
    return 0


if __name__ == "__main__":
    # The Sentry mode stands on its own: the Sentry client is process-wide.
    if sys.argv[1:] == ["--sentry"]:
        sys.exit(sentry_main())
    sys.exit(main())
