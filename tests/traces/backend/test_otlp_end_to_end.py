"""The OTLP backend end to end: spans full of secrets, judged by what a collector receives.

Every test builds its own SDK `TracerProvider`, attaches the backend exactly as
start-up does and sends to a real receiver on loopback, once over OTLP/HTTP and
once over OTLP/gRPC.
"""

from __future__ import annotations

import threading

import pytest
from opentelemetry.sdk.resources import Resource
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.trace import SpanKind

from tests.support.otlp import all_text, otlp_receiver
from vistrel.traces.backend.opentelemetry import (
    OpenTelemetryBackendConfig,
    init_otel_with_external_exporter,
)
from vistrel.traces.masking.config import (
    DEFAULT_MASKING_CONFIG,
    DEFAULT_RULES,
    CompiledMaskingConfig,
    DenyFields,
    MaskingConfig,
    MaskingMode,
    MaskingPatternSource,
    MaskingRule,
)

# gRPC metadata keys must be lower case.
HEADERS = {"x-api-key": "collector-ingest-key-1", "x-tenant": "acme"}

EMAIL = "alice.liddell+billing@example.com"
CARD = "4111 1111 1111 1111"
JWT = (
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9"
    ".eyJzdWIiOiJhbGljZSIsImlhdCI6MTcwMDAwMDAwMH0"
    ".dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"
)
BEARER = "9f8e7d6c5b4a3f2e1d0cAbCdEf"
AWS_KEY_ID = "AKIAIOSFODNN7EXAMPLE"
AWS_SECRET = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"
OPENAI_KEY = "sk-proj-4fGh8JkL2mNp6QrS0tUv3WxY"
DB_PASSWORD = "Tr0ub4dor-3"
PASSWORD = "correct-horse-battery-staple"
SESSION_ID = "s%3Aq8Yf2LrPz0Wk"

SECRETS = (EMAIL, CARD, JWT, BEARER, AWS_KEY_ID, AWS_SECRET, OPENAI_KEY, DB_PASSWORD, PASSWORD, SESSION_ID)

DENY_POLICY = MaskingConfig(deny_fields=DenyFields(fields=(r".*password", r"session\.")))

# (key, recorded value, value expected at the receiver under DENY_POLICY)
ATTRIBUTES = [
    ("user.email", EMAIL, "[EMAIL]"),
    ("payment.note", f"card {CARD} declined", "card [CARD_LIKE_LUHN] declined"),
    ("auth.id_token", JWT, "[JWT]"),
    (
        "http.request.headers",
        ("accept: application/json", f"authorization: Bearer {BEARER}"),
        ["accept: application/json", "[AUTHORIZATION_HEADER]"],
    ),
    (
        "cloud.credentials",
        [f"aws_access_key_id={AWS_KEY_ID}", f"aws_secret_access_key={AWS_SECRET}"],
        ["aws_access_key_id=[AWS_ACCESS_KEY_ID]", "[AWS_SECRET_KEY]"],
    ),
    ("llm.prompt", f"Use the key {OPENAI_KEY} to summarise ticket 42", "Use the key [OPENAI_KEY] to summarise ticket 42"),
    ("db.connection", f"postgresql://orders:{DB_PASSWORD}@db.internal:5432/orders", "[CONN_STRING_CREDS]db.internal:5432/orders"),
    ("user.password", PASSWORD, "[Redacted]"),
    ("session.cookies", [f"sid={SESSION_ID}", "theme=dark"], "[Redacted]"),
    ("session.age_seconds", 1200, "[Redacted]"),
    ("order.id", "ORD-2024-0042", "ORD-2024-0042"),
    ("payment.amount_cents", 4999, 4999),
    ("payment.captured", False, False),
    ("payment.fx_rate", 1.0842, 1.0842),
    ("order.items", ["sku-123", "sku-456"], ["sku-123", "sku-456"]),
]


@pytest.fixture(params=["http", "grpc"])
def receiver(request):
    with otlp_receiver(request.param) as receiver:
        yield receiver


@pytest.fixture
def backend(receiver):
    """Installs the OTLP backend on a new provider: `backend(policy)` -> provider.

    The providers are shut down before the receiver stops.
    """
    providers = []

    def install(policy: MaskingConfig | None) -> TracerProvider:
        provider = TracerProvider(resource=Resource.create({"service.name": "checkout"}))
        providers.append(provider)
        compiled = None if policy is None else CompiledMaskingConfig.from_masking_config(policy)
        config = OpenTelemetryBackendConfig(endpoint=receiver.endpoint, use_grpc=receiver.use_grpc, headers=dict(HEADERS))
        init_otel_with_external_exporter(config, provider, compiled)
        return provider

    yield install
    for provider in providers:
        provider.shutdown()


def record_checkout(provider: TracerProvider) -> None:
    tracer = provider.get_tracer("shop.checkout", "1.2.0")
    with tracer.start_as_current_span("POST /checkout", kind=SpanKind.SERVER) as server:
        server.set_attribute("http.route", "/checkout")
        with tracer.start_as_current_span(f"charge {EMAIL}", kind=SpanKind.CLIENT) as charge:
            for key, value, _ in ATTRIBUTES:
                charge.set_attribute(key, value)


def flush(provider: TracerProvider, receiver, spans: int) -> None:
    assert provider.force_flush()
    receiver.wait_for_spans(spans)


def test_spans_arrive_masked_with_the_configured_headers(backend, receiver):
    provider = backend(DENY_POLICY)
    record_checkout(provider)
    flush(provider, receiver, 2)

    charge = receiver.span("charge [EMAIL]")
    assert charge.attributes == {key: expected for key, _, expected in ATTRIBUTES}
    # Everything but the name and the attributes is exported as recorded.
    server = receiver.span("POST /checkout")
    assert server.attributes == {"http.route": "/checkout"}
    assert charge.parent_span_id == server.span_id
    assert charge.trace_id == server.trace_id
    assert (charge.kind, server.kind) == (SpanKind.CLIENT, SpanKind.SERVER)
    assert (charge.scope, charge.scope_version) == ("shop.checkout", "1.2.0")
    assert charge.resource["service.name"] == "checkout"
    assert charge.start_time_unix_nano < charge.end_time_unix_nano

    text = all_text(receiver)
    assert [secret for secret in SECRETS if secret in text] == []
    assert receiver.requests
    for request in receiver.requests:
        assert {key: request.headers.get(key) for key in HEADERS} == HEADERS


def test_default_policy_masks_values_and_has_no_deny_patterns(backend, receiver):
    provider = backend(DEFAULT_MASKING_CONFIG)
    record_checkout(provider)
    flush(provider, receiver, 2)

    attributes = receiver.span("charge [EMAIL]").attributes
    assert attributes["user.email"] == "[EMAIL]"
    assert attributes["llm.prompt"] == "Use the key [OPENAI_KEY] to summarise ticket 42"
    # No deny pattern: these keys get the value rules only.
    assert attributes["user.password"] == PASSWORD
    assert attributes["session.cookies"] == [f"sid={SESSION_ID}", "theme=dark"]
    assert attributes["session.age_seconds"] == 1200


def test_without_a_policy_spans_arrive_as_recorded(backend, receiver):
    provider = backend(None)
    record_checkout(provider)
    flush(provider, receiver, 2)

    charge = receiver.span(f"charge {EMAIL}")
    assert charge.attributes == {key: list(value) if isinstance(value, tuple) else value for key, value, _ in ATTRIBUTES}
    assert HEADERS.items() <= receiver.requests[0].headers.items()


class ReportHook:
    def __init__(self) -> None:
        self.reports = []
        self.lock = threading.Lock()

    def __call__(self, report) -> None:
        with self.lock:
            self.reports.append(report)


def test_fail_closed_drops_the_value_a_rule_fails_on_and_reports_once(backend, receiver):
    hook = ReportHook()
    order_ref = MaskingRule(name="ORDER_REF", pattern=r"ORD-\d+")
    provider = backend(MaskingConfig(rules=(order_ref, *DEFAULT_RULES), on_report=hook))
    tracer = provider.get_tracer("shop.orders")
    # A span name that is not a string (here a bare order number) makes the
    # first rule's substitution raise.
    with tracer.start_as_current_span(4711) as span:
        span.set_attribute("user.email", EMAIL)
        span.set_attribute("order.ref", "ORD-4711")
        span.set_attribute("order.notes", ["ship to ORD-4711 desk", f"cc {EMAIL}"])
    with tracer.start_as_current_span("refund ORD-99") as span:
        span.set_attribute("user.email", EMAIL)
    flush(provider, receiver, 2)

    dropped = receiver.span("[Dropped]")
    assert dropped.attributes == {
        "user.email": "[EMAIL]",
        "order.ref": "[ORDER_REF]",
        "order.notes": ["ship to [ORDER_REF] desk", "cc [EMAIL]"],
    }
    assert receiver.span("refund [ORDER_REF]").attributes == {"user.email": "[EMAIL]"}
    assert EMAIL not in all_text(receiver)

    (report,) = hook.reports
    assert report.mode is MaskingMode.FAIL_CLOSED
    (group,) = report.groups
    assert group.source == MaskingPatternSource(kind="rule", pattern="ORDER_REF")
    assert (group.error_type, group.count) == ("TypeError", 1)
    assert isinstance(group.exception, TypeError)
    assert report.total_failures == 1


def test_fail_closed_deny_pattern_that_cannot_run_drops_every_attribute(backend, receiver):
    hook = ReportHook()
    # A bytes pattern compiles, but cannot be matched against a text key.
    policy = MaskingConfig(deny_fields=DenyFields(fields=(rb"password",)), on_report=hook)
    provider = backend(policy)
    tracer = provider.get_tracer("shop.accounts")
    with tracer.start_as_current_span(f"reset password for {EMAIL}") as span:
        span.set_attribute("user.email", EMAIL)
        span.set_attribute("user.password", PASSWORD)
        span.set_attribute("http.request.headers", [f"authorization: Bearer {BEARER}"])
        span.set_attribute("attempt", 3)
    flush(provider, receiver, 1)

    span = receiver.span("reset password for [EMAIL]")
    assert span.attributes == dict.fromkeys(["user.email", "user.password", "http.request.headers", "attempt"], "[Dropped]")
    text = all_text(receiver)
    assert [secret for secret in (EMAIL, PASSWORD, BEARER) if secret in text] == []

    (report,) = hook.reports
    (group,) = report.groups
    assert group.source == MaskingPatternSource(kind="deny_field", pattern=rb"password")
    assert (group.error_type, group.count) == ("TypeError", 4)
