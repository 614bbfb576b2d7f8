"""The regex PII log handler: masking steps, the in-place record contract, attaching."""

import inspect
import logging
import re
import threading
import traceback

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tests.support import pii_messages
from tests.support import pii_twin as twin
from tests.support.leaks import traced_growth
from tests.support.log_chain import HandlerChain, record, unique_logger_name
from tests.support.paths import both_paths
from tests.support.timing import best_time
from vistrel.logs import regex_pii_logger_handler as module
from vistrel.logs.regex_pii_logger_handler import RegexLoggerHandler, init_regex_pii_logging_handler

KTP = "3201234501900001"
NPWP = "12.345.678.9-012.345"


class AsWritten(RegexLoggerHandler):
    """Equal but not identical patterns: every step goes through `re` and `str.replace`.
    (The explicit default flag keeps `re`'s cache from handing back the same objects.)"""

    REGEX_KTP = re.compile(RegexLoggerHandler.REGEX_KTP.pattern, re.UNICODE)
    REGEX_NPWP = re.compile(RegexLoggerHandler.REGEX_NPWP.pattern, re.UNICODE)
    REGEX_PHONE_NUMBER = [re.compile(p.pattern, re.UNICODE) for p in RegexLoggerHandler.REGEX_PHONE_NUMBER]
    REGEX_EMAIL_ADDRESS = re.compile(RegexLoggerHandler.REGEX_EMAIL_ADDRESS.pattern, re.UNICODE)


# The handler class a test builds: ours, then one whose every step goes through `re`.
cls = both_paths(
    native=lambda monkeypatch: RegexLoggerHandler, as_written=lambda monkeypatch: AsWritten, scope="module"
)


@pytest.fixture
def chain():
    chain = HandlerChain("tests.regex_pii", "%(levelname)s %(message)s")
    yield chain
    chain.logger.handlers.clear()


# --------------------------------------------------------------------------
# Module and class surface
# --------------------------------------------------------------------------


def test_module_class_and_patterns_are_laid_out_as_documented(run_python):
    assert module.__doc__ == "Logger handler for regex-based preprocessing."
    assert [n for n in vars(module) if not n.startswith("__")] == [
        "logging", "re", "RegexLoggerHandler", "init_regex_pii_logging_handler"]
    assert RegexLoggerHandler.__bases__ == (logging.Handler,)
    assert RegexLoggerHandler.__doc__.startswith("Handler for preprocessing log messages using regex.")
    own = [n for n in vars(RegexLoggerHandler) if not n.startswith("__") or n == "__init__"]
    assert own == ["REGEX_KTP", "REGEX_NPWP", "REGEX_PHONE_NUMBER", "REGEX_EMAIL_ADDRESS", "__init__",
                   "process_message_using_regex", "mask_ktp_number", "mask_npwp_number",
                   "mask_phone_number", "mask_email_address", "emit"]
    patterns = [RegexLoggerHandler.REGEX_KTP, RegexLoggerHandler.REGEX_NPWP,
                *RegexLoggerHandler.REGEX_PHONE_NUMBER, RegexLoggerHandler.REGEX_EMAIL_ADDRESS]
    assert type(RegexLoggerHandler.REGEX_PHONE_NUMBER) is list
    assert [p.pattern for p in patterns] == [p.pattern for p in twin.PATTERNS]
    assert all(isinstance(p, re.Pattern) and p.flags == re.UNICODE for p in patterns)
    assert str(inspect.signature(RegexLoggerHandler)) == "(pii_regex_process_enabled=False)"
    assert str(inspect.signature(RegexLoggerHandler.mask_phone_number)) == "(self, phone_number)"
    assert str(inspect.signature(init_regex_pii_logging_handler)) == (
        "(logger_name, pii_regex_process_enabled=False)")
    # The package entry holds its docstring and loads neither handler.
    run_python(
        """
        import sys, vistrel.logs
        assert vistrel.logs.__doc__ == "Logger Modules."
        assert [n for n in vars(vistrel.logs) if not n.startswith("__")] == []
        assert not [m for m in sys.modules if m.startswith("vistrel.logs.")]
        """
    )


def test_the_as_written_variant_really_uses_other_pattern_objects():
    assert AsWritten.REGEX_KTP is not RegexLoggerHandler.REGEX_KTP
    assert AsWritten.REGEX_PHONE_NUMBER[0] is not RegexLoggerHandler.REGEX_PHONE_NUMBER[0]


def test_constructor_defaults_and_stores_the_switch_unchanged():
    handler = RegexLoggerHandler()
    assert handler.pii_regex_process_enabled is False
    assert handler.level == logging.NOTSET and handler.formatter is None
    switch = ["on"]
    assert RegexLoggerHandler(switch).pii_regex_process_enabled is switch
    with pytest.raises(TypeError, match=r"__init__\(\) takes from 1 to 2 positional arguments but 3"):
        RegexLoggerHandler(True, 1)
    with pytest.raises(TypeError, match=r"mask_ktp_number\(\) missing 1 required positional argument"):
        handler.mask_ktp_number()


# --------------------------------------------------------------------------
# Masking steps
# --------------------------------------------------------------------------

STEP_CASES = [
    # identity-card numbers
    ("id " + KTP + " ok", "id 32******01 ok"),
    ("9" + KTP, "932******01"),                      # 17 digits: the last 16 are the number
    (KTP + "x", KTP + "x"),                          # a letter right after: not a number
    (KTP + " and x" + KTP + "y", "32******01 and x32******01y"),  # replace-all reaches both
    ("٣٢٠١٢٣٤٥01٩٠٠٠٠١", "٣٢******٠١"),              # any Unicode decimal digit
    # The found number is the run's last 16 digits; replace-all takes the first,
    # non-overlapping occurrence, which here overlaps the found one in its kept
    # "12" and leaves it whole, so a second round masks it too.
    ("1212121201121212" "12121201121212", "12******12******12"),
    # tax numbers
    ("npwp " + NPWP + ".", "npwp 12.***.***.45."),
    # phone numbers
    ("call +6281234567890 now", "call +628******7890 now"),
    ("call 0812-3456-7890", "call 0812******7890"),
    ("call +62 812 3456 7890", "call +62 ******7890"),
    ("+62812345678901234", "+62812345678901234"),    # longer than either pattern allows
    ("x081234567890", "x081234567890"),              # a word character right before
    # e-mail addresses
    ("mail john.doe@example.com", "mail jo******om"),
    ("#ob@example.com and bob@example.com", "#ob******om and bob******om"),
    # steps in order: numbers first, so a phone pattern never sees them
    (KTP + " " + NPWP + " 081234567890 a@b.cc", "32******01 12.***.***.45 0812******7890 a@******cc"),
    ("no personal data, 100% plain", "no personal data, 100% plain"),
]


@pytest.mark.parametrize("message,expected", STEP_CASES)
def test_process_masks_each_entity(cls, message, expected):
    assert twin.process_message(message) == expected  # the oracle agrees with the table
    assert cls().process_message_using_regex(message) == expected


# Two occurrences of a found text that share only kept characters: replacing
# the first leaves the second whole, and with it the number or address.
LEFT_WHOLE_CASES = [
    ("x 28235282352823528235282352823528 y", "x 282******282******28 y"),
    ("npwp 12.345.678.9-012.312.345.678.9-012.312", "npwp 12.***.***.12.***.***.12"),
    # the pair sits where the pattern finds nothing; replace-all reaches it
    ("x08123456081234560812 081234560812", "x0812******0812******0812 0812******0812"),
    (" 021 021 021 021 021", " 021 ****** 021 ****** 021"),
    ("mail ab@mail.ab@mail.ab", "mail ab******ab******ab"),
]


@pytest.mark.parametrize("message,expected", LEFT_WHOLE_CASES)
def test_no_found_text_is_left_whole(cls, message, expected):
    handler = cls()
    assert handler.process_message_using_regex(message) == expected
    assert twin.process_message(message) == expected
    found = [f for found, _ in twin.passes(message) for f in found]
    assert found and not any(f in expected for f in found)
    # One round of replacements, as before, left a found text readable.
    assert any(f in twin.process_message(message, as_written=True) for f in found)


class Stubborn(str):
    def replace(self, old, new, count=-1):
        return self


def test_further_rounds_end_whatever_the_pattern_finds():
    # Found texts that their masked value holds, or that hold "*", are
    # replaced once: repeating could never remove them.
    handler = RegexLoggerHandler()
    handler.REGEX_EMAIL_ADDRESS = re.compile(r"an|\*+")
    text = "banana ** ana"
    expected = text
    for found in re.findall(r"an|\*+", text):
        expected = expected.replace(found, found[:2] + "******" + found[-2:])
    assert handler.mask_email_address(text) == expected
    # A text whose own `replace` changes nothing gets the one round it asks for.
    stubborn = Stubborn("x 28235282352823528235282352823528 y")
    assert handler.mask_ktp_number(stubborn) is stubborn


# Replaced tax patterns whose found texts start or end with the "." that
# begins and ends the tax middle: a masked value's kept characters and that
# "." can form a new occurrence, each round one more period of a long run.
REPLACED_TAX = [r"abcdefab\.", r"(?:ab){3,}\.", r"[abc]{6}b\.|\.[ab]{7}", r"ab\.[^x]{5}", r"[ab.*]{8}"]
TAX_PIECES = ["abcdef", "ab", "ab.", "abcdefab.", ".", "a", "b", "cdef", "*", "x", ".***.***."]


def with_tax(pattern):
    """The twin's steps with the tax pattern replaced."""
    return (twin.PASSES[0], (pattern, *twin.PASSES[1][1:]), *twin.PASSES[2:])


def test_masks_forming_new_occurrences_take_a_few_rounds_then_hide_what_is_left():
    handler = RegexLoggerHandler()
    handler.REGEX_NPWP = re.compile(r"abcdefab\.")
    text = "abcdef" * 16_000 + "abcdefab."
    masked = handler.mask_npwp_number(text)
    assert masked == twin._pass(text, *with_tax(handler.REGEX_NPWP)[1])[1]
    # Each round uncovers one more period: three rounds of masks, then the
    # occurrence still whole is hidden entirely and no found text is left.
    assert masked == "abcdef" * 15_997 + "*" * 12 + ".***.b" + ".***.***.b" * 2 + "."
    assert "abcdefab." not in masked


@settings(max_examples=300, deadline=None)
@given(pattern=st.sampled_from(REPLACED_TAX),
       text=st.tuples(st.integers(0, 40), st.lists(st.sampled_from(TAX_PIECES), max_size=20))
       .map(lambda t: "abcdef" * t[0] + "".join(t[1])))
def test_replaced_patterns_match_the_twin_and_leave_no_found_text(cls, pattern, text):
    handler = cls()
    handler.REGEX_NPWP = re.compile(pattern)
    steps = with_tax(handler.REGEX_NPWP)
    assert handler.process_message_using_regex(text) == twin.process_message(text, steps=steps)
    found, masked = twin._pass(text, *steps[1])
    assert handler.mask_npwp_number(text) == masked
    # Found texts that hold "*" or no more than their masked value shows are replaced once.
    assert not any(f in masked for f in found if "*" not in f and len(f) > 7)


def test_masked_values_keep_their_documented_lengths():
    handler = RegexLoggerHandler()
    assert len(handler.mask_ktp_number(KTP)) == 10
    assert len(handler.mask_npwp_number(NPWP)) == 13
    assert len(handler.mask_phone_number("+62 812 3456 7890")) == 14
    assert len(handler.mask_email_address("someone.long@sub.example.org")) == 10


FRAGMENTS = [
    KTP, "3201234541900001", "1234567871123456", "٣٢٠١٢٣٤٥01٩٠٠٠٠١", NPWP, "١٢.345.678.9-012.345",
    "+6281234567890", "081234567890", "6281234567", "0812-3456-7890", "+62 812 3456 7890",
    "0 21 123 4567", "021-1234-5678", "62 8١٢ ١٢٣ ٤٥٦٧", "john.doe@example.com", "ob@example.com",
    "bob@example.com", "a@b.cc", "x%y+z@mail-srv.co.id", "a@b@c.de.fg", "@", ".", "-", "+", "_", "%",
    "*", "0", "62", "+62", "1212121201121212", "12121201121212", "\u00a0", "\t", " ", "\x1c", "é", "Ж", "𝟙", "٣", "x", "Z", "12", "81", "ab",
]
TEXTS = st.lists(
    st.one_of(st.sampled_from(FRAGMENTS), st.text("0123456789+-.@_% \tabxyZé٣𝟙*\u2003", max_size=4)),
    max_size=24,
).map("".join)
STEPS = ["mask_ktp_number", "mask_npwp_number", "mask_phone_number", "mask_email_address"]


@settings(max_examples=400, deadline=None)
@given(text=TEXTS)
def test_every_step_matches_findall_and_sequential_replace(cls, text):
    handler = cls()
    for step in STEPS:
        assert getattr(handler, step)(text) == getattr(twin, step)(text), step
    assert handler.process_message_using_regex(text) == twin.process_message(text)


def test_many_repeated_and_overlapping_items_match_the_sequential_steps():
    overlapping = "1212121201121212"  # shares its first and last two digits with itself
    parts = []
    for i in range(3000):
        parts.append(f"user{i % 40}@example{i % 3}.com")
        parts.append(overlapping + overlapping[2:] if i % 7 == 0 else f"32{i % 50:06d}0{1 + i % 9}123456")
        parts.append(f"+62812{i % 997:07d} / 0812-{i % 89:04d}-1234 / ob@example1.com")
    message = "; ".join(parts)
    assert RegexLoggerHandler().process_message_using_regex(message) == twin.process_message(message)


def _emit_cost(handler, text):
    return best_time(handler.emit, setup=lambda: record(text))


@pytest.mark.parametrize("family", pii_messages.FAMILIES.values(), ids=pii_messages.FAMILIES.keys())
def test_eight_times_the_message_costs_about_eight_times_the_time(family):
    handler = RegexLoggerHandler(True)
    short, long = family(40_000), family(320_000)
    # Generous: locating each found text on its own cost 27 to 51 times as much.
    assert _emit_cost(handler, long) <= 20 * _emit_cost(handler, short)


def test_non_str_input_fails_as_findall_does():
    with pytest.raises(TypeError, match="expected string or bytes-like object"):
        RegexLoggerHandler().process_message_using_regex(12)


# --------------------------------------------------------------------------
# The in-place record contract
# --------------------------------------------------------------------------


def test_enabled_handler_rewrites_the_record_for_later_handlers(cls, chain):
    logger = chain.attach(cls(True))
    logger.info("user %s paid 100%%, mail %s", KTP, "a.b@example.com")
    logger.info({"email": "a.b@example.com"})  # a msg that is not a string
    assert chain.printed() == [
        "INFO user 32******01 paid 100%, mail a.******om",
        "INFO {'email': 'a.******om'}",
    ]
    rec = record("user %s", (KTP,))
    cls(True).handle(rec)
    assert (rec.msg, rec.args) == ("user 32******01", ())
    plain = record("nothing %s", ("here",))
    cls(True).handle(plain)
    assert (plain.msg, plain.args) == ("nothing here", ())


def test_switched_off_handler_leaves_the_record_unformatted(chain, capsys):
    calls = []

    class Msg:
        def __str__(self):
            calls.append(1)
            return "never %d"

    handler = RegexLoggerHandler()
    rec = record(Msg(), ("not a number",))
    handler.handle(rec)
    assert calls == [] and rec.args == ("not a number",)
    assert capsys.readouterr().err == ""
    handler.pii_regex_process_enabled = 1  # read at every record
    rec = record("id %s", (KTP,))
    handler.handle(rec)
    assert rec.msg == "id 32******01"


class ExplodingStr:
    def __str__(self):
        raise ValueError("cannot render")


@pytest.mark.parametrize(
    "msg,args,failure",
    [("user %d", ("x",), "TypeError"), (ExplodingStr(), (), "ValueError: cannot render"),
     ("user %s %s", (KTP,), "not enough arguments")],
    ids=["numeric-placeholder", "str-raises", "too-few-args"],
)
def test_a_record_that_cannot_be_formatted_is_reported_and_left_as_it_was(cls, chain, capsys, msg, args, failure):
    rec = record(msg, args)
    cls(True).handle(rec)
    assert rec.msg is msg and rec.args == args
    err = capsys.readouterr().err
    assert "--- Logging error ---" in err and failure in err
    logger = chain.attach(cls(True))
    logger.info(msg, *args)  # the logging call itself never raises
    logger.info("still here %s", KTP)
    assert chain.printed()[-1] == "INFO still here 32******01"


def test_a_failing_replaced_step_is_reported_and_the_record_kept(capsys):
    class Broken(RegexLoggerHandler):
        def mask_email_address(self, email_address):
            raise RuntimeError("step failed")

    rec = record("id %s", (KTP,))
    Broken(True).handle(rec)
    assert (rec.msg, rec.args) == ("id %s", (KTP,))
    err = capsys.readouterr().err
    assert "RuntimeError: step failed" in err and "Message: 'id %s'" in err


def test_interrupts_pass_through_emit():
    class Interrupted(RegexLoggerHandler):
        def process_message_using_regex(self, message):
            raise KeyboardInterrupt

    rec = record("id %s", (KTP,))
    with pytest.raises(KeyboardInterrupt) as caught:
        Interrupted(True).handle(rec)
    assert rec.args == (KTP,)
    # It leaves with the frames it passed through, each once.
    frames = [frame.name for frame in traceback.extract_tb(caught.value.__traceback__)]
    assert frames[-2:] == ["handle", "process_message_using_regex"] and frames.count("handle") == 1


def test_only_msg_and_args_are_rewritten(chain):
    logger = chain.attach(RegexLoggerHandler(True))
    logger.handlers[1].setFormatter(logging.Formatter("%(message)s | %(email)s"))
    try:
        raise ValueError(f"bad id {KTP}")
    except ValueError:
        logger.exception("failed for %s", KTP, extra={"email": "a.b@example.com"})
    printed = "\n".join(chain.printed())
    assert printed.startswith("failed for 32******01 | a.b@example.com")
    assert f"ValueError: bad id {KTP}" in printed  # the traceback text is not masked


def test_steps_and_patterns_are_looked_up_through_the_instance():
    handler = RegexLoggerHandler(True)
    handler.REGEX_EMAIL_ADDRESS = re.compile(r"secret\w*")
    handler.REGEX_PHONE_NUMBER = [RegexLoggerHandler.REGEX_PHONE_NUMBER[1]]
    rec = record("secret123 a@b.cc +6281234567890 0812-3456-7890")
    handler.handle(rec)
    assert rec.msg == "se******23 a@b.cc +6281234567890 0812******7890"

    class Sub(RegexLoggerHandler):
        pass

    sub = Sub(True)
    rec = record("a@b.cc")
    sub.handle(rec)
    assert rec.msg == "a@******cc"
    # A change to the class after records went through takes effect at once.
    Sub.mask_email_address = lambda self, email_address: email_address.upper()
    rec = record("a@b.cc")
    sub.handle(rec)
    assert rec.msg == "A@B.CC"
    del Sub.mask_email_address
    sub.mask_ktp_number = lambda ktp_number: "ktp:" + ktp_number
    rec = record("a@b.cc")
    sub.handle(rec)
    assert rec.msg == "ktp:a@******cc"

    class Prefixed(RegexLoggerHandler):
        def process_message_using_regex(self, message):
            return "[p] " + super().process_message_using_regex(message)

    rec = record("id %s", (KTP,))
    Prefixed(True).handle(rec)
    assert rec.msg == "[p] id 32******01"


class _AnswersForTheClass(type):
    """A metaclass that shows the built step to anyone asking the class itself."""

    mask_email_address = property(lambda cls: RegexLoggerHandler.__dict__["mask_email_address"])


class _LooksUpForTheClass(type):
    def __getattribute__(cls, name):
        if name == "mask_email_address":
            return RegexLoggerHandler.__dict__[name]
        return super().__getattribute__(name)


@pytest.mark.parametrize("meta", [_AnswersForTheClass, _LooksUpForTheClass], ids=["property", "getattribute"])
def test_an_override_counts_whatever_the_metaclass_answers(meta):
    class Upper(RegexLoggerHandler, metaclass=meta):
        def mask_email_address(self, email_address):
            return email_address.upper()

    assert Upper.mask_email_address is RegexLoggerHandler.__dict__["mask_email_address"]
    handler = Upper(True)
    assert handler.process_message_using_regex("a@b.cc") == "A@B.CC"
    rec = record("a@b.cc")
    handler.handle(rec)
    assert rec.msg == "A@B.CC"


def test_a_class_that_answers_lookups_itself_is_asked_for_each_step():
    class Answering(RegexLoggerHandler):
        def __getattribute__(self, name):
            if name == "mask_email_address":
                return lambda email_address: email_address.upper()
            return super().__getattribute__(name)

    rec = record("a@b.cc")
    Answering(True).handle(rec)
    assert rec.msg == "A@B.CC"


def test_an_instance_given_another_class_runs_as_that_class():
    class Upper(RegexLoggerHandler):
        def mask_email_address(self, email_address):
            return email_address.upper()

    handler = RegexLoggerHandler(True)
    seen = []
    for cls in (RegexLoggerHandler, Upper, RegexLoggerHandler):
        handler.__class__ = cls
        rec = record("a@b.cc")
        handler.handle(rec)
        seen.append(rec.msg)
    assert seen == ["a@******cc", "A@B.CC", "a@******cc"]


def test_a_class_out_of_version_tags_is_looked_at_on_every_record():
    class Sub(RegexLoggerHandler):
        pass

    # Each change followed by a lookup spends one of the class's version tags;
    # the interpreter gives a class a thousand.
    for i in range(1100):
        Sub.spent = i
        assert Sub.spent == i
    handler = Sub(True)
    seen = []
    for step in (None, lambda self, email_address: email_address.upper(), None):
        if step:
            Sub.mask_email_address = step
        elif "mask_email_address" in vars(Sub):
            del Sub.mask_email_address
        rec = record("a@b.cc")
        handler.handle(rec)
        seen.append(rec.msg)
    assert seen == ["a@******cc", "A@B.CC", "a@******cc"]


def test_the_phone_patterns_are_those_the_class_list_holds_now():
    phones = RegexLoggerHandler.REGEX_PHONE_NUMBER
    handler = RegexLoggerHandler(True)
    text = "+6281234567890 / 0812-3456-7890"
    assert handler.process_message_using_regex(text) == "+628******7890 / 0812******7890"
    kept = phones[:]
    phones[0] = phones[1]  # the list itself changed, not the class
    try:
        assert handler.process_message_using_regex(text) == "+6281234567890 / 0812******7890"
        rec = record(text)
        handler.handle(rec)
        assert rec.msg == "+6281234567890 / 0812******7890"
    finally:
        phones[:] = kept
    assert handler.process_message_using_regex(text) == "+628******7890 / 0812******7890"


def test_records_from_many_threads_each_come_out_masked(chain):
    logger = chain.attach(RegexLoggerHandler(True))
    messages = {f"t{t}-{i}": f"t{t}-{i} {t}{i}@example.com 32012345{1 + i % 9:02d}900{t:03d}" for t in range(8)
                for i in range(150)}
    threads = [threading.Thread(target=lambda t=t: [logger.info("%s", messages[f"t{t}-{i}"]) for i in range(150)])
               for t in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    printed = chain.printed()
    assert sorted(printed) == sorted("INFO " + twin.process_message(m) for m in messages.values())


def test_the_record_path_does_not_leak():
    handler = RegexLoggerHandler(True)

    def run(n):
        for i in range(n):
            handler.handle(record("id %s mail %s call %s", (KTP, f"u{i}@example.com", "0812-3456-7890")))

    run(2000)
    grown = traced_growth(lambda: run(20000))
    assert grown < 200_000, grown


# --------------------------------------------------------------------------
# Attaching
# --------------------------------------------------------------------------


def test_attach_appends_one_handler_per_call_and_changes_nothing_else(chain):
    name = unique_logger_name("tests.regex_pii.attach")
    logger = logging.getLogger(name)
    first = logging.NullHandler()
    logger.addHandler(first)
    try:
        assert init_regex_pii_logging_handler(name) is None
        init_regex_pii_logging_handler(name, True)
        init_regex_pii_logging_handler(logger_name=name, pii_regex_process_enabled=True)
        assert logger.handlers[0] is first
        attached = logger.handlers[1:]
        assert [type(h) for h in attached] == [RegexLoggerHandler] * 3
        assert [h.pii_regex_process_enabled for h in attached] == [False, True, True]
        assert (logger.level, logger.propagate, logger.filters) == (logging.NOTSET, True, [])
        # Masking twice finds nothing new in masked text.
        rec = record("id %s, +62 812 3456 7890, a.b@example.com", (KTP,))
        logger.handle(rec)
        assert rec.msg == "id 32******01, +62 ******7890, a.******om"
    finally:
        logger.handlers.clear()
