"""Masking sessions: answers by mode, grouping, one report per item, delivery."""

import functools
import inspect
import logging
import sys
import textwrap
import threading

import pytest

from tests.support.isolated import run_isolated
from tests.support.pycompat import assert_same_type_error
from tests.support.standins import Reports
from vistrel.errors import VistrelError
from vistrel.traces.masking import session as session_module
from vistrel.traces.masking.config import (
    CompiledDenyFields,
    CompiledMaskingConfig,
    MaskingFailureGroup,
    MaskingMode,
    MaskingPatternSource,
    MaskingReport,
)
from vistrel.traces.masking.session import (
    DROPPED_VALUE,
    MaskingPatternError,
    MaskingSession,
    _deliver,
    _qualified_name,
)

LOGGER = "vistrel.traces.masking.session"


def policy(mode=MaskingMode.FAIL_CLOSED, on_report=None):
    return CompiledMaskingConfig(
        rules=(),
        deny_fields=CompiledDenyFields(fields=(), mask="[Redacted]"),
        mode=mode,
        on_report=on_report,
    )


@pytest.fixture
def reports():
    return Reports()


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return lambda: [r for r in caplog.records if r.name == LOGGER]


def raising(exc):
    def masker(value):
        raise exc

    return masker


def labelled(kind, pattern, exc):
    """A masker that labels `exc` the way a backend's masker does."""

    def masker(value):
        try:
            raise exc
        except Exception as caught:
            raise MaskingPatternError(kind=kind, pattern=pattern) from caught

    return masker


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text")


# --------------------------------------------------------------------------
# Module surface and the label
# --------------------------------------------------------------------------


def test_module_surface():
    assert DROPPED_VALUE == "[Dropped]"
    assert session_module.logger is logging.getLogger(LOGGER)
    assert isinstance(session_module._delivering, threading.local)
    assert str(inspect.signature(MaskingSession)) == "(config)"
    assert str(inspect.signature(MaskingPatternError)) == "(*, kind, pattern)"
    for name in ("mask", "close", "__enter__", "__exit__", "_record"):
        inspect.signature(getattr(MaskingSession, name))


@pytest.mark.parametrize(
    "kind,pattern,message",
    [
        ("rule", "EMAIL", "masking rule 'EMAIL' raised"),
        ("deny_field", r"api\.key", r"masking deny_field 'api\\.key' raised"),
        ("deny_field", "it's", "masking deny_field \"it's\" raised"),
    ],
)
def test_pattern_error_names_its_source(kind, pattern, message):
    error = MaskingPatternError(kind=kind, pattern=pattern)
    assert str(error) == message and error.args == (message,)
    assert error.source == MaskingPatternSource(kind=kind, pattern=pattern)
    assert isinstance(error, Exception) and not isinstance(error, VistrelError)


class PythonPatternError(Exception):  # the same signature, in Python
    def __init__(self, *, kind, pattern):
        pass


@pytest.mark.parametrize(
    "args,kwargs",
    [(("rule", "EMAIL"), {}), ((), {"kind": "rule"}), (("rule",), {"kind": "rule", "pattern": "EMAIL"})],
)
def test_pattern_error_takes_keywords_only(args, kwargs):
    assert_same_type_error(
        lambda: MaskingPatternError(*args, **kwargs),
        lambda: PythonPatternError(*args, **kwargs),
        rename=("PythonPatternError", "MaskingPatternError"),
    )


class PythonSession:  # the same signatures, in Python
    def __init__(self, config):
        pass

    def mask(self, value, masker):
        pass

    def close(self):
        pass

    def __exit__(self, exc_type, exc, tb):
        pass


@pytest.mark.parametrize(
    "call",
    [
        lambda cls: cls(policy(), policy()),
        lambda cls: cls(policy(), config=policy()),
        lambda cls: cls(policy()).mask("v", len, "extra"),
        lambda cls: cls(policy()).mask("v", len, self=None),
        lambda cls: cls(policy()).close(True),
        lambda cls: cls(policy()).__exit__(None, None),
    ],
)
def test_argument_errors_count_self_like_python(call):
    assert_same_type_error(
        lambda: call(MaskingSession),
        lambda: call(PythonSession),
        rename=("PythonSession", "MaskingSession"),
    )


# --------------------------------------------------------------------------
# mask: the answer for a value
# --------------------------------------------------------------------------


@pytest.mark.parametrize("result", [None, 0, "same", ["x"]])
def test_mask_returns_what_the_masker_returned(result):
    session = MaskingSession(policy())
    value = object()
    assert session.mask(value, lambda v: result) is result
    assert session.mask(value, lambda v: v) is value


@pytest.mark.parametrize("value", ["secret", ["a", "b"], 42, {"k": "v"}])
@pytest.mark.parametrize(
    "mode,keeps_value",
    [
        (MaskingMode.FAIL_OPEN, True),
        (MaskingMode.FAIL_CLOSED, False),
        # Only the FAIL_OPEN member itself lets a value through.
        ("fail_open", False),
        (None, False),
    ],
)
def test_failed_value_is_answered_by_mode(value, mode, keeps_value, reports):
    with MaskingSession(policy(mode, reports)) as session:
        answer = session.mask(value, raising(ValueError("boom")))
    if keeps_value:
        assert answer is value
    else:
        assert answer == DROPPED_VALUE
    assert reports[0].mode is mode


def test_clean_item_reports_nothing(reports):
    with MaskingSession(policy(on_report=reports)) as session:
        for value in ("a", 1, None):
            session.mask(value, lambda v: v)
    assert reports == []


# --------------------------------------------------------------------------
# Grouping
# --------------------------------------------------------------------------


def test_same_source_and_class_form_one_group(reports):
    first, second = KeyError("first"), KeyError("second")
    with MaskingSession(policy(on_report=reports)) as session:
        session.mask("a", labelled("rule", "EMAIL", first))
        session.mask("b", labelled("rule", "EMAIL", second))
    (report,) = reports
    (group,) = report.groups
    assert group == MaskingFailureGroup(
        source=MaskingPatternSource(kind="rule", pattern="EMAIL"),
        error_type="KeyError",
        error_message="'first'",
        count=2,
        exception=first,
    )
    assert group.exception is first
    assert report.total_failures == 2


def test_groups_are_keyed_by_source_kind_and_exact_class(reports):
    class SubValueError(ValueError):
        pass

    with MaskingSession(policy(on_report=reports)) as session:
        session.mask("a", labelled("rule", "EMAIL", ValueError("x")))
        session.mask("b", labelled("rule", "EMAIL", TypeError("x")))
        session.mask("c", labelled("deny_field", "EMAIL", ValueError("x")))
        session.mask("d", labelled("rule", "EMAIL", SubValueError("x")))
        session.mask("e", raising(ValueError("x")))
    keys = [(g.source, g.error_type) for g in reports[0].groups]
    assert keys == [
        (MaskingPatternSource(kind="rule", pattern="EMAIL"), "ValueError"),
        (MaskingPatternSource(kind="rule", pattern="EMAIL"), "TypeError"),
        (MaskingPatternSource(kind="deny_field", pattern="EMAIL"), "ValueError"),
        (
            MaskingPatternSource(kind="rule", pattern="EMAIL"),
            f"{__name__}.test_groups_are_keyed_by_source_kind_and_exact_class.<locals>.SubValueError",
        ),
        (None, "ValueError"),
    ]


def test_groups_ordered_by_count_then_first_failure(reports):
    counts = {"A": 1, "B": 3, "C": 1, "D": 3}
    with MaskingSession(policy(on_report=reports)) as session:
        for name, count in counts.items():
            session.mask(name, labelled("rule", name, ValueError(name)))
        for name, count in counts.items():
            for _ in range(count - 1):
                session.mask(name, labelled("rule", name, ValueError(name)))
    groups = reports[0].groups
    assert isinstance(groups, tuple)
    assert [(g.source.pattern, g.count) for g in groups] == [("B", 3), ("D", 3), ("A", 1), ("C", 1)]


def test_labels_unwrap_one_level_and_only_over_an_ordinary_cause(reports):
    bare = MaskingPatternError(kind="rule", pattern="EMAIL")
    over_interrupt = MaskingPatternError(kind="rule", pattern="IPV4")
    over_interrupt.__cause__ = KeyboardInterrupt()
    plain_with_cause = ValueError("outer")
    plain_with_cause.__cause__ = KeyError("inner")
    with MaskingSession(policy(on_report=reports)) as session:
        session.mask("a", raising(bare))
        session.mask("b", raising(over_interrupt))
        session.mask("c", raising(plain_with_cause))
    label_name = "vistrel.traces.masking.session.MaskingPatternError"
    summary = [(g.source, g.error_type, g.count, g.error_message, g.exception) for g in reports[0].groups]
    # Both labels stay themselves (one group: no source, same class); the
    # plain exception's own cause is ignored.
    assert summary == [
        (None, label_name, 2, "masking rule 'EMAIL' raised", bare),
        (None, "ValueError", 1, "outer", plain_with_cause),
    ]


def test_unprintable_exception_is_still_counted(reports):
    with MaskingSession(policy(on_report=reports)) as session:
        session.mask("a", raising(Unprintable()))
        session.mask("b", raising(Unprintable()))
    (group,) = reports[0].groups
    assert group.error_message == "<unprintable Unprintable>"
    assert group.count == 2


class Outer:
    class Inner(Exception):
        pass


@pytest.mark.parametrize(
    "cls,name",
    [
        (ValueError, "ValueError"),
        (MaskingPatternError, "vistrel.traces.masking.session.MaskingPatternError"),
        (Outer.Inner, f"{__name__}.Outer.Inner"),
    ],
)
def test_qualified_name(cls, name):
    assert _qualified_name(cls) == name


# --------------------------------------------------------------------------
# Closing: at most one report
# --------------------------------------------------------------------------


def test_close_reports_once(reports):
    session = MaskingSession(policy(on_report=reports))
    with session as entered:
        assert entered is session
        session.mask("a", raising(ValueError("x")))
        session.close()
        session.close()
    assert len(reports) == 1


def test_mask_after_close_is_answered_but_never_reported(reports):
    session = MaskingSession(policy(MaskingMode.FAIL_OPEN, reports))
    session.close()
    value = ["v"]
    assert session.mask(value, raising(ValueError("late"))) is value
    session.close()
    with session:
        pass
    assert reports == []


def test_no_hook_answers_without_delivering_or_logging(records):
    with MaskingSession(policy(on_report=None)) as session:
        assert session.mask("v", raising(ValueError("x"))) == DROPPED_VALUE
    assert records() == []


def test_scope_reports_and_propagates_the_traversal_error(reports):
    error = RuntimeError("rebuild failed")
    with pytest.raises(RuntimeError) as caught:
        with MaskingSession(policy(on_report=reports)) as session:
            session.mask("a", raising(ValueError("x")))
            raise error
    assert caught.value is error
    assert reports[0].groups[0].error_type == "ValueError"


def test_interrupt_from_masker_escapes_unrecorded(reports):
    with pytest.raises(KeyboardInterrupt):
        with MaskingSession(policy(on_report=reports)) as session:
            session.mask("a", raising(ValueError("before")))
            session.mask("b", raising(KeyboardInterrupt()))
    (report,) = reports
    assert [g.error_type for g in report.groups] == ["ValueError"]


# --------------------------------------------------------------------------
# Delivery
# --------------------------------------------------------------------------


def test_failing_hook_is_logged_and_called_again(records):
    calls = []

    def hook(report):
        calls.append(report)
        raise RuntimeError("hook broke")

    for _ in range(2):
        with MaskingSession(policy(on_report=hook)) as session:
            session.mask("a", raising(ValueError("x")))
    assert len(calls) == 2
    logged = records()
    assert len(logged) == 2
    record = logged[0]
    assert record.levelno == logging.ERROR
    assert record.msg == "masking report hook %r raised; the report was dropped"
    assert record.args == (hook,)
    assert record.getMessage() == f"masking report hook {hook!r} raised; the report was dropped"
    assert isinstance(record.exc_info[1], RuntimeError)
    assert record.exc_info[2] is not None
    assert session_module._delivering.active is False


def test_hook_interrupt_propagates_with_the_flag_reset(records):
    def hook(report):
        raise KeyboardInterrupt

    traversal = RuntimeError("traversal")
    with pytest.raises(KeyboardInterrupt) as caught:
        with MaskingSession(policy(on_report=hook)) as session:
            session.mask("a", raising(ValueError("x")))
            raise traversal
    assert caught.value.__context__ is traversal
    assert session_module._delivering.active is False
    assert records() == []


def test_interrupt_while_logging_the_hooks_failure_propagates_with_the_flag_reset(monkeypatch, reports):
    interrupt = SystemExit(2)

    class Interrupting:
        def exception(self, *args, **kwargs):
            raise interrupt

    monkeypatch.setattr(session_module, "logger", Interrupting())

    def broken(report):
        raise RuntimeError("hook broke")

    with pytest.raises(SystemExit) as caught:
        with MaskingSession(policy(on_report=broken)) as session:
            session.mask("a", raising(ValueError("x")))
    assert caught.value is interrupt
    # The flag is down again: the next item on this thread reaches its hook.
    with MaskingSession(policy(on_report=reports)) as session:
        session.mask("b", raising(ValueError("y")))
    assert len(reports) == 1


def test_nested_delivery_on_the_same_thread_is_dropped(records):
    inner_reports = Reports()
    outer_reports = []

    def outer_hook(report):
        outer_reports.append(report)
        inner = MaskingSession(policy(on_report=inner_reports))
        with inner:
            inner.mask("x", raising(ValueError("inner")))
        assert inner._closed and inner._failures == {}

    with MaskingSession(policy(on_report=outer_hook)) as session:
        session.mask("a", raising(ValueError("outer")))
    assert len(outer_reports) == 1 and inner_reports == []
    assert records() == []
    assert session_module._delivering.active is False
    # The flag is down again: the next item is delivered.
    with MaskingSession(policy(on_report=inner_reports)) as session:
        session.mask("a", raising(ValueError("next")))
    assert len(inner_reports) == 1


def test_flag_is_per_thread():
    barrier = threading.Barrier(2, timeout=10)
    delivered = []

    def hook(report):
        # Both hooks run at once: neither thread's flag blocks the other.
        barrier.wait()
        delivered.append(threading.get_ident())

    def item():
        with MaskingSession(policy(on_report=hook)) as session:
            session.mask("a", raising(ValueError("x")))

    threads = [threading.Thread(target=item) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(set(delivered)) == 2

    seen = []
    t = threading.Thread(target=lambda: seen.append(hasattr(session_module._delivering, "active")))
    t.start()
    t.join()
    assert seen == [False]


def test_deliver_looks_up_logger_and_flag_at_call_time(monkeypatch):
    calls = []

    class StandIn:
        def exception(self, *args, **kwargs):
            calls.append((args, kwargs, sys.exception()))

    monkeypatch.setattr(session_module, "logger", StandIn())
    flag = threading.local()
    monkeypatch.setattr(session_module, "_delivering", flag)
    error = ValueError("hook")

    def hook(report):
        assert flag.active is True
        raise error

    report = MaskingReport(mode=MaskingMode.FAIL_CLOSED, groups=())
    _deliver(hook, report)
    _deliver(None, report)
    # The format and the hook only: the hook's exception is the one being handled.
    assert calls == [(("masking report hook %r raised; the report was dropped", hook), {}, error)]
    assert flag.active is False


def _in_a_session(config):
    with MaskingSession(config) as session:
        session.mask("boom", labelled("rule", "MAIL", RuntimeError("exploded")))


def _through_the_otlp_exporter(config):
    from opentelemetry.sdk.trace import ReadableSpan
    from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

    from vistrel.traces.backend.opentelemetry import RedactedSpanExporter

    RedactedSpanExporter(InMemorySpanExporter(), config).export([ReadableSpan(name="boom")])


def _through_the_sentry_masker(config):
    from vistrel.traces.backend.sentry.postprocess.masking import mask_transaction_event

    mask_transaction_event({"type": "transaction", "transaction": "boom"}, config)


# The session's own methods, and the sessions the two backends keep on the stack.
SESSION_RUNS = {"session": _in_a_session, "otlp-exporter": _through_the_otlp_exporter,
                "sentry-masker": _through_the_sentry_masker}


@pytest.mark.parametrize("run", SESSION_RUNS.values(), ids=SESSION_RUNS.keys())
def test_report_classes_are_looked_up_when_a_report_is_built(run, reports):
    from unittest import mock

    from tests.support.standins import Exploding, hand_built

    config = hand_built(rules=[("MAIL", Exploding("@"))], on_report=reports)
    built = []

    def recording(cls):
        def build(**fields):
            built.append((cls.__name__, sorted(fields)))
            return cls(**fields)

        return build

    with (
        mock.patch.object(session_module, "MaskingFailureGroup", recording(MaskingFailureGroup)),
        mock.patch.object(session_module, "MaskingReport", recording(MaskingReport)),
    ):
        run(config)
    assert built == [
        ("MaskingFailureGroup", ["count", "error_message", "error_type", "exception", "source"]),
        ("MaskingReport", ["groups", "mode"]),
    ]
    assert reports.summary() == [[(MaskingPatternSource(kind="rule", pattern="MAIL"), "RuntimeError", 1)]]
    run(config)  # the module's own classes again, once restored
    assert len(built) == 2 and type(reports[1]) is MaskingReport and len(reports) == 2


def test_hook_that_drops_the_sessions_reference_to_itself_is_still_named(records):
    def fail(session, report):
        session._on_report = None  # the session held the hook's only reference
        raise RuntimeError("hook broke")

    session = MaskingSession(policy())
    session._on_report = functools.partial(fail, session)
    session.mask("a", raising(ValueError("x")))
    session.close()
    (record,) = records()
    assert record.args[0].func is fail


def test_close_refuses_a_record_that_is_not_keyed_by_pairs():
    session = MaskingSession(policy(on_report=Reports()))
    session._failures[None] = [1, ValueError("x"), "x"]
    with pytest.raises(TypeError):
        session.close()


# --------------------------------------------------------------------------
# Subclasses
# --------------------------------------------------------------------------


def test_subclass_overrides_are_reached(reports):
    seen = []

    class Counting(MaskingSession):
        def _record(self, exc):
            seen.append(exc)
            super()._record(exc)

        def close(self):
            seen.append("close")
            super().close()

    error = ValueError("x")
    with Counting(policy(on_report=reports)) as session:
        assert session.mask("a", raising(error)) == DROPPED_VALUE
    assert seen == [error, "close"]
    assert reports[0].groups[0].exception is error


# --------------------------------------------------------------------------
# A plain class
# --------------------------------------------------------------------------


def test_session_is_a_plain_class(reports):
    import copy
    import weakref

    assert MaskingSession.__bases__ == (object,) and type(MaskingSession) is type
    session = MaskingSession(policy(on_report=reports))
    assert vars(session) == {
        "_mode": MaskingMode.FAIL_CLOSED,
        "_on_report": reports,
        "_failures": {},
        "_closed": False,
    }
    ref = weakref.ref(session)
    session.note = "kept"
    assert ref() is session and session.note == "kept"
    twin = copy.copy(session)
    assert vars(twin) == vars(session) and twin._failures is session._failures
    del session, twin
    assert ref() is None


class FailureLog(dict):
    """A mapping an application might put in place of the session's record."""

    def __init__(self):
        super().__init__()
        self.writes = 0

    def __setitem__(self, key, value):
        self.writes += 1
        super().__setitem__(key, value)


@pytest.mark.parametrize("failures", [dict, FailureLog])
def test_failures_can_be_replaced(failures, reports):
    session = MaskingSession(policy(on_report=reports))
    session._failures = record = failures()
    session.mask("a", raising(ValueError("x")))
    session.mask("b", raising(ValueError("y")))
    assert session._failures is record and len(record) == 1
    if isinstance(record, FailureLog):
        assert record.writes == 1
    session.close()
    assert reports[0].groups[0].count == 2 and record == {}


@pytest.mark.parametrize("name", ["_record", "close", "mask", "__exit__"])
def test_methods_patched_on_the_class_are_honoured(name, reports):
    from unittest import mock

    calls = []
    original = getattr(MaskingSession, name)

    def spy(self, *args):
        calls.append(name)
        return original(self, *args)

    with mock.patch.object(MaskingSession, name, spy):
        with MaskingSession(policy(on_report=reports)) as session:
            assert session.mask("a", raising(ValueError("x"))) == DROPPED_VALUE
    assert calls == [name] and len(reports) == 1
    assert MaskingSession.__dict__[name] is original


def test_instance_attributes_shadow_methods_as_for_python(reports):
    seen = []
    session = MaskingSession(policy(on_report=reports))
    session._record = seen.append
    session.close = lambda: seen.append("close")
    error = ValueError("x")
    with session:
        session.mask("a", raising(error))
    assert seen == [error, "close"] and reports == []


# --------------------------------------------------------------------------
# Code that runs while a failure is recorded
# --------------------------------------------------------------------------

# Each snippet re-initialises the session from code that recording runs
# (hashing the grouping key, the exception's text), which replaces the record
# the session is writing to. A crash shows as a signal in the fresh interpreter.
REENTRANT_PRELUDE = """
from vistrel.traces.masking.config import CompiledDenyFields, CompiledMaskingConfig, MaskingMode
from vistrel.traces.masking.session import MaskingPatternError, MaskingSession
reports = []
cfg = CompiledMaskingConfig(rules=(), deny_fields=CompiledDenyFields(fields=(), mask="x"),
                            mode=MaskingMode.FAIL_CLOSED, on_report=reports.append)
session = MaskingSession(cfg)
def raising(exc):
    def masker(value):
        raise exc
    return masker
"""


@pytest.mark.parametrize(
    "snippet",
    [
        pytest.param(
            """
            class Meta(type):
                def __hash__(cls):
                    session.__init__(cfg)
                    return 1
            class Reentrant(Exception, metaclass=Meta):
                pass
            session.mask("v", raising(ValueError()))
            for _ in range(3):
                assert session.mask("v", raising(Reentrant())) == "[Dropped]"
            """,
            id="exception-metaclass-hash",
        ),
        pytest.param(
            """
            class Pattern(str):
                def __hash__(self):
                    session.__init__(cfg)
                    return str.__hash__(self)
            def labelled(value):
                try:
                    raise KeyError(value)
                except KeyError as exc:
                    raise MaskingPatternError(kind="rule", pattern=Pattern("EMAIL")) from exc
            session.mask("v", raising(ValueError()))
            for _ in range(3):
                session._record(MaskingPatternError(kind="rule", pattern="x"))
                assert session.mask("v", labelled) == "[Dropped]"
            """,
            id="pattern-str-subclass-hash",
        ),
        pytest.param(
            """
            class Talkative(Exception):
                def __str__(self):
                    session.__init__(cfg)
                    session._failures = None
                    return "talked"
            session.mask("v", raising(ValueError()))
            try:
                session.mask("v", raising(Talkative()))
            except TypeError:
                pass  # the record it writes to is gone, as for Python code
            else:
                raise AssertionError("expected TypeError")
            """,
            id="exception-text",
        ),
    ],
)
def test_reentrant_recording_never_crashes(snippet):
    out = run_isolated(REENTRANT_PRELUDE + textwrap.dedent(snippet) + "\nsession.close()\nprint('done')\n")
    assert out.strip().endswith("done")
