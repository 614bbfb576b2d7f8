"""vistrel demo: a FastAPI shop, full of secrets, traced with one init_telemetry call.

Run from anywhere with the extension importable (`make demo` does the set-up):

    python examples/demo.py            # OTLP over HTTP
    python examples/demo.py --grpc     # OTLP over gRPC
    python examples/demo.py --sentry   # Sentry on OpenTelemetry, to a loopback envelope endpoint

A real OTLP receiver on loopback stands in for the collector. A small FastAPI
application is set up with one `init_telemetry(TelemetryConfig(...))` call:
the built-in masking rules plus one deny pattern, the OTLP backend, and
automatic instrumentation of FastAPI, httpx, requests and the OpenAI SDK. It
is served by uvicorn on 127.0.0.1 and sent a few requests: a login that
checks the password with a partner over httpx, an order lookup that reports to
an audit service over requests, and an assistant question answered by an
OpenAI-compatible LLM on loopback. Each span is then shown twice, as the
application recorded it and as it arrived over the wire. The exit code is 0
when every span arrived and no secret did, 1 otherwise.
"""

from __future__ import annotations

import argparse
import sys
import textwrap
from collections.abc import Iterable, Sequence
from pathlib import Path
from typing import Any

# The loopback peers live with the test suite, in the repository root.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

import httpx  # noqa: E402
import openai  # noqa: E402
import requests  # noqa: E402
from fastapi import FastAPI  # noqa: E402
from opentelemetry import trace  # noqa: E402
from opentelemetry.sdk.resources import Resource  # noqa: E402
from opentelemetry.sdk.trace import ReadableSpan, TracerProvider  # noqa: E402
from opentelemetry.sdk.trace.export import SimpleSpanProcessor  # noqa: E402
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter  # noqa: E402
from opentelemetry.trace import SpanKind  # noqa: E402
from pydantic import BaseModel  # noqa: E402

from tests.support.otlp import ReceivedSpan, all_text, otlp_receiver  # noqa: E402
from tests.support.webapp import echo_server, llm_server, serve_asgi  # noqa: E402
from vistrel import (  # noqa: E402
    DenyFields,
    FastAPIConfig,
    MaskingConfig,
    OpenTelemetryBackendConfig,
    TelemetryConfig,
    init_telemetry,
)
from vistrel.traces.masking.config import CompiledMaskingConfig  # noqa: E402

EMAIL = "dana.whitaker@example.org"
CARD = "5555555555554444"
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


class Login(BaseModel):
    email: str
    password: str


class Question(BaseModel):
    text: str


def build_app(partner: str, llm_base_url: str) -> FastAPI:
    app = FastAPI()
    tracer = trace.get_tracer("demo.shop", "1.0.0")
    llm = openai.OpenAI(api_key=OPENAI_KEY, base_url=llm_base_url, max_retries=0)

    @app.post("/login")
    def login(body: Login) -> dict[str, bool]:
        with tracer.start_as_current_span("verify credentials") as span:
            # What an application typically notes on its own spans.
            span.set_attribute("enduser.email", body.email)
            span.set_attribute("user.password", body.password)
            reply = httpx.post(
                f"{partner}/sessions/{body.email}",
                headers={"authorization": f"Bearer {ACCESS_TOKEN}"},
            )
        return {"ok": reply.status_code == 200}

    @app.get("/orders/{email}")
    def orders(email: str, card: str) -> dict[str, bool]:
        requests.post(f"{partner}/audit/{email}", json={"card": card}, timeout=5)
        return {"ok": True}

    @app.post("/assistant")
    def assistant(question: Question) -> dict[str, str]:
        completion = llm.chat.completions.create(
            model="gpt-4o-mini", messages=[{"role": "user", "content": question.text}]
        )
        return {"answer": completion.choices[0].message.content or ""}

    return app


def send_requests(base: str) -> None:
    with httpx.Client(base_url=base, timeout=10) as client:
        client.post("/login", json={"email": EMAIL, "password": PASSWORD}).raise_for_status()
        client.get(f"/orders/{EMAIL}", params={"card": CARD}).raise_for_status()
        question = f"My API key is {OPENAI_KEY}; why does my order for {EMAIL} fail?"
        client.post("/assistant", json={"text": question}).raise_for_status()


def show(value: object) -> str:
    if isinstance(value, (list, tuple)):
        return repr(list(value))
    return str(value)


def table(recorded: ReadableSpan, received: ReceivedSpan | None, key_width: int) -> Iterable[str]:
    """Rows of field, recorded value and received value; long values wrap within their column."""
    rows: list[tuple[str, object, object]] = [
        ("name", recorded.name, received.name if received else "(missing)")
    ]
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


def worth_showing(span: ReadableSpan) -> bool:
    # The ASGI layer's per-message spans repeat what their request span says.
    return "asgi.event.type" not in (span.attributes or {})


def otlp_demo(use_grpc: bool) -> int:
    recorded = InMemorySpanExporter()
    with (
        otlp_receiver("grpc" if use_grpc else "http") as receiver,
        echo_server() as partner,
        llm_server() as llm_base_url,
    ):
        app = build_app(partner, llm_base_url)
        init_telemetry(
            TelemetryConfig(
                attributes={"service.name": "demo-shop"},
                masking_config=POLICY,
                fastapi_config=FastAPIConfig(app),
                gen_ai_content_capture=True,
                # This demo is about spans; trace context in the log format
                # would only add the clients' request logs to its output.
                log_trace_context=False,
                backend_config=OpenTelemetryBackendConfig(
                    endpoint=receiver.endpoint,
                    use_grpc=receiver.use_grpc,
                    headers={"x-demo-tenant": "shop-eu"},
                ),
            )
        )
        # The demo's own look at what the application recorded, before masking.
        provider = trace.get_tracer_provider()
        assert isinstance(provider, TracerProvider)
        provider.add_span_processor(SimpleSpanProcessor(recorded))

        try:
            with serve_asgi(app) as base:
                send_requests(base)
            provider.force_flush()
            finished: Sequence[ReadableSpan] = recorded.get_finished_spans()
            try:
                receiver.wait_for_spans(len(finished), timeout=15)
            except AssertionError as error:
                print(f"not every span arrived: {error}")
        finally:
            provider.shutdown()

        transport = "gRPC" if receiver.use_grpc else "HTTP"
        print(
            f"OTLP/{transport} collector on {receiver.address}; policy: the 28 built-in rules, "
            "deny pattern '.*password'\n"
        )
        received = {span.span_id: span for span in receiver.spans}
        missing = 0
        shown = [span for span in finished if worth_showing(span)]
        key_width = max(len(key) for span in shown for key in ["name", *(span.attributes or {})])
        for span in finished:
            context = span.context
            arrived = received.get(format(context.span_id, "016x")) if context else None
            missing += arrived is None
            if span in shown:
                kind = span.kind.name.lower() if isinstance(span.kind, SpanKind) else span.kind
                print(f"span {span.name!r} ({kind})")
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
    print(
        f"OK: all {len(finished)} spans arrived ({len(shown)} shown) and none of the "
        f"{len(SECRETS)} secrets left the process."
    )
    return 0


# --------------------------------------------------------------------------
# Sentry mode: the same kind of application, with the Sentry backend attached
# --------------------------------------------------------------------------

SENTRY_USER = {"id": "cust-1042", "email": EMAIL, "ip_address": CLIENT_IP}


def run_sentry_application(provider: TracerProvider) -> None:
    import json

    import sentry_sdk

    # What a web framework integration attaches to the events of a request.
    def add_request(event: Any, hint: Any) -> Any:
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


def _span_rows(span: ReadableSpan, arrived: dict[str, Any] | None) -> list[tuple[str, object, object]]:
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

    rows: list[tuple[str, object, object]] = [
        ("transaction", root_span.name, event.get("transaction")),
        ("trace header", root_span.name, transaction.trace_header.get("transaction")),
    ]
    attributes = event.get("contexts", {}).get("otel", {}).get("attributes", {})
    rows += [(key, value, attributes.get(key, "(missing)")) for key, value in (root_span.attributes or {}).items()]
    sections: list[tuple[str, list[tuple[str, object, object]]]] = [("transaction (root span)", rows)]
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


def main() -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--grpc", action="store_true", help="export over OTLP/gRPC instead of OTLP/HTTP")
    mode.add_argument("--sentry", action="store_true", help="Sentry on OpenTelemetry, to a loopback envelope endpoint")
    args = parser.parse_args()
    # Each mode stands on its own: the provider and the Sentry client are process-wide.
    if args.sentry:
        return sentry_main()
    return otlp_demo(use_grpc=args.grpc)


if __name__ == "__main__":
    sys.exit(main())
