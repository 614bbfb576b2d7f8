"""A plain-Python rendering of the regex PII handler's masking steps.

The tests use it as the oracle for what the handler must produce, and the
benchmark as the baseline it must not be slower than. Each step runs its
pattern's `findall` over the text and replaces every occurrence of each found
text, item by item, with its first and last characters around a hidden middle.
"""

from __future__ import annotations

import re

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


def _mask(text: str, pattern: re.Pattern[str], keep: int, middle: str, first_group: bool = False) -> str:
    for item in pattern.findall(text):
        found = item[0] if first_group else item
        text = text.replace(found, found[:keep] + middle + found[-keep:])
    return text


def mask_ktp_number(text: str) -> str:
    return _mask(text, REGEX_KTP, 2, "******", first_group=True)


def mask_npwp_number(text: str) -> str:
    return _mask(text, REGEX_NPWP, 2, ".***.***.")


def mask_phone_number(text: str) -> str:
    for pattern in REGEX_PHONE_NUMBER:
        text = _mask(text, pattern, 4, "******")
    return text


def mask_email_address(text: str) -> str:
    return _mask(text, REGEX_EMAIL_ADDRESS, 2, "******")


def process_message(text: str) -> str:
    for step in (mask_ktp_number, mask_npwp_number, mask_phone_number, mask_email_address):
        text = step(text)
    return text
