"""The in-place message contract both PII log handlers follow: `msg` and `args`
change together, whatever stops the rewrite between them."""

import logging
import sys

import pytest

from tests.support.ctrl_c import SIGALRM_CTRL_C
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


# ---------------------------------------------------------------------------
# Record classes that run code when a field is stored: whatever the code does,
# the record ends either as it was or wholly rewritten.


class Hooked(logging.LogRecord):
    """A record whose class acts once on the next store of `field`: it takes
    the value first when `takes`, then raises `error`."""

    def __setattr__(self, name, value):
        hook = self.__dict__.get("hook")
        if hook and name == hook["field"]:
            del self.__dict__["hook"]
            if hook["takes"]:
                super().__setattr__(name, value)
            raise hook["error"]
        super().__setattr__(name, value)


def hooked(field, takes, error):
    rec = Hooked("app", logging.INFO, __file__, 1, "id %s", (KTP,), None)
    rec.__dict__["hook"] = {"field": field, "takes": takes, "error": error}
    return rec


def masked_text(handler):
    rec = logging.LogRecord("app", logging.INFO, __file__, 1, "id %s", (KTP,), None)
    handler.handle(rec)
    assert KTP not in rec.msg and rec.args == ()
    return rec.msg


def through_chain(handler, rec):
    """`rec` logged through the handler and a later one: what the logging call
    raised (an interrupt ends it there, so the later handler is then handed the
    record directly) and what the later handler printed."""
    chain = HandlerChain("tests.in_place", "%(message)s")
    try:
        chain.attach(handler).handle(rec)
    except BaseException as exc:
        chain.pass_on(rec)
        return exc, chain.printed()
    return None, chain.printed()


def assert_whole(rec, was, masked, printed):
    """The record is exactly as it was or wholly rewritten, and the later
    handler printed the text that state gives; returns which state."""
    if rec.msg is was[0]:
        assert rec.args is was[1]
        assert printed == [f"id {KTP}"]
        return "as it was"
    assert (rec.msg, rec.args) == (masked, ())
    assert printed == [masked]
    return "masked"


# What the class does, and the state the record must end in: a field it took
# and then raised on is put back, unless the record is whole already.
STORES = {
    "msg taken, then raises": ("msg", True, "as it was"),
    "args taken, then raises": ("args", True, "masked"),
    "msg refused": ("msg", False, "as it was"),
    "args refused": ("args", False, "as it was"),
}


@pytest.mark.parametrize("kind", [KeyboardInterrupt, SystemExit, ValueError])
@pytest.mark.parametrize("field,takes,ends", STORES.values(), ids=STORES.keys())
def test_a_store_that_raises_leaves_the_record_whole(handler, field, takes, ends, kind):
    masked = masked_text(handler)
    error = kind("stopped in a store")
    rec = hooked(field, takes, error)
    was = (rec.msg, rec.args)
    raised, printed = through_chain(handler, rec)
    assert assert_whole(rec, was, masked, printed) == ends
    # The repair raised nothing of its own: the failure goes on as it came.
    assert error.__context__ is None
    if kind is ValueError:
        assert raised is None
        assert handler.reported == [(error, rec.msg, rec.args)]
    else:
        assert raised is error
        assert handler.reported == []


class Sealed(logging.LogRecord):
    """Takes one new `msg`, raises `error` after taking it, and refuses every
    later one with a fresh ValueError, kept in `refusals`."""

    def __setattr__(self, name, value):
        error = self.__dict__.get("error")
        if error is None or name != "msg":
            super().__setattr__(name, value)
        elif "sealed" in self.__dict__:
            self.refusals.append(ValueError("msg is sealed"))
            raise self.refusals[-1]
        else:
            super().__setattr__(name, value)
            self.__dict__["sealed"] = True
            raise error


@pytest.mark.parametrize("kind", [KeyboardInterrupt, ValueError])
def test_a_class_that_will_not_take_the_old_msg_back_ends_rewritten(handler, kind):
    masked = masked_text(handler)
    rec = Sealed("app", logging.INFO, __file__, 1, "id %s", (KTP,), None)
    error = kind("stopped after taking msg")
    rec.__dict__.update(error=error, refusals=[])
    was = (rec.msg, rec.args)
    raised, printed = through_chain(handler, rec)
    assert assert_whole(rec, was, masked, printed) == "masked"
    # As a `finally` that raises: the refusal goes on, with the failure it
    # interrupted as its context, and as an ordinary error it is reported.
    (refusal,) = rec.refusals
    assert refusal.__context__ is error
    assert raised is None
    assert handler.reported == [(refusal, masked, ())]


def test_a_record_class_changed_after_use_is_looked_at_again(handler):
    class Record(logging.LogRecord):
        pass

    masked = masked_text(handler)
    first = Record("app", logging.INFO, __file__, 1, "id %s", (KTP,), None)
    handler.handle(first)
    assert (first.msg, first.args) == (masked, ())

    # Now `msg` keeps the first value it is given, and `args` raises after
    # taking an empty tuple: only the arguments read before the stores can
    # be put back.
    def keep_msg(self, value):
        self.__dict__.setdefault("msg", value)

    def take_args(self, value):
        self.__dict__["args"] = value
        if value == ():
            raise ValueError("arguments emptied")

    Record.msg = property(lambda self: self.__dict__["msg"], keep_msg)
    Record.args = property(lambda self: self.__dict__["args"], take_args)
    rec = Record("app", logging.INFO, __file__, 1, "id %s", (KTP,), None)
    was = (rec.msg, rec.args)
    raised, printed = through_chain(handler, rec)
    assert raised is None
    assert assert_whole(rec, was, masked, printed) == "as it was"
    assert [str(error) for error, _, _ in handler.reported] == ["arguments emptied"]


# ---------------------------------------------------------------------------
# Record classes that keep a field in a form of their own and hand out a new
# object on each read, or whose store quietly keeps the old value: what the
# record holds is read back and judged by what it stands for.


class Freezable(logging.LogRecord):
    """Once `frozen` names a field (after LogRecord's own store of it), each
    store of that field raises a fresh `refusal`, kept in `refusals`."""

    def __setattr__(self, name, value):
        if name == self.__dict__.get("frozen"):
            self.refusals.append(self.refusal(f"{name} is frozen"))
            raise self.refusals[-1]
        super().__setattr__(name, value)


class ArgsAsList(Freezable):
    @property
    def args(self):
        return tuple(self.__dict__["kept_args"])

    @args.setter
    def args(self, value):
        self.__dict__["kept_args"] = list(value)


class MsgAsBytes(Freezable):
    @property
    def msg(self):
        return self.__dict__["kept_msg"].decode()

    @msg.setter
    def msg(self, value):
        self.__dict__["kept_msg"] = value.encode()


class ArgsKeptWhenEmptied(logging.LogRecord):
    @property
    def args(self):
        return self.__dict__["kept_args"]

    @args.setter
    def args(self, value):
        if value != ():
            self.__dict__["kept_args"] = value


def ends_whole(rec, masked, printed):
    """Which whole state the record is in, as a later handler reads it: as it
    was (the same text, and arguments holding the very same items) or masked.
    The later handler printed the text of that state."""
    if (rec.msg, rec.args) == (masked, ()):
        assert printed == [masked]
        return "masked"
    assert rec.msg == "id %s"
    assert type(rec.args) is tuple and len(rec.args) == 1 and rec.args[0] is KTP
    assert printed == [f"id {KTP}"]
    return "as it was"


KEPT_AND_FROZEN = {
    "args as a list, args frozen": (ArgsAsList, "args"),
    "args as a list, msg frozen": (ArgsAsList, "msg"),
    "msg as bytes, msg frozen": (MsgAsBytes, "msg"),
    "msg as bytes, args frozen": (MsgAsBytes, "args"),
}


@pytest.mark.parametrize("kind", [KeyboardInterrupt, ValueError])
@pytest.mark.parametrize("cls,frozen", KEPT_AND_FROZEN.values(), ids=KEPT_AND_FROZEN.keys())
def test_a_record_that_hands_out_new_objects_and_refuses_a_field_ends_as_it_was(
    handler, cls, frozen, kind, capsys
):
    masked = masked_text(handler)
    rec = cls("app", logging.INFO, __file__, 1, "id %s", (KTP,), None)
    rec.__dict__.update(frozen=frozen, refusal=kind, refusals=[])
    raised, printed = through_chain(handler, rec)
    assert ends_whole(rec, masked, printed) == "as it was"
    # The later handler merged text and arguments without a failure, so its
    # report, which prints the arguments beside the text, never ran.
    assert capsys.readouterr().err == ""
    # Only the handler's own store was refused: the repair put nothing the
    # record already held, and the failure goes on as it came.
    (refusal,) = rec.refusals
    assert refusal.__context__ is None
    if kind is ValueError:
        assert raised is None
        assert handler.reported == [(refusal, "id %s", (KTP,))]
    else:
        assert raised is refusal
        assert handler.reported == []


def test_a_record_whose_args_quietly_stay_ends_as_it_was(handler, capsys):
    masked = masked_text(handler)
    rec = ArgsKeptWhenEmptied("app", logging.INFO, __file__, 1, "id %s", (KTP,), None)
    raised, printed = through_chain(handler, rec)
    assert ends_whole(rec, masked, printed) == "as it was"
    assert capsys.readouterr().err == ""
    # Nothing raised: the record simply stays unmasked, as its class keeps it.
    assert raised is None
    assert handler.reported == []


class ArgsHandedOutAsList(logging.LogRecord):
    """Keeps its arguments as a list and hands out a new list on each read."""

    @property
    def args(self):
        return list(self.__dict__["kept_args"])

    @args.setter
    def args(self, value):
        self.__dict__["kept_args"] = list(value)


def test_a_record_that_hands_out_its_args_as_a_list_ends_masked(handler, capsys):
    # An empty list formats as an empty tuple does: not at all.
    rec = ArgsHandedOutAsList("app", logging.INFO, __file__, 1, "id %s", (KTP,), None)
    raised, printed = through_chain(handler, rec)
    assert rec.msg.startswith("id [") and KTP not in rec.msg and rec.args == []
    assert printed == [rec.msg]
    assert capsys.readouterr().err == ""
    assert raised is None and handler.reported == []


class ArgsCopied(Freezable):
    """Hands out copies of its argument items: equal, never the same objects."""

    @property
    def args(self):
        return tuple(item.encode().decode() for item in self.__dict__["kept_args"])

    @args.setter
    def args(self, value):
        self.__dict__["kept_args"] = list(value)


@pytest.mark.parametrize("kind", [KeyboardInterrupt, ValueError])
def test_a_record_that_will_not_empty_copied_args_keeps_its_raw_text(handler, kind, capsys):
    # Neither whole state can be reached: the arguments read back are never
    # the very ones, and never emptied. The masked text must then not go in,
    # or it would stand beside copies of the raw values.
    rec = ArgsCopied("app", logging.INFO, __file__, 1, "id %s", (KTP,), None)
    rec.__dict__.update(frozen="args", refusal=kind, refusals=[])
    raised, printed = through_chain(handler, rec)
    assert (rec.msg, rec.args) == ("id %s", (KTP,))
    assert printed == [f"id {KTP}"]
    assert capsys.readouterr().err == ""
    # Its own store, putting the old arguments back, and emptying them.
    first, back, emptied = rec.refusals
    assert (emptied.__context__, back.__context__, first.__context__) == (back, first, None)
    if kind is ValueError:
        assert raised is None
        assert handler.reported == [(emptied, "id %s", (KTP,))]
    else:
        assert raised is emptied


# Ctrl-C at random moments while records pass the regex handler, whose class
# keeps a little bookkeeping in Python after each store, so that interrupts
# land inside the stores as well as between them.
CTRL_C_AT_RANDOM = """
import logging, random, signal, time
from vistrel.logs.regex_pii_logger_handler import RegexLoggerHandler

KTP = "3201234501900001"


class Counted(logging.LogRecord):
    def __setattr__(self, name, value):
        super().__setattr__(name, value)
        self.__dict__.setdefault("stores", []).append(name)


def fresh():
    return Counted("app", logging.INFO, "app.py", 1, "id %s", (KTP,), None)


handler = RegexLoggerHandler(True)
masked = fresh()
handler.handle(masked)
begin = time.perf_counter()
for _ in range(300):
    handler.handle(fresh())
length = (time.perf_counter() - begin) / 300

""" + SIGALRM_CTRL_C + """
random.seed(5000)
inside = as_it_was = rewritten = mixed = 0
for _ in range(records):
    rec = fresh()
    msg, args = rec.msg, rec.args
    fired = waiting = False
    try:
        signal.setitimer(signal.ITIMER_REAL, random.uniform(1e-6, 1.2 * length))
        handler.handle(rec)
        waiting = True
        until_fired()
    except KeyboardInterrupt:
        inside += not waiting
    if rec.msg is msg and rec.args is args:
        as_it_was += 1
    elif rec.msg == masked.msg and rec.args == ():
        rewritten += 1
    else:
        mixed += 1
print(records, inside, as_it_was, rewritten, mixed)
"""


def test_ctrl_c_at_random_moments_leaves_no_record_half_rewritten(run_python):
    out = run_python("records = 5000\n" + CTRL_C_AT_RANDOM).stdout
    records, inside, as_it_was, rewritten, mixed = map(int, out.split())
    assert inside > records // 4, inside
    assert as_it_was > 0 and rewritten > 0
    assert mixed == 0, (mixed, records)
