"""The Sentry backend end to end: OpenTelemetry spans full of secrets, judged by what a Sentry endpoint receives.

Each test runs in a fresh interpreter (the Sentry client and the global
propagator are process-wide): it starts the loopback envelope endpoint,
attaches the backend to a new SDK `TracerProvider` exactly as start-up does,
records spans, flushes the Sentry client and prints what arrived as JSON.
"""

import json
import pathlib
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[4]

EMAIL = "alice.liddell+billing@example.com"
CARD = "4111 1111 1111 1111"
PASSWORD = "correct-horse-battery-staple"
IP = "203.0.113.7"

PRELUDE = f"""
import json, sys
sys.path.insert(0, {str(ROOT)!r})
import sentry_sdk
from opentelemetry.sdk.trace import TracerProvider
from tests.support.sentry import all_text, sentry_endpoint
from vistrel.traces.backend.sentry import SentryBackendConfig, init_sentry
from vistrel.traces.masking.config import (
    DEFAULT_MASKING_CONFIG, DEFAULT_RULES, CompiledMaskingConfig, DenyFields, MaskingConfig,
)

EMAIL, CARD, PASSWORD, IP = {EMAIL!r}, {CARD!r}, {PASSWORD!r}, {IP!r}
errors = []

def delivered():
    return [[type(e).__name__, e.args[0], type(e.__cause__).__name__] for e in errors]

def add_request_and_user(event, hint):
    # What a web framework integration adds to the events of a request.
    event["request"] = {{
        "url": f"https://shop.example/users/{{EMAIL}}",
        "headers": {{"X-Reply-To": EMAIL, "Accept": "text/html"}},
        "data": {{"card": [CARD, {{"note": f"card {{CARD}}"}}], "count": 2}},
    }}
    return event

sentry_sdk.set_user({{"id": "u-1", "email": EMAIL, "ip_address": IP}})
sentry_sdk.get_isolation_scope().add_event_processor(add_request_and_user)
"""


def run_scenario(run_python, body):
    proc = run_python(PRELUDE + textwrap.dedent(body))
    return json.loads(proc.stdout.strip().splitlines()[-1])


MASKED_TRANSACTION = """
policy = CompiledMaskingConfig.from_masking_config(MaskingConfig(deny_fields=DenyFields(fields=(r".*password",))))
seen_by_hook = []

def hook(event, hint):
    seen_by_hook.append(event["transaction"])
    return event

with sentry_endpoint() as endpoint:
    provider = TracerProvider()
    # With send_default_pii the SDK scrubs nothing itself: every secret reaches the chain.
    config = SentryBackendConfig(dsn=endpoint.dsn, send_default_pii=True, before_send_transaction=hook,
                                 on_error=errors.append)
    init_sentry(config, provider, policy)
    tracer = provider.get_tracer("checkout")
    with tracer.start_as_current_span(f"GET /users/{EMAIL}") as root:
        root.set_attributes({"user.email": EMAIL, "user.password": PASSWORD, "order.id": "ORD-42"})
        with tracer.start_as_current_span(f"charge {CARD}") as child:
            child.set_attributes({
                "payment.note": f"card {CARD} declined",
                "db.password": PASSWORD,
                "tags": ("plain", EMAIL),
                "attempt": 3,
            })
        with tracer.start_as_current_span("chat gpt-4o") as chat:
            chat.set_attributes({
                "gen_ai.operation.name": "chat",
                "gen_ai.input.messages": json.dumps(
                    [{"role": "user", "parts": [{"type": "text", "content": f"Write to {EMAIL}"}]}]),
                "gen_ai.usage.reasoning_tokens": 12,
            })
    sentry_sdk.flush()
    (transaction,) = endpoint.wait_for_transactions(1)
    text = all_text(endpoint)
    print(json.dumps({
        "header": transaction.trace_header,
        "event": transaction.event,
        "hook": seen_by_hook,
        "errors": delivered(),
        "problems": endpoint.problems,
        "leaked": [secret for secret in (EMAIL, CARD, PASSWORD, IP) if secret in text],
    }))
"""


def test_transaction_arrives_masked_and_converted(run_python):
    out = run_scenario(run_python, MASKED_TRANSACTION)
    event = out["event"]
    assert out["problems"] == [] and out["errors"] == []
    assert out["leaked"] == []

    assert event["transaction"] == "GET /users/[EMAIL]"
    assert out["header"]["transaction"] == "GET /users/[EMAIL]"
    assert out["hook"] == ["GET /users/[EMAIL]"]

    root = event["contexts"]["trace"]
    assert root["op"] == "GET /users/[EMAIL]"
    attributes = event["contexts"]["otel"]["attributes"]
    assert attributes == {"user.email": "[EMAIL]", "user.password": "[Redacted]", "order.id": "ORD-42"}

    (charge,) = [span for span in event["spans"] if span["description"].startswith("charge")]
    assert charge["description"] == "charge [CARD_LIKE_LUHN]"
    assert charge["data"]["payment.note"] == "card [CARD_LIKE_LUHN] declined"
    assert charge["data"]["db.password"] == "[Redacted]"
    assert charge["data"]["tags"] == ["plain", "[EMAIL]"]
    assert charge["data"]["attempt"] == 3

    (chat,) = [span for span in event["spans"] if span["description"] == "chat gpt-4o"]
    assert chat["op"] == "gen_ai.chat"
    assert json.loads(chat["data"]["gen_ai.request.messages"]) == [{"role": "user", "content": "Write to [EMAIL]"}]
    assert "gen_ai.input.messages" not in chat["data"]
    assert chat["data"]["gen_ai.usage.output_tokens.reasoning"] == 12

    assert event["request"]["url"] == "https://shop.example/users/[EMAIL]"
    assert event["request"]["headers"] == {"X-Reply-To": "[EMAIL]", "Accept": "text/html"}
    assert event["request"]["data"] == {"card": ["[CARD_LIKE_LUHN]", {"note": "card [CARD_LIKE_LUHN]"}], "count": 2}
    assert event["user"] == {"id": "u-1", "email": "[EMAIL]", "ip_address": "[IPV4]"}


WITHOUT_POLICY = """
with sentry_endpoint() as endpoint:
    provider = TracerProvider()
    init_sentry(SentryBackendConfig(dsn=endpoint.dsn, on_error=errors.append), provider, None)
    tracer = provider.get_tracer("checkout")
    with tracer.start_as_current_span(f"GET /users/{EMAIL}"):
        with tracer.start_as_current_span("embed") as span:
            span.set_attribute("gen_ai.operation.name", "embeddings")
    sentry_sdk.flush()
    (transaction,) = endpoint.wait_for_transactions(1)
    print(json.dumps({"event": transaction.event, "header": transaction.trace_header, "errors": delivered()}))
"""


def test_without_a_policy_events_are_sent_unmasked_and_still_converted(run_python):
    out = run_scenario(run_python, WITHOUT_POLICY)
    assert out["event"]["transaction"] == out["header"]["transaction"] == f"GET /users/{EMAIL}"
    assert out["event"]["user"]["email"] == EMAIL
    assert [span["op"] for span in out["event"]["spans"]] == ["gen_ai.embeddings"]
    assert out["errors"] == []


DROPPED = """
def hook(event, hint):
    raise ValueError("the application's hook broke")

def broken_walk(event, masking_config):
    raise RuntimeError("the masking walk broke")

scenario = {scenario!r}
options = {{"before_send_transaction": hook}} if scenario == "hook" else {{}}
if scenario == "masking":
    # The SDK serialises events before its hooks, so no real event breaks the walk itself.
    from vistrel.traces.backend.sentry.postprocess import chain
    chain.mask_transaction_event = broken_walk
policy = CompiledMaskingConfig.from_masking_config(DEFAULT_MASKING_CONFIG)
with sentry_endpoint() as endpoint:
    provider = TracerProvider()
    init_sentry(SentryBackendConfig(dsn=endpoint.dsn, on_error=errors.append, **options), provider, policy)
    tracer = provider.get_tracer("checkout")
    with tracer.start_as_current_span(f"GET /users/{{EMAIL}}"):
        pass
    # A second transaction after the failure still reaches the same chain.
    with tracer.start_as_current_span("second"):
        pass
    sentry_sdk.flush()
    print(json.dumps({{
        "transactions": len(endpoint.transactions),
        "errors": delivered(),
        "leaked": EMAIL in all_text(endpoint),
    }}))
"""

HOOK_MESSAGE = (
    "The application's before_send_transaction raised, so Sentry drops the transaction event. Fix the "
    "before_send_transaction hook."
)
MASKING_MESSAGE = (
    "The masking stage failed, so the transaction event was dropped. Correct masking_config; if it is correct, "
    "report it to the Vistrel team."
)


@pytest.mark.parametrize(
    "scenario,message,cause",
    [("hook", HOOK_MESSAGE, "ValueError"), ("masking", MASKING_MESSAGE, "RuntimeError")],
)
def test_a_failing_stage_sends_nothing_and_delivers_once_per_event(run_python, scenario, message, cause):
    out = run_scenario(run_python, DROPPED.format(scenario=scenario))
    assert out == {
        "transactions": 0,
        "errors": [["BeforeSendTransactionError", message, cause]] * 2,
        "leaked": False,
    }
