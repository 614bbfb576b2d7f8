"""The OTLP backend: the masking span exporter and the set-up function."""

import gc
import inspect
import logging
import re
import types

import pytest
from opentelemetry import trace
from opentelemetry.exporter.otlp.proto.grpc.trace_exporter import (
    OTLPSpanExporter as GrpcExporter,
)
from opentelemetry.exporter.otlp.proto.http.trace_exporter import (
    OTLPSpanExporter as HttpExporter,
)
from opentelemetry.sdk.resources import Resource
from opentelemetry.sdk.trace import ReadableSpan, SpanLimits, TracerProvider
from opentelemetry.sdk.trace.export import (
    BatchSpanProcessor,
    SimpleSpanProcessor,
    SpanExporter,
    SpanExportResult,
)
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
from opentelemetry.trace import Link, SpanKind, Status, StatusCode

from tests.support.leaks import window_growths
from tests.support.name_tables import table
from tests.support.otlp import otlp_http_receiver
from tests.support.paths import both_paths
from tests.support.pycompat import assert_same_type_error
from tests.support.standins import Exploding, Provider, Reports, hand_built
from vistrel.errors import BackendInitializationError
from vistrel.traces.backend import opentelemetry as otel
from vistrel.traces.backend.opentelemetry import (
    OpenTelemetryBackendConfig,
    RedactedSpanExporter,
    _RedactedSpan,
    init_otel_with_external_exporter,
)
from vistrel.traces.masking.config import (
    DEFAULT_RULES,
    CompiledMaskingConfig,
    DenyFields,
    MaskingConfig,
    MaskingMode,
    MaskingPatternSource,
    MaskingRule,
)

INIT_FAILED = (
    "The OTLP backend could not be initialized. Correct the OpenTelemetryBackendConfig settings."
)


# --------------------------------------------------------------------------
# Helpers
# --------------------------------------------------------------------------


class Capture(SpanExporter):
    """The wrapped exporter: keeps every batch and every call it gets."""

    def __init__(self, result=SpanExportResult.SUCCESS):
        self.batches = []
        self.result = result
        self.shutdowns = 0
        self.flushes = []

    def export(self, spans):
        self.batches.append(spans)
        return self.result

    def shutdown(self):
        self.shutdowns += 1
        return "ignored"

    def force_flush(self, timeout_millis=30000):
        self.flushes.append(timeout_millis)
        return False


def compiled(rules=DEFAULT_RULES, deny=(), mode=MaskingMode.FAIL_CLOSED, on_report=None, mask=None):
    deny_fields = DenyFields(fields=deny) if mask is None else DenyFields(fields=deny, mask=mask)
    return CompiledMaskingConfig.from_masking_config(
        MaskingConfig(rules=rules, deny_fields=deny_fields, mode=mode, on_report=on_report)
    )


@pytest.fixture
def record_spans():
    """Finishes real SDK spans and hands them back as the processor would."""
    memory = InMemorySpanExporter()
    provider = TracerProvider(
        resource=Resource({"service.name": "svc", "host": "a@b.example"}),
        span_limits=SpanLimits(max_span_attributes=8, max_events=1, max_links=1),
        shutdown_on_exit=False,
    )
    provider.add_span_processor(SimpleSpanProcessor(memory))
    tracer = provider.get_tracer("tests.scope", "1.2")

    def record(name="span", attributes=None, **kw):
        memory.clear()
        with tracer.start_as_current_span(name, kind=SpanKind.CLIENT, attributes=attributes, **kw):
            pass
        return list(memory.get_finished_spans())

    yield record
    provider.shutdown()


def readable(name="span", attributes=None):
    return ReadableSpan(name=name, attributes=attributes)


class ThroughMethods(RedactedSpanExporter):
    """Replaces one method with itself: `export` then runs every method as written."""

    def _mask_pattern(self, value):
        return super()._mask_pattern(value)


exporter_class = both_paths(
    native=lambda monkeypatch: RedactedSpanExporter, as_written=lambda monkeypatch: ThroughMethods
)


# --------------------------------------------------------------------------
# Masking of names and attributes
# --------------------------------------------------------------------------


def test_span_is_masked_and_everything_else_passes_as_recorded(record_spans):
    parent = trace.SpanContext(0x1, 0x2, is_remote=True, trace_flags=trace.TraceFlags(1))
    link_ctx = trace.SpanContext(0x3, 0x4, is_remote=False)
    (span,) = record_spans(
        "GET a@b.example",
        attributes={"user.email": "me@x.example", "count": 3},
        links=[Link(link_ctx, {"link.mail": "l@x.example"})],
        context=trace.set_span_in_context(trace.NonRecordingSpan(parent)),
    )
    capture = Capture(result=SpanExportResult.FAILURE)
    exporter = RedactedSpanExporter(capture, compiled())
    assert exporter.export([span]) is SpanExportResult.FAILURE
    ((copy,),) = capture.batches
    assert isinstance(copy, _RedactedSpan) and isinstance(copy, ReadableSpan)
    assert copy.name == "GET [EMAIL]"
    assert dict(copy.attributes) == {"user.email": "[EMAIL]", "count": 3}
    for field in (
        "context", "parent", "resource", "events", "links", "kind",
        "instrumentation_scope", "status", "start_time", "end_time",
    ):
        assert getattr(copy, field) == getattr(span, field), field
    # Only the name and the span's own attributes are masked.
    assert copy.links[0].attributes["link.mail"] == "l@x.example"
    assert copy.resource.attributes["host"] == "a@b.example"
    assert copy._source is span
    assert span.name == "GET a@b.example" and span.attributes["user.email"] == "me@x.example"


@pytest.mark.parametrize(
    "key,value,expected",
    [
        ("note", "mail me@x.example", "mail [EMAIL]"),
        ("ips", ("1.2.3.4", "plain"), ["[IPV4]", "plain"]),
        ("ips_list", ["1.2.3.4"], ["[IPV4]"]),
        ("mixed", ["1.2.3.4", 5], ["1.2.3.4", 5]),
        ("empty_list", [], []),
        ("empty_tuple", (), []),
        ("empty_bytearray", bytearray(), []),
        ("filled_bytearray", bytearray(b"1.2.3.4"), bytearray(b"1.2.3.4")),
        ("raw", b"me@x.example", b"me@x.example"),
        ("number", 1.5, 1.5),
        ("flag", True, True),
        ("nothing", None, None),
        ("mapping", {"m": "me@x.example"}, {"m": "me@x.example"}),
        # Deny patterns: anchored at the key's start, any value type.
        ("secret", "x", "[Redacted]"),
        ("secret.token", 42, "[Redacted]"),
        ("secretive", ["a", 1], "[Redacted]"),
        ("my.secret", "me@x.example", "[EMAIL]"),
    ],
)
def test_attribute_values(key, value, expected):
    capture = Capture()
    exporter = RedactedSpanExporter(capture, compiled(deny=("secret",)))
    exporter.export([readable(attributes={key: value})])
    masked = capture.batches[0][0].attributes[key]
    assert masked == expected and type(masked) is type(expected)


def test_unchanged_values_are_the_same_objects():
    value = [1, "a"]
    capture = Capture()
    RedactedSpanExporter(capture, compiled()).export([readable(attributes={"v": value, "b": b"x"})])
    attributes = capture.batches[0][0].attributes
    assert attributes["v"] is value


def test_name_gets_rules_only():
    capture = Capture()
    exporter = RedactedSpanExporter(capture, compiled(deny=("secret",)))
    exporter.export([readable(name="secret me@x.example")])
    assert capture.batches[0][0].name == "secret [EMAIL]"


class NoAttributes(ReadableSpan):
    """A span whose attributes read as None (the SDK's own never do)."""

    @property
    def attributes(self):
        return None


@pytest.mark.parametrize("span,expected", [(NoAttributes(name="n"), None), (readable(attributes={}), {})])
def test_absent_and_empty_attributes(span, expected):
    capture = Capture()
    RedactedSpanExporter(capture, compiled()).export([span])
    assert capture.batches[0][0]._attributes == expected
    if expected is not None:
        assert capture.batches[0][0]._attributes is not span._attributes


def test_policy_without_rules_still_denies():
    capture = Capture()
    exporter = RedactedSpanExporter(capture, compiled(rules=(), deny=("token",), mask="***"))
    exporter.export([readable(name=7, attributes={"token": "t", "mail": "me@x.example"})])
    (copy,) = capture.batches[0]
    assert copy.name == 7
    assert dict(copy.attributes) == {"token": "***", "mail": "me@x.example"}


def test_rules_run_in_policy_order():
    rules = (MaskingRule(name="A", pattern="ab"), MaskingRule(name="B", pattern=r"\[A\]c"))
    capture = Capture()
    RedactedSpanExporter(capture, compiled(rules=rules)).export([readable(name="abc")])
    assert capture.batches[0][0].name == "[B]"


def test_empty_batch_is_passed_on():
    capture = Capture(result=SpanExportResult.FAILURE)
    assert RedactedSpanExporter(capture, compiled()).export([]) is SpanExportResult.FAILURE
    assert capture.batches == [[]]


# --------------------------------------------------------------------------
# Failures of single values
# --------------------------------------------------------------------------


def test_failed_values_under_fail_closed(exporter_class):
    reports = Reports()
    policy = hand_built(
        rules=[("FIRST", Exploding("zz")), ("MAIL", re.compile(r"\S+@\S+"))],
        deny=[Exploding("deny"), re.compile("token")],
        on_report=reports,
    )
    capture = Capture()
    spans = [
        readable(
            name=123,
            attributes={
                "list": ["ok me@x.example", "boom"],
                "text": "me@x.example",
                "boom.key": "value",
                "token": 5,
            },
        ),
        readable(name="clean", attributes={"a": "b"}),
    ]
    exporter_class(capture, policy).export(spans)
    first, second = capture.batches[0]
    assert first.name == "[Dropped]"
    assert dict(first.attributes) == {
        "list": "[Dropped]",
        "text": "[MAIL]",
        "boom.key": "[Dropped]",
        "token": "[Redacted]",
    }
    assert second.name == "clean"
    (report,) = reports
    assert [(g.source, g.error_type, g.count) for g in report.groups] == [
        (MaskingPatternSource(kind="rule", pattern="FIRST"), "TypeError", 1),
        (MaskingPatternSource(kind="rule", pattern="FIRST"), "RuntimeError", 1),
        (MaskingPatternSource(kind="deny_field", pattern="deny"), "RuntimeError", 1),
    ]
    assert isinstance(report.groups[0].exception, TypeError)


def test_failed_values_under_fail_open_pass_unmasked(exporter_class):
    reports = Reports()
    policy = hand_built(
        rules=[("MAIL", Exploding(r"\S+@\S+"))],
        deny=[re.compile("secret")],
        mode=MaskingMode.FAIL_OPEN,
        on_report=reports,
    )
    items = ["me@x.example", "boom"]
    capture = Capture()
    exporter_class(capture, policy).export(
        [readable(name="boom me@x.example", attributes={"items": items, 1: "me@x.example"})]
    )
    (copy,) = capture.batches[0]
    assert copy.name == "boom me@x.example"
    assert copy.attributes["items"] is items
    # A failed deny test applies neither the mask nor the rules.
    assert copy.attributes[1] == "me@x.example"
    assert reports.summary() == [
        [
            (MaskingPatternSource(kind="rule", pattern="MAIL"), "RuntimeError", 2),
            (MaskingPatternSource(kind="deny_field", pattern="secret"), "TypeError", 1),
        ]
    ]


@pytest.mark.parametrize(
    "deny,masked,groups",
    [
        # Every key meets the deny patterns; the first one refuses a number.
        ((r"a\.b", "c"), None, [(MaskingPatternSource(kind="deny_field", pattern=r"a\.b"), "TypeError", 1)]),
        # Without deny patterns the value goes through the rules as usual.
        ((), ["[EMAIL]"], []),
    ],
)
def test_non_string_key(exporter_class, deny, masked, groups):
    reports = Reports()
    value = ["me@x.example"]
    capture = Capture()
    exporter = exporter_class(capture, compiled(deny=deny, mode=MaskingMode.FAIL_OPEN, on_report=reports))
    exporter.export([readable(attributes={3: value})])
    exported = capture.batches[0][0].attributes[3]
    assert exported is value if masked is None else exported == masked
    assert reports.summary() == ([groups] if groups else [])


def test_value_failure_costs_that_attribute_only():
    capture = Capture()
    policy = hand_built(rules=[("MAIL", Exploding(r"\S+@\S+"))])
    RedactedSpanExporter(capture, policy).export(
        [readable(attributes={"a": "boom", "b": "me@x.example", "c": ["x@y.example", "boom"]})]
    )
    assert dict(capture.batches[0][0].attributes) == {
        "a": "[Dropped]",
        "b": "[MAIL]",
        "c": "[Dropped]",
    }


def test_one_session_and_report_per_span():
    reports = Reports()
    policy = hand_built(rules=[("MAIL", Exploding("@"))], on_report=reports)
    spans = [readable(name="boom"), readable(name="fine"), readable(name="boom", attributes={"k": "boom"})]
    RedactedSpanExporter(Capture(), policy).export(spans)
    assert [r.total_failures for r in reports] == [1, 2]


def test_report_hook_that_exports_and_raises(exporter_class, caplog):
    caplog.set_level(logging.ERROR, logger="vistrel.traces.masking.session")
    capture = Capture()
    received = []

    def hook(report):
        received.append(report)
        # Telemetry made by the hook is masked on this thread: its report is dropped.
        exporter.export([readable(name="boom inner")])
        raise RuntimeError("hook broke")

    policy = hand_built(rules=[("MAIL", Exploding("@"))], on_report=hook)
    exporter = exporter_class(capture, policy)
    exporter.export([readable(name="boom outer")])
    assert [b[0].name for b in capture.batches] == ["[Dropped]", "[Dropped]"]
    assert len(received) == 1
    (record,) = caplog.records
    assert (record.levelno, record.msg, record.args) == (
        logging.ERROR, "masking report hook %r raised; the report was dropped", (hook,),
    )
    assert str(record.exc_info[1]) == "hook broke"


def test_interrupt_from_a_pattern_leaves_export_and_the_failures_before_it_are_reported(exporter_class):
    interrupt = KeyboardInterrupt()

    class StopOnValue:
        pattern = "stop"

        def sub(self, repl, text):
            if text == "stop":
                raise interrupt
            raise ValueError("first")

    reports = Reports()
    capture = Capture()
    policy = hand_built(rules=[("S", StopOnValue())], on_report=reports)
    with pytest.raises(KeyboardInterrupt) as caught:
        exporter_class(capture, policy).export([readable(name="boom", attributes={"k": "stop"})])
    assert caught.value is interrupt
    assert capture.batches == []
    # The span's session closed all the same: its name's failure is reported.
    assert reports.summary() == [[(MaskingPatternSource(kind="rule", pattern="S"), "ValueError", 1)]]


# --------------------------------------------------------------------------
# Failures outside a single value
# --------------------------------------------------------------------------


class BrokenAttributes(ReadableSpan):
    @property
    def attributes(self):
        raise LookupError("attributes unreadable")


class CountingName(ReadableSpan):
    reads = 0

    @property
    def name(self):
        type(self).reads += 1
        return super().name


def test_rebuild_failure_reports_and_propagates(exporter_class):
    reports = Reports()
    capture = Capture()
    CountingName.reads = 0
    spans = [BrokenAttributes(name=1), CountingName(name="later")]
    with pytest.raises(LookupError, match="attributes unreadable"):
        exporter_class(capture, compiled(on_report=reports)).export(spans)
    assert capture.batches == []
    assert CountingName.reads == 0
    # The name failure recorded before the exception was still reported.
    assert reports.summary() == [[(MaskingPatternSource(kind="rule", pattern="PRIVATE_KEY_BLOCK"), "TypeError", 1)]]


def test_wrapped_exporter_failure_propagates():
    class Failing(Capture):
        def export(self, spans):
            raise ConnectionError("down")

    with pytest.raises(ConnectionError):
        RedactedSpanExporter(Failing(), compiled()).export([readable()])


# --------------------------------------------------------------------------
# Both paths behave alike
# --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "replace",
    [
        pytest.param(lambda monkeypatch: None, id="as-is"),
        pytest.param(
            lambda monkeypatch: monkeypatch.setattr(
                otel, "MaskingSession", type("Session", (otel.MaskingSession,), {})
            ),
            id="session-class-rebound",
        ),
        pytest.param(
            lambda monkeypatch: monkeypatch.setattr(otel, "partial", __import__("functools").partial),
            id="partial-rebound",
        ),
    ],
)
def test_module_rebinding_is_honoured(monkeypatch, replace):
    replace(monkeypatch)
    reports = Reports()
    policy = hand_built(rules=[("MAIL", Exploding(r"\S+@\S+"))], on_report=reports)
    capture = Capture()
    RedactedSpanExporter(capture, policy).export(
        [readable(name="boom", attributes={"a": "me@x.example", "b": ("boom",)})]
    )
    (copy,) = capture.batches[0]
    assert (copy.name, dict(copy.attributes)) == ("[Dropped]", {"a": "[MAIL]", "b": "[Dropped]"})
    assert reports.summary() == [[(MaskingPatternSource(kind="rule", pattern="MAIL"), "RuntimeError", 2)]]


@pytest.mark.parametrize(
    "name",
    ["__init__", "__enter__", "__exit__", "mask", "close", "_record", "__getattribute__", "__setattr__", "__del__"],
)
def test_session_methods_patched_on_the_class_are_used(monkeypatch, name):
    from vistrel.traces.masking.session import MaskingSession

    calls = []
    original = getattr(MaskingSession, name, lambda self: None)

    def spy(self, *args):
        calls.append(name)
        return original(self, *args)

    monkeypatch.setattr(MaskingSession, name, spy, raising=False)
    reports = Reports()
    policy = hand_built(rules=[("MAIL", Exploding(r"\S+@\S+"))], on_report=reports)
    capture = Capture()
    RedactedSpanExporter(capture, policy).export([readable(name="boom", attributes={"a": "me@x.example"})])
    (copy,) = capture.batches[0]
    assert (copy.name, dict(copy.attributes)) == ("[Dropped]", {"a": "[MAIL]"})
    assert reports.summary() == [[(MaskingPatternSource(kind="rule", pattern="MAIL"), "RuntimeError", 1)]]
    assert calls and set(calls) == {name}
    monkeypatch.undo()
    calls.clear()
    RedactedSpanExporter(capture, policy).export([readable(name="boom")])
    assert calls == []


def test_overridden_methods_are_used():
    class Upper(RedactedSpanExporter):
        def _mask_pattern(self, value):
            return value.upper()

        def _is_str_sequence(self, data):
            return False

    capture = Capture()
    Upper(capture, compiled()).export([readable(name="abc", attributes={"t": ("x",), "s": "y"})])
    (copy,) = capture.batches[0]
    assert (copy.name, dict(copy.attributes)) == ("ABC", {"t": ("x",), "s": "Y"})


def test_methods_work_on_their_own():
    exporter = RedactedSpanExporter(Capture(), compiled(deny=("secret",)))
    assert exporter._mask_pattern("me@x.example") == "[EMAIL]"
    assert exporter._mask_attributes("secret", 1) == "[Redacted]"
    assert exporter._mask_attributes("ips", ("1.2.3.4",)) == ["[IPV4]"]
    assert exporter._is_str_sequence(["a"]) and not exporter._is_str_sequence("a")
    assert not exporter._is_str_sequence(b"") and exporter._is_str_sequence(bytearray())
    assert exporter._attributes(None, object()) is None
    copy = exporter._redact(readable(name="me@x.example", attributes={"k": "1.2.3.4"}))
    assert (copy.name, dict(copy.attributes)) == ("[EMAIL]", {"k": "[IPV4]"})


# --------------------------------------------------------------------------
# Every name the C++ path stands for
# --------------------------------------------------------------------------

TOKEN = "opensesame-7f3a"  # a secret that no built-in rule matches
IP = "10.0.0.1"


def hide_token(value):
    return value.replace(TOKEN, "[TOKEN]") if isinstance(value, str) else value


def redact_hides_token(monkeypatch, base):
    class Custom(base):
        def _redact(self, span):
            copy = super()._redact(span)
            attributes = {k: v for k, v in copy.attributes.items() if k != "api_token"}
            return _RedactedSpan(span, hide_token(copy.name), attributes)

    return Custom


def attributes_drop_token(monkeypatch, base):
    class Custom(base):
        def _attributes(self, attributes, session):
            out = super()._attributes(attributes, session)
            out.pop("api_token", None)
            return out

    return Custom


def attribute_masker_hides_token(monkeypatch, base):
    class Custom(base):
        def _mask_attributes(self, attribute_key, attribute_value):
            if attribute_key == "api_token":
                return "[TOKEN]"
            return super()._mask_attributes(attribute_key, attribute_value)

    return Custom


def no_string_sequences(monkeypatch, base):
    class Custom(base):
        def _is_str_sequence(self, data):
            return False

    return Custom


def rules_hide_token(monkeypatch, base):
    class Custom(base):
        def _mask_pattern(self, value):
            return hide_token(super()._mask_pattern(value))

    return Custom


def session_hides_token(monkeypatch, base):
    class Session(otel.MaskingSession):
        def mask(self, value, masker):
            return hide_token(super().mask(value, masker))

    monkeypatch.setattr(otel, "MaskingSession", Session)
    return base


def maskers_hide_token(monkeypatch, base):
    original = otel.partial

    def partial(fn, *args, **kwargs):
        masker = original(fn, *args, **kwargs)
        return lambda value: hide_token(masker(value))

    monkeypatch.setattr(otel, "partial", partial)
    return base


# What a collector receives of a span named f"call {TOKEN}" with attributes
# api_token=TOKEN and ips=(IP,) while nothing is replaced.
UNCHANGED = (f"call {TOKEN}", {"api_token": TOKEN, "ips": ["[IPV4]"]})

# The names the C++ path stands for, from the module's own table.
STOOD_FOR = [name for _kind, _id, name in table(otel, "VISTREL_STANDS_FOR")]

# Name -> (replacement: (monkeypatch, exporter class) -> exporter class to use,
# what the collector receives then). Each row replaces its name as an
# application may, in a way that changes what is exported.
REPLACEMENTS = {
    "_redact": (redact_hides_token, ("call [TOKEN]", {"ips": ["[IPV4]"]})),
    "_attributes": (attributes_drop_token, (f"call {TOKEN}", {"ips": ["[IPV4]"]})),
    "_mask_attributes": (attribute_masker_hides_token, (f"call {TOKEN}", {"api_token": "[TOKEN]", "ips": ["[IPV4]"]})),
    "_is_str_sequence": (no_string_sequences, (f"call {TOKEN}", {"api_token": TOKEN, "ips": [IP]})),
    "_mask_pattern": (rules_hide_token, ("call [TOKEN]", {"api_token": "[TOKEN]", "ips": ["[IPV4]"]})),
    "MaskingSession": (session_hides_token, ("call [TOKEN]", {"api_token": "[TOKEN]", "ips": ["[IPV4]"]})),
    "partial": (maskers_hide_token, (f"call {TOKEN}", {"api_token": "[TOKEN]", "ips": ["[IPV4]"]})),
}


@pytest.fixture(scope="module")
def collector():
    with otlp_http_receiver() as receiver:
        yield receiver


def collected(collector, exporter_cls):
    """(name, attributes) as the collector receives the one span, exported by
    `exporter_cls` in front of the real OTLP/HTTP exporter."""
    collector.clear()
    provider = TracerProvider(shutdown_on_exit=False)
    otlp = HttpExporter(endpoint=collector.endpoint)
    provider.add_span_processor(SimpleSpanProcessor(exporter_cls(otlp, compiled())))
    attributes = {"api_token": TOKEN, "ips": (IP,)}
    with provider.get_tracer("tests.rebinding").start_as_current_span(f"call {TOKEN}", attributes=attributes):
        pass
    provider.shutdown()
    (span,) = collector.wait_for_spans(1)
    return span.name, span.attributes


@pytest.mark.parametrize("name", STOOD_FOR)
def test_each_name_the_cpp_path_stands_for_is_honoured_when_replaced(exporter_class, collector, name):
    assert name in REPLACEMENTS, f"no replacement case for {name!r}"
    replace, expected = REPLACEMENTS[name]
    with pytest.MonkeyPatch.context() as monkeypatch:
        assert collected(collector, replace(monkeypatch, exporter_class)) == expected != UNCHANGED


def test_the_replacement_cases_are_the_table(exporter_class, collector):
    # A case whose name the table lacks: the guard would not watch what the case replaces.
    assert sorted(REPLACEMENTS) == sorted(STOOD_FOR)
    assert collected(collector, exporter_class) == UNCHANGED


# --------------------------------------------------------------------------
# The rebuilt span
# --------------------------------------------------------------------------


def test_rebuilt_span_keeps_source_counts(record_spans):
    link = Link(trace.SpanContext(0x3, 0x4, is_remote=False))
    (span,) = record_spans(attributes={f"k{i}": i for i in range(10)}, links=[link, link])
    trace.get_current_span()  # nothing open
    capture = Capture()
    RedactedSpanExporter(capture, compiled()).export([span])
    (copy,) = capture.batches[0]
    assert span.dropped_attributes == 2 and span.dropped_links == 1
    assert (copy.dropped_attributes, copy.dropped_events, copy.dropped_links) == (2, 0, 1)
    with pytest.warns(DeprecationWarning):
        assert copy.instrumentation_info == span.instrumentation_info


def test_rebuilt_span_of_a_plain_source():
    source = types.SimpleNamespace(
        context=None, parent=None, resource=None, events=(), links=(), kind=SpanKind.SERVER,
        instrumentation_scope=None, status=Status(StatusCode.ERROR, "bad"), start_time=1,
        end_time=2,
    )
    copy = _RedactedSpan(source, name="n", attributes={"a": 1})
    assert (copy.dropped_attributes, copy.dropped_events, copy.dropped_links) == (0, 0, 0)
    assert copy.instrumentation_info is None
    assert (copy.name, copy.kind, copy.status.description, copy.end_time) == ("n", SpanKind.SERVER, "bad", 2)

    class Broken:
        @property
        def dropped_links(self):
            raise ValueError("not readable")

    copy._source = Broken()
    with pytest.raises(ValueError):
        copy.dropped_links


def test_rebuilt_span_signature_and_keywords():
    assert str(inspect.signature(_RedactedSpan)) == "(source, name, attributes)"
    span = readable(name="x")
    copy = _RedactedSpan(source=span, name="y", attributes=None)
    assert copy.name == "y" and copy._source is span


# --------------------------------------------------------------------------
# Delegation and the SDK's batch processor
# --------------------------------------------------------------------------


def test_shutdown_and_force_flush_delegate():
    capture = Capture()
    exporter = RedactedSpanExporter(capture, compiled())
    assert exporter.shutdown() is None and capture.shutdowns == 1
    assert exporter.force_flush() is False
    assert exporter.force_flush(5) is False
    assert capture.flushes == [30000, 5]
    assert inspect.getfullargspec(exporter.shutdown).args == ["self"]
    assert str(inspect.signature(exporter.force_flush)) == "(timeout_millis=30000)"


def test_batch_processor_and_provider_shutdown_reach_the_wrapped_exporter():
    capture = Capture()
    provider = TracerProvider(shutdown_on_exit=False)
    provider.add_span_processor(
        BatchSpanProcessor(RedactedSpanExporter(capture, compiled()), schedule_delay_millis=60_000)
    )
    with provider.get_tracer("t").start_as_current_span("to me@x.example") as span:
        span.set_attribute("ip", "10.0.0.1")
    provider.shutdown()
    assert capture.shutdowns == 1
    (copy,) = [s for batch in capture.batches for s in batch]
    assert (copy.name, dict(copy.attributes)) == ("to [EMAIL]", {"ip": "[IPV4]"})


# --------------------------------------------------------------------------
# Leaks
# --------------------------------------------------------------------------


def test_export_does_not_leak(exporter_class, record_spans):
    reports = Reports()
    policy = hand_built(
        rules=[("MAIL", Exploding(r"\S+@\S+")), ("IP", re.compile(r"\d+\.\d+\.\d+\.\d+"))],
        deny=[re.compile("secret")],
        on_report=reports,
    )
    spans = record_spans(
        "boom me@x.example",
        attributes={"mail": "me@x.example", "ips": ("1.2.3.4", "boom"), "secret": 1, "n": 2},
    ) + [readable(name="x", attributes={1: "v"}), readable(name=None)]

    class Discard(Capture):
        def export(self, spans):
            return self.result

    exporter = exporter_class(Discard(), policy)

    def run(times):
        for _ in range(times):
            exporter.export(spans)
        reports.clear()
        gc.collect()

    growths = window_growths(run, warmup=500, window=1500)
    # A leak shows in every window: one lost 16-byte object per span of the
    # batch would be 72 kB each time. Warm-up noise fades from window to window.
    assert min(growths) < 10_000, growths


# --------------------------------------------------------------------------
# Backend configuration
# --------------------------------------------------------------------------


def test_backend_config_defaults_and_storage():
    first = OpenTelemetryBackendConfig(endpoint="http://collector:4318")
    second = OpenTelemetryBackendConfig(endpoint="x")
    assert (first.endpoint, first.headers, first.use_grpc, first.additional_options) == (
        "http://collector:4318", {}, True, {},
    )
    assert first.headers is not second.headers
    headers = {}
    config = OpenTelemetryBackendConfig(endpoint=1, headers=headers, use_grpc=0, timeout=5, compression=None)
    assert config.headers is headers and config.use_grpc == 0 and type(config.use_grpc) is int
    assert list(config.additional_options.items()) == [("timeout", 5), ("compression", None)]
    config.endpoint = "changed"
    assert config.endpoint == "changed"
    assert OpenTelemetryBackendConfig.__doc__ == "Configuration for OpenTelemetry OTLP exporter."
    assert str(inspect.signature(OpenTelemetryBackendConfig)) == (
        "(*, endpoint, headers=None, use_grpc=True, **kwargs)"
    )


class PythonBackendConfig:  # the same signature, in Python
    def __init__(self, *, endpoint, headers=None, use_grpc=True, **kwargs):
        pass


@pytest.mark.parametrize(
    "args,kwargs",
    [
        (("x",), {}),
        ((), {}),
        (("x",), {"endpoint": "e"}),
        (("x", "y"), {"endpoint": "e", "use_grpc": False, "timeout": 1}),
        ((), {"self": 1, "endpoint": "e"}),
    ],
)
def test_backend_config_argument_errors_read_like_python(args, kwargs):
    assert_same_type_error(
        lambda: OpenTelemetryBackendConfig(*args, **kwargs),
        lambda: PythonBackendConfig(*args, **kwargs),
        rename=("PythonBackendConfig", "OpenTelemetryBackendConfig"),
    )


# --------------------------------------------------------------------------
# Set-up
# --------------------------------------------------------------------------


@pytest.fixture
def provider():
    provider = Provider()
    yield provider
    for processor in provider.processors:
        processor.shutdown()


class Recording(SpanExporter):
    """An exporter class that records how set-up built it."""

    built = []

    def __init__(self, **kwargs):
        self.kwargs = list(kwargs.items())
        type(self).built.append(self)

    def export(self, spans):
        return SpanExportResult.SUCCESS


@pytest.fixture
def recorders(monkeypatch):
    grpc = type("GrpcRecording", (Recording,), {"built": []})
    http = type("HttpRecording", (Recording,), {"built": []})
    monkeypatch.setattr(otel, "OTLPSpanExporter", grpc)
    monkeypatch.setattr(otel, "OTLPHTTPSpanExporter", http)
    return types.SimpleNamespace(grpc=grpc, http=http)


@pytest.mark.parametrize(
    "use_grpc,transport",
    [(True, "grpc"), (1, "grpc"), ("yes", "grpc"), (False, "http"), (0, "http"), (None, "http"), ("", "http")],
)
def test_transport_is_chosen_by_truth(use_grpc, transport, provider, recorders):
    config = OpenTelemetryBackendConfig(endpoint="e", use_grpc=use_grpc)
    init_otel_with_external_exporter(config, provider)
    (processor,) = provider.processors
    assert type(processor) is BatchSpanProcessor
    assert type(processor.span_exporter) is getattr(recorders, transport)


def test_options_reach_the_exporter_in_order(provider, recorders):
    headers = {"a": "b"}
    config = OpenTelemetryBackendConfig(endpoint="e", headers=headers, timeout=3, compression="gzip")
    init_otel_with_external_exporter(config, provider)
    (built,) = recorders.grpc.built
    assert built.kwargs == [("endpoint", "e"), ("headers", headers), ("timeout", 3), ("compression", "gzip")]
    assert built.kwargs[1][1] is headers


def test_masking_exporter_only_with_a_policy(provider, recorders):
    config = OpenTelemetryBackendConfig(endpoint="e")
    policy = compiled(rules=(), deny=())
    init_otel_with_external_exporter(config, provider)
    init_otel_with_external_exporter(config, provider, policy)
    plain, masked = provider.processors
    assert type(plain.span_exporter) is recorders.grpc
    assert type(masked.span_exporter) is RedactedSpanExporter
    assert masked.span_exporter._exporter is recorders.grpc.built[1]
    assert masked.span_exporter._compiled_masking_config is policy


@pytest.mark.parametrize("use_grpc,cls", [(True, GrpcExporter), (False, HttpExporter)])
def test_real_exporters_are_built(use_grpc, cls, provider):
    config = OpenTelemetryBackendConfig(
        endpoint="http://127.0.0.1:9/v1/traces", headers={"x-team": "core"}, use_grpc=use_grpc, timeout=2
    )
    init_otel_with_external_exporter(config, provider, compiled())
    (processor,) = provider.processors
    assert type(processor.span_exporter._exporter) is cls


def exporter_raising(error):
    class Raising(SpanExporter):
        def __init__(self, **kwargs):
            raise error

    return Raising


@pytest.mark.parametrize(
    "setup,cause_type",
    [
        pytest.param(
            lambda mp: mp.setattr(otel, "OTLPSpanExporter", exporter_raising(OSError("no"))),
            OSError,
            id="constructor",
        ),
        pytest.param(lambda mp: None, TypeError, id="duplicate-keyword"),
    ],
)
def test_exporter_failure_raises_backend_error(monkeypatch, provider, setup, cause_type):
    setup(monkeypatch)
    config = OpenTelemetryBackendConfig(endpoint="e", endpoint_extra=1)
    config.additional_options = {"endpoint": "again"} if cause_type is TypeError else {}
    with pytest.raises(BackendInitializationError) as caught:
        init_otel_with_external_exporter(config, provider, compiled())
    error = caught.value
    assert str(error) == INIT_FAILED and error.args == (INIT_FAILED,)
    assert type(error.__cause__) is cause_type and error.__suppress_context__
    if cause_type is TypeError:
        assert "multiple values for keyword argument 'endpoint'" in str(error.__cause__)
    assert provider.processors == []


def test_registration_failure_raises_backend_error(recorders):
    cause = RuntimeError("provider shut")
    with pytest.raises(BackendInitializationError, match=re.escape(INIT_FAILED)) as caught:
        init_otel_with_external_exporter(OpenTelemetryBackendConfig(endpoint="e"), Provider(cause))
    assert caught.value.__cause__ is cause


def test_failures_outside_the_guards_pass_unchanged(monkeypatch, provider, recorders):
    class BadConfig:
        @property
        def use_grpc(self):
            raise LookupError("use_grpc")

    with pytest.raises(LookupError):
        init_otel_with_external_exporter(BadConfig(), provider)
    monkeypatch.setattr(otel, "OTLPSpanExporter", exporter_raising(KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        init_otel_with_external_exporter(OpenTelemetryBackendConfig(endpoint="e"), provider)

    def refuse(*args):
        raise ValueError("wrapper")

    monkeypatch.setattr(otel, "OTLPSpanExporter", recorders.grpc)
    monkeypatch.setattr(otel, "RedactedSpanExporter", refuse)
    with pytest.raises(ValueError, match="wrapper"):
        init_otel_with_external_exporter(OpenTelemetryBackendConfig(endpoint="e"), provider, compiled())
    assert provider.processors == []


def test_two_set_ups_add_two_processors(provider, recorders):
    config = OpenTelemetryBackendConfig(endpoint="e")
    assert init_otel_with_external_exporter(config, provider) is None
    init_otel_with_external_exporter(config, provider)
    first, second = provider.processors
    assert first is not second and first.span_exporter is not second.span_exporter


def test_module_surface():
    assert otel.__doc__ == "This module configures OpenTelemetry to send traces to an external OTLP endpoint."
    assert otel._OTLP_INITIALIZATION_FAILED == INIT_FAILED
    assert otel.OTLPHTTPSpanExporter is HttpExporter and otel.OTLPSpanExporter is GrpcExporter
    assert RedactedSpanExporter.__doc__ == "Redacts sensitive information from spans before exporting."
    assert issubclass(RedactedSpanExporter, SpanExporter)
    assert _RedactedSpan.__doc__ == (
        "A masked name and attribute snapshot retaining the source span's export metadata."
    )
    assert str(inspect.signature(init_otel_with_external_exporter)) == (
        "(config, tracer_provider, masking_config=None)"
    )
