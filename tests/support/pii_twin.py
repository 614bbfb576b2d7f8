"""A plain-Python rendering of the regex PII handler's masking steps.

The tests use it as the oracle for what the handler must produce, and the
benchmark as the baseline it must not be slower than. Each step runs its
pattern's `findall` over the text and replaces every occurrence of each found
text, item by item, with its first and last characters around a hidden middle.

Replacing occurrences left to right skips one that overlaps the occurrence
just replaced; when the two share only kept characters, the skipped one is
still whole afterwards, and the found text with it (the run
`28235282352823528235282352823528` holds the found number `8235282352823528`
from its second digit and again from its seventeenth, the two sharing a kept
digit). So the step repeats its replacements, in the same order, until none
of the texts it found occurs any more. A pass after which nothing it found is
left comes out exactly as with one round; `as_written=True` gives that single
round, to tell which texts the repetition changes.

Only a found text without "*" that is longer than what its masked value shows
is repeated (repeating could never remove the others). The rounds stop after
`ROUNDS`; a found text still whole then is hidden entirely, one "*" per
character. The built-in patterns' steps always end sooner: `rounds=None`
repeats without that limit. A pattern replaced by the application can make its
kept characters form new occurrences, one more per round; `passes` and
`process_message` take such a pass in `steps`.
"""

from __future__ import annotations

import re
from collections.abc import Iterator

REGEX_KTP = re.compile(r"(\d{8}([04][1-9]|[1256][0-9]|[37][01])\d{2}\d{4})(?![a-zA-Z0-9])")
REGEX_NPWP = re.compile(r"([\d]{2}[.][\d]{3}[.][\d]{3}[.][\d][-][\d]{3}[.][\d]{3}\b)")
REGEX_PHONE_NUMBER = [
    re.compile(
        r"(?<!\w)(?:\+62|0|62)(?:8[1-9]|2[1-9]|3[1-468]|5[1-9]|7[0-8]|9[0-8])[0-9]{7,10}\b"
    ),
    re.compile(
        r"(?<!\w)(?:\+62|0|62)\s?(?:8[1-9]|2[1-9]|3[1-468]|5[1-9]|7[0-8]|9[0-8])"
        r"\d{0,2}[-\s]\d{3,4}[-\s]\d{3,4}\b"
    ),
]
REGEX_EMAIL_ADDRESS = re.compile(r"([a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,})")

PATTERNS = (REGEX_KTP, REGEX_NPWP, *REGEX_PHONE_NUMBER, REGEX_EMAIL_ADDRESS)

# Each pattern's pass, in the handler's order: pattern, characters kept at
# each end, middle, whether the found text is the item's first group.
PASSES = (
    (REGEX_KTP, 2, "******", True),
    (REGEX_NPWP, 2, ".***.***.", False),
    (REGEX_PHONE_NUMBER[0], 4, "******", False),
    (REGEX_PHONE_NUMBER[1], 4, "******", False),
    (REGEX_EMAIL_ADDRESS, 2, "******", False),
)


ROUNDS = 3


def _pass(text: str, pattern: re.Pattern[str], keep: int, middle: str, first_group: bool,
          as_written: bool = False, rounds: int | None = ROUNDS) -> tuple[list[str], str]:
    found = [item[0] if first_group else item for item in pattern.findall(text)]
    pairs = [(f, f[:keep] + middle + f[-keep:]) for f in found]
    for f, masked in pairs:
        text = text.replace(f, masked)
    again = [(f, masked) for f, masked in pairs if "*" not in f and len(f) > len(masked) - masked.count("*")]
    done = 1
    while not as_written and any(f in text for f, _ in again):
        hide = done == rounds
        for f, masked in again:
            text = text.replace(f, "*" * len(f) if hide else masked)
        if hide:
            break
        done += 1
    return found, text


def passes(text: str, as_written: bool = False, rounds: int | None = ROUNDS,
           steps: tuple = PASSES) -> Iterator[tuple[list[str], str]]:
    """Each pattern's pass in turn: the texts it found, and the text after it."""
    for step in steps:
        found, text = _pass(text, *step, as_written=as_written, rounds=rounds)
        yield found, text


def mask_ktp_number(text: str) -> str:
    return _pass(text, *PASSES[0])[1]


def mask_npwp_number(text: str) -> str:
    return _pass(text, *PASSES[1])[1]


def mask_phone_number(text: str) -> str:
    for step in PASSES[2:4]:
        text = _pass(text, *step)[1]
    return text


def mask_email_address(text: str) -> str:
    return _pass(text, *PASSES[4])[1]


def process_message(text: str, as_written: bool = False, rounds: int | None = ROUNDS,
                    steps: tuple = PASSES) -> str:
    for _, text in passes(text, as_written, rounds, steps):
        pass
    return text
