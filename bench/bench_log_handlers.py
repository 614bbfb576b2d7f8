r"""Cost of the regex PII log handler on the application's thread.

    python bench/bench_log_handlers.py [--records 5000] [--repeat 15]

Logging runs in the caller's request path, so every record pays this. Three
measurements, each side timed alternately after a warm-up:

  records    RegexLoggerHandler.emit on fresh records (formatting with one
             argument, masking, rewriting msg and args), for log lines without
             personal data and for lines with a few items; against the five
             pattern scans alone (`findall` of the identity-card, tax, two phone
             and e-mail patterns) on the same formatted messages.
             Goal: within 1.2x of the scans.
  large      one message of about 170 KB holding 10,000 items, through the
             handler against a plain-Python rendering of the same steps
             (`findall`, then `str.replace` item by item: one round of
             tests/support/pii_twin.py, without its check for a found text
             left whole). Goal: no slower.
  families   one message of about 640 KB from each family of
             tests/support/pii_messages.py (e-mail addresses of ever more
             lengths, addresses inside each other, rows of all four kinds,
             addresses as people have them), the same way. Goal: no slower.
  variety    the addresses as people have them, against the same layout with
             every address padded to one length, both through the handler:
             how many lengths the found texts have must not set the cost.
             Goal: within 1.5x.
  repeat     one message of 96 KB, "abcdef" * 16000 + "abcdefab.", through a
             handler whose tax pattern is replaced by `abcdefab\.`: each
             masked value's kept characters form a new occurrence, one period
             further each round. The handler (the four built-in scans, then the
             tax step's findall, its rounds and the pass that hides what is
             still whole) against that step's single round in plain Python
             (`findall`, one `str.replace`). Goal: a few single rounds.
"""

from __future__ import annotations

import argparse
import logging
import random
import re
import statistics
import sys
from collections.abc import Callable
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from tests.support import pii_messages, pii_twin  # noqa: E402
from timing import time_once  # noqa: E402
from vistrel.logs.regex_pii_logger_handler import RegexLoggerHandler  # noqa: E402

SCAN_GOAL = 1.2
LARGE_GOAL = 1.0
REPEAT_GOAL = 6.0
VARIETY_GOAL = 1.5
FAMILY_SIZE = 640_000

PLAIN = [
    "GET /api/orders/%s completed in 23 ms with status 200",
    "cache miss for key product:%s, fetching from primary store",
    "worker %s picked up job sync-inventory (attempt 1 of 3)",
    "payment provider answered: authorised, reference %s",
    "rendered template checkout/summary.html for session %s",
]
WITH_ITEMS = [
    "registration for %s, phone 0812-3456-7890",
    "customer %s asked to change the delivery address",
    "tax id 12.345.678.9-012.345 attached to invoice for %s",
    "KTP 3201234501900001 verified for %s",
    "callback requested to +6281234567890 by %s",
]


def item(rnd: random.Random, i: int) -> str:
    kind = i % 4
    if kind == 0:
        return f"3{rnd.randrange(10**7):07d}{rnd.choice(['01', '15', '31', '45', '71'])}{rnd.randrange(10**6):06d}"
    if kind == 1:
        return f"{rnd.randrange(10, 99)}.{rnd.randrange(100, 999)}.{rnd.randrange(100, 999)}.{rnd.randrange(10)}-{rnd.randrange(100, 999)}.{rnd.randrange(100, 999)}"
    if kind == 2:
        return f"+6281{rnd.randrange(10**7):07d}"
    return f"u{i}@mail{i % 9}.id"


def large_message() -> str:
    rnd = random.Random(7)
    return " ".join(item(rnd, i) for i in range(10_000))


def compare(repeat: int, warmup: int, ours: Callable[[], object], prepare: Callable[[], object],
            theirs: Callable[[], object]) -> tuple[list[float], list[float]]:
    for _ in range(warmup):
        prepare()
        ours()
        theirs()
    ours_times, their_times = [], []
    for _ in range(repeat):
        prepare()
        ours_times.append(time_once(ours))
        their_times.append(time_once(theirs))
    return ours_times, their_times


def report(label: str, units: str, count: int, ours: list[float], theirs: list[float], goal: float,
           names: tuple[str, str]) -> bool:
    print(f"\n{label}")
    print(f"{'':34}{'best':>20}{'median':>20}")
    for name, times in zip(names, (ours, theirs)):
        print(f"{name:34}{count / min(times):>14,.1f} {units:5}{count / statistics.median(times):>14,.1f} {units:5}")
    best = min(ours) / min(theirs)
    median = statistics.median(ours) / statistics.median(theirs)
    verdict = "met" if median <= goal else "NOT met"
    print(f"{'ratio handler/baseline time':34}{best:>19.3f}x{median:>19.3f}x   goal {goal}x: {verdict}")
    return median <= goal


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--records", type=int, default=5000, help="records per repetition (default 5000)")
    parser.add_argument("--repeat", type=int, default=15, help="timed repetitions of each side (default 15)")
    parser.add_argument("--warmup", type=int, default=3, help="untimed runs of each side first (default 3)")
    args = parser.parse_args()

    handler = RegexLoggerHandler(True)
    scans = [p.findall for p in pii_twin.PATTERNS]
    ok = True
    print(f"{args.records} records per repetition; {args.repeat} repetitions after {args.warmup} warm-up runs")

    for label, templates in (("log lines without personal data", PLAIN),
                             ("log lines with one to three items", WITH_ITEMS)):
        shapes = [(templates[i % len(templates)], (f"a.b{i}@example.com" if templates is WITH_ITEMS else str(i),))
                  for i in range(args.records)]
        messages = [msg % a for msg, a in shapes]
        records: list[logging.LogRecord] = []

        def prepare() -> None:
            records[:] = [logging.LogRecord("app", logging.INFO, __file__, 1, msg, a, None) for msg, a in shapes]

        def run_handler() -> None:
            emit = handler.emit
            for record in records:
                emit(record)

        def run_scans() -> None:
            for message in messages:
                for findall in scans:
                    findall(message)

        prepare()
        run_handler()
        if [r.msg for r in records] != [pii_twin.process_message(m) for m in messages]:
            print("the handler's output differs from the plain-Python steps", file=sys.stderr)
            return 1
        ours, theirs = compare(args.repeat, args.warmup, run_handler, prepare, run_scans)
        ok &= report(f"records: {label}", "rec/s", len(shapes), ours, theirs, SCAN_GOAL,
                     ("RegexLoggerHandler.emit", "baseline: five findall scans"))

    message = large_message()
    if handler.process_message_using_regex(message) != pii_twin.process_message(message):
        print("the handler's output differs from the plain-Python steps", file=sys.stderr)
        return 1
    big: list[logging.LogRecord] = []

    def prepare_big() -> None:
        big[:] = [logging.LogRecord("app", logging.INFO, __file__, 1, message, None, None)]

    repeat = max(3, args.repeat // 5)
    ours, theirs = compare(repeat, 1, lambda: handler.emit(big[0]), prepare_big,
                           lambda: pii_twin.process_message(message, as_written=True))
    ok &= report(f"large: one message of {len(message.encode()) / 1000:.0f} KB with 10,000 items "
                 f"({repeat} repetitions)", "msg/s", 1, ours, theirs, LARGE_GOAL,
                 ("RegexLoggerHandler.emit", "baseline: plain-Python steps"))

    for name, family in pii_messages.FAMILIES.items():
        text = family(FAMILY_SIZE)
        if handler.process_message_using_regex(text) != pii_twin.process_message(text):
            print("the handler's output differs from the plain-Python steps", file=sys.stderr)
            return 1

        def prepare_family(text: str = text) -> None:
            big[:] = [logging.LogRecord("app", logging.INFO, __file__, 1, text, None, None)]

        ours, theirs = compare(repeat, 1, lambda: handler.emit(big[0]), prepare_family,
                               lambda text=text: pii_twin.process_message(text, as_written=True))
        ok &= report(f"families: {name}, one message of {len(text) / 1000:.0f} KB ({repeat} repetitions)",
                     "msg/s", 1, ours, theirs, LARGE_GOAL, ("RegexLoggerHandler.emit", "baseline: plain-Python steps"))

    varied, one_length = pii_messages.addresses(FAMILY_SIZE), pii_messages.addresses(FAMILY_SIZE, one_length=True)
    pair: list[logging.LogRecord] = []

    def prepare_pair() -> None:
        pair[:] = [logging.LogRecord("app", logging.INFO, __file__, 1, text, None, None) for text in (varied, one_length)]

    ours, theirs = compare(repeat * 5, 1, lambda: handler.emit(pair[0]), prepare_pair, lambda: handler.emit(pair[1]))
    ok &= report(f"variety: addresses of a few dozen lengths against one length, {len(varied) / 1000:.0f} KB "
                 f"({repeat * 5} repetitions)", "msg/s", 1, ours, theirs, VARIETY_GOAL,
                 ("RegexLoggerHandler.emit, varied", "baseline: the same, one length"))

    periodic = "abcdef" * 16_000 + "abcdefab."
    replaced = RegexLoggerHandler(True)
    replaced.REGEX_NPWP = re.compile(r"abcdefab\.")
    tax_step = (replaced.REGEX_NPWP, *pii_twin.PASSES[1][1:])

    def prepare_periodic() -> None:
        big[:] = [logging.LogRecord("app", logging.INFO, __file__, 1, periodic, None, None)]

    prepare_periodic()
    replaced.emit(big[0])
    if big[0].msg != pii_twin._pass(periodic, *tax_step)[1]:
        print("the handler's output differs from the plain-Python steps", file=sys.stderr)
        return 1
    ours, theirs = compare(repeat * 5, 1, lambda: replaced.emit(big[0]), prepare_periodic,
                           lambda: pii_twin._pass(periodic, *tax_step, as_written=True))
    ok &= report(f"repeat: a replaced tax pattern whose masks form new occurrences, one message of "
                 f"{len(periodic) / 1000:.0f} KB ({repeat * 5} repetitions)", "msg/s", 1, ours, theirs,
                 REPEAT_GOAL, ("RegexLoggerHandler.emit", "baseline: one round of the tax step"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
