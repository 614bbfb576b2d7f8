"""SentryBackendConfig and init_sentry: the record, the SDK options, the OpenTelemetry wiring and set-up failures.

Tests that initialise the real Sentry SDK or install the global propagator run
in a fresh interpreter; the others record the SDK call in place of the client.
"""

import inspect
import json

import pytest
import sentry_sdk
from sentry_sdk.integrations.opentelemetry import SentrySpanProcessor

import vistrel.traces.backend.sentry as sentry_package
from tests.support.pycompat import assert_same_type_error
from tests.support.standins import Provider
from vistrel.errors import BackendInitializationError, default_on_error
from vistrel.traces.backend.sentry import sentry as sentry_module
from vistrel.traces.backend.sentry.sentry import SentryBackendConfig, _init_otel_sentry, init_sentry
from vistrel.traces.masking.config import DEFAULT_MASKING_CONFIG, CompiledMaskingConfig

INIT_FAILED = "The Sentry backend could not be initialized. Correct the SentryBackendConfig settings."

# --------------------------------------------------------------------------
# The record
# --------------------------------------------------------------------------


def test_record_defaults_and_storage():
    config = SentryBackendConfig()
    assert vars(config) == {
        "on_error": default_on_error,
        "dsn": None,
        "environment": None,
        "release": None,
        "profiles_sample_rate": None,
        "send_default_pii": None,
        "disable_sentry_distributed_tracing": False,
        "additional_options": {},
    }
    assert config.on_error is default_on_error
    assert SentryBackendConfig().additional_options is not config.additional_options

    hook = object()
    config = SentryBackendConfig(
        send_default_pii=0, before_send_transaction=hook, dsn="d", traces_sample_rate=0.2, on_error=None, shutdown_timeout=1
    )
    # Attributes in the order the constructor sets them, values unchanged.
    assert list(vars(config)) == [
        "on_error", "dsn", "environment", "release", "profiles_sample_rate", "send_default_pii",
        "disable_sentry_distributed_tracing", "additional_options",
    ]
    assert config.on_error is None and config.send_default_pii == 0 and type(config.send_default_pii) is int
    assert list(config.additional_options.items()) == [
        ("before_send_transaction", hook), ("traces_sample_rate", 0.2), ("shutdown_timeout", 1)
    ]
    assert SentryBackendConfig.__doc__ == "Configuration object for Sentry initialization."
    assert config != SentryBackendConfig(dsn="d") and config == config


def test_one_class_object_for_the_package_and_the_module():
    assert sentry_package.SentryBackendConfig is SentryBackendConfig
    assert sentry_package.init_sentry is init_sentry
    assert SentryBackendConfig.__module__ == "vistrel.traces.backend.sentry.sentry"


def test_signatures():
    signature = inspect.signature(SentryBackendConfig)
    assert str(signature).replace(repr(default_on_error), "default_on_error") == (
        "(*, dsn=None, environment=None, release=None, profiles_sample_rate=None, send_default_pii=None, "
        "disable_sentry_distributed_tracing=False, on_error=default_on_error, **kwargs)"
    )
    assert signature.parameters["on_error"].default is default_on_error
    assert str(inspect.signature(init_sentry)) == "(config, tracer_provider, masking_config=None)"
    assert str(inspect.signature(_init_otel_sentry)) == "(tracer_provider, disable_sentry_distributed_tracing=False)"


class PythonSentryBackendConfig:  # the same signature, in Python
    def __init__(
        self,
        *,
        dsn=None,
        environment=None,
        release=None,
        profiles_sample_rate=None,
        send_default_pii=None,
        disable_sentry_distributed_tracing=False,
        on_error=default_on_error,
        **kwargs,
    ):
        pass


@pytest.mark.parametrize(
    "args,kwargs",
    [
        (("https://key@sentry.io/1",), {}),
        (("x", "y"), {"dsn": "d", "on_error": None, "extra": 1}),
        ((), {"self": 1}),
    ],
)
def test_record_argument_errors_read_like_python(args, kwargs):
    assert_same_type_error(
        lambda: SentryBackendConfig(*args, **kwargs),
        lambda: PythonSentryBackendConfig(*args, **kwargs),
        rename=("PythonSentryBackendConfig", "SentryBackendConfig"),
    )


# --------------------------------------------------------------------------
# init_sentry, with the SDK call recorded
# --------------------------------------------------------------------------


@pytest.fixture
def sdk(monkeypatch):
    """Records sentry_sdk.init and set_global_textmap instead of running them."""
    calls = []
    monkeypatch.setattr(sentry_sdk, "init", lambda *args, **kwargs: calls.append(("init", args, kwargs)))
    monkeypatch.setattr(sentry_module, "set_global_textmap", lambda propagator: calls.append(("textmap", propagator)))
    return calls


def test_sdk_receives_the_fixed_options_and_the_composed_hook(sdk):
    provider = Provider()
    init_sentry(SentryBackendConfig(dsn="http://key@127.0.0.1:1/1", release="r1"), provider)
    (processor,) = provider.processors
    assert isinstance(processor, SentrySpanProcessor)
    (textmap, init) = sdk
    assert textmap[0] == "textmap" and type(textmap[1]).__name__ == "SentryPropagator"
    assert init[1] == ()
    options = init[2]
    assert list(options) == [
        "dsn", "environment", "release", "send_default_pii", "traces_sample_rate", "profiles_sample_rate",
        "instrumenter", "before_send_transaction",
    ]
    assert {key: value for key, value in options.items() if key != "before_send_transaction"} == {
        "dsn": "http://key@127.0.0.1:1/1", "environment": None, "release": "r1", "send_default_pii": None,
        "traces_sample_rate": 1.0, "profiles_sample_rate": None, "instrumenter": "otel",
    }
    assert type(options["traces_sample_rate"]) is float
    assert options["before_send_transaction"].__qualname__ == "_chain_before_send_transaction.<locals>.chained"


def test_further_options_override_in_place_and_the_hook_is_composed(sdk):
    seen = []

    def hook(event, hint):
        seen.append(event["transaction"])
        return event

    config = SentryBackendConfig(
        dsn="mine", before_send_transaction=hook, instrumenter="sentry", traces_sample_rate=0.2, max_breadcrumbs=7
    )
    policy = CompiledMaskingConfig.from_masking_config(DEFAULT_MASKING_CONFIG)
    init_sentry(config, Provider(), policy)
    options = sdk[-1][2]
    assert list(options.items())[:7] == [
        ("dsn", "mine"), ("environment", None), ("release", None), ("send_default_pii", None),
        ("traces_sample_rate", 0.2), ("profiles_sample_rate", None), ("instrumenter", "sentry"),
    ]
    assert list(options)[7:] == ["before_send_transaction", "max_breadcrumbs"]
    composed = options["before_send_transaction"]
    assert composed is not hook and options["max_breadcrumbs"] == 7
    # The record is read, not changed.
    assert config.additional_options["before_send_transaction"] is hook
    event = composed({"transaction": "mail bob@example.com"}, {})
    assert seen == ["mail [EMAIL]"] and event["transaction"] == "mail [EMAIL]"


def test_on_error_is_read_at_set_up_and_a_none_hook_gives_no_application_stage(sdk, monkeypatch):
    from vistrel.traces.backend.sentry.postprocess import chain

    errors = []
    config = SentryBackendConfig(before_send_transaction=None, on_error=errors.append)
    init_sentry(config, Provider())
    config.on_error = None  # too late: the chain keeps the hook it was composed with
    composed = sdk[-1][2]["before_send_transaction"]

    def broken(event, hint, *, on_error=None):
        raise RuntimeError("conversion")

    monkeypatch.setattr(chain, "convert_otel_gen_ai_semconv_to_sentry_semconv", broken)
    event = {"transaction": "t"}
    assert composed(event, {}) is event
    assert len(errors) == 1 and isinstance(errors[0].__cause__, RuntimeError)


def test_disabled_distributed_tracing_keeps_the_propagator(sdk):
    provider = Provider()
    init_sentry(SentryBackendConfig(disable_sentry_distributed_tracing="yes"), provider)
    assert [call[0] for call in sdk] == ["init"] and len(provider.processors) == 1
    _init_otel_sentry(provider, 0)
    assert [call[0] for call in sdk] == ["init", "textmap"]


class WithoutSwitch:
    dsn = environment = release = send_default_pii = profiles_sample_rate = on_error = None
    additional_options = {}


def test_switch_is_read_inside_the_guard(sdk):
    with pytest.raises(BackendInitializationError) as raised:
        init_sentry(WithoutSwitch(), Provider())
    assert raised.value.args == (INIT_FAILED,)
    assert type(raised.value.__cause__) is AttributeError and raised.value.__suppress_context__


@pytest.mark.parametrize(
    "spoil,error",
    [
        (lambda config: setattr(config, "additional_options", 5), "'int' object is not a mapping"),
        (lambda config: delattr(config, "dsn"), "'SentryBackendConfig' object has no attribute 'dsn'"),
    ],
)
def test_failures_while_building_the_options_reach_the_caller_unchanged(sdk, spoil, error):
    config = SentryBackendConfig()
    spoil(config)
    provider = Provider()
    with pytest.raises((TypeError, AttributeError), match=error) as raised:
        init_sentry(config, provider)
    assert not isinstance(raised.value, BackendInitializationError)
    assert provider.processors == [] and sdk == []


def test_provider_failure_is_a_backend_initialization_error(sdk):
    failure = RuntimeError("provider is shut down")
    with pytest.raises(BackendInitializationError) as raised:
        init_sentry(SentryBackendConfig(), Provider(error=failure))
    assert raised.value.__cause__ is failure
    assert sdk == []


def test_interrupt_passes_the_guard_unchanged(sdk):
    with pytest.raises(KeyboardInterrupt):
        init_sentry(SentryBackendConfig(), Provider(error=KeyboardInterrupt()))


# --------------------------------------------------------------------------
# init_sentry with the real SDK (fresh interpreters)
# --------------------------------------------------------------------------

REAL_SETUP = """
import json
import sentry_sdk
from opentelemetry import propagate
from opentelemetry.sdk.trace import TracerProvider
from sentry_sdk.integrations.opentelemetry import SentryPropagator, SentrySpanProcessor
from vistrel.errors import BackendInitializationError
from vistrel.traces.backend.sentry import SentryBackendConfig, init_sentry

class Provider(TracerProvider):
    def __init__(self):
        super().__init__()
        self.added = []
    def add_span_processor(self, processor):
        self.added.append(processor)
        super().add_span_processor(processor)

provider = Provider()
before = propagate.get_global_textmap()
"""


def test_real_sdk_set_up(run_python):
    out = run_python(
        REAL_SETUP
        + """
def hook(event, hint):
    return event
config = SentryBackendConfig(dsn="http://key@127.0.0.1:9/1", before_send_transaction=hook,
                             traces_sample_rate=0.2, max_breadcrumbs=7)
init_sentry(config, provider)
init_sentry(config, provider)
options = sentry_sdk.get_client().options
print(json.dumps({
    "processors": [type(p).__name__ for p in provider.added],
    "propagator": type(propagate.get_global_textmap()).__name__,
    "rate": options["traces_sample_rate"],
    "breadcrumbs": options["max_breadcrumbs"],
    "instrumenter": options["instrumenter"],
    "hook": options["before_send_transaction"].__qualname__,
}))
"""
    )
    assert json.loads(out.stdout) == {
        "processors": ["SentrySpanProcessor", "SentrySpanProcessor"],
        "propagator": "SentryPropagator",
        "rate": 0.2,
        "breadcrumbs": 7,
        "instrumenter": "otel",
        "hook": "_chain_before_send_transaction.<locals>.chained",
    }


@pytest.mark.parametrize(
    "options,cause",
    [
        ({"dsn": "not a dsn"}, "BadDsn"),
        ({"dsn": "http://key@127.0.0.1:9/1", "no_such_option": 1}, "TypeError"),
    ],
)
def test_sdk_rejection_is_a_backend_initialization_error(run_python, options, cause):
    out = run_python(
        REAL_SETUP
        + f"""
try:
    init_sentry(SentryBackendConfig(**{options!r}), provider)
except BackendInitializationError as error:
    print(json.dumps({{
        "message": str(error.args[0]),
        "cause": type(error.__cause__).__name__,
        "processors": [type(p).__name__ for p in provider.added],
        "propagator": type(propagate.get_global_textmap()).__name__,
    }}))
"""
    )
    assert json.loads(out.stdout) == {
        "message": INIT_FAILED,
        "cause": cause,
        # Nothing registered before the failure is undone.
        "processors": ["SentrySpanProcessor"],
        "propagator": "SentryPropagator",
    }


def test_real_sdk_with_distributed_tracing_disabled(run_python):
    out = run_python(
        REAL_SETUP
        + """
init_sentry(SentryBackendConfig(dsn="http://key@127.0.0.1:9/1", disable_sentry_distributed_tracing=True), provider)
print(propagate.get_global_textmap() is before, [type(p).__name__ for p in provider.added])
"""
    )
    assert out.stdout.split("\n")[0] == "True ['SentrySpanProcessor']"
