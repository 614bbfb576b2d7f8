"""The regex PII handler's own scan of its five patterns, against `re` running them.

The handler does not call `re` for its built-in patterns: it scans them itself
and applies each step's replace-all in one pass. `tests.support.pii_twin` runs
the same patterns through `findall` and `str.replace`, step by step, in the
handler's order. Any text on which the two disagree is a fault of the scan:
Unicode digit, word and space classes, word boundaries, the quantifiers and
alternations of the patterns, leftmost non-overlapping matches, the
replace-all that also changes occurrences the pattern did not find, and the
further rounds for a found text that the replacements left whole.

Each text is also run through the twin's single round of replacements: where
no pattern's pass left one of its found texts in its output, the handler's
output is that one round's exactly, and no found text is ever in its output.
And through rounds without a limit: the built-in patterns' steps never reach
the limit on further rounds, so it changes none of their outputs.
"""

import logging
import sys
import unicodedata

import pytest
from hypothesis import HealthCheck, given, seed, settings
from hypothesis import strategies as st

from tests.support import pii_messages
from tests.support import pii_twin as twin
from vistrel.logs.regex_pii_logger_handler import RegexLoggerHandler

STEPS = ["mask_ktp_number", "mask_npwp_number", "mask_phone_number", "mask_email_address"]


def _code_points(keep):
    return [chr(c) for c in range(sys.maxunicode + 1) if keep(chr(c))]


# Every decimal digit of every script (fullwidth and mathematical ones included):
# `\d` takes them all, the bracketed ASCII ranges none.
DECIMALS = _code_points(lambda c: unicodedata.category(c) == "Nd")
# Word characters that are no decimal digit: superscripts, circled and Roman
# numerals, fractions, CJK numerals, letters of many scripts.
NUMERIC = _code_points(lambda c: c.isnumeric() and not c.isdecimal())
LETTERS = _code_points(lambda c: c.isalpha())[::53] + ["ß", "ſ", "\u212a", "İ", "ǅ", "ª", "_"]
SPACES = _code_points(str.isspace)
# Combining marks and connector punctuation look like parts of a word but are
# not `\w` to `re`, so a boundary stands right before them.
MARKS = _code_points(lambda c: unicodedata.category(c) in ("Mn", "Mc", "Me"))[::7] + ["\u203f", "\uff3f"]
OTHERS = [
    "\ud800", "\udbff", "\udc00", "\udfff",  # lone surrogates
    "\ufffe", "\uffff", "\U0010ffff", "\ufeff", "\u200b", "\u200d", "\u2060", "\x00", "\x7f",
    *map(chr, range(0x80, 0x100)),
]
ADVERSARIAL = DECIMALS + NUMERIC + LETTERS + SPACES + MARKS + OTHERS + [chr(c) for c in range(0x20, 0x7F)]
NON_ASCII_DECIMALS = [c for c in DECIMALS if c > "\x7f"]


def check(text):
    """Each step, the whole run and the record path against the steps as written."""
    handler = RegexLoggerHandler(True)
    for step in STEPS:
        assert getattr(handler, step)(text) == getattr(twin, step)(text), (step, text)
    passes = list(twin.passes(text))
    expected = passes[-1][1]
    assert handler.process_message_using_regex(text) == expected, text
    assert not any(f in expected for found, _ in passes for f in found), text
    assert twin.process_message(text, rounds=None) == expected, text
    single = list(twin.passes(text, as_written=True))
    if not any(f in after for found, after in single for f in found):
        assert expected == single[-1][1], text
    record = logging.LogRecord("app", logging.INFO, __file__, 1, "%s", (text,), None)
    handler.handle(record)
    assert record.msg == expected and record.args == ()
    return expected


# --------------------------------------------------------------------------
# One character in each position where its class decides
# --------------------------------------------------------------------------

PROBES = {
    "ktp-digit": lambda c: "0000000" + c + "01" + "000000",
    "ktp-after": lambda c: "3201234501900001" + c,
    "npwp-digit": lambda c: "1" + c + ".345.678.9-012.345",
    "npwp-boundary": lambda c: "12.345.678.9-012.345" + c,
    "phone-before": lambda c: c + "081234567890",
    "phone-after": lambda c: "081234567890" + c,
    "phone-ascii-run": lambda c: "0812345678" + c + "9",
    "grouped-space": lambda c: "0" + c + "812-345-678",
    "grouped-separator": lambda c: "0812" + c + "345 678",
    "grouped-extra-digit": lambda c: "0812" + c + " 345 678",
    "grouped-before": lambda c: c + "0812 345 678",
    "grouped-after": lambda c: "0812 345 678" + c,
    "email-local": lambda c: "a" + c + "@b.cc",
    "email-domain": lambda c: "a@b" + c + ".cc",
    "email-tld": lambda c: "a@b.c" + c + "c",
}


@pytest.mark.parametrize("probe", PROBES.values(), ids=PROBES.keys())
def test_every_character_class_decides_as_re_does(probe):
    # "|" is in no class the patterns use, so the probes stay independent and
    # a few hundred of them can share one text.
    for start in range(0, len(ADVERSARIAL), 400):
        check("|".join(map(probe, ADVERSARIAL[start:start + 400])))


# --------------------------------------------------------------------------
# Near-misses, overlaps and repeats
# --------------------------------------------------------------------------


def _run(chars, low, high):
    return st.lists(st.sampled_from(chars), min_size=low, max_size=high).map("".join)


ASCII_DIGITS = "0123456789"
digit = st.one_of(st.sampled_from(ASCII_DIGITS), st.sampled_from(NON_ASCII_DECIMALS))
digits = lambda low, high: st.lists(digit, min_size=low, max_size=high).map("".join)  # noqa: E731

# Day fields inside and just outside the identity-card ranges, and a non-ASCII
# digit where only an ASCII one counts.
DAYS = ["01", "09", "10", "29", "31", "41", "49", "50", "69", "70", "71", "00", "32", "40", "72", "80", "3٠"]
CODES = ["81", "89", "21", "29", "31", "34", "36", "38", "51", "59", "70", "78", "90", "98",
         "80", "35", "37", "79", "99", "20", "61", "8١", "８1"]
PREFIXES = ["+62", "0", "62", "+6", "6", "00", "+620", "062"]
SEPARATORS = ["-", " ", "\t", "\u2003", "\u3000", "\x1c", "\u2028", "_", ".", "", "--"]

ktp = st.tuples(digits(7, 9), st.sampled_from(DAYS), digits(5, 7)).map("".join)
npwp = st.tuples(*[digits(n, n) for n in (2, 3, 3, 1, 3, 3)]).map(
    lambda g: "{}.{}.{}.{}-{}.{}".format(*g))
npwp_near = st.tuples(npwp, st.integers(0, 19), st.sampled_from(".-0١ x_")).map(
    lambda t: t[0][:t[1]] + t[2] + t[0][t[1] + 1:])
phone = st.tuples(
    st.sampled_from(PREFIXES), st.sampled_from(["", " ", "\xa0", "\u3000", "  "]), st.sampled_from(CODES),
    st.one_of(_run(ASCII_DIGITS, 5, 12), digits(5, 12))).map("".join)
phone_grouped = st.tuples(
    st.sampled_from(PREFIXES), st.sampled_from(["", " ", "\u2003", "  "]), st.sampled_from(CODES), digits(0, 3),
    st.sampled_from(SEPARATORS), digits(2, 5), st.sampled_from(SEPARATORS), digits(2, 5)).map("".join)
email = st.tuples(
    _run("abxyZ019._%+-", 0, 6), st.sampled_from(["@", "@@", ""]), _run("abxyZ019.-", 0, 7),
    st.sampled_from([".", "", ".."]), _run("abcZé", 0, 4), st.sampled_from(["", ".", ".c", ".cc", "1", "é", "@"]),
).map("".join)
# Runs of a short repeating digit group: found numbers that overlap each other
# and the same found text many times over, for the replace-all.
periodic = st.tuples(
    st.lists(st.sampled_from("0123٣7١"), min_size=1, max_size=18).map("".join), st.integers(0, 17),
    st.integers(10, 300)).map(lambda t: (t[0] * (t[2] // len(t[0]) + 2))[t[1]:][:t[2]])
junk = st.one_of(st.sampled_from(ADVERSARIAL), digits(1, 40), _run(ASCII_DIGITS + ".-", 1, 40))
fragment = st.one_of(ktp, npwp, npwp_near, phone, phone_grouped, email, periodic, junk)
separator = st.one_of(st.sampled_from(["", " ", "-", ".", "@", "+", "x", "_", "+62", "0"]), st.sampled_from(ADVERSARIAL))


@st.composite
def messages(draw):
    parts = draw(st.lists(st.tuples(fragment, separator).map("".join), min_size=1, max_size=8))
    if draw(st.booleans()):  # the same value again elsewhere: replace-all reaches it too
        parts.insert(draw(st.integers(0, len(parts))), draw(st.sampled_from(parts)))
    # Stored 1, 2 or 4 bytes per character.
    width = draw(st.sampled_from(["", "é", "Ж", "\U0001d7d8", "\ud800"]))
    return draw(st.sampled_from([width + "".join(parts), "".join(parts) + width]))


@seed(14)
@settings(max_examples=1000, deadline=None, database=None, suppress_health_check=[HealthCheck.too_slow])
@given(text=messages())
def test_the_scan_agrees_with_the_steps_as_written(text):
    check(text)


@seed(14)
@settings(max_examples=500, deadline=None, database=None)
@given(text=st.text(st.sampled_from(ADVERSARIAL + list("0123456789+-.@ ") * 40), max_size=80))
def test_arbitrary_unicode_text_agrees_with_the_steps_as_written(text):
    check(text)


@pytest.mark.parametrize(
    "text",
    [
        "1212121201121212" * 2000,                        # every found number overlaps the next
        "٣٢٠١٢٣٤٥01٩٠٠٠٠١ " * 3000 + "\U0001d7d8",       # one found text, thousands of times
        # (`re` itself takes quadratic time over a long run that could start
        # an e-mail address, so these stay moderate.)
        "9" * 20_000,                                     # a run no pattern ends in
        "0812345678901" * 1000,                           # phone digits that never end on a boundary
        ("a" * 10_000 + "@") * 2 + "b.cc",
    ],
    ids=["overlapping-ktp", "repeated-ktp-4-byte", "digits", "phone-run", "long-local-part"],
)
def test_long_runs_agree_with_the_steps_as_written(text):
    check(text)


# --------------------------------------------------------------------------
# Many found texts
# --------------------------------------------------------------------------
# A step's replace-all locates every occurrence of every found text at once.
# These texts give it many lengths, found texts inside each other (in the
# local part, in the domain, or both at once), occurrences that share kept
# characters, and all four kinds in every row.


def _nested_both_ways(m):
    items = ["a" * i + "@b" + ".co" * j for i in range(1, m + 1) for j in range(1, m // 3 + 1)]
    return " ".join(items[::-1] + [items[-1]] * 3 + items)


CRAFTED = {
    **{name: family(6_000) for name, family in pii_messages.FAMILIES.items()},
    "one-length": pii_messages.addresses(6_000, one_length=True),
    "nested-both-ways": _nested_both_ways(12),
    "shared-kept-characters": "ab@cd." * 300 + "ab",
    "nested-phones": " ".join("0812" + "3456789012"[:k] for k in (10, 7, 9, 8, 10, 7)) * 40,
    "nested-in-digits": " ".join(["12.345.678.9-012.345", "3201234501900001" * 2, "3201234501900001",
                                  "081234567890", "6281234567890", "+6281234567890"] * 40),
}


@pytest.mark.parametrize("text", CRAFTED.values(), ids=CRAFTED.keys())
def test_many_found_texts_agree_with_the_steps_as_written(text):
    check(text)


nested_email = st.tuples(
    st.integers(1, 12), st.sampled_from(["", "b", "ab", "ba"]), st.integers(1, 4), st.sampled_from(["", "x", ".c", "@"]),
).map(lambda t: "a" * t[0] + t[1] + "@b" + ".co" * t[2] + t[3])


@seed(14)
@settings(max_examples=300, deadline=None, database=None, suppress_health_check=[HealthCheck.too_slow])
@given(parts=st.lists(st.tuples(st.one_of(nested_email, ktp, npwp, phone, phone_grouped, periodic),
                                st.sampled_from(["", " ", "@", ".", "a"])).map("".join), min_size=1, max_size=40))
def test_found_texts_inside_each_other_agree_with_the_steps_as_written(parts):
    check("".join(parts))
