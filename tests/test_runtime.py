"""The native layer behaves like the Python it stands in for: argument errors,
bound methods, function attributes and class creation."""

import functools
import inspect
import pickle
import re
import textwrap

import pytest
from opentelemetry.instrumentation.dependencies import DependencyConflict

from tests.support.isolated import run_isolated, taking_every_watcher
from tests.support.pycompat import assert_same_type_error
from vistrel.errors import DependencyConflictError, _deliver_error


def _deliver_error_py(on_error, error, cause):  # the same signature, in Python
    pass


def _init_py(self, integration, conflict, extra):
    pass


@pytest.mark.parametrize(
    "args,kwargs",
    [
        ((1, 2, 3, 4), {}),
        ((1,), {}),
        ((), {}),
        ((1, 2), {"on_error": 1}),
        ((1, 2, 3), {"nope": 1}),
        ((), {"on_error": 1, "cause": 3}),
    ],
)
def test_argument_errors_read_like_python(args, kwargs):
    assert_same_type_error(
        lambda: _deliver_error(*args, **kwargs),
        lambda: _deliver_error_py(*args, **kwargs),
        rename=("_deliver_error_py", "_deliver_error"),
    )


@pytest.mark.parametrize("args", [(), ("x",), ("x", DependencyConflict("a", "b"), "y", "z")])
def test_method_argument_errors_count_self_like_python(args):
    assert_same_type_error(
        lambda: DependencyConflictError(*args),
        lambda: _init_py(object(), *args),
        rename=("_init_py", "DependencyConflictError.__init__"),
    )


def test_methods_bind_and_carry_function_attributes():
    init = DependencyConflictError.__dict__["__init__"]
    assert init.__name__ == "__init__"
    assert init.__qualname__ == "DependencyConflictError.__init__"
    assert init.__module__ == "vistrel.errors"
    assert str(inspect.signature(init)) == "(self, integration, conflict, extra)"
    error = DependencyConflictError.__new__(DependencyConflictError)
    bound = init.__get__(error, DependencyConflictError)
    assert inspect.ismethod(bound) and bound.__self__ is error
    assert str(inspect.signature(bound)) == "(integration, conflict, extra)"
    assert inspect.getfullargspec(init).args == ["self", "integration", "conflict", "extra"]
    assert init.__get__(None, DependencyConflictError) is init


def test_function_objects_have_a_dict_for_decorators():
    init = DependencyConflictError.__dict__["__init__"]

    @functools.wraps(init)
    def wrapper(*a, **k):
        return init(*a, **k)

    assert wrapper.__wrapped__ is init and wrapper.__qualname__ == init.__qualname__
    init.marker = "kept"
    try:
        assert init.__dict__["marker"] == "kept"
    finally:
        del init.marker


def test_classes_are_made_through_the_base_metaclass():
    from corvane_core.exceptions import BaseError

    from vistrel.errors import VistrelError

    assert type(VistrelError) is type(BaseError)
    assert VistrelError.__abstract__ is True  # the class keyword reached __init_subclass__
    assert DependencyConflictError.__abstract__ is False
    assert DependencyConflictError.__qualname__ == "DependencyConflictError"
    assert pickle.loads(pickle.dumps(DependencyConflictError)) is DependencyConflictError


# ----------------------------------------------------------------------------
# Error factories that the application rebound: raised as `raise` would
# ----------------------------------------------------------------------------


class Odd(Exception):
    def __new__(cls, *args):
        return 42


class Redirect:
    """A response the NER handler's redirect guard refuses: another origin."""

    status_code = 307
    is_redirect = True
    url = "http://127.0.0.1:9/v1/ner"
    headers = {"location": "http://127.0.0.1:10/elsewhere"}


def _functions_flag(monkeypatch, factory):
    from vistrel.traces.instrument import functions

    monkeypatch.setattr(functions, "InstrumentationError", factory)
    return lambda: functions.FunctionsInstrumentor().instrument(methods=[print], collect_input="yes")


def _masking(trigger):
    def rebind(monkeypatch, factory):
        from vistrel.traces.masking import config

        monkeypatch.setattr(config, "MaskingConfigError", factory)
        return lambda: trigger(config)

    return rebind


def _otlp_exporter(monkeypatch, factory):
    from opentelemetry.sdk.trace import TracerProvider

    from vistrel.traces.backend import opentelemetry as otlp

    monkeypatch.setattr(otlp, "BackendInitializationError", factory)
    config = otlp.OpenTelemetryBackendConfig(endpoint="http://127.0.0.1:9", no_such_option=1)
    return lambda: otlp.init_otel_with_external_exporter(config, TracerProvider())


def _ner_redirect(monkeypatch, factory):
    import types

    from vistrel.logs import ner_pii_logger_handler as ner

    def post(url, **kwargs):
        kwargs["hooks"]["response"](Redirect())

    requests = types.SimpleNamespace(post=post, exceptions=types.SimpleNamespace(RequestException=factory))
    monkeypatch.setattr(ner, "requests", requests)
    handler = ner.NerLoggerHandler(Redirect.url, "key", "masked", True)
    return lambda: handler.process_message_using_ner("message")


# name -> (rebinds the factory and returns the step that raises through it,
#          the cause that Python code in the same place raises from, or None)
RAISING_STEPS = {
    "function tracer: a flag that is no bool": (_functions_flag, None),
    "masking policy: an invalid rule name": (
        _masking(lambda c: c.MaskingRule(name="1bad", pattern="x")), None),
    "masking policy: duplicate rule names": (
        _masking(lambda c: c.MaskingConfig(rules=(c.MaskingRule(name="A", pattern="x"),) * 2)), None),
    "masking policy: an invalid rule pattern": (
        _masking(lambda c: c.CompiledMaskingRule.from_masking_rule(c.MaskingRule(name="N", pattern="("))),
        re.error),
    "masking policy: an invalid deny pattern": (
        _masking(lambda c: c.CompiledDenyFields.from_deny_fields(c.DenyFields(fields=("(",)))), re.error),
    "NER handler: a redirect to another origin": (_ner_redirect, None),
    "OTLP backend: an exporter that cannot be built": (_otlp_exporter, TypeError),
}


def _failing_factory(*args, **kwargs):
    raise ValueError("the factory failed")


FACTORIES = {
    "returns a non-exception": lambda *a, **k: 42,
    "returns an exception class": lambda *a, **k: LookupError,
    "returns a class that is no exception": lambda *a, **k: dict,
    "returns a class whose call answers a non-exception": lambda *a, **k: Odd,
    "returns another exception": lambda *a, **k: KeyError("another"),
    "raises": _failing_factory,
}


def _outcome(step):
    """What leaves `step` called inside an application's `except` block."""
    try:
        raise KeyError("the application's own")
    except KeyError:
        try:
            step()
        except Exception as error:
            return (type(error), str(error), type(error.__cause__), type(error.__context__),
                    error.__suppress_context__)
    raise AssertionError("nothing was raised")


def _raise_as_python(factory, cause):
    if cause is None:
        raise factory("message")
    try:
        raise cause("what was caught")
    except cause as caught:
        raise factory("message") from caught


@pytest.mark.parametrize("factory", FACTORIES.values(), ids=FACTORIES.keys())
@pytest.mark.parametrize("step", RAISING_STEPS, ids=RAISING_STEPS.keys())
def test_a_rebound_error_factory_is_raised_as_raise_would(monkeypatch, step, factory):
    rebind, cause = RAISING_STEPS[step]
    ours = _outcome(rebind(monkeypatch, factory))
    assert ours == _outcome(lambda: _raise_as_python(factory, cause))


# --------------------------------------------------------------------------
# The guard of the C++ paths
# --------------------------------------------------------------------------


def test_without_a_free_dict_watcher_a_rebound_name_is_still_honoured():
    # Other extensions hold every dictionary watcher slot before the package loads:
    # the guards then read the module's names on every call instead of being told.
    out = run_isolated(taking_every_watcher("PyDict_AddWatcher") + textwrap.dedent("""
        import json

        from vistrel.traces.backend.sentry.postprocess import gen_ai_semconv as module

        def converted():
            messages = [{"role": "user", "parts": [{"type": "text", "content": "hi"}]}]
            span = {"data": {"gen_ai.operation.name": "chat", "gen_ai.input.messages": json.dumps(messages)}}
            module.convert_otel_gen_ai_semconv_to_sentry_semconv({"spans": [span]}, None)
            return span["data"]["gen_ai.request.messages"]

        first = converted()
        original, calls = module._render_part, []
        module._render_part = lambda part, on_error: calls.append(part) or original(part, on_error)
        second = converted()
        module._render_part = original
        third = converted()
        print(taken > 0, first == second == third, len(calls))
    """))
    assert out.split() == ["True", "True", "1"]
