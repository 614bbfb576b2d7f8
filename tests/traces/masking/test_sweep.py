"""Masking with the built-in rules costs time linear in the value, whatever it
holds, and gives exactly the output of the plain rule loop.

Under the host `re`, `JWT` and `CONN_STRING_CREDS` cost the square of the
length of one long run of the characters that may follow their lead, when the
lead stands again and again inside it (`"eyJ" * k + ".."`,
`"redis://a:" * k + " @"`). The library runs those two rules through sweeps
that try a match only where one can start. These tests run every masking path
against the rule loop on crafted values, near misses and values that match
after a long run, and check that eight times the length costs about eight
times the time.
"""

from __future__ import annotations

import re
import re._parser
import sys

import pytest
from hypothesis import given
from hypothesis import strategies as st
from opentelemetry.sdk.trace import ReadableSpan

from tests.support.ctrl_c import SIGALRM_CTRL_C
from tests.support.timing import best_time
from tests.traces.backend.test_opentelemetry import ThroughMethods
from tests.traces.masking.test_prefilter import BUILT_IN, Keep, fuzz, rule_loop
from vistrel.traces.backend.opentelemetry import RedactedSpanExporter
from vistrel.traces.backend.sentry.postprocess import masking as sentry_masking
from vistrel.traces.masking.config import (
    BuiltInMaskingRule,
    CompiledMaskingConfig,
    MaskingConfig,
    MaskingRule,
)


def exporter_path(cls):
    def prepare(config, text):
        kept = Keep()
        exporter = cls(kept, config)
        spans = [ReadableSpan(name=text, attributes={"value": text})]

        def mask():
            exporter.export(spans)
            (span,) = kept.spans
            assert span.name == span.attributes["value"]
            return span.name

        return mask

    return prepare


def sentry_event(config, text):
    return lambda: sentry_masking.mask_transaction_event(
        {"transaction": "t", "request": {"data": [text]}}, config
    )["request"]["data"][0]


def sentry_as_written(config, text):
    # The module function reads the policy's rules and patterns as written.
    return lambda: sentry_masking._mask_text(text, config)


# Each path prepares a call that masks one text under a policy, so that the
# call itself does no more than the masking.
PATHS = {
    "exporter": exporter_path(RedactedSpanExporter),
    "exporter-as-written": exporter_path(ThroughMethods),
    "sentry": sentry_event,
    "sentry-as-written": sentry_as_written,
}


@pytest.fixture(params=PATHS.values(), ids=PATHS.keys())
def path(request):
    return request.param


@pytest.fixture
def mask(path):
    return lambda config, text: path(config, text)()


JWT = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c"
SCHEMES = ["postgresql", "mysql", "mongodb", "mongodb+srv", "redis", "amqp"]

# Values whose plain scan is quadratic, their near misses, and values that do
# match after a long run of attempts that fail.
CRAFTED = [
    "eyJ" * 300 + "..",
    "eyJ" * 300 + ".abcdefgh.abcdefgh",  # one token: every lead inside the first run
    "eyJ" * 300 + ".abcdefg.abcdefgh",  # second segment one short
    "eyJ" * 300 + ".abcdefgh.abcdefg",  # third segment one short
    "eyJ" * 300 + "..eyJ" * 50 + ".abcdefgh.abcdefgh",
    "eyJabcdefg.abcdefgh.abcdefgh eyJabcdefgh.abcdefgh.abcdefgh",  # first too short, then one
    "xeyJ" + "a" * 500 + "." + "b" * 8 + "!" + JWT,
    "eyJ." + JWT,  # a token right after the character that ended a failed run
    "eyJabcdefgh.abc " + JWT + "." + JWT,
    ("eyJ" * 30 + ".") * 30,
    ("eyJ" * 30 + ".x.") * 30 + JWT,
    "redis://a:" * 300 + " @",
    "redis://a:" * 300 + "@",
    "redis://a:" * 300 + "\u2003redis://u:p@host",
    "redis://a:" * 300 + "\x1credis://u:p@host",  # `\s` is Unicode whitespace
    "postgresql://" * 300,
    "postgresql://" * 300 + "@",
    "postgresql://" * 300 + " mysql://u:p@h",
    "mongodb+srv://" * 200 + "u:p@h",
    "redis://a@b:" * 200 + " x",  # an "@" in the user part, then whitespace
    "redis://a@b:" * 200 + "@",
    "redis://a/" * 200 + "redis://u:p@h",  # the user part ends at "/", then a match
    "redis://u:" + "p" * 400 + "\n" + "amqp://" * 100 + "u:p@h",
    "redis://:p@h redis://u:@h redis:// u:p@h redis://u:p @h amqp://u:p@h",
    "Redis://u:p@h xredis://u:p@h mongodb+srvx://u:p@h",
    "".join(f"{scheme}://u:p@h{i} " for i, scheme in enumerate(SCHEMES)),
    "é" * 10 + "eyJ" * 100 + "." + "\u4e2d" + "redis://a:" * 100 + "\U0001f600@",
    "token=" + "eyJ" * 200 + "password: " + "redis://a:" * 100,
    # Packed with leads whose attempts end soon, on which `sub` is linear;
    # long enough to span many blocks of the scan that tells.
    "redis://u:p@h " * 150,
    "redis://a/@" * 200,
    "redis://user:" + ("p" * 100 + "@h redis://user:") * 20,
    (JWT + " ") * 30,
    (JWT + "\n") * 30,
    "\u4e2d" + (JWT + ",") * 30,
    "\U0001f600" + ("redis://u:p@h\t" + JWT + ".") * 20,
    f"2026-05-01T10:00:00Z INFO user=42 jwt {JWT} db=postgresql://app:pw@db.internal:5432/app\n" * 20,
]

# A value on which `sub` is quadratic for both swept rules. After a text (and
# a space, which no match crosses) it sends the whole text through the sweeps,
# which otherwise leave a text to `sub` where `sub` stays linear.
THROUGH_THE_SWEEPS = " " + "eyJ" * 200 + " " + "redis://a:" * 150
VARIANTS = {"as it is": "", "swept": THROUGH_THE_SWEEPS}


@pytest.mark.parametrize("tail", VARIANTS.values(), ids=VARIANTS.keys())
@pytest.mark.parametrize("text", CRAFTED, ids=range(len(CRAFTED)))
def test_crafted_values_mask_as_the_rule_loop(mask, text, tail):
    assert mask(BUILT_IN, text + tail) == rule_loop(BUILT_IN, text + tail)


PIECES = [
    "eyJ", "redis://", "postgresql://", "mongodb+srv://", "mongodb://", "mysql://", "amqp://",
    "://", "redis", "srv", ":", "@", " ", "\n", "\u2003", "\x1c", ".", "a", "Z", "0", "_", "-",
    "/", "+", "abcdefgh", "u:p@h", '"', "=", "é", "\U0001f600", JWT,
]
units = st.lists(st.sampled_from(PIECES), min_size=1, max_size=4).map("".join)


@fuzz(200)
@given(prefix=units, unit=units, count=st.integers(1, 60), suffix=units)
def test_repeated_units_mask_as_the_rule_loop(prefix, unit, count, suffix):
    assert_every_path_masks_as_the_rule_loop(prefix + unit * count + suffix)


@fuzz(200)
@given(st.lists(st.one_of(units, st.text(max_size=4)), max_size=30).map("".join))
def test_mixed_pieces_mask_as_the_rule_loop(text):
    assert_every_path_masks_as_the_rule_loop(text)


def assert_every_path_masks_as_the_rule_loop(text):
    for tail in VARIANTS.values():
        expected = rule_loop(BUILT_IN, text + tail)
        for prepare in PATHS.values():
            assert prepare(BUILT_IN, text + tail)() == expected


def one_rule(pattern, name="MINE"):
    return CompiledMaskingConfig.from_masking_config(
        MaskingConfig(rules=(MaskingRule(name=name, pattern=pattern),))
    )


@pytest.mark.parametrize("rule", [BuiltInMaskingRule.JWT, BuiltInMaskingRule.CONN_STRING_CREDS])
def test_an_application_rule_with_a_built_in_pattern_masks_as_its_sub(mask, rule):
    config = one_rule(rule.pattern)
    for text in CRAFTED:
        for tail in VARIANTS.values():
            assert mask(config, text + tail) == rule_loop(config, text + tail)


# --------------------------------------------------------------------------
# Cost
# --------------------------------------------------------------------------

# Each value is `start + unit * k + end`; the scan of the host `re` costs the
# square of its length with these rules. Texts of two and four bytes a
# character are read another way where the sweep is chosen.
QUADRATIC = {
    "JWT": ("", "eyJ", ".."),
    "JWT-2-byte": ("\u4e2d", "eyJ", ".."),
    "CONN_STRING_CREDS": ("", "redis://a:", " @"),
    "CONN_STRING_CREDS-4-byte": ("\U0001f600", "redis://a:", " @"),
    "CONN_STRING_CREDS-schemes": ("", "postgresql://", ""),
}
BASE_LENGTH = 12_000


def cost(mask, text):
    return best_time(lambda: mask(BUILT_IN, text))


@pytest.mark.parametrize("start, unit, end", QUADRATIC.values(), ids=QUADRATIC.keys())
def test_eight_times_the_length_costs_about_eight_times_the_time(mask, start, unit, end):
    count = BASE_LENGTH // len(unit)
    short, long = start + unit * count + end, start + unit * (8 * count) + end
    mask(BUILT_IN, short)  # the policy's patterns are analysed once, on first sight
    # Generous: the scan this replaces costs 64 times as much.
    assert cost(mask, long) <= 20 * cost(mask, short)


# --------------------------------------------------------------------------
# A first call on a deep stack
# --------------------------------------------------------------------------

# A process's first masking call may run a few frames below the recursion
# limit (a Sentry before-send on a deep stack): analysing the policy's patterns
# then fails. The sweeps must not wait on that analysis, and a failed analysis
# must not be kept.


def fresh_built_in():
    """The built-in policy with pattern objects that no masking has seen."""
    re.purge()
    return CompiledMaskingConfig.from_masking_config(MaskingConfig())


def record_analyses(monkeypatch):
    """The pattern texts that the analysis parsed, in order. A parse that
    fails, or that a deep stack keeps from starting, records nothing."""
    parse = re._parser.parse
    parsed = []

    def recording(text, *args, **kwargs):
        out = parse(text, *args, **kwargs)
        parsed.append(text)
        return out

    monkeypatch.setattr(re._parser, "parse", recording)
    return parsed


def stack_depth():
    frame, depth = sys._getframe(1), 0
    while frame is not None:
        frame, depth = frame.f_back, depth + 1
    return depth


def with_headroom(frames, call):
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(stack_depth() + frames)
    try:
        return call()
    finally:
        sys.setrecursionlimit(limit)


def least_headroom(call):
    """The fewest frames below the recursion limit with which `call` completes."""
    for frames in range(1, 100):
        try:
            with_headroom(frames, call)
        except RecursionError:
            continue
        return frames
    raise AssertionError("the call never completed")


@pytest.fixture
def deep_stack(path, monkeypatch):
    path(BUILT_IN, "x")()  # the host's case folding is known by now
    config = fresh_built_in()
    return path, config, record_analyses(monkeypatch)


def test_a_crafted_value_stays_linear_while_the_analysis_fails(deep_stack):
    path, config, analysed = deep_stack
    _, unit, end = QUADRATIC["JWT"]
    count = BASE_LENGTH // len(unit)
    short, long = unit * count + end, unit * (8 * count) + end
    mask_short, mask_long = path(config, short), path(config, long)
    frames = least_headroom(mask_short)
    assert with_headroom(frames, mask_short) == rule_loop(config, short)

    def cost(mask):
        return best_time(lambda: with_headroom(frames, mask))

    assert cost(mask_long) <= 20 * cost(mask_short)
    # The pattern, new to the process, was never analysed: every call ran on
    # its sweep alone.
    assert BuiltInMaskingRule.JWT.pattern not in analysed


def test_a_failed_analysis_is_tried_again_at_the_next_call(deep_stack):
    path, config, analysed = deep_stack
    text = "mail a.b@example.com or postgresql://u:p@h with " + JWT
    mask = path(config, text)
    least_headroom(mask)
    jwt = BuiltInMaskingRule.JWT.pattern
    assert jwt not in analysed
    assert mask() == rule_loop(config, text)
    assert jwt in analysed
    analysed.clear()
    mask()
    assert analysed == []


# --------------------------------------------------------------------------
# Signals
# --------------------------------------------------------------------------

# A signal that arrives during a sweep, on each masking path, under the
# built-in policy and under the same policy run by plain `sub` (its two swept
# patterns flagged MULTILINE, which changes none of their matches). The handler
# raises a Ctrl-C, or an ordinary error; each line printed is the path, the
# policy, the handler, how long after the alarm was due the exception arrived,
# the length of an uninterrupted call, and what the caller saw.
SIGNAL_DURING_A_SWEEP = """
import re, signal, time
from opentelemetry.sdk.trace import ReadableSpan
from opentelemetry.sdk.trace.export import SpanExporter, SpanExportResult
from vistrel.traces.backend.opentelemetry import RedactedSpanExporter
from vistrel.traces.backend.sentry.postprocess.masking import mask_transaction_event
from vistrel.traces.masking.config import CompiledMaskingConfig, CompiledMaskingRule, MaskingConfig


class Keep(SpanExporter):
    def export(self, spans):
        self.spans = list(spans)
        return SpanExportResult.SUCCESS


reports = []
built_in = CompiledMaskingConfig.from_masking_config(MaskingConfig(on_report=reports.append))
flagged = CompiledMaskingConfig(
    rules=tuple(
        CompiledMaskingRule(
            name=rule.name,
            pattern=re.compile(rule.pattern.pattern, re.MULTILINE)
            if rule.name in ("JWT", "CONN_STRING_CREDS") else rule.pattern,
            placeholder=rule.placeholder,
        )
        for rule in built_in.rules
    ),
    deny_fields=built_in.deny_fields,
    mode=built_in.mode,
    on_report=built_in.on_report,
)
# A stretch on which `sub` is quadratic, so that the sweep runs, then many
# leads that each cost the sweep an attempt.
value = "redis://a:" * 5000 + " " + "redis://a/@" * 500_000


def caller(path, config):
    if path == "exporter":
        kept, spans = Keep(), [ReadableSpan(name=value)]
        exporter = RedactedSpanExporter(kept, config)
        return lambda: exporter.export(spans) and kept.spans[0].name
    event = lambda: {"transaction": "t", "request": {"data": [value]}}
    return lambda: mask_transaction_event(event(), config)["request"]["data"][0]


class Alarm(Exception):
    pass


def ordinary(signum, frame):
    global fired
    fired = True
    raise Alarm("alarm")

""" + SIGALRM_CTRL_C + """
for path in ("exporter", "sentry"):
    for policy, config in (("sweep", built_in), ("sub", flagged)):
        call = caller(path, config)
        call()
        begin = time.perf_counter()
        call()
        length = time.perf_counter() - begin
        for handler in (ctrl_c, ordinary):
            signal.signal(signal.SIGALRM, handler)
            reports.clear()
            fired = False
            due = time.perf_counter() + length / 3
            signal.setitimer(signal.ITIMER_REAL, length / 3)
            try:
                seen = repr(call())[:40]
                until_fired()
            except BaseException as exc:
                seen = type(exc).__name__
            late = time.perf_counter() - due
            seen += " " + repr([
                (group.source, group.error_type, group.error_message, group.count)
                for report in reports for group in report.groups
            ])
            print(path, policy, handler.__name__, late, length, seen, sep="|")
"""


def test_a_signal_during_a_sweep_is_handled_at_once_as_inside_sub(run_python):
    lines = [line.split("|") for line in run_python(SIGNAL_DURING_A_SWEEP).stdout.splitlines()]
    outcomes = {}
    for path, policy, handler, late, length, seen in lines:
        outcomes[path, policy, handler] = seen
        # An interrupt that waited for the sweep to end would come two thirds
        # of a call late.
        assert float(late) < float(length) / 3, (path, policy, handler, late, length)
    assert len(outcomes) == 8
    for path, _, handler in outcomes:
        assert outcomes[path, "sweep", handler] == outcomes[path, "sub", handler]
    assert outcomes["exporter", "sweep", "ctrl_c"].startswith("KeyboardInterrupt []")
