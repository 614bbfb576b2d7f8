"""The composed before-send hook: stage order, what each stage sees, and each stage's failure policy.

The masking and conversion stages run the real post-processing functions;
where a test needs one of them to fail, it rebinds the name in the chain
module, which the stages look up at call time.
"""

import inspect
import logging
import warnings

import pytest

from tests.support.isolated import run_isolated
from tests.support.leaks import traced_growth
from vistrel.errors import BeforeSendTransactionError
from vistrel.traces.backend import sentry as sentry_package
from vistrel.traces.backend.sentry import chain_before_send_transaction
from vistrel.traces.backend.sentry.postprocess import chain
from vistrel.traces.backend.sentry.postprocess.chain import (
    _build_masking_stage,
    _chain_before_send_transaction,
    gen_ai_semconv_stage,
)
from vistrel.traces.masking.config import DEFAULT_MASKING_CONFIG, CompiledMaskingConfig

EMAIL = "alice.liddell@example.com"

MASKING_FAILED = (
    "The masking stage failed, so the transaction event was dropped. Correct masking_config; if it is "
    "correct, report it to the Vistrel team."
)
HOOK_FAILED = (
    "The application's before_send_transaction raised, so Sentry drops the transaction event. Fix the "
    "before_send_transaction hook."
)
CONVERSION_FAILED = (
    "The gen-AI conversion stage failed, so the transaction event was sent as the conversion left it. "
    "Report it to the Vistrel team."
)
DEPRECATION = (
    "chain_before_send_transaction is an internal implementation detail. Pass your hook via "
    "SentryBackendConfig(before_send_transaction=...) and configure masking via "
    "TelemetryConfig(masking_config=...) instead of calling it directly."
)


@pytest.fixture(scope="module")
def policy():
    return CompiledMaskingConfig.from_masking_config(DEFAULT_MASKING_CONFIG)


class Delivered(list):
    """The errors an on_error hook received; `hook` is the hook."""

    def hook(self, error):
        self.append(error)


@pytest.fixture
def delivered():
    return Delivered()


def gen_ai_event(name=f"checkout for {EMAIL}"):
    return {
        "type": "transaction",
        "transaction": name,
        "contexts": {"trace": {"op": name, "data": {}}},
        "spans": [
            {
                "op": "chat gpt",
                "description": "chat gpt",
                "data": {"gen_ai.operation.name": "chat", "gen_ai.usage.reasoning_tokens": 7},
            }
        ],
    }


@pytest.fixture
def calls(monkeypatch):
    """Records the stages in the order they ran, with what they were given."""
    seen = []
    real_mask, real_convert = chain.mask_transaction_event, chain.convert_otel_gen_ai_semconv_to_sentry_semconv

    def mask(event, masking_config):
        seen.append(("mask", event))
        return real_mask(event, masking_config)

    def convert(event, hint, *, on_error=None):
        seen.append(("convert", event, hint, on_error))
        return real_convert(event, hint, on_error=on_error)

    monkeypatch.setattr(chain, "mask_transaction_event", mask)
    monkeypatch.setattr(chain, "convert_otel_gen_ai_semconv_to_sentry_semconv", convert)
    return seen


def test_masking_then_application_hook_then_conversion(policy, delivered, calls):
    hint = {"source": "test"}
    seen_by_hook = []

    def hook(event, hint_given):
        seen_by_hook.append((event["transaction"], event["spans"][0]["op"], hint_given))
        calls.append(("hook",))
        return event

    chained = _chain_before_send_transaction(hook, policy, delivered.hook)
    event = gen_ai_event()
    result = chained(event, hint)

    assert result is event
    assert [call[0] for call in calls] == ["mask", "hook", "convert"]
    # The application's hook only ever sees masked data, and before the conversion.
    assert seen_by_hook == [("checkout for [EMAIL]", "chat gpt", hint)]
    assert calls[2][2] is hint and calls[2][3] == delivered.hook
    assert result["spans"][0]["op"] == "gen_ai.chat"
    assert result["spans"][0]["data"]["gen_ai.usage.output_tokens.reasoning"] == 7
    assert delivered == []


def test_without_policy_or_hook_only_the_conversion_runs(calls):
    chained = _chain_before_send_transaction(None, None, None)
    event = gen_ai_event()
    assert chained(event, {}) is event
    assert [call[0] for call in calls] == ["convert"]
    assert event["transaction"] == f"checkout for {EMAIL}"
    assert event["spans"][0]["op"] == "gen_ai.chat"


def replacement_event():
    return {"type": "transaction", "transaction": "replacement", "spans": []}


@pytest.mark.parametrize(
    "hook_result,converted",
    [
        (None, False),
        ({}, True),  # false, but not None: the event goes on
        ("replacement", True),
    ],
)
def test_what_the_application_hook_returns_travels_on(policy, delivered, calls, hook_result, converted):
    returned = replacement_event() if hook_result == "replacement" else hook_result
    chained = _chain_before_send_transaction(lambda event, hint: returned, policy, delivered.hook)
    result = chained(gen_ai_event(), {})
    assert result is returned
    assert [call[0] for call in calls] == (["mask", "convert"] if converted else ["mask"])
    if converted:
        assert calls[-1][1] is returned
    assert delivered == []


@pytest.mark.parametrize("event", [None, {}])
def test_none_event_runs_no_stage_and_an_empty_one_runs_them_all(policy, calls, event):
    hook_calls = []
    chained = _chain_before_send_transaction(lambda e, h: hook_calls.append(e) or e, policy, None)
    assert chained(event, {}) is event
    if event is None:
        assert calls == [] and hook_calls == []
    else:
        assert [call[0] for call in calls] == ["mask", "convert"] and hook_calls == [event]


class WalkFailed(Exception):
    pass


def failing_walk(event, masking_config):
    raise WalkFailed("walk")


def failing_conversion(event, hint, *, on_error=None):
    event["touched"] = True
    raise WalkFailed("conversion")


@pytest.fixture(params=["on_error", "no on_error"])
def on_error(request, delivered):
    return delivered.hook if request.param == "on_error" else None


def test_masking_failure_drops_the_event(monkeypatch, policy, delivered, on_error, caplog):
    monkeypatch.setattr(chain, "mask_transaction_event", failing_walk)
    later = []
    monkeypatch.setattr(chain, "convert_otel_gen_ai_semconv_to_sentry_semconv", lambda *a, **k: later.append(a))
    chained = _chain_before_send_transaction(lambda e, h: later.append(e), policy, on_error)
    with caplog.at_level(logging.DEBUG):
        assert chained(gen_ai_event(), {}) is None
    assert later == []
    assert caplog.records == []
    if on_error is None:
        assert delivered == []
    else:
        (error,) = delivered
        assert type(error) is BeforeSendTransactionError
        assert error.args == (MASKING_FAILED,)
        assert isinstance(error.__cause__, WalkFailed)


def test_application_hook_failure_is_delivered_then_raised_again(delivered, on_error, calls, caplog):
    failure = ValueError("hook broke")

    def hook(event, hint):
        raise failure

    chained = _chain_before_send_transaction(hook, None, on_error)
    with caplog.at_level(logging.DEBUG), pytest.raises(ValueError) as raised:
        chained(gen_ai_event(), {})
    assert raised.value is failure
    # The traceback still reaches the application's own frame.
    assert raised.value.__traceback__.tb_next is not None
    assert calls == []
    assert caplog.records == []
    if on_error is None:
        assert delivered == []
    else:
        (error,) = delivered
        assert error.args == (HOOK_FAILED,) and error.__cause__ is failure


def test_conversion_failure_sends_the_event_as_left(monkeypatch, policy, delivered, on_error, caplog):
    monkeypatch.setattr(chain, "convert_otel_gen_ai_semconv_to_sentry_semconv", failing_conversion)
    event = gen_ai_event()
    with caplog.at_level(logging.DEBUG):
        result = _chain_before_send_transaction(None, policy, on_error)(event, {})
    assert result is event and event["touched"] is True
    assert event["transaction"] == "checkout for [EMAIL]"
    assert caplog.records == []
    if on_error is None:
        assert delivered == []
    else:
        (error,) = delivered
        assert error.args == (CONVERSION_FAILED,) and isinstance(error.__cause__, WalkFailed)


def test_default_on_error_logs_the_stage_failure(monkeypatch, caplog):
    from vistrel.errors import default_on_error

    monkeypatch.setattr(chain, "convert_otel_gen_ai_semconv_to_sentry_semconv", failing_conversion)
    with caplog.at_level(logging.ERROR, logger="vistrel.errors"):
        gen_ai_semconv_stage({}, {}, on_error=default_on_error)
    (record,) = caplog.records
    assert record.exc_info[1].args == (CONVERSION_FAILED,)
    assert isinstance(record.exc_info[1].__cause__, WalkFailed)


def test_failing_on_error_hook_does_not_change_the_stage_outcome(monkeypatch, policy, caplog):
    monkeypatch.setattr(chain, "mask_transaction_event", failing_walk)

    def broken_hook(error):
        raise RuntimeError("hook of the hook")

    with caplog.at_level(logging.ERROR, logger="vistrel.errors"):
        assert _chain_before_send_transaction(None, policy, broken_hook)(gen_ai_event(), {}) is None
    assert [r.getMessage() for r in caplog.records] == [MASKING_FAILED, "on_error failed. Correct the on_error hook."]


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
def test_interrupts_leave_every_stage_undelivered(monkeypatch, policy, delivered, interrupt):
    def raise_interrupt(*args, **kwargs):
        raise interrupt()

    chained = _chain_before_send_transaction(raise_interrupt, None, delivered.hook)
    with pytest.raises(interrupt):
        chained({}, {})
    monkeypatch.setattr(chain, "mask_transaction_event", raise_interrupt)
    with pytest.raises(interrupt):
        _chain_before_send_transaction(None, policy, delivered.hook)({}, {})
    monkeypatch.setattr(chain, "convert_otel_gen_ai_semconv_to_sentry_semconv", raise_interrupt)
    with pytest.raises(interrupt):
        gen_ai_semconv_stage({}, {}, on_error=delivered.hook)
    assert delivered == []


def test_a_hook_that_cannot_be_called_fails_at_the_first_event(delivered):
    chained = _chain_before_send_transaction("not callable", None, delivered.hook)
    with pytest.raises(TypeError):
        chained({}, {})
    assert [error.args for error in delivered] == [(HOOK_FAILED,)]


def test_deprecated_composer_warns_and_composes_without_on_error(monkeypatch, policy, caplog):
    with pytest.warns(DeprecationWarning) as warned:
        chained = chain_before_send_transaction(lambda e, h: e, policy)
    assert [str(w.message) for w in warned] == [DEPRECATION]
    assert warned[0].filename == __file__
    assert chain_before_send_transaction.__deprecated__ == DEPRECATION
    event = gen_ai_event()
    assert chained(event, {}) is event and event["transaction"] == "checkout for [EMAIL]"

    monkeypatch.setattr(chain, "mask_transaction_event", failing_walk)
    with warnings.catch_warnings(), caplog.at_level(logging.DEBUG):
        warnings.simplefilter("ignore", DeprecationWarning)
        assert chain_before_send_transaction(None, policy)(gen_ai_event(), {}) is None
        assert chain_before_send_transaction(None)({}, {}) == {}
    assert caplog.records == []


def test_interface():
    assert sentry_package.__all__ == ["SentryBackendConfig", "chain_before_send_transaction", "init_sentry"]
    assert str(inspect.signature(chain_before_send_transaction)) == (
        "(user_before_send_transaction, masking_config=None)"
    )
    assert str(inspect.signature(_chain_before_send_transaction)) == (
        "(user_before_send_transaction, masking_config, on_error)"
    )
    assert str(inspect.signature(_build_masking_stage)) == "(masking_config, on_error)"
    assert str(inspect.signature(gen_ai_semconv_stage)) == "(event, hint, *, on_error=None)"
    stage = _build_masking_stage(object(), None)
    chained = _chain_before_send_transaction(lambda e, h: e, None, None)
    assert stage.__qualname__ == "_build_masking_stage.<locals>.stage"
    assert chained.__qualname__ == "_chain_before_send_transaction.<locals>.chained"
    assert str(inspect.signature(chained)) == str(inspect.signature(stage)) == "(event, hint)"
    with pytest.raises(TypeError, match=r"chained\(\) missing 1 required positional argument: 'hint'"):
        chained({})


def test_chain_does_not_leak(monkeypatch, policy):
    monkeypatch.setattr(chain, "mask_transaction_event", failing_walk)
    masking_fails = _chain_before_send_transaction(None, policy, lambda error: None)

    def hook(event, hint):
        raise ValueError("no")

    hook_fails = _chain_before_send_transaction(hook, None, lambda error: None)
    passes = _chain_before_send_transaction(lambda event, hint: event, None, lambda error: None)

    def run(n):
        for _ in range(n):
            passes(gen_ai_event(), {})
            masking_fails({"transaction": "t"}, {})
            with pytest.raises(ValueError):
                hook_fails({"transaction": "t"}, {})

    run(200)
    grown = traced_growth(lambda: run(2000))
    assert grown < 64 * 1024, grown


@pytest.mark.parametrize(
    "rebind,call",
    [
        # The stages look these names up at call time; rebound to a stage or to a
        # composed hook, they recurse through C alone, without a Python frame.
        ("chain.mask_transaction_event = chain._chain_before_send_transaction(None, policy, errors.append)",
         "chain.mask_transaction_event({'transaction': 't'}, {})"),
        ("chain.mask_transaction_event = chain._build_masking_stage(policy, errors.append)",
         "chain.mask_transaction_event({'transaction': 't'}, {})"),
        ("chain.convert_otel_gen_ai_semconv_to_sentry_semconv = chain.gen_ai_semconv_stage",
         "chain.gen_ai_semconv_stage({'transaction': 't'}, {}, on_error=errors.append)"),
    ],
)
def test_a_stage_rebound_onto_itself_ends_in_recursion_error(rebind, call):
    out = run_isolated(
        f"""
        from vistrel.traces.backend.sentry.postprocess import chain
        from vistrel.traces.masking.config import DEFAULT_MASKING_CONFIG, CompiledMaskingConfig
        policy = CompiledMaskingConfig.from_masking_config(DEFAULT_MASKING_CONFIG)
        errors = []
        {rebind}
        {call}
        print([type(error.__cause__).__name__ for error in errors])
        """
    )
    # The innermost stage meets the limit and applies its own failure policy.
    assert out.split() == ["['RecursionError']"]
