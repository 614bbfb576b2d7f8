"""Masking cost of the Sentry path: mask_transaction_event against the bare regular expressions.

    python bench/bench_sentry_masking.py [--events 200] [--repeat 15]

All sides work on the same realistic transaction event, laid out as Sentry's
OpenTelemetry span processor lays it out: a root span (trace context with its
data and dynamic sampling context, OpenTelemetry attributes and resource), 20
child spans with data (HTTP, database, gen-AI and cache spans), a request with
URL, query string, headers, cookies and a JSON body, and a user. The policy is
the 28 built-in rules plus two deny patterns. Two events are measured: one
whose values hold secrets here and there (the mix), and the same event with
clean values only.

  masking    mask_transaction_event(event, policy) on fresh copies of the event:
             one masking session per event, the deny test of every string key
             of the attribute bags, the rules on every string the walks reach,
             new data and attribute dicts, new request and user regions.
  baseline   a plain Python loop that applies each compiled rule's
             `pattern.sub(placeholder, text)`, in policy order, to exactly the
             strings the masking runs the rules on: the cost of the regular
             expressions themselves.
  python     the same walk written in plain Python (deny test, every rule's
             `sub`, new dicts and lists): what an application would write
             without the library.

Events are masked in place, so the copies are made before each timed run and
not timed. The masking skips the rules that cannot match a string, so it can
cost less than the baseline. The sides are timed alternately, after a warm-up.
Events per second are reported for the best and the median repetition, and the
masking/baseline time ratio against the goals: at most 0.25x on the mix and
0.1x on clean values. A tracemalloc check at the end
masks many events and reports the memory left behind.
"""

from __future__ import annotations

import argparse
import copy
import gc
import json
import sys
import tracemalloc
from collections.abc import Callable, Mapping, Sequence
from typing import Any

from timing import print_against_baseline, print_goal, time_sides
from vistrel.traces.backend.sentry.postprocess.masking import mask_transaction_event
from vistrel.traces.masking.config import CompiledMaskingConfig, DenyFields, MaskingConfig

GOALS = {"mix": 0.25, "clean": 0.1}
POLICY = MaskingConfig(deny_fields=DenyFields(fields=(r".*password", r"session\.")))

USER_AGENT = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 Safari/537.36"
TRACE_ID = "9733e2c8e48da4fa8dd31612986c02c9"


def child_spans(secrets: bool = True) -> list[dict[str, Any]]:
    """20 child spans; without `secrets` their values hold nothing to mask."""
    spans = []
    for i in range(20):
        shape = i % 4
        base = {
            "trace_id": TRACE_ID,
            "span_id": f"{0xACC8E7199908BC00 + i:016x}",
            "parent_span_id": "96cc1e4d759344e0",
            "same_process_as_parent": True,
            "start_timestamp": "2026-12-14T16:23:00.193058Z",
            "timestamp": "2026-12-14T16:23:00.193115Z",
            "origin": "auto.otel",
        }
        data: dict[str, Any] = {"thread.id": "140410222173056", "thread.name": "MainThread"}
        if shape == 0:
            who = f"user{i}@example.com" if secrets else f"customer-{i}"
            base.update(op="db", description=f"SELECT id, email FROM users WHERE email = '{who}' AND active")
            data.update({
                "otel.kind": "<SpanKind.CLIENT: 2>",
                "db.system": "postgresql",
                "db.statement": f"SELECT id, email FROM users WHERE email = '{who}' AND active",
                "db.connection_string": "postgresql://app:S3cretPw@db.internal:5432/app" if secrets else "db.internal/app",
                "db.user": "app",
                "net.peer.name": "db.internal",
                "net.peer.port": 5432,
            })
        elif shape == 1:
            base.update(op="http.client", description=f"GET https://api.partner.example/v2/stock?sku=SKU-{i:05d}")
            data.update({
                "otel.kind": "<SpanKind.CLIENT: 2>",
                "http.method": "GET",
                "http.url": f"https://api.partner.example/v2/stock?sku=SKU-{i:05d}"
                + (f"&token=tok_{i:08d}" if secrets else ""),
                "http.status_code": 200,
                "http.request.header.authorization": [
                    "Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJiZW5jaCJ9.c2lnbmF0dXJl" if secrets else "none"
                ],
                "http.request.header.accept": ["application/json"],
                "net.peer.name": "api.partner.example",
                "session.id": f"sess-{i:06d}",
            })
        elif shape == 2:
            base.update(op="chat", description="chat gpt-4o-mini")
            data.update({
                "otel.kind": "<SpanKind.CLIENT: 2>",
                "gen_ai.operation.name": "chat",
                "gen_ai.system": "openai",
                "gen_ai.request.model": "gpt-4o-mini",
                "gen_ai.input.messages": json.dumps([
                    {"role": "system", "parts": [{"type": "text", "content": "You are a support assistant."}]},
                    {"role": "user", "parts": [{"type": "text", "content": f"Customer user{i}@example.com, phone +1 415 555 01{i:02d}, asks about order {i}."
                     if secrets else f"A customer asks about order {i}."}]},
                ]),
                "gen_ai.output.messages": json.dumps([{"role": "assistant", "parts": [{"type": "text", "content": "Your order ships tomorrow."}]}]),
                "gen_ai.usage.input_tokens": 412,
                "gen_ai.usage.output_tokens": 57,
                "gen_ai.response.finish_reasons": ("stop",),
            })
        else:
            base.update(op="cache.get", description=f"GET cart:{i}")
            data.update({
                "otel.kind": "<SpanKind.INTERNAL: 0>",
                "cache.key": [f"cart:{i}", f"user:{i}"],
                "cache.hit": True,
                "cache.item_size": 1834,
                "network.peer.address": f"10.0.{i}.17" if secrets else "cache.internal",
                "user.password": "hunter2-correct-horse",
            })
        base["data"] = data
        spans.append(base)
    return spans


def transaction_event(secrets: bool = True) -> dict[str, Any]:
    name = "POST /api/orders/{order_id}/checkout"
    buyer = "buyer@example.com" if secrets else "buyer"
    ip = "203.0.113.42" if secrets else "edge.example.net"
    phone = "+1 415 555 0199" if secrets else "on file"
    return {
        "type": "transaction",
        "transaction": name,
        "transaction_info": {"source": "custom"},
        "contexts": {
            "otel": {
                "attributes": {
                    "http.method": "POST",
                    "http.route": "/api/orders/{order_id}/checkout",
                    "http.target": f"/api/orders/8812/checkout?coupon=SPRING&email={buyer}",
                    "http.client_ip": ip,
                    "http.user_agent": USER_AGENT,
                    "enduser.id": buyer,
                    "session.token": "sess-abcdef0123456789",
                    "http.status_code": 201,
                },
                "resource": {"service.name": "shop", "telemetry.sdk.language": "python"},
            },
            "trace": {
                "trace_id": TRACE_ID,
                "span_id": "96cc1e4d759344e0",
                "parent_span_id": None,
                "op": "http.server",
                "description": "POST /api/orders/8812/checkout",
                "origin": "auto.otel",
                "dynamic_sampling_context": {
                    "trace_id": TRACE_ID,
                    "sample_rand": "0.835883",
                    "environment": "production",
                    "public_key": "public",
                    "transaction": name,
                    "sample_rate": "1.0",
                    "sampled": "true",
                },
                "data": {"thread.id": "140410222173056", "thread.name": "MainThread", "client.address": ip},
            },
        },
        "spans": child_spans(secrets),
        "request": {
            "url": "https://shop.example.com/api/orders/8812/checkout",
            "method": "POST",
            "query_string": "coupon=SPRING&email=" + ("buyer%40example.com" if secrets else "buyer"),
            "headers": {
                "Host": "shop.example.com",
                "User-Agent": USER_AGENT,
                "Accept": "application/json",
                "Content-Type": "application/json",
                "X-Request-Id": "3f9c2a7e-5d41-4b8e-9a63-0c1d2e3f4a5b",
                "X-Real-Ip": ip,
            },
            "cookies": {"csrftoken": "Xq3vN8tLw2Zr6Yp1Bc7Dm9Kf", "theme": "dark"},
            "data": {
                "items": [{"sku": "SKU-00017", "qty": 2}, {"sku": "SKU-00342", "qty": 1}],
                "shipping": {"name": "Ada Buyer", "phone": phone, "email": buyer,
                             "address": ["1 Market St", "San Francisco, CA 94105"]},
                "payment": {"card": "4111 1111 1111 1111" if secrets else "on file", "expiry": "12/29"},
                "note": f"Please call {buyer} or {phone} before delivery.",
            },
            "env": {"REMOTE_ADDR": ip, "SERVER_NAME": "shop-7f9c", "SERVER_PORT": "8000"},
        },
        "user": {"id": "8812", "email": buyer, "ip_address": ip, "username": "ada"},
        "timestamp": "2026-12-14T16:23:00.193237Z",
        "start_timestamp": "2026-12-14T16:23:00.192276Z",
        "platform": "python",
    }


def strings_the_rules_see(event: dict[str, Any], compiled: CompiledMaskingConfig) -> list[str]:
    deny = compiled.deny_fields.fields
    strings: list[str] = []

    def value(v: Any) -> None:
        if isinstance(v, str):
            strings.append(v)
        elif isinstance(v, Sequence) and not isinstance(v, (bytes, bytearray)):
            for item in v:
                value(item)

    def bag(data: Mapping[Any, Any]) -> None:
        for key, v in data.items():
            if isinstance(key, str) and any(p.match(key) for p in deny):
                continue
            value(v)

    def span(s: dict[str, Any]) -> None:
        bag(s["data"])
        strings.extend(v for v in (s.get("op"), s.get("description")) if isinstance(v, str))

    def free(v: Any) -> None:
        if isinstance(v, str):
            strings.append(v)
        elif isinstance(v, Mapping):
            for item in v.values():
                free(item)
        elif isinstance(v, Sequence) and not isinstance(v, (bytes, bytearray)):
            for item in v:
                free(item)

    strings.append(event["transaction"])
    trace = event["contexts"]["trace"]
    span(trace)
    strings.append(trace["dynamic_sampling_context"]["transaction"])
    bag(event["contexts"]["otel"]["attributes"])
    for s in event["spans"]:
        span(s)
    free(event["request"])
    free(event["user"])
    return strings


def leak_check(compiled: CompiledMaskingConfig, template: dict[str, Any]) -> int:
    def run(times: int) -> None:
        for _ in range(times):
            mask_transaction_event(copy.deepcopy(template), compiled)
        gc.collect()

    run(200)
    tracemalloc.start()
    try:
        run(200)
        before = tracemalloc.take_snapshot()
        run(1000)
        after = tracemalloc.take_snapshot()
    finally:
        tracemalloc.stop()
    return sum(stat.size_diff for stat in after.compare_to(before, "filename"))


def python_masker(compiled: CompiledMaskingConfig) -> Callable[[dict[str, Any]], dict[str, Any]]:
    """The event masking as an application would write it in Python."""
    rules = [(rule.pattern.sub, rule.placeholder) for rule in compiled.rules]
    deny = [pattern.match for pattern in compiled.deny_fields.fields]
    denied = compiled.deny_fields.mask

    def text(t: str) -> str:
        for sub, placeholder in rules:
            t = sub(placeholder, t)
        return t

    def value(v: Any) -> Any:
        if isinstance(v, str):
            return text(v)
        if isinstance(v, Sequence) and not isinstance(v, (bytes, bytearray)):
            return [value(item) for item in v]
        return v

    def bag(data: Mapping[Any, Any]) -> dict[Any, Any]:
        return {
            key: denied if isinstance(key, str) and any(m(key) for m in deny) else value(v)
            for key, v in data.items()
        }

    def span(s: dict[str, Any]) -> None:
        if isinstance(s.get("data"), Mapping):
            s["data"] = bag(s["data"])
        for key in ("op", "description"):
            if isinstance(s.get(key), str):
                s[key] = text(s[key])

    def free(v: Any) -> Any:
        if isinstance(v, str):
            return text(v)
        if isinstance(v, Mapping):
            return {key: free(item) for key, item in v.items()}
        if isinstance(v, Sequence) and not isinstance(v, (bytes, bytearray)):
            return [free(item) for item in v]
        return v

    def mask(event: dict[str, Any]) -> dict[str, Any]:
        event["transaction"] = text(event["transaction"])
        trace = event["contexts"]["trace"]
        dsc = trace["dynamic_sampling_context"]
        dsc["transaction"] = text(dsc["transaction"])
        span(trace)
        otel = event["contexts"]["otel"]
        otel["attributes"] = bag(otel["attributes"])
        for s in event["spans"]:
            span(s)
        for region in ("request", "user"):
            event[region] = free(event[region])
        return event

    return mask


def measure(label: str, template: dict[str, Any], compiled: CompiledMaskingConfig, args: argparse.Namespace) -> bool:
    strings = strings_the_rules_see(template, compiled)
    subs = [(rule.pattern.sub, rule.placeholder) for rule in compiled.rules]
    in_python = python_masker(compiled)

    # The masking must mask exactly what the plain Python walk masks.
    ours = mask_transaction_event(copy.deepcopy(template), compiled)
    theirs = in_python(copy.deepcopy(template))
    if json.dumps(ours, sort_keys=True, default=str) != json.dumps(theirs, sort_keys=True, default=str):
        print("the masking differs from the plain Python walk; the numbers would mean nothing", file=sys.stderr)
        return False

    batch: list[dict[str, Any]] = []

    def prepare() -> None:
        batch[:] = [copy.deepcopy(template) for _ in range(args.events)]

    def run_masking() -> None:
        for event in batch:
            mask_transaction_event(event, compiled)

    def run_python() -> None:
        for event in batch:
            in_python(event)

    def run_baseline() -> None:
        for _ in range(args.events):
            for text in strings:
                for sub, placeholder in subs:
                    text = sub(placeholder, text)

    times = time_sides([run_masking, run_baseline, run_python], args.repeat, args.warmup, prepare)

    print(
        f"{label}: 1 root span + {len(template['spans'])} child spans, request and user; {len(strings)} strings "
        f"through {len(compiled.rules)} rules per event; {len(compiled.deny_fields.fields)} deny patterns; "
        f"{args.events} events per run, {args.repeat} repetitions after {args.warmup} warm-up runs"
    )
    rows = (("mask_transaction_event", times[0]), ("baseline: rules' sub only", times[1]),
            ("pure-Python event masking", times[2]))
    print_against_baseline(rows, times[1], args.events, "ev/s", 32)
    print_goal(GOALS[label], times[0], times[1])
    return True


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--events", type=int, default=200, help="events per timed run (default 200)")
    parser.add_argument("--repeat", type=int, default=15, help="timed repetitions of each side (default 15)")
    parser.add_argument("--warmup", type=int, default=3, help="untimed runs of each side first (default 3)")
    args = parser.parse_args()

    compiled = CompiledMaskingConfig.from_masking_config(POLICY)
    template = transaction_event()
    masked = json.dumps(mask_transaction_event(copy.deepcopy(template), compiled))
    if any(secret in masked for secret in ("buyer@example.com", "203.0.113.42", "hunter2", "4111 1111")):
        print("the masking let a secret through; the numbers below would mean nothing", file=sys.stderr)
        return 1

    ok = measure("mix", template, compiled, args)
    ok = measure("clean", transaction_event(secrets=False), compiled, args) and ok
    left = leak_check(compiled, template)
    print(f"tracemalloc: {left:+,} bytes left after masking 1,000 more events")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
