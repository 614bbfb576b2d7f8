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


# --------------------------------------------------------------------------
# Releases put off while an error leaves our frames
# --------------------------------------------------------------------------

# A call whose error leaves our frames while they hold many references that
# are the last ones: a masking export whose wrapped exporter raises, under a
# policy whose every rule's pattern hands out a fresh `sub` each time it is
# read. The plan of the export holds them all and is released by that error,
# so each is put off and freed once our catch has closed.
PUT_OFF_PRELUDE = """
import logging
import re
import sys

from opentelemetry import trace
from opentelemetry.sdk.trace import ReadableSpan, TracerProvider
from opentelemetry.sdk.trace.export import SpanExporter, SpanExportResult
from vistrel.logs.regex_pii_logger_handler import RegexLoggerHandler
from vistrel.traces.backend.opentelemetry import RedactedSpanExporter
from vistrel.traces.instrument.functions import FunctionsInstrumentor
from vistrel.traces.masking.config import (
    CompiledDenyFields,
    CompiledMaskingConfig,
    CompiledMaskingRule,
    MaskingConfig,
    MaskingMode,
)

trace.set_tracer_provider(TracerProvider())


def depth():
    frame, n = sys._getframe(1), 0
    while frame:
        frame, n = frame.f_back, n + 1
    return n


class Down(Exception):
    pass


class Raising(SpanExporter):
    def export(self, spans):
        raise Down("the collector is down")


class Kept(SpanExporter):
    def __init__(self):
        self.names = []

    def export(self, spans):
        self.names += [span.name for span in spans]
        return SpanExportResult.SUCCESS


class Sub:
    def __init__(self, pattern, on_free):
        self.real, self.on_free = pattern.sub, on_free

    def __call__(self, *args):
        return self.real(*args)

    def __del__(self):
        self.on_free()


class Pattern:
    \"\"\"A compiled pattern whose `sub` is a fresh object at every read.\"\"\"

    def __init__(self, text, on_free):
        self.real, self.on_free = re.compile(text), on_free

    @property
    def sub(self):
        return Sub(self.real, self.on_free)

    def __getattr__(self, name):
        return getattr(self.real, name)


def failing_export(count, on_free):
    rules = tuple(
        CompiledMaskingRule(name=f"r{i}", pattern=Pattern(f"q{i}z", on_free), placeholder="[r]")
        for i in range(count)
    )
    policy = CompiledMaskingConfig(
        rules=rules,
        deny_fields=CompiledDenyFields(fields=(), mask="[d]"),
        mode=MaskingMode.FAIL_CLOSED,
        on_report=None,
    )
    exporter = RedactedSpanExporter(Raising(), policy)
    span = ReadableSpan(name="span", attributes={"a": "b"})
    return lambda: exporter.export([span])


def traced():
    return "traced"


FunctionsInstrumentor().instrument(methods=[traced])

kept = Kept()
masking = RedactedSpanExporter(kept, CompiledMaskingConfig.from_masking_config(MaskingConfig()))

log_out = []
logger = logging.Logger("put-off", logging.INFO)
logger.addHandler(RegexLoggerHandler(True))
logger.addHandler(type("Keep", (logging.Handler,), {"emit": lambda self, r: log_out.append(r.getMessage())})())

CALLS_IN = {
    "traced": lambda: traced() == "traced",
    "masking": lambda: masking.export([ReadableSpan(name="mail a@b.example")]) is SpanExportResult.SUCCESS
    and kept.names[-1] == "mail [EMAIL]",
    "logging": lambda: logger.info("mail %s", "a@b.example") is None and "a@b.example" not in log_out[-1],
}
"""


@pytest.mark.parametrize("calls_in", ["traced", "masking", "logging"])
def test_thousands_put_off_are_freed_in_one_loop_at_the_depth_of_their_call(calls_in):
    # Each finaliser calls into the library, whose boundaries must join the
    # loop that frees the rest rather than start one of their own, which
    # would take one level per object and end in RecursionError.
    run_isolated(
        PUT_OFF_PRELUDE
        + f"""
freed = []

def on_free():
    assert CALLS_IN[{calls_in!r}]()
    freed.append(depth())

export = failing_export(3000, on_free)
here = depth()
try:
    export()
except Down as exc:
    assert str(exc) == "the collector is down" and exc.__cause__ is None, repr(exc)
    assert len(freed) == 3000, len(freed)
else:
    raise AssertionError("the exporter's error was lost")
assert max(freed) <= here + 8, (here, max(freed))
"""
    )


def test_finalisers_that_raise_or_put_off_more_are_freed_before_their_caller_sees_the_error():
    out = run_isolated(
        PUT_OFF_PRELUDE
        + """
seen = []
sys.unraisablehook = lambda u: seen.append(type(u.exc_value).__name__)
outer, inner = [], []

def on_inner_free():
    inner.append(depth())
    traced()

def on_outer_free():
    outer.append(depth())
    if len(outer) % 2:
        raise KeyError("from a finaliser")
    # A call of ours inside the finaliser puts off objects of its own: they
    # are freed before this finaliser sees its error, at that call's depth.
    before, here = len(inner), depth()
    try:
        failing_export(50, on_inner_free)()
    except Down:
        assert len(inner) == before + 50, (before, len(inner))
        assert max(inner[before:]) <= here + 8, (here, max(inner[before:]))
    else:
        raise AssertionError("the inner error was lost")

try:
    failing_export(1000, on_outer_free)()
except Down as exc:
    assert str(exc) == "the collector is down"
    assert len(outer) == 1000 and len(inner) == 500 * 50, (len(outer), len(inner))
    assert seen == ["KeyError"] * 500, seen[:3]
print("ok", max(outer))
"""
    )
    assert out.startswith("ok")


def test_a_deep_limit_and_a_small_stack_still_free_every_put_off_object():
    # Depth once grew with the number put off: with the limit raised out of
    # the way, the thread's C stack ran out instead.
    run_isolated(
        PUT_OFF_PRELUDE
        + """
import threading

sys.setrecursionlimit(100000)
threading.stack_size(1024 * 1024)
freed, result = [], []

def on_free():
    traced()
    freed.append(None)

def run():
    try:
        failing_export(5000, on_free)()
    except Down:
        result.append(len(freed))

thread = threading.Thread(target=run)
thread.start()
thread.join()
assert result == [5000], result
"""
    )


def test_each_thread_frees_what_its_own_calls_put_off():
    # A finaliser that lets the GIL go lets another thread pass our
    # boundaries in the middle of the drain: that thread frees only its own.
    run_isolated(
        PUT_OFF_PRELUDE
        + """
import threading
import time

freed_on, done = {}, {}

def worker(name):
    def on_free():
        freed_on.setdefault(name, []).append(threading.get_ident())
        time.sleep(0.0002)
        traced()

    try:
        failing_export(300, on_free)()
    except Down:
        done[name] = (threading.get_ident(), len(freed_on[name]))

threads = [threading.Thread(target=worker, args=(n,)) for n in range(4)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
for name, (ident, count) in done.items():
    assert count == 300 and set(freed_on[name]) == {ident}, (name, count, set(freed_on[name]), ident)
assert len(done) == 4, done
"""
    )
