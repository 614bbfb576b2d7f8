"""Typed errors, the default hook and error delivery."""

import asyncio
import inspect
import logging

import pytest
from opentelemetry.instrumentation.dependencies import DependencyConflict

from vistrel import errors
from vistrel.errors import (
    BackendInitializationError,
    BeforeSendTransactionError,
    DependencyConflictError,
    InstrumentationError,
    MaskingConfigError,
    VistrelError,
    _deliver_error,
    default_on_error,
)


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.DEBUG, logger="vistrel.errors")
    return lambda: [r for r in caplog.records if r.name == "vistrel.errors"]


def caused(error_type=InstrumentationError, message="boom"):
    """A fresh typed error and an exception that was really raised."""
    try:
        raise KeyError("underlying")
    except KeyError as exc:
        return error_type(message), exc


@pytest.mark.parametrize(
    "cls,second_base,code,message",
    [
        (MaskingConfigError, ValueError, "VISTREL-MASKING-CONFIG",
         "Masking configuration failed. Correct the masking rules, deny fields, and masking_config."),
        (DependencyConflictError, None, "VISTREL-DEPENDENCY-CONFLICT",
         "Instrumentor dependency conflict. Install the vistrel-binary extra for the instrumented library."),
        (BackendInitializationError, None, "VISTREL-BACKEND-INITIALIZATION",
         "Backend initialization failed. Correct backend_config."),
        (InstrumentationError, TypeError, "VISTREL-INSTRUMENTATION",
         "Instrumentation failed. Correct the instrument() arguments; if they are correct, "
         "report it to the Vistrel team."),
        (BeforeSendTransactionError, None, "VISTREL-BEFORE-SEND-TRANSACTION",
         "Processing a Sentry transaction event failed. Correct before_send_transaction; if it is "
         "correct, report it to the Vistrel team."),
    ],
)
def test_error_classes(cls, second_base, code, message):
    bases = (VistrelError,) + ((second_base,) if second_base else ())
    assert cls.__bases__ == bases
    assert cls.__module__ == "vistrel.errors"
    assert (cls.code, cls.default_message) == (code, message)
    assert [k for k in vars(cls) if k in ("code", "default_message")] == ["code", "default_message"]
    assert issubclass(cls, errors.BaseError)


def test_root_is_abstract_and_declares_no_code():
    assert "code" not in vars(VistrelError) and "default_message" not in vars(VistrelError)
    with pytest.raises(TypeError):
        VistrelError("never raised itself")


@pytest.mark.parametrize("cls", [MaskingConfigError, BackendInitializationError, InstrumentationError])
def test_errors_take_one_message(cls):
    error = cls("what failed")
    assert str(error) == "what failed" and error.args == ("what failed",)
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        cls("a", "b")


def test_second_bases_catch_as_host_errors():
    with pytest.raises(ValueError):
        raise MaskingConfigError("x")
    with pytest.raises(TypeError):
        raise InstrumentationError("x")


@pytest.mark.parametrize(
    "conflict,detail",
    [
        (DependencyConflict("fastapi >= 0.92", "fastapi 0.58.0"),
         "requires `fastapi >= 0.92` but `fastapi 0.58.0` is installed"),
        (DependencyConflict("httpx >= 0.18", None), "requires `httpx >= 0.18` but `None` is installed"),
        (DependencyConflict(None, None, required_any=[], found_any=["langchain-core 0.1"]),
         "requires any of [] but found ['langchain-core 0.1']"),
        (DependencyConflict(None, None, required_any=("a >= 1", "b >= 2"), found_any=set()),
         "requires any of ['a >= 1', 'b >= 2'] but found []"),
        (DependencyConflict(None, None, required_any={"it's"}, found_any=None),
         "requires any of [\"it's\"] but found []"),
    ],
)
def test_dependency_conflict_message(conflict, detail):
    error = DependencyConflictError("fastapi", conflict, "llm")
    assert str(error) == (
        f"`fastapi` instrumentor dependency conflict: {detail}. "
        "Install `vistrel-binary[llm]` for a compatible version set."
    )
    assert vars(error) == {}


def test_dependency_conflict_arguments_by_keyword_and_missing():
    conflict = DependencyConflict("a", "b")
    by_kw = DependencyConflictError(integration="x", conflict=conflict, extra="y")
    assert str(by_kw) == str(DependencyConflictError("x", conflict, "y"))
    assert str(inspect.signature(DependencyConflictError)) == "(integration, conflict, extra)"
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'extra'"):
        DependencyConflictError("x", conflict)


def test_on_error_hook_type():
    import typing

    assert typing.get_args(errors.OnErrorHook) == ([VistrelError], type(None))


def test_no_hook_leaves_the_error_alone(records):
    error, cause = caused()
    assert _deliver_error(None, error, cause) is None
    assert error.__cause__ is None and records() == []


def test_default_hook_logs_the_error_with_its_cause(records, caplog):
    error, cause = caused()
    _deliver_error(default_on_error, error, cause)
    [record] = records()
    assert record.levelno == logging.ERROR and record.getMessage() == "boom"
    assert record.exc_info[1] is error and error.__cause__ is cause
    text = caplog.text
    assert text.index("KeyError: 'underlying'") < text.index("InstrumentationError: boom")


def test_hook_sees_the_cause_and_nothing_is_logged(records):
    seen = []
    error, cause = caused()
    _deliver_error(lambda e: seen.append((e, e.__cause__, e.__suppress_context__)), error, cause)
    assert seen == [(error, cause, True)] and records() == []


@pytest.mark.parametrize("hook", [lambda e: 1 / 0, "not callable"])
def test_failing_hook_is_contained_and_called_again(records, hook):
    calls = []

    def counting(e):
        calls.append(e)
        return hook(e) if callable(hook) else hook(e)

    error, cause = caused()
    _deliver_error(counting, error, cause)
    _deliver_error(counting, error, cause)
    assert len(calls) == 2
    first, second = records()[:2]
    assert first.getMessage() == "boom" and first.exc_info[1] is error
    assert second.getMessage() == "on_error failed. Correct the on_error hook."
    assert isinstance(second.exc_info[1], (ZeroDivisionError, TypeError))
    assert len(records()) == 4


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit, asyncio.CancelledError])
def test_interrupts_pass_through(records, interrupt):
    def hook(e):
        raise interrupt()

    error, cause = caused()
    with pytest.raises(interrupt):
        _deliver_error(hook, error, cause)
    assert records() == []


def test_default_hook_swallows_logging_failures():
    class Exploding(logging.Handler):
        def emit(self, record):
            raise RuntimeError("handler broke")

        def handleError(self, record):
            raise RuntimeError("and so did its error report")

    logger = logging.getLogger("vistrel.errors")
    handler = Exploding()
    logger.addHandler(handler)
    try:
        error, cause = caused()
        assert default_on_error(error) is None
        _deliver_error(lambda e: 1 / 0, error, cause)
    finally:
        logger.removeHandler(handler)


def test_default_hook_looks_up_the_module_logger_at_call_time(monkeypatch):
    seen = []

    class Recorder:
        def exception(self, msg, *args, **kwargs):
            seen.append((msg, args, kwargs))

    monkeypatch.setattr(errors, "logger", Recorder())
    error, _ = caused()
    default_on_error(error)
    assert seen == [("%s", (error,), {"exc_info": error})]
