"""Trace configuration, the one tracer provider and automatic instrumentation.

The class attributes, the global provider, the environment and the outside
instrumentors are process-wide, so every test of them runs in a fresh
interpreter. Skips hide a library with a `sys.modules` entry of None; version
conflicts come from the real instrumentors, reading a distribution version
that a temporary directory on `sys.path` records.
"""

import inspect
import textwrap

import pytest

from tests.support.isolated import run_isolated
from vistrel.traces import config as config_module
from vistrel.traces.config import FastAPIConfig, OpenTelemetryTraceConfig

# Root-level records, in order, kept by a handler the snippet installs first.
PRELUDE = """
import logging, os, sys
records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append((record.name, record.levelname, record.getMessage()))
logging.getLogger().addHandler(Keep())
logging.getLogger().setLevel(logging.DEBUG)
def warnings():
    return [m for n, l, m in records if l == "WARNING"]
"""
# Snippet bodies below are indented as they stand in the test functions.
PRELUDE = textwrap.indent(PRELUDE, " " * 8)

TRACE_KWARGS = (
    "attributes={}, trace_sampler=None, fastapi_config=None, use_langchain=False, use_httpx=False, "
    "use_requests=False, log_trace_context=False, use_llm=False, gen_ai_content_capture=False"
)

SKIP = "Skipping `{}` instrumentor: `{}` is not installed."


def test_fastapi_config_holds_any_app_and_is_always_true():
    app = object()
    assert FastAPIConfig(app).app is app and FastAPIConfig(app=app).app is app
    empty = FastAPIConfig(None)
    assert empty.app is None and bool(empty) is True
    assert FastAPIConfig.__doc__ == "Configuration for FastAPI instrumentation."
    assert str(inspect.signature(FastAPIConfig)) == "(app)"
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'app'"):
        FastAPIConfig()


def test_trace_config_interface():
    assert OpenTelemetryTraceConfig.__doc__ == "Configuration for OpenTelemetry Trace initialization."
    assert str(inspect.signature(OpenTelemetryTraceConfig)) == (
        "(*, attributes, trace_sampler, masking_config=None, fastapi_config, use_langchain, "
        "use_httpx, use_requests, log_trace_context, use_llm, gen_ai_content_capture)"
    )
    assert config_module.TRACELOOP_TRACE_CONTENT == "TRACELOOP_TRACE_CONTENT"
    # Imported with the module; nothing of FastAPI or of the optional instrumentors.
    for name in ("OTelDependencyConflictError", "LoggingInstrumentor", "Resource", "TracerProvider",
                 "Sampler", "DependencyConflictError", "is_package_installed"):
        assert hasattr(config_module, name), name
    assert config_module.DependencyConflictError.__module__ == "vistrel.errors"


def test_policy_is_compiled_into_the_class_attribute(run_python):
    run_python(
        PRELUDE
        + f"""
        from vistrel.errors import MaskingConfigError
        from vistrel.traces.config import OpenTelemetryTraceConfig as T
        from vistrel.traces.masking.config import *
        assert T.provider is None and T.masking_config is None

        def build(policy, **extra):
            return T(**dict(dict({TRACE_KWARGS}), masking_config=policy, **extra))

        first = build(DEFAULT_MASKING_CONFIG, use_httpx="yes")
        compiled = T.masking_config
        assert [r.name for r in compiled.rules] == [r.name for r in DEFAULT_RULES]
        assert compiled.deny_fields.fields == () and compiled.mode is MaskingMode.FAIL_CLOSED
        assert "masking_config" not in vars(first) and first.masking_config is compiled
        assert first.use_httpx == "yes"
        assert list(vars(first)) == ["attributes", "trace_sampler", "fastapi_config", "use_langchain",
            "use_httpx", "use_requests", "log_trace_context", "use_llm", "gen_ai_content_capture"]

        only_deny = MaskingConfig(rules=(), deny_fields=DenyFields(fields=("secret",)))
        build(only_deny)
        assert T.masking_config.rules == () and len(T.masking_config.deny_fields.fields) == 1
        build(MaskingConfig(rules=(BuiltInMaskingRule.EMAIL,)))
        assert len(T.masking_config.rules) == 1
        # The latest construction decides, whichever instance is asked.
        assert first.masking_config is T.masking_config

        # Neither rules nor deny patterns: nothing compiled, not even the FAIL_OPEN warning.
        build(MaskingConfig(rules=(), mode=MaskingMode.FAIL_OPEN))
        assert T.masking_config is None and records == []
        build(DEFAULT_MASKING_CONFIG)
        build(None)
        assert T.masking_config is None

        build(DEFAULT_MASKING_CONFIG)
        kept = T.masking_config
        bad = MaskingConfig(rules=(MaskingRule(name="BROKEN", pattern="(unclosed"),))
        try:
            build(bad)
        except MaskingConfigError as error:
            assert "'BROKEN'" in str(error) and error.__cause__ is not None
        else:
            raise SystemExit("invalid pattern compiled")
        for wrong, error in [(object(), AttributeError), ("policy", AttributeError)]:
            try:
                build(wrong)
            except error:
                pass
            else:
                raise SystemExit("expected " + error.__name__)
        try:
            T(attributes={{}}, masking_config=None)
        except TypeError as error:
            assert "missing 8 required keyword-only arguments" in str(error), error
        assert T.masking_config is kept

        # A subclass still sets the process-wide value on the class itself.
        class Sub(T):
            pass
        Sub(**dict({TRACE_KWARGS}), masking_config=None)
        assert T.masking_config is None and "masking_config" not in vars(Sub)
        """
    )


def test_provider_is_created_once_with_exactly_the_given_resource(run_python):
    run_python(
        PRELUDE
        + f"""
        from opentelemetry import trace
        from opentelemetry.sdk.trace.sampling import ALWAYS_OFF
        from vistrel.traces.config import OpenTelemetryTraceConfig as T, setup_tracer_provider

        setup_tracer_provider(T(**dict(dict({TRACE_KWARGS}), attributes={{"service.name": "shop"}})))
        provider = T.provider
        assert dict(provider.resource.attributes) == {{"service.name": "shop"}}
        assert trace.get_tracer_provider() is provider
        assert records == []

        second = T(**dict(dict({TRACE_KWARGS}), attributes={{"service.name": "other"}}, trace_sampler=ALWAYS_OFF))
        assert setup_tracer_provider(second) is None
        assert T.provider is provider and trace.get_tracer_provider() is provider
        assert dict(provider.resource.attributes) == {{"service.name": "shop"}}
        assert provider.sampler is not ALWAYS_OFF
        assert records == [("root", "WARNING", "OpenTelemetry TracerProvider can only be initialized once.")]
        """
    )


def test_provider_failures(run_python):
    """A failing constructor leaves no provider; a failing registration keeps the stored one."""
    run_python(
        PRELUDE
        + f"""
        from opentelemetry.sdk.trace.sampling import ALWAYS_OFF
        import vistrel.traces.config as config
        from vistrel.traces.config import OpenTelemetryTraceConfig as T, setup_tracer_provider

        class BadSampler:
            pass
        real = config.TracerProvider
        def failing(**kwargs):
            raise RuntimeError("provider refused")
        config.TracerProvider = failing
        try:
            setup_tracer_provider(T(**dict({TRACE_KWARGS})))
        except RuntimeError:
            pass
        assert T.provider is None
        config.TracerProvider = real

        class Api:
            def set_tracer_provider(self, provider):
                raise RuntimeError("registration refused")
        config.trace = Api()
        try:
            setup_tracer_provider(T(**dict(dict({TRACE_KWARGS}), trace_sampler=ALWAYS_OFF)))
        except RuntimeError as error:
            assert str(error) == "registration refused"
        else:
            raise SystemExit("expected RuntimeError")
        assert T.provider is not None and T.provider.sampler is ALWAYS_OFF
        setup_tracer_provider(None)   # the argument is not read once a provider exists
        assert warnings() == ["OpenTelemetry TracerProvider can only be initialized once."]
        """
    )


# --------------------------------------------------------------------------
# Automatic instrumentation
# --------------------------------------------------------------------------

STEPS = textwrap.dedent(PRELUDE) + """
from vistrel.traces.config import OpenTelemetryTraceConfig, auto_initialize_services
def run(**flags):
    kwargs = dict(attributes={}, trace_sampler=None, masking_config=None, fastapi_config=None,
                  use_langchain=False, use_httpx=False, use_requests=False, log_trace_context=False,
                  use_llm=False, gen_ai_content_capture=False)
    kwargs.update(flags)
    return auto_initialize_services(OpenTelemetryTraceConfig(**kwargs))
def instrumented(module, cls):
    import importlib
    return getattr(importlib.import_module("opentelemetry.instrumentation." + module), cls)()._is_instrumented_by_opentelemetry
"""
STEPS = textwrap.indent(STEPS, " " * 8)


def hide(*names):
    return "".join(f"        sys.modules[{name!r}] = None\n" for name in names)


def test_defaults_without_any_instrumented_library(run_python):
    run_python(
        STEPS
        + hide("httpx", "requests", "openai", "anthropic", "boto3", "google.genai")
        + """
        os.environ["TRACELOOP_TRACE_CONTENT"] = "true"
        assert run(use_httpx=True, use_requests=True, use_llm=True, log_trace_context=True) is None
        assert os.environ["TRACELOOP_TRACE_CONTENT"] == "false"
        assert warnings() == [
            "Skipping `httpx` instrumentor: `httpx` is not installed.",
            "Skipping `requests` instrumentor: `requests` is not installed.",
            "Skipping `openai` instrumentor: `openai` is not installed.",
            "Skipping `anthropic` instrumentor: `anthropic` is not installed.",
            "Skipping `bedrock` instrumentor: `boto3` is not installed.",
            "Skipping `google-generativeai` instrumentor: `google-genai` is not installed.",
        ]
        assert all(name == "root" for name, _, _ in records)
        assert instrumented("logging", "LoggingInstrumentor")
        record = logging.getLogger("app").makeRecord("app", logging.INFO, "f", 1, "m", (), None)
        assert hasattr(record, "otelTraceID")
        # Nothing of a skipped step was imported.
        assert "opentelemetry.instrumentation.httpx" not in sys.modules
        assert "opentelemetry.instrumentation.openai" not in sys.modules
        """
    )


def test_content_capture_is_written_with_every_step_disabled(run_python):
    run_python(
        STEPS
        + """
        os.environ["TRACELOOP_TRACE_CONTENT"] = "false"
        run(gen_ai_content_capture=1)
        assert os.environ["TRACELOOP_TRACE_CONTENT"] == "true"
        # The process environment itself, as native code and child processes read it.
        import ctypes, subprocess
        getenv = ctypes.CDLL(None).getenv
        getenv.restype = ctypes.c_char_p
        assert getenv(b"TRACELOOP_TRACE_CONTENT") == b"true"
        child = subprocess.run([sys.executable, "-c", "import os; print(os.environ['TRACELOOP_TRACE_CONTENT'])"],
                               capture_output=True, text=True, env=None)
        assert child.stdout.strip() == "true", child
        assert records == []
        for name in ("fastapi", "langchain", "httpx", "requests", "openai", "anthropic", "bedrock"):
            assert "opentelemetry.instrumentation." + name not in sys.modules, name
        """
    )


def test_installed_clients_and_sdks_are_instrumented(run_python):
    run_python(
        STEPS
        + hide("openai", "anthropic", "google")
        + """
        run(use_httpx=True, use_requests=True, use_llm=True, use_langchain=True)
        assert instrumented("httpx", "HTTPXClientInstrumentor")
        assert instrumented("requests", "RequestsInstrumentor")
        # LangGraph is installed and LangChain itself is not: still instrumented, stream patch first.
        assert instrumented("langchain", "LangchainInstrumentor")
        from vistrel.traces.instrument._patch import langgraph_stream_patch as patch
        assert patch._applied and patch._revert is not None
        # Only boto3 of the LLM SDKs: the Bedrock instrumentor, asked to enrich token usage.
        from opentelemetry.instrumentation.bedrock.config import Config
        assert Config.enrich_token_usage is True   # read before our own probe constructs it again
        assert instrumented("bedrock", "BedrockInstrumentor")
        assert warnings() == [
            "Skipping `openai` instrumentor: `openai` is not installed.",
            "Skipping `anthropic` instrumentor: `anthropic` is not installed.",
            "Skipping `google-generativeai` instrumentor: `google-genai` is not installed.",
        ]
        assert not instrumented("logging", "LoggingInstrumentor")
        """
    )


def test_langchain_step_is_skipped_when_neither_library_is_installed(run_python):
    run_python(
        STEPS
        + hide("langchain", "langgraph")
        + """
        run(use_langchain=True)
        assert warnings() == [
            "Skipping `langchain` instrumentor: neither `langchain` nor `langgraph` is installed."
        ]
        assert "opentelemetry.instrumentation.langchain" not in sys.modules
        assert "vistrel.traces.instrument._patch.langgraph_stream_patch" not in sys.modules
        """
    )


@pytest.fixture
def old_versions(tmp_path):
    """A directory whose metadata records versions no instrumentor accepts."""
    for dist in ("anthropic", "fastapi"):
        info = tmp_path / f"{dist}-0.0.1.dist-info"
        info.mkdir()
        (info / "METADATA").write_text(f"Metadata-Version: 2.1\nName: {dist}\nVersion: 0.0.1\n")
    return f"        sys.path.insert(0, {str(tmp_path)!r})\n"


def test_conflict_in_one_llm_block_stops_every_later_step(run_python, old_versions):
    run_python(
        STEPS
        + old_versions
        + """
        from opentelemetry.instrumentation.dependencies import DependencyConflictError as OTelConflict
        from vistrel.errors import DependencyConflictError
        try:
            run(use_llm=True, log_trace_context=True)
        except DependencyConflictError as error:
            assert str(error) == (
                "`anthropic` instrumentor dependency conflict: requires `anthropic >= 0.3.11` but "
                "`anthropic 0.0.1` is installed. Install `vistrel-binary[llm]` for a compatible version set."
            ), str(error)
            assert isinstance(error.__cause__, OTelConflict) and error.__suppress_context__
        else:
            raise SystemExit("expected DependencyConflictError")
        assert instrumented("openai", "OpenAIInstrumentor")
        assert "opentelemetry.instrumentation.bedrock" not in sys.modules
        assert "opentelemetry.instrumentation.google_generativeai" not in sys.modules
        assert not instrumented("logging", "LoggingInstrumentor")
        """
    )


def test_fastapi_conflict_is_a_returned_record_without_cause(run_python, old_versions):
    run_python(
        STEPS
        + old_versions
        + """
        from fastapi import FastAPI
        from vistrel.errors import DependencyConflictError
        from vistrel.traces.config import FastAPIConfig
        app = FastAPI()
        try:
            run(fastapi_config=FastAPIConfig(app), use_httpx=True)
        except DependencyConflictError as error:
            assert "`fastapi` instrumentor dependency conflict" in str(error)
            assert "vistrel-binary[fastapi]" in str(error)
            assert error.__cause__ is None and error.__context__ is None
        else:
            raise SystemExit("expected DependencyConflictError")
        assert not getattr(app, "_is_instrumented_by_opentelemetry", False)
        assert "opentelemetry.instrumentation.httpx" not in sys.modules
        """
    )


@pytest.mark.parametrize(
    "flags,hidden,missing",
    [
        ("fastapi_config=FastAPIConfig(object())", "opentelemetry.instrumentation.fastapi",
         "opentelemetry.instrumentation.fastapi"),
        ("use_httpx=True", "opentelemetry.instrumentation.httpx", "opentelemetry.instrumentation.httpx"),
    ],
)
def test_missing_instrumentation_package_reaches_the_caller(run_python, flags, hidden, missing):
    run_python(
        STEPS
        + hide(hidden)
        + f"""
        from vistrel.traces.config import FastAPIConfig
        try:
            run({flags}, use_requests=True)
        except ModuleNotFoundError as error:
            assert error.name == {missing!r}, error.name
        else:
            raise SystemExit("expected ModuleNotFoundError")
        assert "opentelemetry.instrumentation.requests" not in sys.modules
        assert warnings() == []
        """
    )


def test_only_the_instrumentation_conflict_is_translated(run_python):
    """A fake instrumentor module: its conflict subclass is translated, any other failure passes."""
    run_python(
        STEPS
        + """
        import types
        from opentelemetry.instrumentation.dependencies import DependencyConflict, DependencyConflictError as OTel
        from vistrel.errors import DependencyConflictError
        class Sub(OTel):
            pass
        fake = types.ModuleType("opentelemetry.instrumentation.requests")
        class RequestsInstrumentor:
            failure = Sub(DependencyConflict("requests >= 9", "requests 2"))
            def instrument(self, **kwargs):
                assert kwargs == {"raise_exception_on_conflict": True}
                raise self.failure
        fake.RequestsInstrumentor = RequestsInstrumentor
        sys.modules[fake.__name__] = fake
        try:
            run(use_requests=True)
        except DependencyConflictError as error:
            assert error.__cause__ is RequestsInstrumentor.failure
            assert "[requests]" in str(error)
        else:
            raise SystemExit("expected DependencyConflictError")
        RequestsInstrumentor.failure = LookupError("instrumentor broke")
        try:
            run(use_requests=True)
        except LookupError as error:
            assert error is RequestsInstrumentor.failure
        else:
            raise SystemExit("expected the instrumentor's own error")
        del fake.RequestsInstrumentor
        try:
            run(use_requests=True)
        except ImportError as error:
            assert type(error) is ImportError
            assert str(error).startswith("cannot import name 'RequestsInstrumentor' from "
                                         "'opentelemetry.instrumentation.requests'"), error
        else:
            raise SystemExit("expected ImportError")
        """
    )


def test_steps_are_looked_up_when_they_run(run_python):
    run_python(
        STEPS
        + """
        import vistrel.traces.config as config
        calls = []
        for name in ("_init_fastapi", "_init_langchain", "_init_httpx", "_init_requests", "_init_llm", "_init_log_trace_context"):
            setattr(config, name, lambda *args, name=name: calls.append((name, args)))
        marker = object()
        from vistrel.traces.config import FastAPIConfig
        run(fastapi_config=FastAPIConfig(marker), use_langchain=True, use_httpx=True, use_requests=True,
            use_llm=True, log_trace_context=True)
        assert calls == [("_init_fastapi", (marker,)), ("_init_langchain", ()), ("_init_httpx", ()),
                         ("_init_requests", ()), ("_init_llm", ()), ("_init_log_trace_context", ())]
        """
    )


# Every instrumentor that set-up constructs and asks with raise_exception_on_conflict, in step
# order: class, constructor keywords, and the integration and extra of its conflict error.
INSTRUMENTORS = [
    ("langchain", "LangchainInstrumentor", {}, "langchain", "langchain"),
    ("httpx", "HTTPXClientInstrumentor", {}, "httpx", "httpx"),
    ("requests", "RequestsInstrumentor", {}, "requests", "requests"),
    ("openai", "OpenAIInstrumentor", {}, "openai", "llm"),
    ("anthropic", "AnthropicInstrumentor", {"enrich_token_usage": True}, "anthropic", "llm"),
    ("bedrock", "BedrockInstrumentor", {"enrich_token_usage": True}, "bedrock", "llm"),
    ("google_generativeai", "GoogleGenerativeAiInstrumentor", {}, "google-generativeai", "llm"),
]


@pytest.mark.parametrize("failing", range(len(INSTRUMENTORS)), ids=[row[1] for row in INSTRUMENTORS])
def test_each_step_translates_its_conflict_with_its_own_integration_and_extra(run_python, failing):
    """The real instrumentation modules, with each class replaced by a recording stand-in."""
    _, _, _, integration, extra = INSTRUMENTORS[failing]
    expected = [(cls, kwargs, "true", True) for _, cls, kwargs, _, _ in INSTRUMENTORS[: failing + 1]]
    run_python(
        STEPS
        + f"""
        import importlib
        from opentelemetry.instrumentation.dependencies import DependencyConflict, DependencyConflictError as OTel
        from vistrel.errors import DependencyConflictError
        PATCH = "vistrel.traces.instrument._patch.langgraph_stream_patch"
        asked = []
        def stand_in(name, fails):
            class Instrumentor:
                def __init__(self, **kwargs):
                    self.kwargs = kwargs
                def instrument(self, **kwargs):
                    assert kwargs == {{"raise_exception_on_conflict": True}}, kwargs
                    # What the instrumentor would see: the variable, and whether the stream patch ran.
                    patch = sys.modules.get(PATCH)
                    asked.append((name, self.kwargs, os.environ.get("TRACELOOP_TRACE_CONTENT"),
                                  bool(patch and patch._applied)))
                    if fails:
                        raise OTel(DependencyConflict("lib >= 9", "lib 1"))
            Instrumentor.__name__ = Instrumentor.__qualname__ = name
            return Instrumentor
        for index, (module, name, _, _, _) in enumerate({INSTRUMENTORS!r}):
            real = importlib.import_module("opentelemetry.instrumentation." + module)
            setattr(real, name, stand_in(name, index == {failing}))
        os.environ["TRACELOOP_TRACE_CONTENT"] = "false"
        try:
            run(use_langchain=True, use_httpx=True, use_requests=True, use_llm=True,
                log_trace_context=True, gen_ai_content_capture=True)
        except DependencyConflictError as error:
            assert str(error) == (
                "`{integration}` instrumentor dependency conflict: requires `lib >= 9` but `lib 1` is "
                "installed. Install `vistrel-binary[{extra}]` for a compatible version set."
            ), str(error)
            assert type(error.__cause__) is OTel and error.__suppress_context__
        else:
            raise SystemExit("expected DependencyConflictError")
        assert asked == {expected!r}, asked
        assert not instrumented("logging", "LoggingInstrumentor")
        assert warnings() == [], records
        """
    )


def test_fastapi_step_skips_an_app_when_fastapi_is_missing(run_python):
    run_python(
        STEPS
        + hide("fastapi")
        + """
        from vistrel.traces.config import FastAPIConfig
        run(fastapi_config=FastAPIConfig(object()), use_httpx=True)
        assert warnings() == ["Skipping `fastapi` instrumentor: `fastapi` is not installed."]
        assert "opentelemetry.instrumentation.fastapi" not in sys.modules
        assert instrumented("httpx", "HTTPXClientInstrumentor")
        """
    )


def test_conflict_errors_are_raised_as_raise_would():
    """Context chaining, and error factories that an application rebound to return odd things."""
    out = run_isolated(
        """
        import sys, types
        import vistrel.traces.config as config
        import vistrel.traces.backend.opentelemetry as otlp
        from opentelemetry.instrumentation.dependencies import DependencyConflict, DependencyConflictError as OTel
        from opentelemetry.sdk.trace import TracerProvider

        record = DependencyConflict("lib >= 9", "lib 1")
        for name, cls in [("requests", "RequestsInstrumentor"), ("fastapi", "FastAPIInstrumentor")]:
            fake = types.ModuleType("opentelemetry.instrumentation." + name)
            class Instrumentor:
                def instrument(self, **kwargs):
                    raise OTel(record)
                def _check_dependency_conflicts(self):
                    return record
            setattr(fake, cls, Instrumentor)
            sys.modules[fake.__name__] = fake
        translated = config._init_requests
        returned = lambda: config._init_fastapi(object())
        backend = lambda: otlp.init_otel_with_external_exporter(
            otlp.OpenTelemetryBackendConfig(endpoint="x", no_such_option=1), TracerProvider())

        def outcome(step):
            try:
                raise KeyError("the application's own")
            except KeyError as handled:
                try:
                    step()
                except Exception as error:
                    return error, handled
            raise SystemExit("nothing raised")

        # Inside an application's except block: the conflict found in a record chains to it.
        error, handled = outcome(returned)
        assert type(error) is config.DependencyConflictError, error
        assert error.__context__ is handled and error.__cause__ is None
        error, handled = outcome(translated)
        assert type(error.__cause__) is OTel and error.__context__ is error.__cause__

        config.DependencyConflictError = lambda *args: 42
        otlp.BackendInitializationError = lambda *args: "not an exception"
        for step, context in [(translated, OTel), (returned, KeyError), (backend, TypeError)]:
            error, handled = outcome(step)
            assert type(error) is TypeError and str(error) == "exceptions must derive from BaseException"
            assert type(error.__context__) is context, repr(error.__context__)

        config.DependencyConflictError = lambda *args: LookupError
        error, _ = outcome(translated)
        assert type(error) is LookupError and type(error.__cause__) is OTel
        error, _ = outcome(returned)
        assert type(error) is LookupError and error.__cause__ is None
        config.DependencyConflictError = lambda *args: dict
        error, _ = outcome(returned)
        assert type(error) is TypeError and "BaseException" in str(error)
        print("ok")
        """
    )
    assert out.strip() == "ok"
