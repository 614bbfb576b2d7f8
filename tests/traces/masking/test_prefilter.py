"""Masking that skips rules which cannot match gives exactly the output of the
plain rule loop: every rule's `sub`, in policy order, on the previous rule's
output.

The masking exporter and the Sentry event masking decide per string which
rules to skip. These tests run
it against that loop on generated policies and strings, and on the inputs that
trip hand-written shortcuts: case-insensitive matching that folds non-ASCII
letters onto ASCII ones, `\\d` matching every Unicode decimal digit, and a
placeholder written by one rule being input to the next.
"""

from __future__ import annotations

import itertools
import os
import re
import string
import warnings

import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st
from opentelemetry.sdk.trace import ReadableSpan
from opentelemetry.sdk.trace.export import SpanExporter, SpanExportResult

from tests.support.timing import best_time
from vistrel.traces.backend.opentelemetry import RedactedSpanExporter
from vistrel.traces.backend.sentry.postprocess.masking import mask_transaction_event
from vistrel.traces.masking.config import (
    CompiledMaskingConfig,
    CompiledMaskingRule,
    DenyFields,
    MaskingConfig,
    MaskingRule,
)

# CI runs a fixed, seeded set of cases; `tools/fuzz-prefilter` runs many more,
# freshly drawn.
LONG_RUN = int(os.environ.get("VISTREL_FUZZ_EXAMPLES", "0"))


def fuzz(examples):
    return settings(
        max_examples=LONG_RUN or examples,
        derandomize=not LONG_RUN,
        deadline=None,
        database=None,
        suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much],
    )


class Keep(SpanExporter):
    def __init__(self):
        self.spans = []

    def export(self, spans):
        self.spans = list(spans)
        return SpanExportResult.SUCCESS


def exported(config, texts):
    """What the masking exporter makes of `texts` (as a span name and as
    attribute values, one string each)."""
    kept = Keep()
    exporter = RedactedSpanExporter(kept, config)
    spans = [ReadableSpan(name=text, attributes={"value": text}) for text in texts]
    exporter.export(spans)
    return [(span.name, span.attributes["value"]) for span in kept.spans]


def rule_loop(config, text):
    for rule in config.rules:
        text = rule.pattern.sub(rule.placeholder, text)
    return text


def sentry_masked(config, texts):
    """What the Sentry event masking makes of `texts` (as free request data)."""
    event = {"transaction": "t", "request": {"data": list(texts)}}
    return mask_transaction_event(event, config)["request"]["data"]


def assert_same_as_rule_loop(config, texts):
    expected = [rule_loop(config, t) for t in texts]
    assert exported(config, texts) == [(e, e) for e in expected]
    assert sentry_masked(config, texts) == expected


BUILT_IN = CompiledMaskingConfig.from_masking_config(MaskingConfig())

# Pieces of what the built-in rules look for, cut and joined at random so that
# strings come close to matching as well as matching.
FRAGMENTS = [
    "-----BEGIN RSA PRIVATE KEY-----", "-----END RSA PRIVATE KEY-----", "MIIEow", "\n",
    "Authorization: Bearer ", "authorization=", "BASIC ", "bearer", "Basic\t",
    "aws_secret_access_key=", "X-Amz-Signature=", "X-Amz-Credential=", "&",
    "AKIA", "ASIA", "ABCDEFGHIJKLMNOP", "github_pat_", "ghp_", "gho_", "GOCSPX-", "AIza",
    "sk-proj-", "sk-ant-", "sk-or-v1-", "0123456789abcdef", "e2b_", "xoxb-", "hf_",
    "eyJ", "eyJhbGciOiJIUzI1NiJ9", ".", "gAAAAA", "Z0FBQUFB", "postgresql://", "redis://",
    "user:pw@", "api_key", "API-KEY", "client_secret", "password", "passwd", "token",
    "credential", ": ", "=", '"', "12.345.678.9-012.345", "NIK ", "no_ktp", "3171234567890123",
    "a.b@example.com", "@", "+628123456789", "08123456789", "4111 1111 1111 1111",
    "4111-1111", "192.168.0.1", "256.1.1.1", "x" * 40, "A1b2C3d4E5f6G7h8I9j0" * 2,
    # Non-ASCII letters the host's case-insensitive matching folds onto ASCII.
    "\u212a", "\u017f", "\u0130", "\u0131", "to\u212aen", "pa\u017f\u017fword", "ba\u017fic ",
    "\u0130d", "Bearer\u00a0", "cl\u0131ent_secret",
    # Decimal digits outside ASCII: `\d` matches them.
    "\u0663\u0664\u0665", "\u0967\u0968", "\uff11\uff12\uff13", "\U0001d7ce\U0001d7cf",
    "\u00e9", "\u4e2d\u6587", "\U0001f600", "\ud800", " ", "[EMAIL]", "[JWT]",
]

texts_near_secrets = st.lists(
    st.one_of(st.sampled_from(FRAGMENTS), st.text(max_size=6)), max_size=12
).map("".join)


@fuzz(300)
@given(st.lists(texts_near_secrets, min_size=1, max_size=8))
def test_built_in_rules_mask_as_the_rule_loop(texts):
    assert_same_as_rule_loop(BUILT_IN, texts)


@pytest.mark.parametrize(
    "text",
    [
        "",
        "plain text without anything",
        "Authorization: Bearer abcdefgh12345678",
        "AUTHORIZATION: BEARER ABCDEFGH12345678",
        "to\u212aen=abcdefgh12345678",  # Kelvin sign: matches "k" case-insensitively
        "pa\u017f\u017fword: hunter2hunter2",  # long s matches "s"
        "ba\u017fic QWxhZGRpbjpvcGVu",
        "cl\u0131ent_secret=abcdefghij",  # dotless i matches "i"
        "NIK: \u0663\u0661\u0667\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668\u0669\u0660\u0661\u0662\u0663",
        "card \uff14\uff11\uff11\uff11 \uff11\uff11\uff11\uff11 \uff11\uff11\uff11\uff11 \uff11\uff11\uff11\uff11",
        "ip \u0661\u0669\u0662.\u0661\u0666\u0668.\u0660.\u0661",
        "mail a.b@example.com and eyJabcdefgh.abcdefghij.abcdefghij",
        "\U0001f600 a@b.co \ud800 4111 1111 1111 1111",
        "x" * 10_000 + "a@b.co",
    ],
)
def test_built_in_rules_on_folding_and_digit_traps(text):
    assert_same_as_rule_loop(BUILT_IN, [text])


# --------------------------------------------------------------------------
# Application rules
# --------------------------------------------------------------------------

LETTERS = ["a", "k", "K", "s", "S", "i", "I", "x", "\u212a", "\u017f", "\u0130", "\u0131", "\u00e9", "\u4e2d",
           # Case partners among non-ASCII letters: sharp s, micro and mu,
           # ohm and omega, angstrom and a-ring, titlecase dz, the iota forms.
           "\u00df", "\u1e9e", "\u00b5", "\u03bc", "\u2126", "\u03c9", "\u212b", "\u00e5", "\u01c5", "\u01c6",
           "\u0345", "\u1fbe", "\u03b9"]
DIGITS = ["1", "9", "\u0663", "\uff15", "\U0001d7d0"]
OTHERS = ["-", "@", ".", " ", "[", "]", "_", "`", "^"]


# Lazy, possessive, never, unbounded, and bounds at the host's limit.
QUANTIFIERS = ["?", "*", "+", "{2}", "{1,3}", "{0,2}", "+?", "++", "*+", "?+", "{2,}+", "{0}", "{3,}",
               "{2,3}?", "{0,4294967294}", "{1,4294967294}"]


def escaped(char):
    return re.escape(char)


atoms = st.one_of(
    st.sampled_from(LETTERS + DIGITS + OTHERS).map(escaped),
    st.sampled_from([r"\d", r"\D", r"\w", r"\s", r"[0-9]", r"[a-z]", r"[ks]", r"[^a]", r"[\d.]", ".", r"\b"]),
    # Ranges across case boundaries and around folded letters, categories in
    # sets, and the zero-width anchors.
    st.sampled_from([r"[Z-a]", r"[J-l]", r"[h-t]", r"[\w-]", r"[^\W\d]", r"[\s\d]", r"[\x7f-\x81]",
                     "[\u0100-\u0180]", "[\u0660-\u0669]", "[\u2120-\u2130]", r"\Z", "$", "^", r"\A", r"\B"]),
)


def extend(inner):
    return st.one_of(
        st.lists(inner, min_size=1, max_size=4).map("".join),
        st.tuples(inner, inner).map(lambda p: f"(?:{p[0]}|{p[1]})"),
        st.tuples(inner, st.sampled_from(QUANTIFIERS)).map(lambda p: f"(?:{p[0]}){p[1]}"),
        inner.map(lambda p: f"(?:{p}|)"),
        inner.map(lambda p: f"(?:|{p})"),
        inner.map(lambda p: f"(?i:{p})"),
        inner.map(lambda p: f"(?-i:{p})"),
        inner.map(lambda p: f"(?a:{p})"),
        inner.map(lambda p: f"({p})\\1"),
        inner.map(lambda p: f"(?i:({p})\\1)"),
        inner.map(lambda p: f"(?={p})"),
        inner.map(lambda p: f"(?!{p})"),
        inner.map(lambda p: f"(?>{p})"),
        st.sampled_from(LETTERS + OTHERS).map(lambda c: f"(?<={re.escape(c)})"),
        st.sampled_from(LETTERS + OTHERS).map(lambda c: f"(?<!{re.escape(c)})"),
        st.tuples(inner, inner).map(lambda p: f"(a)?(?(1){p[0]}|{p[1]})"),
        inner.map(lambda p: f"(a)?(?(1){p})"),
    )


patterns = st.recursive(atoms, extend, max_leaves=8)
flags = st.sampled_from(["", "(?i)", "(?a)", "(?ia)", "(?s)", "(?m)", "(?x)"])


@st.composite
def policies(draw):
    count = draw(st.integers(1, 3))
    rules = []
    for i in range(count):
        text = draw(flags) + draw(patterns)
        try:
            re.compile(text)
        except (re.error, OverflowError, RecursionError):
            assume(False)
        rules.append(MaskingRule(name=f"R{i}", pattern=text))
    if draw(st.booleans()):
        # A later rule that reads an earlier rule's placeholder.
        rules.append(MaskingRule(name="AFTER", pattern=r"\[R0\]"))
    return CompiledMaskingConfig.from_masking_config(MaskingConfig(rules=tuple(rules)))


@st.composite
def texts_for(draw):
    alphabet = st.sampled_from(LETTERS + DIGITS + OTHERS + ["R", "0", "b", "\n"])
    return draw(st.lists(alphabet, max_size=30).map("".join))


# What a character may turn into and still be matched by something: its
# other case, a case partner beyond ASCII, another script's digit.
SWAPS = {
    "k": "K\u212a", "K": "k\u212a", "s": "S\u017f", "S": "s\u017f", "i": "I\u0130\u0131", "I": "i\u0130\u0131",
    "a": "A\u00e5", "x": "X", "1": "\u0661\uff11", "9": "\u0669\U0001d7d7", "\u00df": "\u1e9e", "\u00b5": "\u03bc\u039c",
    "\u03c9": "\u2126\u03a9", "\u00e5": "\u212b\u00c5", "\u03b9": "\u0345\u1fbe\u0399",
}


@st.composite
def near_matches(draw, config):
    """Texts a rule matches, with a character changed, dropped or doubled
    around the match: they sit right at the edge of what a prefilter decides."""
    alphabet = st.sampled_from(LETTERS + DIGITS + OTHERS + ["R", "0", "b", "\n"])
    out = []
    for rule in config.rules:
        source = draw(st.lists(alphabet, min_size=20, max_size=60).map("".join))
        for found in list(rule.pattern.finditer(source))[:3]:
            start, end = found.span()
            chars = list(source[max(0, start - 2) : end + 2])
            if chars:
                at = draw(st.integers(0, len(chars) - 1))
                change = draw(st.sampled_from(["swap", "drop", "double"]))
                if change == "swap":
                    chars[at] = draw(st.sampled_from(SWAPS.get(chars[at], chars[at].swapcase() or chars[at])))
                elif change == "drop":
                    del chars[at]
                else:
                    chars.insert(at, chars[at])
            out.append("".join(chars))
    return out


@fuzz(400)
@given(st.data())
def test_application_rules_mask_as_the_rule_loop(data):
    config = data.draw(policies())
    texts = data.draw(st.lists(texts_for(), min_size=1, max_size=6)) + data.draw(near_matches(config))
    assert_same_as_rule_loop(config, texts)


@st.composite
def deny_patterns(draw):
    text = draw(flags) + draw(patterns)
    try:
        re.compile(text)
    except (re.error, OverflowError, RecursionError):
        assume(False)
    return text


@fuzz(300)
@given(st.lists(deny_patterns(), min_size=1, max_size=3), st.lists(texts_for(), min_size=1, max_size=6))
def test_deny_patterns_deny_as_their_match_does(fields, keys):
    config = CompiledMaskingConfig.from_masking_config(
        MaskingConfig(rules=(), deny_fields=DenyFields(fields=tuple(fields)))
    )
    kept = Keep()
    RedactedSpanExporter(kept, config).export(
        [ReadableSpan(name="span", attributes={key: "value" for key in keys})]
    )
    denied = config.deny_fields.mask
    expected = {
        key: denied if any(p.match(key) for p in config.deny_fields.fields) else "value"
        for key in keys
    }
    assert dict(kept.spans[0].attributes) == expected


@pytest.mark.parametrize(
    "pattern,text",
    [
        ("(?i)kelvin", "\u212aelvin"),
        ("(?i)s+", "\u017f\u017f"),
        ("(?i)i", "\u0130\u0131"),
        (r"(?i:K)\d{3}", "\u212a\u0661\u0662\u0663"),
        (r"\d{4}", "\uff11\uff12\uff13\uff14"),
        (r"(?a)\d{4}", "\uff11\uff12\uff13\uff14 1234"),
        (r"(?:abc|d\d)", "xd\u0669"),
        (r"(?<=@)\w+", "a@\u4e2d\u6587"),
        (r"x*", "anything"),
        (r"(?=\d\d)", "a12"),
        (r"(a)?(?(1)bc|de)", "de"),
        ("\u00e9t\u00e9", "\u00e9t\u00e9"),
        ("\U0001f600+", "a\U0001f600\U0001f600"),
        ("\u4e2d", "latin1 only \u00e9"),
        # Only the start of a long literal is looked for; the rest still decides.
        ("(?i)abcdefghijklmnopqrstuvwxyz", "ABCDEFGHIJKLMNOPQRSTUVWXY_"),
        ("(?i)abcdefghijklmnopqrstuvwxyz", "abcdefghij\u212almnopqr\u017ftuvwxyz"),
        ("(?i)(?:[a-j]|[0-9]){4}", "\u0130\u0131ab"),
        ("(?i)[Z-a]{3}", "z`A"),
        ("(?i)\u00df", "\u1e9e"),
        ("(?i)\u212b", "\u00e5"),
        ("(?i)(s)\\1", "s\u017f"),
        (r"(?:\d{2}|)x\Z", "x"),
        ("a{0,4294967294}b", "b"),
    ],
)
def test_application_rules_on_hand_picked_traps(pattern, text):
    config = CompiledMaskingConfig.from_masking_config(
        MaskingConfig(rules=(MaskingRule(name="R", pattern=pattern),))
    )
    assert_same_as_rule_loop(config, [text])
    assert re.search(pattern, text) is None or exported(config, [text])[0][0] != text


class CountingPattern:
    """A duck-typed pattern: never prefiltered, so it sees every string."""

    def __init__(self, pattern):
        self.pattern = re.compile(pattern)
        self.seen = []

    def sub(self, placeholder, text):
        self.seen.append(text)
        return self.pattern.sub(placeholder, text)


def test_a_pattern_that_is_not_the_hosts_type_always_runs():
    counting = CountingPattern("never-there")
    config = CompiledMaskingConfig(
        rules=(
            *BUILT_IN.rules,
            CompiledMaskingRule(name="DUCK", pattern=counting, placeholder="[DUCK]"),
        ),
        deny_fields=BUILT_IN.deny_fields,
        mode=BUILT_IN.mode,
        on_report=BUILT_IN.on_report,
    )
    assert exported(config, ["plain", "a@b.co"]) == [("plain", "plain"), ("[EMAIL]", "[EMAIL]")]
    assert counting.seen == ["plain", "plain", "[EMAIL]", "[EMAIL]"]


def test_str_subclasses_come_out_as_the_rule_loop_makes_them():
    class Text(str):
        pass

    out = exported(BUILT_IN, [Text("nothing secret")])
    assert out == [("nothing secret", "nothing secret")]
    assert [type(v) for v in out[0]] == [str, str]
    assert [type(v) for v in sentry_masked(BUILT_IN, [Text("nothing secret")])] == [str]


def with_rules(*rules):
    return CompiledMaskingConfig(
        rules=rules, deny_fields=BUILT_IN.deny_fields, mode=BUILT_IN.mode, on_report=BUILT_IN.on_report
    )


@pytest.mark.parametrize(
    "placeholder",
    ["\\9", "[\\g<name>]", "<\\g<0>>", b"[B]", 7],
    ids=["bad-group", "bad-name", "group-zero", "bytes", "int"],
)
def test_a_template_placeholder_runs_on_every_string_as_in_the_rule_loop(placeholder):
    # `sub` compiles a template (and may fail on it) whether or not anything
    # matches; a rule that always runs is the reference.
    pattern = re.compile("secret")
    config = with_rules(CompiledMaskingRule(name="R", pattern=pattern, placeholder=placeholder))
    reference = with_rules(CompiledMaskingRule(name="R", pattern=CountingPattern("secret"), placeholder=placeholder))
    texts = ["nothing here", "a secret"]
    assert exported(config, texts) == exported(reference, texts)
    assert sentry_masked(config, texts) == sentry_masked(reference, texts)


NEAR_MISS = "aaaaaaaaaaaaaaab.*aaaaaaaaaaaaaaac.*aaaaaaaaaaaaaaad"


@pytest.mark.parametrize("flags", ["", "(?i)"])
@pytest.mark.parametrize("first", ["-", "\u4e2d", "\U0001f600"], ids=["1-byte", "2-byte", "4-byte"])
def test_long_near_misses_of_the_literals_are_decided_as_the_rule_loop(first, flags):
    # Every position almost starts each literal: the texts that match only
    # at their very end, or not at all, must still be told apart.
    config = with_rules(CompiledMaskingRule(name="R", pattern=re.compile(flags + NEAR_MISS), placeholder="[R]"))
    run = "a" * 100_000
    texts = [
        first + run + "bcd",
        first + run + "b" + "a" * 15 + "c" + "a" * 15 + "d",
        first + run + "b" + "a" * 15 + "c" + "a" * 14 + "d",
        first + run.upper() + "B" + "A" * 15 + "C" + "A" * 15 + "D",
    ]
    assert [rule_loop(config, t) != t for t in texts] == [False, True, False, bool(flags)]
    assert_same_as_rule_loop(config, texts)


# Literals whose text keeps almost occurring: a periodic one longer than a
# machine word, one a character longer than the text's runs, and one longer
# than a search takes at once; each with texts that miss it by one character
# everywhere, and that hold it only at their very end.
LONG_LITERALS = [
    ("ab" * 32 + "c", lambda n: ("ab" * 31 + "c") * (n // 63), lambda n: "c" + "ab" * (n // 2)),
    ("a" * 30 + "b", lambda n: ("a" * 29 + "b") * (n // 30), lambda n: "a" * n + "cd"),
    ("a" * 30 + "c", lambda n: "a" * n + "bcd", lambda n: ("a" * 29 + "c") * (n // 30)),
    ("xy" * 150 + "z", lambda n: ("xy" * 149 + "z") * (n // 299), lambda n: "z" + "xy" * (n // 2)),
]


@pytest.mark.parametrize("flags", ["", "(?i)"])
@pytest.mark.parametrize("first", ["-", "\u4e2d", "\U0001f600"], ids=["1-byte", "2-byte", "4-byte"])
@pytest.mark.parametrize(
    "literal,miss,other_miss", LONG_LITERALS, ids=["periodic", "a30b", "a30c", "past-a-pass"]
)
def test_near_misses_of_long_literals_are_decided_as_the_rule_loop(
    literal, miss, other_miss, first, flags
):
    pattern = re.compile(flags + literal)
    config = with_rules(CompiledMaskingRule(name="R", pattern=pattern, placeholder="[R]"))
    n = 20_000
    texts = [
        first + miss(n),
        first + other_miss(n),
        first + miss(n) + literal,
        first + other_miss(n) + literal.upper(),
        literal + first + miss(n),
    ]
    assert [rule_loop(config, t) != t for t in texts] == [False, False, True, bool(flags), True]
    assert_same_as_rule_loop(config, texts)


@st.composite
def literal_policies(draw):
    """Alternations and sequences of literals up to a few hundred characters
    from a small alphabet (one letter with a case partner beyond ASCII), and
    texts made of their pieces with a character changed here and there."""
    alphabet = st.sampled_from(["a", "b", "k", "K", "\u212a", "\u4e2d"])
    one_literal = st.lists(alphabet, min_size=1, max_size=300).map("".join)
    literals = draw(st.lists(one_literal, min_size=1, max_size=4))
    joined = draw(st.sampled_from(["|", ".*"]))
    flags = draw(st.sampled_from(["", "(?i)", "(?s)"]))
    pattern = flags + joined.join(f"(?:{re.escape(literal)})" for literal in literals)
    texts = []
    for _ in range(draw(st.integers(1, 4))):
        pieces = []
        for _ in range(draw(st.integers(1, 6))):
            literal = draw(st.sampled_from(literals))
            cut = draw(st.integers(0, len(literal)))
            piece = list(literal[:cut] if draw(st.booleans()) else literal)
            if piece and draw(st.booleans()):
                piece[draw(st.integers(0, len(piece) - 1))] = draw(alphabet)
            pieces.append("".join(piece) * draw(st.integers(1, 5)))
        texts.append("".join(pieces))
    rule = MaskingRule(name="R", pattern=pattern)
    config = CompiledMaskingConfig.from_masking_config(MaskingConfig(rules=(rule,)))
    return config, texts


@fuzz(200)
@given(literal_policies())
def test_long_literals_and_their_pieces_mask_as_the_rule_loop(policy):
    config, texts = policy
    assert_same_as_rule_loop(config, texts)


@pytest.mark.parametrize(
    "pattern",
    ["[[a]x", "[%--]y", "[a&&b]", "(?x)#[\n[]a~~b]", "(?#[)[a||b]", "(?x:[a&&b])q"],
)
def test_rule_skipping_repeats_no_warning_of_the_patterns_parse(pattern):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        compiled = re.compile(pattern)
    config = with_rules(CompiledMaskingRule(name="R", pattern=compiled, placeholder="[R]"))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert exported(config, ["zz", "a"]) == [(rule_loop(config, t),) * 2 for t in ["zz", "a"]]
    assert [str(w.message) for w in caught] == []


def test_a_debug_pattern_prints_nothing_at_export(capfd):
    compiled = re.compile("de(?:bu)g", re.DEBUG)
    capfd.readouterr()
    config = with_rules(CompiledMaskingRule(name="R", pattern=compiled, placeholder="[R]"))
    assert exported(config, ["debug", "plain"]) == [("[R]", "[R]"), ("plain", "plain")]
    assert capfd.readouterr() == ("", "")


def test_an_interrupt_while_a_pattern_is_analysed_reaches_the_caller(monkeypatch):
    import re._parser

    compiled = re.compile("interrupted-analysis")
    exported(BUILT_IN, ["the host's case folding is known by now"])
    parsed = []

    def interrupted(text, *args, **kwargs):
        parsed.append(text)
        raise KeyboardInterrupt

    monkeypatch.setattr(re._parser, "parse", interrupted)
    config = with_rules(CompiledMaskingRule(name="R", pattern=compiled, placeholder="[R]"))
    with pytest.raises(KeyboardInterrupt):
        exported(config, ["text"])
    monkeypatch.undo()
    assert parsed == ["interrupted-analysis"]
    assert exported(config, ["interrupted-analysis"]) == [("[R]", "[R]")]


# --------------------------------------------------------------------------
# Many rules
# --------------------------------------------------------------------------

# A rule that needs a stretch of characters from a set of its own (a set with
# a range, so that no literal decides first): the sets that a string was
# checked for are kept while it is masked, and a policy of many such rules asks
# of as many sets, each rewrite of the string starting them afresh.


def stretch_rules(sets, length):
    return tuple(MaskingRule(name=f"R{i}", pattern=f"[{chars}]{{{length}}}") for i, chars in enumerate(sets))


@st.composite
def stretch_policies(draw):
    alphabet = "abcR[]01"
    members = st.sets(st.sampled_from("abcR[]"), max_size=5).map(lambda chars: re.escape("".join(sorted(chars))))
    sets = draw(st.lists(members.map(lambda chars: "0-1" + chars), min_size=1, max_size=40))
    rules = stretch_rules(sets, draw(st.integers(2, 5)))
    config = CompiledMaskingConfig.from_masking_config(MaskingConfig(rules=rules))
    texts = draw(st.lists(st.text(alphabet + " ", max_size=40), min_size=1, max_size=4))
    return config, texts


@fuzz(200)
@given(stretch_policies())
def test_many_rules_with_sets_of_their_own_mask_as_the_rule_loop(policy):
    config, texts = policy
    assert_same_as_rule_loop(config, texts)


def test_what_was_known_of_the_sets_goes_with_a_rewrite():
    # Rules that ask of twenty sets, each made of "[M]" and letters of its
    # own, on a text without such stretches; then a rewrite that makes one,
    # ten rules that ask of other sets, and one that asks of the first set
    # again and matches the new text.
    letters = ["".join(chosen) for chosen in itertools.combinations("qvxyzjkpgu", 3)]

    def rule(i, chars):
        return CompiledMaskingRule(name=f"R{i}", pattern=re.compile(f"[{chars}]{{3}}"), placeholder=f"<{i}>")

    first = [rule(i, "0-9" + re.escape("[M]" + letters[i])) for i in range(20)]
    others = [rule(20 + i, "0-9" + letters[20 + i]) for i in range(10)]
    rewrite = CompiledMaskingRule(name="M", pattern=re.compile("hello"), placeholder="[M]")
    config = with_rules(*first, rewrite, *others, first[0])
    assert rule_loop(config, "hello world") == "<0> world"
    assert_same_as_rule_loop(config, ["hello world"])


def rules_of_distinct_sets(count):
    letters = itertools.combinations(string.ascii_letters, 3)
    return stretch_rules(["0-9" + "".join(next(letters)) for _ in range(count)], 12)


@pytest.mark.parametrize("where", ["rules", "deny_fields"])
def test_eight_times_the_rules_cost_about_eight_times_the_time(where):
    # Fifty values that pass every rule's length check, with no stretch that
    # any rule needs: each rule asks of its own set, and skips.
    values = {f"key number {i}, one of many": f"an ordinary value, number {i} of many" for i in range(50)}
    span = [ReadableSpan(name="span", attributes=values)]

    def cost(count):
        rules = rules_of_distinct_sets(count)
        if where == "rules":
            policy = MaskingConfig(rules=rules)
        else:
            policy = MaskingConfig(rules=(), deny_fields=DenyFields(fields=tuple(rule.pattern for rule in rules)))
        kept = Keep()
        exporter = RedactedSpanExporter(kept, CompiledMaskingConfig.from_masking_config(policy))
        exporter.export(span)  # the patterns are analysed once, on first sight
        assert dict(kept.spans[0].attributes) == values
        return best_time(lambda: exporter.export(span))

    # Generous: comparing each set with those asked before costs 64 times as much.
    assert cost(3200) <= 20 * cost(400)
