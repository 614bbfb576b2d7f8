"""Large messages for the regex PII handler whose found texts make its replace-all
work hard: many distinct lengths, found texts inside each other, and all four
kinds of personal data in every row. The tests check the handler's output and
its cost on them, and the benchmark times them against the plain-Python steps.

Each family is a function of the wanted size in characters; a longer message
is not the shorter one repeated but the family carried further (more lengths,
deeper nesting), as a message that grows does.
"""

from __future__ import annotations

import random
from collections.abc import Callable


def _rows(size: int, row: Callable[[int], str], sep: str = " ") -> str:
    parts, total, i = [], 0, 1
    while total < size:
        parts.append(row(i))
        total += len(parts[-1]) + len(sep)
        i += 1
    return sep.join(parts)


def distinct_lengths(size: int) -> str:
    """E-mail addresses of ever more lengths, one of each."""
    return _rows(size, lambda i: "q" + "a" * i + "z@x.co")


def nested(size: int) -> str:
    """E-mail addresses each of which holds all the shorter ones whole."""
    return _rows(size, lambda i: "a" * i + "b@x.co")


def all_kinds(size: int) -> str:
    """Rows with an identity-card, a tax and a phone number and an e-mail
    address of ever more lengths."""
    return _rows(size, lambda i: (f"KTP 3201234501900001 NPWP 12.345.678.9-012.345 tel 0812345678{i % 90 + 10} "
                                  f"mail q{'a' * i}z@x.co;"))


NAMES = ["budi", "siti", "agus", "dewi", "rina", "joko", "putri", "andi", "wati", "hendra", "yusuf", "maria"]
DOMAINS = ["gmail.com", "yahoo.co.id", "mail.id", "outlook.com", "kantor.go.id"]


def addresses(size: int, one_length: bool = False) -> str:
    """Log lines with addresses as people have them: names, numbers, a few
    domains, a few dozen lengths; with `one_length`, the same layout padded
    to a single length."""
    rnd = random.Random(5)

    def row(i: int) -> str:
        local = f"{rnd.choice(NAMES)}.{rnd.choice(NAMES)}{rnd.randrange(1000)}"
        if one_length:
            return f"user {i}: contact {local.ljust(18, 'x')}@{rnd.choice(['gmail.com', 'yahoo.com', 'email.com'])} ok"
        return f"user {i}: contact {local}@{rnd.choice(DOMAINS)} ok"

    return _rows(size, row)


FAMILIES: dict[str, Callable[[int], str]] = {
    "distinct-lengths": distinct_lengths,
    "nested": nested,
    "all-kinds": all_kinds,
    "addresses": addresses,
}
