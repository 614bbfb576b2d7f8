"""Start-up cost of vistrel against the outside packages it sets up.

Two figures, each beside its baseline, measured in the same run:

* `import vistrel` against importing, in a fresh interpreter, exactly the
  outside modules that importing vistrel loads, in the order it loads them
  (found first by importing it once under an import audit hook);
* `init_telemetry(TelemetryConfig(...))` with the OTLP backend and every
  installed instrumentor, against a script that sets up the same packages by
  hand: resource, tracer provider and its global registration, the httpx,
  requests, OpenAI, Anthropic, Bedrock, Google generative-AI and logging
  instrumentors, and the OTLP/HTTP exporter behind a batch span processor.

First imports dominate start-up, so every round runs each side in a new
interpreter; the figures are medians over the rounds, which alternate so that
disk and CPU state favour neither side. The goal is under 10% added.
"""

from __future__ import annotations

import json
import os
import statistics
import subprocess
import sys

ROUNDS = 5
ENDPOINT = "http://127.0.0.1:4318/v1/traces"  # never contacted: no span is recorded

# The outside modules in the order their imports began (the audit event fires
# before each module is found and loaded), so importing them in that order
# replays the same import graph without vistrel.
DISCOVER = """
import json, sys
order = []
def hook(event, args):
    if event == "import" and args[0] not in sys.modules:
        order.append(args[0])
sys.addaudithook(hook)
import vistrel
print(json.dumps([m for m in dict.fromkeys(order) if sys.modules.get(m) is not None
                  and m != "vistrel" and not m.startswith("vistrel.")]))
"""

LIBRARY = """
import json, time
t0 = time.perf_counter()
import vistrel
t1 = time.perf_counter()
vistrel.init_telemetry(vistrel.TelemetryConfig(
    attributes={"service.name": "bench"},
    backend_config=vistrel.OpenTelemetryBackendConfig(endpoint=%(endpoint)r, use_grpc=False),
))
t2 = time.perf_counter()
print(json.dumps([t1 - t0, t2 - t1]))
"""

BY_HAND = """
import importlib, json, time
t0 = time.perf_counter()
for name in %(modules)r:
    importlib.import_module(name)
t1 = time.perf_counter()
import os
os.environ["TRACELOOP_TRACE_CONTENT"] = "false"
from opentelemetry import trace
from opentelemetry.sdk.resources import Resource
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import BatchSpanProcessor
from opentelemetry.exporter.otlp.proto.http.trace_exporter import OTLPSpanExporter
provider = TracerProvider(sampler=None, resource=Resource(attributes={"service.name": "bench"}))
trace.set_tracer_provider(provider)
from opentelemetry.instrumentation.httpx import HTTPXClientInstrumentor
HTTPXClientInstrumentor().instrument()
from opentelemetry.instrumentation.requests import RequestsInstrumentor
RequestsInstrumentor().instrument()
from opentelemetry.instrumentation.openai import OpenAIInstrumentor
OpenAIInstrumentor().instrument()
from opentelemetry.instrumentation.anthropic import AnthropicInstrumentor
AnthropicInstrumentor(enrich_token_usage=True).instrument()
from opentelemetry.instrumentation.bedrock import BedrockInstrumentor
BedrockInstrumentor(enrich_token_usage=True).instrument()
from opentelemetry.instrumentation.google_generativeai import GoogleGenerativeAiInstrumentor
GoogleGenerativeAiInstrumentor().instrument()
from opentelemetry.instrumentation.logging import LoggingInstrumentor
LoggingInstrumentor().instrument(set_logging_format=True)
provider.add_span_processor(BatchSpanProcessor(OTLPSpanExporter(endpoint=%(endpoint)r, headers={})))
t2 = time.perf_counter()
print(json.dumps([t1 - t0, t2 - t1]))
"""


def run(code: str) -> list[float]:
    proc = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, env=dict(os.environ), timeout=120
    )
    if proc.returncode != 0:
        raise SystemExit(f"benchmark snippet failed:\n{proc.stderr}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main() -> None:
    modules = run(DISCOVER)
    library = LIBRARY % {"endpoint": ENDPOINT}
    by_hand = BY_HAND % {"endpoint": ENDPOINT, "modules": modules}
    run(library)  # warm the file system cache for both sides
    run(by_hand)
    ours: list[list[float]] = []
    theirs: list[list[float]] = []
    for i in range(ROUNDS):
        first, second = (library, by_hand) if i % 2 == 0 else (by_hand, library)
        a, b = run(first), run(second)
        (ours if first is library else theirs).append(a)
        (theirs if first is library else ours).append(b)

    print(f"start-up, median of {ROUNDS} fresh interpreters each ({len(modules)} outside modules)")
    print(f"{'':28}{'vistrel':>12}{'by hand':>12}{'added':>10}")
    for index, label in enumerate(["import", "set-up (init_telemetry)", "import + set-up"]):
        if index < 2:
            mine = statistics.median(r[index] for r in ours)
            base = statistics.median(r[index] for r in theirs)
        else:
            mine = statistics.median(sum(r) for r in ours)
            base = statistics.median(sum(r) for r in theirs)
        added = (mine - base) / base * 100
        print(f"{label:28}{mine * 1000:10.1f}ms{base * 1000:10.1f}ms{added:+9.1f}%")


if __name__ == "__main__":
    main()
