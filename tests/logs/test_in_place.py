"""The in-place message contract both PII log handlers follow: `msg` and `args`
change together, whatever stops the rewrite between them."""

import logging
import sys

import pytest

from tests.support.log_chain import HandlerChain
from vistrel.logs.ner_pii_logger_handler import NerLoggerHandler
from vistrel.logs.regex_pii_logger_handler import RegexLoggerHandler

KTP = "3201234501900001"


class Ner(NerLoggerHandler):
    """The NER handler with its masking step answered here: no service is asked."""

    def process_message_using_ner(self, message):
        return message.replace(KTP, "[ID_KTP]")


HANDLERS = {
    "regex": (RegexLoggerHandler, (True,)),
    "ner": (Ner, ("http://127.0.0.1:9/v1/ner", "key", "masked", True)),
}


@pytest.fixture(params=HANDLERS.values(), ids=HANDLERS.keys())
def handler(request):
    """The handler, keeping what its `handleError` was given."""
    base, args = request.param

    class Reporting(base):
        def handleError(self, record):
            self.reported.append((sys.exception(), record.msg, record.args))

    built = Reporting(*args)
    built.reported = []
    return built


class ArgsRefused(logging.LogRecord):
    """A record that refuses its new `args`, after the handler has set `msg`."""

    refusal = None

    def __setattr__(self, name, value):
        if name == "args" and self.refusal is not None:
            raise self.refusal
        super().__setattr__(name, value)


def refusing(error):
    rec = ArgsRefused("app", logging.INFO, __file__, 1, "id %s", (KTP,), None)
    rec.refusal = error
    return rec


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3)], ids=["KeyboardInterrupt", "SystemExit"])
def test_an_interrupt_between_msg_and_args_leaves_both_as_they_were(handler, error):
    rec = refusing(error)
    with pytest.raises(BaseException) as caught:
        handler.handle(rec)
    assert caught.value is error and error.__context__ is None
    assert (rec.msg, rec.args) == ("id %s", (KTP,))
    assert handler.reported == []


def test_an_ordinary_failure_between_msg_and_args_is_reported_on_the_record_as_it_was(handler):
    error = ValueError("args refused")
    chain = HandlerChain("tests.in_place", "%(message)s")
    rec = refusing(error)
    chain.attach(handler).handle(rec)  # the logging call itself never sees the failure
    assert handler.reported == [(error, "id %s", (KTP,))]
    assert (rec.msg, rec.args) == ("id %s", (KTP,))
    # Later handlers get the record unmasked, as after any failed rewrite.
    assert chain.printed() == [f"id {KTP}"]
