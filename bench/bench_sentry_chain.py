"""Cost of the composed Sentry before-send hook against its stages called directly.

    python bench/bench_sentry_chain.py [--events 2000] [--repeat 9]

Both sides process the same transaction events (fresh deep copies, made before
timing) under the same compiled policy, the 28 built-in rules plus one deny
pattern, with one application hook that returns the event:

  chain      the hook `init_sentry` hands to the Sentry SDK: masking stage,
             application stage, gen-AI stage, with their failure guards.
  baseline   a plain Python function calling `mask_transaction_event`, the
             application's hook and `convert_otel_gen_ai_semconv_to_sentry_semconv`
             in that order, with no guards: the cost of the stages themselves.

Each repetition times the whole set of events once per side, alternately.
Events per second are reported for the best and the median repetition, and
the ratio chain/baseline time.
"""

from __future__ import annotations

import argparse
import copy
import json
import statistics
import time

from vistrel.traces.backend.sentry.postprocess.chain import _chain_before_send_transaction
from vistrel.traces.backend.sentry.postprocess.gen_ai_semconv import (
    convert_otel_gen_ai_semconv_to_sentry_semconv,
)
from vistrel.traces.backend.sentry.postprocess.masking import mask_transaction_event
from vistrel.traces.masking.config import CompiledMaskingConfig, DenyFields, MaskingConfig

POLICY = CompiledMaskingConfig.from_masking_config(MaskingConfig(deny_fields=DenyFields(fields=(r".*password",))))
EMAIL = "dana.whitaker@example.org"


def make_event() -> dict:
    def span(i: int) -> dict:
        data = {"thread.name": "MainThread", "db.statement": f"SELECT * FROM users WHERE email = '{EMAIL}'", "n": i}
        if i == 3:
            data.update({
                "gen_ai.operation.name": "chat",
                "gen_ai.input.messages": json.dumps(
                    [{"role": "user", "parts": [{"type": "text", "content": f"mail {EMAIL}"}]}]
                ),
                "gen_ai.usage.reasoning_tokens": 7,
            })
        return {"op": f"query {i}", "description": f"query {i}", "data": data}

    return {
        "type": "transaction",
        "transaction": f"POST /orders for {EMAIL}",
        "contexts": {
            "trace": {"op": "http.server", "data": {"thread.name": "MainThread"},
                      "dynamic_sampling_context": {"transaction": f"POST /orders for {EMAIL}"}},
            "otel": {"attributes": {"enduser.email": EMAIL, "user.password": "hunter2", "status": 201}},
        },
        "spans": [span(i) for i in range(8)],
        "request": {"url": f"https://shop.example/?to={EMAIL}", "headers": {"Accept": "application/json"}},
        "user": {"id": "u-1", "email": EMAIL},
    }


def application_hook(event, hint):
    return event


def baseline(event, hint):
    event = mask_transaction_event(event, POLICY)
    event = application_hook(event, hint)
    return convert_otel_gen_ai_semconv_to_sentry_semconv(event, hint, on_error=None)


def time_once(hook, events: list[dict]) -> float:
    start = time.perf_counter()
    for event in events:
        hook(event, {})
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--events", type=int, default=2000)
    parser.add_argument("--repeat", type=int, default=9)
    args = parser.parse_args()

    chain = _chain_before_send_transaction(application_hook, POLICY, None)
    template = make_event()
    assert chain(copy.deepcopy(template), {}) == baseline(copy.deepcopy(template), {})

    times: dict[str, list[float]] = {"chain": [], "baseline": []}
    for _ in range(args.repeat + 1):  # the first round warms up
        for name, hook in (("chain", chain), ("baseline", baseline)):
            events = [copy.deepcopy(template) for _ in range(args.events)]
            times[name].append(time_once(hook, events))
    for name in times:
        times[name] = times[name][1:]

    print(f"{args.events} transaction events of 8 child spans, {args.repeat} repetitions\n")
    print(f"  {'':10}{'best ev/s':>12}{'median ev/s':>14}")
    for name, samples in times.items():
        print(f"  {name:10}{args.events / min(samples):12.0f}{args.events / statistics.median(samples):14.0f}")
    ratio_best = min(times["chain"]) / min(times["baseline"])
    ratio_median = statistics.median(times["chain"]) / statistics.median(times["baseline"])
    print(f"\n  chain/baseline time: best {ratio_best:.3f}x, median {ratio_median:.3f}x")


if __name__ == "__main__":
    main()
