"""The package interface, TelemetryConfig and init_telemetry, end to end.

Start-up is process-wide (the provider, the global registration, the
instrumentors, the environment), so every start-up runs in a fresh
interpreter. The end-to-end test serves a real FastAPI application with
uvicorn on loopback, lets it call a loopback partner through httpx and
requests, and judges the spans by what a real OTLP receiver got.
"""

import inspect

import pytest

import vistrel
from vistrel.initializer import TelemetryConfig, init_telemetry
from vistrel.traces.masking.config import DEFAULT_MASKING_CONFIG

ALL = [
    "TelemetryConfig", "init_telemetry", "FastAPIConfig", "OpenTelemetryBackendConfig",
    "SentryBackendConfig", "MaskingConfig", "MaskingRule", "BuiltInMaskingRule", "DenyFields",
    "MaskingMode", "MaskingReport", "MaskingFailureGroup", "MaskingPatternSource", "OnReportHook",
    "masking_config_default_on_report", "DEFAULT_RULES", "DEFAULT_MASKING_CONFIG", "EMPTY_DENY_FIELDS",
]

HOMES = {
    "TelemetryConfig": "vistrel.initializer",
    "init_telemetry": "vistrel.initializer",
    "FastAPIConfig": "vistrel.traces.config",
    "OpenTelemetryBackendConfig": "vistrel.traces.backend.opentelemetry",
    "SentryBackendConfig": "vistrel.traces.backend.sentry.sentry",
}

PROVIDER_ONCE = "OpenTelemetry TracerProvider can only be initialized once."


def test_root_exports_exactly_its_interface():
    assert vistrel.__doc__ == "Observability Modules."
    assert vistrel.__all__ == ALL
    own = [k for k in vars(vistrel) if not k.startswith("__")]
    submodules = [k for k in own if inspect.ismodule(getattr(vistrel, k))]
    assert sorted(set(own) - set(submodules)) == sorted(ALL)
    import importlib

    for name in ALL:
        home = HOMES.get(name, "vistrel.traces.masking.config")
        assert getattr(vistrel, name) is getattr(importlib.import_module(home), name), name
    from vistrel.traces.backend import sentry

    assert vistrel.SentryBackendConfig is sentry.SentryBackendConfig


def test_importing_the_root_loads_the_start_up_modules_in_order(run_python):
    run_python(
        """
        import sys
        started = []   # modules in the order their first import began
        sys.addaudithook(lambda event, args: started.append(args[0]) if event == "import" else None)
        import vistrel
        # The root's first import, vistrel.initializer, loads the others through its own imports.
        chain = ["vistrel", "vistrel.initializer", "opentelemetry.sdk.trace.sampling",
                 "vistrel.traces.backend.opentelemetry", "vistrel.traces.backend.sentry", "vistrel.traces.config",
                 "opentelemetry.instrumentation.logging", "vistrel.traces.utils"]
        first = list(dict.fromkeys(started))
        assert [name for name in first if name in chain] == chain, [n for n in first if n in chain]
        # Optional libraries are only looked for when start-up runs.
        for name in ("fastapi", "httpx", "openai", "opentelemetry.instrumentation.fastapi",
                     "opentelemetry.instrumentation.httpx", "opentelemetry.instrumentation.langchain"):
            assert name not in sys.modules, name
        """
    )


def test_failing_outside_import_ends_the_package_import(run_python):
    run_python(
        """
        import sys
        sys.modules["opentelemetry.instrumentation.logging"] = None
        try:
            import vistrel
        except ImportError:
            assert "vistrel" not in sys.modules
        else:
            raise SystemExit("expected ImportError")
        """
    )


def test_telemetry_config_defaults_and_storage():
    first, second = TelemetryConfig(), TelemetryConfig()
    assert vars(first) == {
        "trace_sampler": None, "attributes": {}, "masking_config": DEFAULT_MASKING_CONFIG,
        "fastapi_config": None, "use_langchain": False, "use_httpx": True, "use_requests": True,
        "use_llm": True, "log_trace_context": True, "backend_config": None,
        "gen_ai_content_capture": False,
    }
    assert list(vars(first)) == list(vars(second))  # trace_sampler is stored first
    assert first.attributes is not second.attributes
    assert first.masking_config is DEFAULT_MASKING_CONFIG is second.masking_config
    given = {}
    assert TelemetryConfig(attributes=given).attributes is given
    assert TelemetryConfig(use_httpx="yes", masking_config=None).use_httpx == "yes"
    assert TelemetryConfig.__doc__.startswith("Configuration for telemetry initialization.")
    assert first != second and TelemetryConfig.__eq__ is object.__eq__
    params = inspect.signature(TelemetryConfig).parameters
    assert list(params) == [
        "attributes", "trace_sampler", "masking_config", "fastapi_config", "use_langchain",
        "use_httpx", "use_requests", "use_llm", "log_trace_context", "backend_config",
        "gen_ai_content_capture",
    ]
    assert all(p.kind is p.KEYWORD_ONLY for p in params.values())
    assert params["masking_config"].default is DEFAULT_MASKING_CONFIG
    assert str(inspect.signature(init_telemetry)) == "(config)"


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda: TelemetryConfig(True), "TelemetryConfig.__init__() takes 1 positional argument but 2 were given"),
        (lambda: TelemetryConfig(use_http=True), "TelemetryConfig.__init__() got an unexpected keyword argument 'use_http'"),
        (lambda: init_telemetry(), "init_telemetry() missing 1 required positional argument: 'config'"),
    ],
)
def test_argument_errors_are_the_hosts(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


# --------------------------------------------------------------------------
# Start-up in a fresh interpreter
# --------------------------------------------------------------------------

START = """
        import logging, os, sys
        records = []
        class Keep(logging.Handler):
            def emit(self, record):
                records.append((record.name, record.levelname, record.getMessage()))
        logging.getLogger().addHandler(Keep())
        from opentelemetry import trace
        from vistrel import *
        from vistrel.traces.config import OpenTelemetryTraceConfig
        from tests.support.otlp import all_text, otlp_receiver
        def processors():
            provider = OpenTelemetryTraceConfig.provider
            return list(provider._active_span_processor._span_processors)
        def instrumented(module, cls):
            import importlib
            return getattr(importlib.import_module("opentelemetry.instrumentation." + module), cls)()._is_instrumented_by_opentelemetry
        """

EMAIL = "dana.whitaker@example.org"
JWT = (
    "eyJhbGciOiJSUzI1NiIsImtpZCI6ImsxIn0"
    ".eyJzdWIiOiJkYW5hIiwic2NvcGUiOiJvcmRlcnM6cmVhZCJ9"
    ".TmV2ZXJTaGFyZVRoaXNTaWduYXR1cmVfMDAx"
)
OPENAI_KEY = "sk-proj-Xq3vN8tLw2Zr6Yp1Bc7Dm9Kf"


def test_fastapi_httpx_and_requests_spans_arrive_masked(run_python):
    """One init_telemetry call; a real app, real clients, a real collector."""
    run_python(
        START
        + f"""
        import httpx, requests
        from fastapi import FastAPI
        from opentelemetry.trace import SpanKind
        from tests.support.webapp import echo_server, serve_asgi

        EMAIL, JWT, OPENAI_KEY = {EMAIL!r}, {JWT!r}, {OPENAI_KEY!r}
        app = FastAPI()

        with echo_server() as partner, otlp_receiver("http") as receiver:
            @app.get("/orders/{{email}}")
            def orders(email: str):
                httpx.get(f"{{partner}}/profile/{{email}}")
                requests.get(f"{{partner}}/audit/{{JWT}}", params={{"q": OPENAI_KEY}})
                return {{"ok": True}}

            assert init_telemetry(TelemetryConfig(
                attributes={{"service.name": "shop"}},
                fastapi_config=FastAPIConfig(app),
                use_llm=False,
                backend_config=OpenTelemetryBackendConfig(endpoint=receiver.endpoint, use_grpc=False),
            )) is None
            assert os.environ["TRACELOOP_TRACE_CONTENT"] == "false"
            with serve_asgi(app) as base:
                reply = httpx.get(f"{{base}}/orders/{{EMAIL}}")
                assert reply.json() == {{"ok": True}}, reply.text
            OpenTelemetryTraceConfig.provider.force_flush()
            spans = receiver.wait_for_spans(4)
            text = all_text(receiver)

        by_kind = {{}}
        for span in spans:
            by_kind.setdefault(span.kind, []).append(span)
        server = [s for s in by_kind[SpanKind.SERVER] if s.name == "GET /orders/{{email}}"]
        assert server, [s.name for s in spans]
        clients = by_kind[SpanKind.CLIENT]
        urls = [s.attributes.get("url.full", s.attributes.get("http.url", "")) for s in clients]
        assert any("/profile/[EMAIL]" in u for u in urls), urls
        assert any("/orders/[EMAIL]" in u for u in urls), urls
        assert any("/audit" in u and "[JWT]" in u and "[OPENAI_KEY]" in u for u in urls), urls
        assert all(span.resource == {{"service.name": "shop"}} for span in spans)
        leaked = [secret for secret in (EMAIL, JWT, OPENAI_KEY) if secret in text]
        assert not leaked, leaked
        assert records == [], records
        """
    )


def test_default_start_up_compiles_the_built_in_policy_and_attaches_no_backend(run_python):
    run_python(
        START
        + """
        config = TelemetryConfig(backend_config={"endpoint": "http://127.0.0.1:1"})
        assert init_telemetry(config) is None
        compiled = OpenTelemetryTraceConfig.masking_config
        assert len(compiled.rules) == 28 and compiled.deny_fields.fields == ()
        provider = OpenTelemetryTraceConfig.provider
        assert trace.get_tracer_provider() is provider
        assert dict(provider.resource.attributes) == {}
        assert processors() == []
        for module, cls in [("httpx", "HTTPXClientInstrumentor"), ("requests", "RequestsInstrumentor"),
                            ("openai", "OpenAIInstrumentor"), ("anthropic", "AnthropicInstrumentor"),
                            ("bedrock", "BedrockInstrumentor"),
                            ("google_generativeai", "GoogleGenerativeAiInstrumentor"),
                            ("logging", "LoggingInstrumentor")]:
            assert instrumented(module, cls), module
        assert "opentelemetry.instrumentation.langchain" not in sys.modules
        assert [r for r in records if r[1] in ("WARNING", "ERROR")] == [], records
        """
    )


def test_second_start_up_keeps_the_provider_and_adds_a_backend(run_python):
    run_python(
        START
        + """
        from opentelemetry.exporter.otlp.proto.http.trace_exporter import OTLPSpanExporter
        from vistrel.traces.backend.opentelemetry import RedactedSpanExporter
        flags = dict(use_httpx=False, use_requests=False, use_llm=False, log_trace_context=False)
        with otlp_receiver("http") as receiver:
            backend = OpenTelemetryBackendConfig(endpoint=receiver.endpoint, use_grpc=False)
            init_telemetry(TelemetryConfig(attributes={"service.name": "first"}, backend_config=backend, **flags))
            provider = OpenTelemetryTraceConfig.provider
            first_policy = OpenTelemetryTraceConfig.masking_config
            custom = MaskingConfig(rules=(BuiltInMaskingRule.EMAIL,), deny_fields=DenyFields(fields=("secret",)))
            init_telemetry(TelemetryConfig(attributes={"service.name": "second"}, masking_config=custom,
                                           backend_config=backend, **flags))
            assert OpenTelemetryTraceConfig.provider is provider
            assert dict(provider.resource.attributes) == {"service.name": "first"}
            assert [m for _, l, m in records if l == "WARNING"] == [
                "OpenTelemetry TracerProvider can only be initialized once."]
            first, second = processors()
            assert first.span_exporter._compiled_masking_config is first_policy
            assert second.span_exporter._compiled_masking_config is OpenTelemetryTraceConfig.masking_config
            assert len(second.span_exporter._compiled_masking_config.rules) == 1

            # No policy: the backend gets None and exports unmasked.
            init_telemetry(TelemetryConfig(masking_config=None, backend_config=backend, **flags))
            empty = MaskingConfig(rules=(), mode=MaskingMode.FAIL_OPEN)
            init_telemetry(TelemetryConfig(masking_config=empty, backend_config=backend, **flags))
            third, fourth = processors()[2:]
            assert type(third.span_exporter) is OTLPSpanExporter
            assert type(fourth.span_exporter) is OTLPSpanExporter
            assert not [m for _, l, m in records if "FAIL_OPEN" in m]
            provider.shutdown()
        """
    )


def test_invalid_policy_stops_start_up_before_anything_is_installed(run_python):
    run_python(
        START
        + """
        from vistrel.errors import MaskingConfigError
        bad = MaskingConfig(rules=(MaskingRule(name="BROKEN", pattern="[unclosed"),))
        try:
            init_telemetry(TelemetryConfig(masking_config=bad))
        except MaskingConfigError as error:
            assert error.__cause__ is not None
        else:
            raise SystemExit("expected MaskingConfigError")
        assert OpenTelemetryTraceConfig.provider is None
        assert "opentelemetry.instrumentation.httpx" not in sys.modules
        assert "TRACELOOP_TRACE_CONTENT" not in os.environ
        init_telemetry(TelemetryConfig(use_llm=False))
        assert OpenTelemetryTraceConfig.provider is trace.get_tracer_provider()
        assert not [m for _, l, m in records if l == "WARNING"]
        """
    )


def test_configuration_without_backend_config_fails_after_the_steps(run_python):
    run_python(
        START
        + """
        class Partial:
            attributes = {}
            trace_sampler = None
            masking_config = None
            fastapi_config = None
            use_langchain = use_httpx = use_requests = use_llm = log_trace_context = False
            gen_ai_content_capture = True
        try:
            init_telemetry(Partial())
        except AttributeError as error:
            assert "backend_config" in str(error)
        else:
            raise SystemExit("expected AttributeError")
        assert OpenTelemetryTraceConfig.provider is not None
        assert os.environ["TRACELOOP_TRACE_CONTENT"] == "true"
        """
    )


def test_backend_is_chosen_by_class_otlp_first(run_python):
    run_python(
        START
        + """
        import vistrel.initializer as initializer
        calls = []
        initializer.init_otel_with_external_exporter = lambda *args: calls.append(("otlp", args))
        initializer.init_sentry = lambda *args: calls.append(("sentry", args))
        class Both(OpenTelemetryBackendConfig, SentryBackendConfig):
            pass
        flags = dict(use_httpx=False, use_requests=False, use_llm=False, log_trace_context=False)
        both = Both(endpoint="x")
        sentry = SentryBackendConfig(dsn=None)
        init_telemetry(TelemetryConfig(backend_config=both, **flags))
        init_telemetry(TelemetryConfig(backend_config=sentry, masking_config=None, **flags))
        provider = OpenTelemetryTraceConfig.provider
        assert calls[0][0] == "otlp" and calls[0][1][0] is both and calls[0][1][1] is provider
        assert len(calls[0][1][2].rules) == 28
        assert calls[1] == ("sentry", (sentry, provider, None))
        """
    )


# init_telemetry catches nothing and rolls nothing back: each row makes one step fail and
# checks what reached the caller and what the completed steps left in place.
FAILING_STEP = {
    "reading the configuration": (
        """
        class Partial:
            attributes, trace_sampler, masking_config, fastapi_config = {}, None, None, None
            use_langchain = use_httpx = use_requests = log_trace_context = False
            gen_ai_content_capture = True
        config = Partial()
        """,
        "AttributeError",
        """
        assert "use_llm" in str(error)
        assert OpenTelemetryTraceConfig.masking_config is None and OpenTelemetryTraceConfig.provider is None
        assert "TRACELOOP_TRACE_CONTENT" not in os.environ
        """,
    ),
    "tracer provider": (
        """
        import vistrel.traces.config as config_module
        def refuse(**kwargs):
            raise RuntimeError("resource refused")
        config_module.Resource = refuse
        config = TelemetryConfig(backend_config=backend)
        """,
        "RuntimeError",
        """
        assert str(error) == "resource refused"
        assert len(OpenTelemetryTraceConfig.masking_config.rules) == 28   # this call's policy
        assert OpenTelemetryTraceConfig.provider is None
        assert "TRACELOOP_TRACE_CONTENT" not in os.environ
        assert not instrumented("httpx", "HTTPXClientInstrumentor")
        """,
    ),
    "automatic instrumentation": (
        """
        import opentelemetry.instrumentation.requests as requests_instrumentation
        class RequestsInstrumentor:
            def instrument(self, **kwargs):
                raise LookupError("instrumentor broke")
        requests_instrumentation.RequestsInstrumentor = RequestsInstrumentor
        config = TelemetryConfig(backend_config=backend, gen_ai_content_capture=True)
        """,
        "LookupError",
        """
        assert trace.get_tracer_provider() is OpenTelemetryTraceConfig.provider
        assert os.environ["TRACELOOP_TRACE_CONTENT"] == "true"
        assert instrumented("httpx", "HTTPXClientInstrumentor")   # the step before stays
        assert "opentelemetry.instrumentation.openai" not in sys.modules
        assert processors() == []
        """,
    ),
    "backend": (
        """
        from vistrel.errors import BackendInitializationError
        backend = OpenTelemetryBackendConfig(endpoint=backend.endpoint, use_grpc=False, no_such_option=1)
        config = TelemetryConfig(backend_config=backend, use_llm=False)
        """,
        "BackendInitializationError",
        """
        assert isinstance(error.__cause__, TypeError)
        assert trace.get_tracer_provider() is OpenTelemetryTraceConfig.provider
        assert os.environ["TRACELOOP_TRACE_CONTENT"] == "false"
        assert instrumented("requests", "RequestsInstrumentor")
        assert instrumented("logging", "LoggingInstrumentor")
        assert processors() == []
        """,
    ),
}


@pytest.mark.parametrize("where", FAILING_STEP)
def test_a_failing_step_reaches_the_caller_and_leaves_earlier_steps_in_place(run_python, where):
    prepare, raised, afterwards = FAILING_STEP[where]
    run_python(
        START
        + "\n        backend = OpenTelemetryBackendConfig(endpoint='http://127.0.0.1:1', use_grpc=False)\n"
        + prepare
        + f"""
        try:
            init_telemetry(config)
        except Exception as caught:
            error = caught
        else:
            raise SystemExit("expected {raised}")
        assert type(error).__name__ == {raised!r}, repr(error)
        """
        + afterwards
    )
