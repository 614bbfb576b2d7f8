"""The masking policy, its compiled form, the failure reports and the default report hook."""

import dataclasses
import enum
import logging
import re
from typing import Callable

import pytest

from vistrel.errors import MaskingConfigError
from vistrel.traces.masking import config as config_module
from vistrel.traces.masking.config import (
    DEFAULT_MASKING_CONFIG,
    DEFAULT_RULES,
    EMPTY_DENY_FIELDS,
    BuiltInMaskingRule,
    CompiledDenyFields,
    CompiledMaskingConfig,
    CompiledMaskingRule,
    DenyFields,
    MaskingConfig,
    MaskingFailureGroup,
    MaskingMode,
    MaskingPatternSource,
    MaskingReport,
    MaskingRule,
    OnReportHook,
    masking_config_default_on_report,
)

LOGGER = "vistrel.traces.masking.config"

FAIL_OPEN_WARNING = (
    "Masking mode FAIL_OPEN: an attribute whose masking fails is exported unmasked. This mode "
    "is for non-production use only; use MaskingMode.FAIL_CLOSED instead."
)

BUILT_IN_NAMES = [
    "PRIVATE_KEY_BLOCK", "AUTHORIZATION_HEADER", "BEARER_TOKEN", "BASIC_CREDENTIALS",
    "AWS_SECRET_KEY", "AWS_SIGV4_QS", "AWS_ACCESS_KEY_ID", "GITHUB_PAT_FINE",
    "GITHUB_PAT_CLASSIC", "GOOGLE_OAUTH_SECRET", "GOOGLE_API_KEY", "OPENAI_KEY",
    "ANTHROPIC_KEY", "OPENROUTER_KEY", "E2B_KEY", "SLACK_TOKEN", "HUGGINGFACE_TOKEN", "JWT",
    "FERNET_TOKEN", "FERNET_B64_WRAPPED", "CONN_STRING_CREDS", "GENERIC_CREDENTIAL_KV",
    "ID_NPWP", "ID_NIK_CONTEXT", "EMAIL", "ID_MOBILE", "CARD_LIKE_LUHN", "IPV4",
]


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return lambda: [r for r in caplog.records if r.name == LOGGER]


def raised(exc):
    """The exception after it was really raised, so that it has a traceback."""
    try:
        raise exc
    except BaseException as caught:
        return caught


# ============================================================================
# Module layout, constants and defaults
# ============================================================================


def test_module_namespace_is_declared_in_dependency_order():
    order = [
        "__annotations__", "logging", "re", "MaskingConfigError", "logger", "_VALID_RULE_NAME", "MaskingRule",
        "CompiledMaskingRule", "BuiltInMaskingRule", "DEFAULT_RULES", "DenyFields",
        "CompiledDenyFields", "EMPTY_DENY_FIELDS", "MaskingMode", "MaskingPatternSource",
        "MaskingFailureGroup", "MaskingReport", "OnReportHook",
        "masking_config_default_on_report", "MaskingConfig", "CompiledMaskingConfig",
        "DEFAULT_MASKING_CONFIG",
    ]
    assert [name for name in vars(config_module) if name in order] == order
    assert config_module.logger is logging.getLogger(LOGGER)
    assert config_module.MaskingConfigError is MaskingConfigError
    assert not hasattr(config_module, "__all__")
    assert config_module.__doc__


def test_built_in_rules_and_default_rules():
    assert BuiltInMaskingRule.__bases__ == (object,)
    declared = [name for name in vars(BuiltInMaskingRule) if not name.startswith("__")]
    assert declared == BUILT_IN_NAMES
    assert type(DEFAULT_RULES) is tuple and len(DEFAULT_RULES) == 28
    for name, rule in zip(BUILT_IN_NAMES, DEFAULT_RULES, strict=True):
        assert rule is getattr(BuiltInMaskingRule, name)
        assert type(rule) is MaskingRule and rule.name == name


def test_defaults_are_the_shared_constants():
    bare = MaskingConfig()
    assert bare == DEFAULT_MASKING_CONFIG and hash(bare) == hash(DEFAULT_MASKING_CONFIG)
    for config in (bare, DEFAULT_MASKING_CONFIG):
        assert config.rules is DEFAULT_RULES
        assert config.deny_fields is EMPTY_DENY_FIELDS
        assert config.mode is MaskingMode.FAIL_CLOSED
        assert config.on_report is masking_config_default_on_report
    assert (EMPTY_DENY_FIELDS.fields, EMPTY_DENY_FIELDS.mask) == ((), "[Redacted]")
    assert DenyFields() == EMPTY_DENY_FIELDS


def test_masking_mode_is_a_plain_enum():
    assert issubclass(MaskingMode, enum.Enum) and not issubclass(MaskingMode, str)
    assert [(m.name, m.value) for m in MaskingMode] == [
        ("FAIL_CLOSED", "fail_closed"), ("FAIL_OPEN", "fail_open")]
    assert MaskingMode.FAIL_OPEN != "fail_open"
    assert MaskingMode("fail_open") is MaskingMode.FAIL_OPEN
    assert MaskingMode.__module__ == LOGGER


def test_on_report_hook_type():
    assert OnReportHook == Callable[[MaskingReport], None]


# ============================================================================
# Record semantics
# ============================================================================

_EXC = raised(ValueError("boom"))
_RULE = MaskingRule(name="EMAIL", pattern="x")
_SOURCE = MaskingPatternSource(kind="rule", pattern="EMAIL")
_GROUP = MaskingFailureGroup(
    source=_SOURCE, error_type="ValueError", error_message="boom", count=2, exception=_EXC)
_COMPILED_RULE = CompiledMaskingRule(name="A", pattern=re.compile("a"), placeholder="[A]")
_COMPILED_DENY = CompiledDenyFields(fields=(re.compile("k"),), mask="[R]")

RECORDS = [
    (MaskingRule, {"name": "EMAIL", "pattern": "x"}),
    (DenyFields, {"fields": ("secret",), "mask": "[X]"}),
    (MaskingConfig, {"rules": (_RULE,), "deny_fields": EMPTY_DENY_FIELDS,
                     "mode": MaskingMode.FAIL_OPEN, "on_report": None}),
    (CompiledMaskingRule, {"name": "A", "pattern": re.compile("a"), "placeholder": "[A]"}),
    (CompiledDenyFields, {"fields": (re.compile("k"),), "mask": "[R]"}),
    (CompiledMaskingConfig, {"rules": (_COMPILED_RULE,), "deny_fields": _COMPILED_DENY,
                             "mode": MaskingMode.FAIL_CLOSED,
                             "on_report": masking_config_default_on_report}),
    (MaskingPatternSource, {"kind": "deny_field", "pattern": "EMAIL"}),
    (MaskingFailureGroup, {"source": None, "error_type": "ValueError",
                           "error_message": "boom", "count": 1, "exception": _EXC}),
    (MaskingReport, {"mode": MaskingMode.FAIL_CLOSED, "groups": (_GROUP,)}),
]
RECORD_IDS = [cls.__name__ for cls, _ in RECORDS]


@pytest.mark.parametrize("cls,kwargs", RECORDS, ids=RECORD_IDS)
def test_record_semantics(cls, kwargs):
    record = cls(**kwargs)
    assert [f.name for f in dataclasses.fields(cls)] == list(kwargs)
    assert cls.__module__ == LOGGER
    for name, value in kwargs.items():
        assert getattr(record, name) is value

    with pytest.raises(TypeError):
        cls(*kwargs.values())
    with pytest.raises(TypeError):
        cls(**kwargs, unexpected=1)
    name = next(iter(kwargs))
    with pytest.raises(dataclasses.FrozenInstanceError):
        setattr(record, name, kwargs[name])
    with pytest.raises(dataclasses.FrozenInstanceError):
        delattr(record, name)

    twin = cls(**kwargs)
    assert twin == record and hash(twin) == hash(record)
    assert dataclasses.replace(record) == record
    subclass = type("Sub", (cls,), {})
    assert subclass(**kwargs) != record
    with pytest.raises(TypeError):
        record < twin  # noqa: B015

    fields = ", ".join(f"{k}={v!r}" for k, v in kwargs.items())
    assert repr(record) == f"{cls.__name__}({fields})"


@pytest.mark.parametrize(
    "cls,missing",
    [(MaskingRule, "pattern"), (CompiledMaskingRule, "placeholder"),
     (CompiledDenyFields, "mask"), (CompiledMaskingConfig, "on_report"),
     (MaskingPatternSource, "pattern"), (MaskingFailureGroup, "exception"),
     (MaskingReport, "groups")],
)
def test_required_fields(cls, missing):
    kwargs = dict(RECORDS[RECORD_IDS.index(cls.__name__)][1])
    del kwargs[missing]
    with pytest.raises(TypeError, match=missing):
        cls(**kwargs)


def test_records_differing_in_one_field_differ():
    assert MaskingRule(name="A", pattern="x") != MaskingRule(name="A", pattern="y")
    assert MaskingPatternSource(kind="rule", pattern="EMAIL") != MaskingPatternSource(
        kind="deny_field", pattern="EMAIL")
    # A record is hashable only as far as its fields are.
    with pytest.raises(TypeError):
        hash(DenyFields(fields=["not", "a", "tuple"]))


def test_values_are_stored_unchanged_and_unchecked():
    fields = ["kept", "as", "given"]
    deny = DenyFields(fields=fields, mask=0)
    assert deny.fields is fields and deny.mask == 0
    config = MaskingConfig(rules=(), mode="fail_open", on_report=None)
    assert (config.rules, config.mode, config.on_report) == ((), "fail_open", None)


# ============================================================================
# Rule-name check and duplicate-name check
# ============================================================================

NAME_MESSAGE = (
    "Invalid masking rule name {}: use a valid Python identifier (letters, digits, underscore; "
    "not starting with a digit)."
)


@pytest.mark.parametrize("name", ["EMAIL", "_", "ticket42", "class", "a_B_9"])
def test_valid_rule_names(name):
    assert MaskingRule(name=name, pattern="(unbalanced").name == name


@pytest.mark.parametrize(
    "name,shown",
    [
        ("", "''"),
        ("my-rule", "'my-rule'"),
        ("1ABC", "'1ABC'"),
        ("MY RULE", "'MY RULE'"),
        ("\u00c9MAIL", "'\u00c9MAIL'"),
        ("EMAIL\n", r"'EMAIL\n'"),
        ("back\\slash", r"'back\\slash'"),
        ("it's", "\"it's\""),
    ],
)
def test_invalid_rule_names(name, shown):
    with pytest.raises(MaskingConfigError) as info:
        MaskingRule(name=name, pattern="x")
    assert str(info.value.args[0]) == NAME_MESSAGE.format(shown)
    assert info.value.__cause__ is None and info.value.__context__ is None
    # A copy with a field replaced is checked again.
    with pytest.raises(MaskingConfigError):
        dataclasses.replace(BuiltInMaskingRule.EMAIL, name=name)


@pytest.mark.parametrize("name", [42, None, b"EMAIL"])
def test_rule_name_that_is_not_text_fails_with_the_host_type_error(name):
    with pytest.raises(TypeError) as info:
        MaskingRule(name=name, pattern="x")
    assert not isinstance(info.value, MaskingConfigError)


def rules(*names):
    return tuple(MaskingRule(name=n, pattern="x") for n in names)


@pytest.mark.parametrize(
    "rule_set,shown",
    [
        (rules("B", "A", "B", "A"), "['A', 'B']"),
        (rules("X", "X", "X"), "['X']"),
        (DEFAULT_RULES + rules("EMAIL"), "['EMAIL']"),
        (rules("b", "a", "B", "b", "_", "B"), "['B', 'b']"),
    ],
)
def test_duplicate_rule_names(rule_set, shown):
    message = f"Duplicate masking rule names: {shown}. Rule names must be unique."
    with pytest.raises(MaskingConfigError) as info:
        MaskingConfig(rules=rule_set)
    assert info.value.args == (message,)
    assert info.value.__cause__ is None
    with pytest.raises(MaskingConfigError, match=re.escape(message)):
        dataclasses.replace(DEFAULT_MASKING_CONFIG, rules=rule_set)


@pytest.mark.parametrize(
    "rule_set", [rules("EMAIL", "email"), (), DEFAULT_RULES + rules("CUSTOM")]
)
def test_distinct_rule_names_are_accepted(rule_set):
    assert MaskingConfig(rules=rule_set).rules is rule_set


def test_rule_without_a_name_fails_with_the_host_attribute_error():
    with pytest.raises(AttributeError):
        MaskingConfig(rules=(object(),))


# ============================================================================
# Compilation
# ============================================================================


def test_default_policy_compiles_rule_by_rule(records):
    compiled = CompiledMaskingConfig.from_masking_config(DEFAULT_MASKING_CONFIG)
    assert type(compiled) is CompiledMaskingConfig
    assert [r.name for r in compiled.rules] == BUILT_IN_NAMES
    for source, rule in zip(DEFAULT_RULES, compiled.rules, strict=True):
        assert type(rule) is CompiledMaskingRule
        assert rule.placeholder == f"[{source.name}]"
        assert rule.pattern.pattern == source.pattern
        # Compiled without flags: only the pattern's own inline flags count.
        assert rule.pattern.flags == re.compile(source.pattern).flags
        assert rule.pattern.groups == re.compile(source.pattern).groups
    assert compiled.rules[1].pattern.flags & re.IGNORECASE
    assert compiled.deny_fields == CompiledDenyFields(fields=(), mask="[Redacted]")
    assert compiled.mode is MaskingMode.FAIL_CLOSED
    assert compiled.on_report is masking_config_default_on_report
    assert records() == []


def test_compiled_policy_carries_everything_over():
    hook = lambda report: None  # noqa: E731
    policy = MaskingConfig(
        rules=rules("A"),
        deny_fields=DenyFields(fields=("x", "", "x", "(?i)token"), mask="***"),
        mode="not a member",
        on_report=hook,
    )
    compiled = CompiledMaskingConfig.from_masking_config(policy)
    assert [p.pattern for p in compiled.deny_fields.fields] == ["x", "", "x", "(?i)token"]
    assert compiled.deny_fields.mask == "***"
    assert compiled.mode == "not a member" and compiled.on_report is hook

    empty = CompiledMaskingConfig.from_masking_config(MaskingConfig(rules=(), on_report=None))
    assert empty.rules == () and empty.deny_fields.fields == ()
    assert empty.deny_fields.mask == "[Redacted]" and empty.on_report is None


def test_factories_build_the_class_they_are_called_on():
    class MyConfig(CompiledMaskingConfig):
        pass

    class MyRule(CompiledMaskingRule):
        pass

    compiled = MyConfig.from_masking_config(MaskingConfig(rules=rules("A")))
    assert type(compiled) is MyConfig
    # The policy's parts are always compiled by the library's own classes.
    assert type(compiled.rules[0]) is CompiledMaskingRule
    assert type(compiled.deny_fields) is CompiledDenyFields
    assert type(MyRule.from_masking_rule(BuiltInMaskingRule.EMAIL)) is MyRule


RULE_MESSAGE = (
    "Masking rule {} has an invalid regular expression pattern. Correct the rule's pattern."
)
DENY_MESSAGE = (
    "Deny field pattern at position {} is an invalid regular expression. Correct that pattern."
)


def bad(name, pattern="(unclosed"):
    return MaskingRule(name=name, pattern=pattern)


@pytest.mark.parametrize(
    "policy,message",
    [
        (MaskingConfig(rules=(bad("BROKEN"),)), RULE_MESSAGE.format("'BROKEN'")),
        (MaskingConfig(rules=rules("OK") + (bad("FIRST"), bad("SECOND", "[z-a]"))),
         RULE_MESSAGE.format("'FIRST'")),
        (MaskingConfig(rules=(bad("RULE"),), deny_fields=DenyFields(fields=("(",))),
         RULE_MESSAGE.format("'RULE'")),
        (MaskingConfig(rules=(), deny_fields=DenyFields(fields=("*bad", "(also"))),
         DENY_MESSAGE.format(0)),
        (MaskingConfig(deny_fields=DenyFields(fields=("ok", "fine", "a{2,1}"))),
         DENY_MESSAGE.format(2)),
    ],
    ids=["rule", "first-rule", "rule-before-deny", "deny-at-0", "deny-at-2"],
)
def test_invalid_patterns_are_refused_from_the_re_error(policy, message):
    with pytest.raises(MaskingConfigError) as info:
        CompiledMaskingConfig.from_masking_config(policy)
    error = info.value
    assert error.args == (message,)
    assert isinstance(error.__cause__, re.error)
    assert error.__context__ is error.__cause__ and error.__suppress_context__


@pytest.mark.parametrize(
    "compile_it",
    [
        lambda: CompiledMaskingRule.from_masking_rule(MaskingRule(name="N", pattern=5)),
        lambda: CompiledDenyFields.from_deny_fields(DenyFields(fields=(b"bytes?", 5))),
        lambda: CompiledDenyFields.from_deny_fields(DenyFields(fields=5)),
        lambda: CompiledMaskingConfig.from_masking_config(
            MaskingConfig(rules=(MaskingRule(name="N", pattern=None),))),
    ],
    ids=["rule-pattern-type", "deny-pattern-type", "fields-not-iterable", "policy-rule-type"],
)
def test_other_compile_failures_pass_unchanged(compile_it):
    with pytest.raises(TypeError) as info:
        compile_it()
    assert not isinstance(info.value, MaskingConfigError)


class _Broken:
    """Raises `re.error` from one attribute, outside any pattern."""

    def __init__(self, failing, **attrs):
        self.failing = failing
        self.__dict__.update(attrs)

    def __getattr__(self, name):
        if name == self.failing:
            raise re.error("not a pattern problem")
        raise AttributeError(name)


def _raising_iterable():
    yield "ok"
    raise re.error("while iterating")


class _BuildPatternError(CompiledMaskingRule):
    def __init__(self, **fields):
        re.compile("(")


@pytest.mark.parametrize(
    "compile_it,wrapped",
    [
        # Only compiling one deny pattern is guarded, never iterating or reading the mask.
        (lambda: CompiledDenyFields.from_deny_fields(DenyFields(fields=_raising_iterable())),
         False),
        (lambda: CompiledDenyFields.from_deny_fields(_Broken("mask", fields=("ok",))), False),
        # The policy's own compile step catches nothing.
        (lambda: CompiledMaskingConfig.from_masking_config(
            MaskingConfig(rules=(), deny_fields=_Broken("fields"))), False),
        # Every step of compiling one rule is guarded, building the record included.
        (lambda: CompiledMaskingRule.from_masking_rule(_Broken("pattern", name="N")), True),
        (lambda: _BuildPatternError.from_masking_rule(BuiltInMaskingRule.EMAIL), True),
    ],
    ids=["deny-iteration", "deny-mask", "policy-deny-fields", "rule-pattern-read",
         "rule-record"],
)
def test_re_error_is_wrapped_only_inside_the_guarded_steps(compile_it, wrapped):
    with pytest.raises(MaskingConfigError if wrapped else re.error) as info:
        compile_it()
    if wrapped:
        assert isinstance(info.value.__cause__, re.error)


class _LooksLikeFailOpen:
    """Equal to everything, named like FAIL_OPEN, yet not the member."""

    name, value = "FAIL_OPEN", "fail_open"

    def __eq__(self, other):
        return True

    __hash__ = object.__hash__


def test_modes_are_told_apart_by_identity(records):
    lookalike = _LooksLikeFailOpen()
    CompiledMaskingConfig.from_masking_config(MaskingConfig(rules=rules("A"), mode=lookalike))
    assert records() == []
    masking_config_default_on_report(MaskingReport(mode=lookalike, groups=(group(1),)))
    (record,) = records()
    assert record.args[:2] == ("FAIL_OPEN", "dropped")


def test_fail_open_is_announced_on_every_compile(records):
    policy = MaskingConfig(rules=rules("A"), mode=MaskingMode.FAIL_OPEN)
    CompiledMaskingConfig.from_masking_config(policy)
    CompiledMaskingConfig.from_masking_config(policy)
    assert [(r.levelno, r.msg, r.args, r.exc_info) for r in records()] == [
        (logging.WARNING, FAIL_OPEN_WARNING, (), None)] * 2

    # Announced before the patterns are looked at.
    with pytest.raises(MaskingConfigError):
        CompiledMaskingConfig.from_masking_config(
            dataclasses.replace(policy, rules=(bad("BROKEN"),)))
    assert len(records()) == 3


# ============================================================================
# Built-in rules on text, in policy order
# ============================================================================


@pytest.fixture(scope="module")
def mask():
    compiled = CompiledMaskingConfig.from_masking_config(DEFAULT_MASKING_CONFIG)

    def run(text):
        # As the backends do: each rule rewrites the previous rule's output.
        for rule in compiled.rules:
            text = rule.pattern.sub(rule.placeholder, text)
        return text

    return run


FAKE_FERNET = "gAAAAABlFAKEfakeFAKEfake0123456789_-"
FAKE_JWT = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJmYWtlIn0.ZmFrZS1zaWduYXR1cmU"
ARABIC_INDIC_CARD = "\u0664\u0661\u0661\u0661" * 4

GOLDEN = [
    # PRIVATE_KEY_BLOCK
    ("k=-----BEGIN RSA PRIVATE KEY-----\nMIIEfake\nFAKE==\n-----END RSA PRIVATE KEY-----;",
     "k=[PRIVATE_KEY_BLOCK];"),
    ("A -----BEGIN PRIVATE KEY-----x-----END PRIVATE KEY----- B "
     "-----BEGIN ENCRYPTED PRIVATE KEY-----y-----END PRIVATE KEY----- C",
     "A [PRIVATE_KEY_BLOCK] B [PRIVATE_KEY_BLOCK] C"),
    ("cut: -----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAfake\nno end",
     "cut: [PRIVATE_KEY_BLOCK]"),
    ("-----BEGIN PUBLIC KEY-----\nMFkwfake\n-----END PUBLIC KEY-----",
     "-----BEGIN PUBLIC KEY-----\nMFkwfake\n-----END PUBLIC KEY-----"),
    ("-----begin private key-----x", "-----begin private key-----x"),
    # AUTHORIZATION_HEADER wins over the bearer and basic rules
    ("Authorization: Bearer abcdEFGH1234.fake", "[AUTHORIZATION_HEADER]"),
    ('{"authorization": "Basic dXNlcjpwYXNzd29yZA=="}', '{"[AUTHORIZATION_HEADER]"}'),
    ("AUTHORIZATION=bearer    fake~token/value+x", "[AUTHORIZATION_HEADER]"),
    # BEARER_TOKEN, BASIC_CREDENTIALS
    ("sent Bearer abcdEFGH12345678 upstream", "sent [BEARER_TOKEN] upstream"),
    ("sent Bearer short", "sent Bearer short"),
    ("creds basic dXNlcjpwYXNzd29yZA==", "creds [BASIC_CREDENTIALS]"),
    ("basic dXNlcjpwYXNz===", "[BASIC_CREDENTIALS]="),
    # AWS_SECRET_KEY, AWS_SIGV4_QS, AWS_ACCESS_KEY_ID
    ("aws_secret_access_key=wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "[AWS_SECRET_KEY]"),
    ("AWSSecretAccessKey: 'wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEYplus'",
     "[AWS_SECRET_KEY]plus'"),
    ("https://bucket.s3.amazonaws.com/o?X-Amz-Algorithm=AWS4-HMAC-SHA256"
     "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20240101%2Fus-east-1%2Fs3%2Faws4_request"
     "&X-Amz-Signature=fe5f80f77d5fa3beca038a248ff027d04453fake&x=1",
     "https://bucket.s3.amazonaws.com/o?X-Amz-Algorithm=AWS4-HMAC-SHA256"
     "&[AWS_SIGV4_QS]&[AWS_SIGV4_QS]&x=1"),
    ("x-amz-signature=0123abcd", "x-amz-signature=0123abcd"),
    ("key AKIAIOSFODNN7EXAMPLE.", "key [AWS_ACCESS_KEY_ID]."),
    ("ASIAFAKEFAKEFAKE1234 AGPAFAKEFAKEFAKE1234 AIDAFAKEFAKEFAKE1234",
     "[AWS_ACCESS_KEY_ID] [AWS_ACCESS_KEY_ID] [AWS_ACCESS_KEY_ID]"),
    ("AKIAIOSFODNN7EXAMPL ABIAFAKEFAKEFAKE1234 AKIAiosfodnn7example",
     "AKIAIOSFODNN7EXAMPL ABIAFAKEFAKEFAKE1234 AKIAiosfodnn7example"),
    # GitHub
    ("github_pat_11EXAMPLE0000000000FAKE_" + "fake" * 15, "[GITHUB_PAT_FINE]"),
    ("github_pat_" + "f" * 58, "github_pat_" + "f" * 58),
    ("ghp_FAKEfakeFAKEfake0123456789abcdefABCD", "[GITHUB_PAT_CLASSIC]"),
    ("gho_FAKEfakeFAKEfake0123456789abcdefABCD ghu_FAKEfakeFAKEfake0123456789abcdefABCD "
     "ghs_FAKEfakeFAKEfake0123456789abcdefABCD ghr_FAKEfakeFAKEfake0123456789abcdefABCDZ",
     "[GITHUB_PAT_CLASSIC] [GITHUB_PAT_CLASSIC] [GITHUB_PAT_CLASSIC] [GITHUB_PAT_CLASSIC]Z"),
    ("ghx_FAKEfakeFAKEfake0123456789abcdefABCD ghp_FAKEfakeFAKEfake0123456789abcdefABC",
     "ghx_FAKEfakeFAKEfake0123456789abcdefABCD ghp_FAKEfakeFAKEfake0123456789abcdefABC"),
    # Google
    ("secret GOCSPX-fake_FAKE-fake0123456789abcd", "secret [GOOGLE_OAUTH_SECRET]"),
    ("key=AIzaSyFAKE-fake_FAKE0123456789abcdefghi", "key=[GOOGLE_API_KEY]"),
    ("AIzaSyFAKE-fake_FAKE0123456789abcdefgh", "AIzaSyFAKE-fake_FAKE0123456789abcdefgh"),
    # LLM vendors
    ("sk-proj-FAKEfake0123456789_-abcdEXAMPLE sk-svcacct-FAKEfake0123456789_-abcd",
     "[OPENAI_KEY] [OPENAI_KEY]"),
    ("sk-proj-tooshortFAKE0123", "sk-proj-tooshortFAKE0123"),
    ("sk-ant-api03-FAKEfakeFAKEfake0123456789-EXAMPLE", "[ANTHROPIC_KEY]"),
    ("sk-or-v1-" + "0123456789abcdef" * 4, "[OPENROUTER_KEY]"),
    ("e2b_FAKEfakeFAKEfake0123456789abcdef", "[E2B_KEY]"),
    ("xoxb-1234567890-FAKEfakeFAKE xoxp-FAKE-FAKE-x", "[SLACK_TOKEN] [SLACK_TOKEN]"),
    ("xoxa-2-FAKEfakeFAKE xoxr-FAKEfakeFAKE xoxs-FAKEfakeFAKE",
     "[SLACK_TOKEN] [SLACK_TOKEN] [SLACK_TOKEN]"),
    ("xoxz-1234567890-FAKEfakeFAKE", "xoxz-1234567890-FAKEfakeFAKE"),
    ("hf_FAKEfakeFAKEfakeFAKEfake0123456789", "[HUGGINGFACE_TOKEN]"),
    # JWT and Fernet
    (f"session={FAKE_JWT};", "session=[JWT];"),
    (f"cookie {FAKE_FERNET}", "cookie [FERNET_TOKEN]"),
    ("wrapped Z0FBQUFBQmxGQUtFZmFrZUZBS0VmYWtl", "wrapped [FERNET_B64_WRAPPED]"),
    # CONN_STRING_CREDS keeps the host part; the scheme is case-sensitive
    ("dsn postgresql://app:s3cr3t-FAKE@db.internal:5432/app",
     "dsn [CONN_STRING_CREDS]db.internal:5432/app"),
    ("mongodb+srv://svc:fake%40pw@cluster0.example.net/db",
     "[CONN_STRING_CREDS]cluster0.example.net/db"),
    ("POSTGRESQL://app:hunter2@localhost/app", "POSTGRESQL://app:hunter2@localhost/app"),
    # GENERIC_CREDENTIAL_KV
    ("password=hunter2", "[GENERIC_CREDENTIAL_KV]"),
    ("db_password=hunter2 db_password=hunter22", "db_password=hunter2 db_[GENERIC_CREDENTIAL_KV]"),
    ("my-secret: x", "my-secret: x"),
    ("token=abcdefg access_token=abcdefgh", "token=abcdefg access_[GENERIC_CREDENTIAL_KV]"),
    ('{"api_key": "FAKEKEY12345", "user": "x"}', '{"[GENERIC_CREDENTIAL_KV]", "user": "x"}'),
    ("Passwd : p", "[GENERIC_CREDENTIAL_KV]"),
    # Indonesian identifiers
    ("NPWP 01.234.567.8-901.000", "NPWP [ID_NPWP]"),
    ("NIK: 3171234567890123", "[ID_NIK_CONTEXT]"),
    ("no_ktp=3171234567890123, noKTP 3171234567890123",
     "[ID_NIK_CONTEXT], [ID_NIK_CONTEXT]"),
    ("NIK3171234567890123", "NIK3171234567890123"),
    # EMAIL
    ("contact jane.doe+test@example.co.id now", "contact [EMAIL] now"),
    # ID_MOBILE, also inside a longer run of digits
    ("call +6281234567890 or 081234567 today", "call [ID_MOBILE] or [ID_MOBILE] today"),
    ("order 99908123456789", "order 999[ID_MOBILE]"),
    # CARD_LIKE_LUHN
    ("card 4111 1111 1111 1111 exp", "card [CARD_LIKE_LUHN] exp"),
    ("4111-1111-1111-1111 and 4111111111111", "[CARD_LIKE_LUHN] and [CARD_LIKE_LUHN]"),
    ("1234 5678 9012 3456 7890", "[CARD_LIKE_LUHN] 7890"),
    ("123412341234 12345678901234567890", "123412341234 12345678901234567890"),
    (f"id {ARABIC_INDIC_CARD}.", "id [CARD_LIKE_LUHN]."),
    # IPV4
    ("client 10.0.0.1 connected", "client [IPV4] connected"),
    ("999.888.777.666", "[IPV4]"),
    ("1.2.3.4.5", "[IPV4].5"),
    ("build 1234.5.6.7", "build 1234.5.6.7"),
    # Several rules on one line
    ("POST /login user=jane@example.com password=hunter2 from 192.168.1.20",
     "POST /login user=[EMAIL] [GENERIC_CREDENTIAL_KV] from [IPV4]"),
]


@pytest.mark.parametrize("text,expected", GOLDEN)
def test_built_in_rules_in_policy_order(mask, text, expected):
    assert mask(text) == expected


def test_golden_table_covers_every_built_in_rule():
    shown = {name for _, expected in GOLDEN for name in re.findall(r"\[([A-Z0-9_]+)\]", expected)}
    assert set(BUILT_IN_NAMES) <= shown


def test_bearer_rule_alone_keeps_the_header_name():
    bearer = CompiledMaskingRule.from_masking_rule(BuiltInMaskingRule.BEARER_TOKEN)
    assert bearer.pattern.sub(bearer.placeholder, "Authorization: Bearer abcdEFGH12345678") == (
        "Authorization: [BEARER_TOKEN]")


# ============================================================================
# Reports and the default report hook
# ============================================================================


def group(count, source=_SOURCE, error=None, error_type="ValueError"):
    return MaskingFailureGroup(
        source=source, error_type=error_type, error_message=f"failed {count}", count=count,
        exception=error or raised(ValueError(f"failed {count}")))


TEMPLATE = "masking %s: %s %d of %d failed values %s (group %d of %d): %s: %s"


def test_total_failures_is_computed_on_every_access():
    report = MaskingReport(mode=MaskingMode.FAIL_CLOSED, groups=(group(3), group(1)))
    assert report.total_failures == 4
    object.__setattr__(report, "groups", (group(5),))
    assert report.total_failures == 5
    assert MaskingReport(mode=MaskingMode.FAIL_CLOSED, groups=()).total_failures == 0
    assert "total_failures" not in [f.name for f in dataclasses.fields(MaskingReport)]


def test_default_hook_writes_one_record_per_group(records):
    first, second = group(3), group(1, source=None, error_type="pkg.mod.Boom")
    report = MaskingReport(mode=MaskingMode.FAIL_CLOSED, groups=(first, second))
    assert masking_config_default_on_report(report) is None

    written = records()
    assert [r.levelno for r in written] == [logging.ERROR, logging.ERROR]
    assert all(r.msg == TEMPLATE for r in written)
    assert written[0].args == (
        "FAIL_CLOSED", "dropped", 3, 4, "in rule 'EMAIL'", 1, 2, "ValueError", "failed 3")
    assert written[1].args == (
        "FAIL_CLOSED", "dropped", 1, 4, "outside any pattern", 2, 2, "pkg.mod.Boom", "failed 1")
    assert written[0].getMessage() == (
        "masking FAIL_CLOSED: dropped 3 of 4 failed values in rule 'EMAIL' (group 1 of 2): "
        "ValueError: failed 3")
    # Each record carries its own group's exception, traceback included.
    for record, g in zip(written, (first, second), strict=True):
        assert record.exc_info == (ValueError, g.exception, g.exception.__traceback__)
    assert written[0].masking_failure == {
        "mode": "fail_closed", "kind": "rule", "pattern": "EMAIL", "error_type": "ValueError",
        "error_message": "failed 3", "count": 3, "total_failures": 4, "group": 1, "groups": 2}
    assert list(written[0].masking_failure) == [
        "mode", "kind", "pattern", "error_type", "error_message", "count", "total_failures",
        "group", "groups"]
    assert (written[1].masking_failure["kind"], written[1].masking_failure["pattern"]) == (
        None, None)


def test_default_hook_in_fail_open_with_a_deny_pattern(records):
    source = MaskingPatternSource(kind="deny_field", pattern=r"secret\d")
    masking_config_default_on_report(
        MaskingReport(mode=MaskingMode.FAIL_OPEN, groups=(group(2, source=source),)))
    (record,) = records()
    assert record.args[:2] == ("FAIL_OPEN", "exported UNMASKED")
    assert record.args[4] == "in deny field 'secret\\\\d'"
    assert record.masking_failure["mode"] == "fail_open"
    assert record.masking_failure["pattern"] == "secret\\d"


def test_default_hook_writes_nothing_for_an_empty_report(records):
    masking_config_default_on_report(MaskingReport(mode=MaskingMode.FAIL_CLOSED, groups=()))
    assert records() == []


def test_default_hook_lets_a_logging_failure_out(records):
    logger = logging.getLogger(LOGGER)
    seen = []

    def fail_on_second(record):
        seen.append(record)
        if len(seen) == 2:
            raise RuntimeError("handler down")
        return True

    logger.addFilter(fail_on_second)
    try:
        with pytest.raises(RuntimeError, match="handler down"):
            masking_config_default_on_report(MaskingReport(
                mode=MaskingMode.FAIL_CLOSED, groups=(group(3), group(2), group(1))))
    finally:
        logger.removeFilter(fail_on_second)
    assert [r.args[5] for r in records()] == [1]
    assert len(seen) == 2


def test_default_hook_uses_the_module_logger_at_call_time(monkeypatch):
    calls = []

    class Recorder:
        def error(self, *args, **kwargs):
            calls.append((args, kwargs))

    monkeypatch.setattr(config_module, "logger", Recorder())
    masking_config_default_on_report(
        MaskingReport(mode=MaskingMode.FAIL_CLOSED, groups=(group(1),)))
    assert len(calls) == 1 and calls[0][0][0] == TEMPLATE
    assert set(calls[0][1]) == {"exc_info", "extra"}
