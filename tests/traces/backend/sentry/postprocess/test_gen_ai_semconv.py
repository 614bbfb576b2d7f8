"""Conversion of OpenTelemetry gen-AI span data to Sentry's keys."""

import copy
import inspect
import json
import logging
import types

import pytest

from tests.support.leaks import window_growths
from tests.support.paths import both_paths, pass_through
from vistrel.errors import BeforeSendTransactionError
from vistrel.traces.backend.sentry.postprocess import gen_ai_semconv
from vistrel.traces.backend.sentry.postprocess.gen_ai_semconv import (
    convert_otel_gen_ai_semconv_to_sentry_semconv as convert,
)

ATTRIBUTE_FAILED = (
    "The gen-AI conversion stage could not convert gen_ai.input.messages, so it was left "
    "unconverted. Emit gen_ai.input.messages as a JSON list of messages; if it is, report it to "
    "the Vistrel team."
)
PART_FAILED = (
    "The gen-AI conversion stage could not render a gen_ai.input.messages part, so it was "
    "replaced with a placeholder. Report it to the Vistrel team."
)


def j(value):
    return json.dumps(value, indent=2, default=str)


def chat_span(messages=None, **data):
    """A child span as Sentry's OpenTelemetry span processor writes one."""
    attributes = {"thread.name": "MainThread", "otel.kind": "<SpanKind.CLIENT: 2>", "gen_ai.operation.name": "chat"}
    if messages is not None:
        attributes["gen_ai.input.messages"] = messages if isinstance(messages, str) else json.dumps(messages)
    attributes.update(data)
    return {"op": "chat gpt-4o", "description": "chat gpt-4o", "origin": "auto.otel", "data": attributes}


def event_of(*spans, **extra):
    return {"type": "transaction", "transaction": "agent", "contexts": {"trace": {"op": "x"}}, "spans": list(spans), **extra}


class Errors(list):
    def __call__(self, error):
        self.append(error)

    def summary(self):
        return [(str(e), type(e.__cause__).__name__) for e in self]


# The helpers called directly, and again with one rebound to a Python wrapper of
# itself, which sends every helper call through the module's names (the parts it
# rendered, or None on the native path).
path = both_paths(as_written=lambda monkeypatch: pass_through(monkeypatch, gen_ai_semconv, "_render_part"))


def request_messages(span):
    return json.loads(span["data"]["gen_ai.request.messages"])


# --------------------------------------------------------------------------
# Part renderings
# --------------------------------------------------------------------------

B64_FIVE = "aGVsbG8="  # b"hello"


@pytest.mark.parametrize(
    "part,content",
    [
        ({"type": "text", "content": "hi é"}, "hi é"),
        ({"type": "text", "content": ""}, ""),
        ({"type": "text", "content": 5}, None),
        ({"type": "text"}, None),
        ({"type": "reasoning", "content": "think"}, "[reasoning] think"),
        ({"type": "reasoning", "content": ""}, "[reasoning] "),
        ({"type": "reasoning", "content": ["x"]}, None),
        ({"type": "compaction", "content": "summary"}, "summary"),
        ({"type": "compaction"}, None),
        ({"type": "tool_call"}, "Tool Name:\n\n\nArguments:\nnull"),
        (
            {"type": "tool_call", "name": "search", "arguments": {"q": "naïve", "n": [1, {}], "e": []}},
            "Tool Name:\nsearch\n\nArguments:\n" + j({"q": "naïve", "n": [1, {}], "e": []}),
        ),
        ({"type": "tool_call", "name": 7, "arguments": "x"}, 'Tool Name:\n7\n\nArguments:\n"x"'),
        ({"type": "tool_call_response", "response": {"ok": True}}, '{\n  "ok": true\n}'),
        ({"type": "tool_call_response"}, "null"),
        (
            {"type": "server_tool_call", "name": "web", "server_tool_call": {"type": "search", "q": "😀"}},
            "Tool Name:\nweb\n\nServer Tool Call:\n" + j({"type": "search", "q": "😀"}),
        ),
        ({"type": "server_tool_call"}, "Tool Name:\n\n\nServer Tool Call:\nnull"),
        ({"type": "server_tool_call_response", "server_tool_call_response": [1, 2]}, "[\n  1,\n  2\n]"),
        ({"type": "server_tool_call_response"}, "null"),
        ({"type": "blob", "mime_type": "image/png", "content": B64_FIVE}, "[blob: image/png, 5 bytes]"),
        ({"type": "blob", "mime_type": "", "modality": "image", "content": "aGVsbG8"}, "[blob: image, 7 bytes]"),
        ({"type": "blob", "modality": "audio", "content": "aGVs\nbG8="}, "[blob: audio, 9 bytes]"),
        ({"type": "blob", "content": "é"}, "[blob: None, 1 bytes]"),
        ({"type": "blob", "content": 12}, "[blob: None, ? bytes]"),
        ({"type": "blob"}, "[blob: None, ? bytes]"),
        ({"type": "file", "mime_type": "application/pdf", "file_id": "f-1"}, "[file: application/pdf] f-1"),
        ({"type": "file", "mime_type": 0, "modality": ["doc"]}, "[file: ['doc']] "),
        ({"type": "file"}, "[file: None] "),
        ({"type": "uri", "mime_type": "image/png", "uri": "https://x/y.png"}, "[image/png] https://x/y.png"),
        ({"type": "uri", "modality": "video", "uri": "u"}, "[video] u"),
        ({"type": "uri", "uri": "u"}, "[] u"),
        ({"type": "uri"}, "[] "),
        ({"type": "custom", "content": "bare"}, "bare"),
        ({"type": "custom", "content": {"a": 1}}, "[custom]"),
        ({"type": 3}, "[3]"),
        ({"content": "no type"}, "no type"),
        ({}, "[None]"),
    ],
)
def test_part_rendering(path, part, content):
    errors = Errors()
    span = chat_span([{"role": "user", "parts": [part]}])
    convert(event_of(span), None, on_error=errors)
    if content is None:
        assert "gen_ai.request.messages" not in span["data"]
        assert "gen_ai.input.messages" in span["data"]
    else:
        assert request_messages(span) == [{"role": "user", "content": content}]
        # The compact JSON text of the host's json, escapes included.
        assert span["data"]["gen_ai.request.messages"] == json.dumps([{"role": "user", "content": content}])
        assert "gen_ai.input.messages" not in span["data"]
    assert errors == []
    if path is not None:
        assert path == [part]


def test_messages_are_flattened_in_order(path):
    messages = [
        {"role": "system", "parts": [{"type": "text", "content": "be brief"}]},
        {"role": "user", "parts": [{"type": "text", "content": "a"}, 5, {"type": "text"}, {"type": "reasoning", "content": "b"}, {"type": "x"}]},
        {"role": 3, "parts": [{"type": "text", "content": "dropped: role not a string"}]},
        {"role": "user", "parts": {"type": "text", "content": "dropped: parts not a list"}},
        {"role": "", "parts": [{"type": "text", "content": "empty role"}]},
        {"role": "user", "parts": []},
        "not a message",
        {"parts": [{"type": "text", "content": "no role"}]},
    ]
    span = chat_span(messages, **{"gen_ai.request.messages": "earlier"})
    convert(event_of(span), None)
    assert request_messages(span) == [
        {"role": "system", "content": "be brief"},
        {"role": "user", "content": "a"},
        {"role": "user", "content": "[reasoning] b"},
        {"role": "user", "content": "[x]"},
        {"role": "", "content": "empty role"},
    ]
    assert list(request_messages(span)[0]) == ["role", "content"]


@pytest.mark.parametrize(
    "messages",
    [pytest.param("[]", id="empty-array"), pytest.param('{"role": "user"}', id="object"),
     pytest.param('"text"', id="string"),
     pytest.param([{"role": "user", "parts": [{"type": "text"}, 3]}], id="nothing-displayable")],
)
def test_nothing_to_write_changes_nothing(path, messages):
    errors = Errors()
    span = chat_span(messages)
    before = copy.deepcopy(span["data"])
    convert(event_of(span), None, on_error=errors)
    assert span["data"] == before and span["op"] == "gen_ai.chat"
    assert errors == []


# --------------------------------------------------------------------------
# Spans and renames
# --------------------------------------------------------------------------


def test_only_child_spans_of_the_six_operations_are_converted(path):
    renamed = {"gen_ai.output.messages": "out", "gen_ai.tool.call.arguments": "{}"}
    root = {"op": "x", "data": {"gen_ai.operation.name": "chat", **renamed}}
    spans = [
        {"op": "keep", "data": {"gen_ai.operation.name": "retrieve", "gen_ai.input.messages": "[]", **renamed}},
        {"op": "keep", "data": {"gen_ai.input.messages": "[]", **renamed}},
        {"op": "keep"},
        {"op": "keep", "data": [("gen_ai.operation.name", "chat")]},
        {"op": "keep", "data": None},
    ]
    event = {"contexts": {"trace": root}, "spans": copy.deepcopy(spans)}
    assert convert(event, {}) is event
    assert event == {"contexts": {"trace": root}, "spans": spans}
    for name in sorted(gen_ai_semconv.CONVERTED_GEN_AI_OPERATION_NAME):
        span = {"data": {"gen_ai.operation.name": name}}
        convert({"spans": [span]}, None)
        assert span["op"] == f"gen_ai.{name}"


def test_renames(path):
    span = chat_span(
        None,
        **{
            "gen_ai.output.messages": '[{"role": "assistant"}]',
            "gen_ai.tool.call.arguments": {"a": 1},
            "gen_ai.tool.call.result": None,
            "gen_ai.usage.cache_read.input_tokens": 3,
            "gen_ai.usage.reasoning.output_tokens": 5,
            "gen_ai.usage.reasoning_tokens": 7,
            "gen_ai.usage.input_tokens.cache_write": "kept",
            "gen_ai.tool.output": "overwritten",
        },
    )
    convert(event_of(span), None)
    assert span["op"] == "gen_ai.chat"
    assert span["data"] == {
        "thread.name": "MainThread",
        "otel.kind": "<SpanKind.CLIENT: 2>",
        "gen_ai.operation.name": "chat",
        "gen_ai.usage.input_tokens.cache_write": "kept",
        "gen_ai.tool.output": None,
        "gen_ai.response.text": '[{"role": "assistant"}]',
        "gen_ai.tool.input": {"a": 1},
        "gen_ai.usage.input_tokens.cached": 3,
        "gen_ai.usage.output_tokens.reasoning": 7,
    }


def test_none_and_events_without_spans():
    assert convert(None, None, on_error=pytest.fail) is None
    event = {"transaction": "x"}
    assert convert(event, None) is event and event == {"transaction": "x"}


# --------------------------------------------------------------------------
# Contained failures
# --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "raw,cause",
    [
        pytest.param("[Dropped]", "JSONDecodeError", id="masked-whole"),
        pytest.param("42", "TypeError", id="number"),
        pytest.param("null", "TypeError", id="null"),
        pytest.param(["a"], "TypeError", id="a-list-value"),
    ],
)
def test_an_unconvertible_attribute_is_left_and_reported(path, raw, cause):
    errors = Errors()
    span = chat_span(None, **{"gen_ai.input.messages": raw, "gen_ai.request.messages": "kept", "gen_ai.tool.call.result": "r"})
    later = chat_span([{"role": "user", "parts": [{"type": "text", "content": "ok"}]}])
    convert(event_of(span, later), None, on_error=errors)
    assert errors.summary() == [(ATTRIBUTE_FAILED, cause)]
    assert isinstance(errors[0], BeforeSendTransactionError)
    assert span["data"]["gen_ai.input.messages"] == raw and span["data"]["gen_ai.request.messages"] == "kept"
    assert span["op"] == "gen_ai.chat" and span["data"]["gen_ai.tool.output"] == "r"
    assert request_messages(later) == [{"role": "user", "content": "ok"}]


def test_a_part_that_cannot_be_rendered_becomes_a_placeholder(path, monkeypatch):
    class Part(dict):
        def get(self, key, default=None):
            if key == "arguments":
                raise LookupError("unreadable")
            return super().get(key, default)

    # The module's json is looked up when used: one whose objects cannot all be read.
    monkeypatch.setattr(
        gen_ai_semconv, "json", types.SimpleNamespace(loads=lambda s: json.loads(s, object_hook=Part), dumps=json.dumps)
    )
    errors = Errors()
    parts = [
        {"type": "text", "content": "before"},
        {"type": "tool_call", "name": "n", "arguments": {}},
        {"type": "text", "content": "after"},
    ]
    span = chat_span([{"role": "user", "parts": parts}])
    convert(event_of(span), None, on_error=errors)
    assert request_messages(span) == [
        {"role": "user", "content": "before"},
        {"role": "user", "content": "[unconvertible part: type=tool_call, error=LookupError. Contact Vistrel team to look into this issue]"},
        {"role": "user", "content": "after"},
    ]
    assert errors.summary() == [(PART_FAILED, "LookupError")]


def test_a_rebound_renderer_that_raises(monkeypatch):
    class Broken(Exception):
        pass

    def _extract_part_content(part):
        if part.get("type") == "bad":
            raise Broken("no")
        return "fine"

    monkeypatch.setattr(gen_ai_semconv, "_extract_part_content", _extract_part_content)
    seen = []

    def on_error(error):
        # Delivered before the attribute is written.
        seen.append(("gen_ai.request.messages" in span["data"], str(error), type(error.__cause__)))

    span = chat_span([{"role": "user", "parts": [{"type": "bad"}, {"type": "good"}, {}]}])
    convert(event_of(span), None, on_error=on_error)
    assert seen == [(False, PART_FAILED, Broken)]
    assert [m["content"] for m in request_messages(span)] == [
        "[unconvertible part: type=bad, error=Broken. Contact Vistrel team to look into this issue]",
        "fine",
        "fine",
    ]


def test_without_on_error_nothing_is_delivered_and_the_result_is_the_same(path, caplog):
    caplog.set_level(logging.DEBUG)
    spans = [chat_span("not json"), chat_span([{"role": "user", "parts": [{"type": "text", "content": "x"}]}])]
    with_hook, without = event_of(*copy.deepcopy(spans)), event_of(*copy.deepcopy(spans))
    errors = Errors()
    convert(with_hook, None, on_error=errors)
    convert(without, None)
    assert with_hook == without and len(errors) == 1
    assert caplog.records == []


def test_a_raising_hook_is_contained(path, caplog):
    def on_error(error):
        raise RuntimeError("hook down")

    span = chat_span("not json")
    convert(event_of(span), None, on_error=on_error)
    assert span["op"] == "gen_ai.chat"
    assert any("hook down" in str(r.exc_info[1]) for r in caplog.records if r.exc_info)


# --------------------------------------------------------------------------
# Failures that reach the caller
# --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "spans,error",
    [
        pytest.param(None, TypeError, id="spans-none"),
        pytest.param([chat_span(), 3, chat_span()], AttributeError, id="span-without-get"),
        pytest.param([chat_span(), {"data": {"gen_ai.operation.name": ["chat"]}}, chat_span()], TypeError, id="unhashable-operation"),
    ],
)
def test_other_failures_propagate(path, spans, error):
    event = {"spans": copy.deepcopy(spans)}
    with pytest.raises(error):
        convert(event, None, on_error=pytest.fail)
    if spans is not None:
        first, *_, last = event["spans"]
        assert first["op"] == "gen_ai.chat" and last["op"] == "chat gpt-4o"


class UnreadableMessages(dict):
    def __getitem__(self, key):
        if key == "gen_ai.input.messages":
            raise LookupError("unreadable")
        return super().__getitem__(key)


def test_hostile_containers_raise_out_of_the_conversion(path):
    first = chat_span([{"role": "user", "parts": [{"type": "text", "content": "a"}]}])

    def spans():
        yield first
        raise LookupError("spans broke")

    with pytest.raises(LookupError, match="spans broke"):
        convert({"spans": spans()}, None, on_error=pytest.fail)
    assert first["op"] == "gen_ai.chat" and request_messages(first) == [{"role": "user", "content": "a"}]

    # Reading the attribute is not part of the guarded conversion.
    span = chat_span("[]", **{"gen_ai.tool.call.result": "r"})
    span["data"] = UnreadableMessages(span["data"])
    with pytest.raises(LookupError, match="unreadable"):
        convert({"spans": [span]}, None, on_error=pytest.fail)
    assert span["op"] == "gen_ai.chat" and "gen_ai.tool.call.result" in span["data"]


def test_a_hook_that_takes_the_span_data_away(path, monkeypatch):
    class Part(dict):
        def get(self, key, default=None):
            if key == "arguments":
                raise LookupError("unreadable")
            return super().get(key, default)

    monkeypatch.setattr(
        gen_ai_semconv, "json", types.SimpleNamespace(loads=lambda s: json.loads(s, object_hook=Part), dumps=json.dumps)
    )
    span = chat_span([{"role": "user", "parts": [{"type": "tool_call"}]}])
    later = chat_span([{"role": "user", "parts": [{"type": "text", "content": "ok"}]}])
    errors = Errors()

    def on_error(error):
        errors.append(error)
        span.pop("data", None)

    convert(event_of(span, later), None, on_error=on_error)
    assert errors.summary() == [(PART_FAILED, "LookupError"), (ATTRIBUTE_FAILED, "KeyError")]
    assert span == {"op": "gen_ai.chat", "description": "chat gpt-4o", "origin": "auto.otel"}
    assert request_messages(later) == [{"role": "user", "content": "ok"}]


# --------------------------------------------------------------------------
# Module surface and a span made by the real SDKs
# --------------------------------------------------------------------------


def test_module_surface():
    g = gen_ai_semconv
    assert g.__doc__ == "Reshapes OTel gen-AI semantic conventions into the vocabulary Sentry renders."
    assert g.CONVERTED_GEN_AI_OPERATION_NAME == {
        "chat", "embeddings", "execute_tool", "generate_content", "invoke_agent", "text_completion",
    }
    assert type(g.CONVERTED_GEN_AI_OPERATION_NAME) is set
    assert g.OTEL_INPUT_MESSAGES == "gen_ai.input.messages"
    assert list(g.GEN_AI_ATTRIBUTE_RENAME_MAP.items())[-2:] == [
        ("gen_ai.usage.reasoning.output_tokens", "gen_ai.usage.output_tokens.reasoning"),
        ("gen_ai.usage.reasoning_tokens", "gen_ai.usage.output_tokens.reasoning"),
    ]
    assert len(g.GEN_AI_ATTRIBUTE_RENAME_MAP) == 7
    assert g.json is json and g.base64 is __import__("base64")
    assert g._deliver_error is __import__("vistrel.errors").errors._deliver_error
    assert str(inspect.signature(convert)) == "(event, hint, *, on_error=None)"
    assert str(inspect.signature(g._render_part)) == "(part, on_error)"
    assert g._blob_content_size(B64_FIVE) == 5 and g._blob_content_size(None) == "?"
    assert not hasattr(g, "__all__")
    with pytest.raises(TypeError):
        convert({}, None, None)


def test_span_made_by_the_sentry_sdk_is_converted(run_python):
    proc = run_python(
        """
        import json
        import sentry_sdk
        from opentelemetry.sdk.trace import TracerProvider
        from sentry_sdk.integrations.opentelemetry import SentrySpanProcessor

        from vistrel.traces.backend.sentry.postprocess.gen_ai_semconv import (
            convert_otel_gen_ai_semconv_to_sentry_semconv,
        )

        out = []

        def before_send_transaction(event, hint):
            convert_otel_gen_ai_semconv_to_sentry_semconv(event, hint, on_error=out.append)
            out.append({"root": event["contexts"]["trace"]["op"], "spans": [
                {"op": s["op"], "data": {k: v for k, v in s["data"].items() if k.startswith("gen_ai")}}
                for s in event["spans"]
            ]})
            return None

        sentry_sdk.init(dsn="http://public@127.0.0.1:9/1", traces_sample_rate=1.0, instrumenter="otel",
                        default_integrations=False, before_send_transaction=before_send_transaction)
        provider = TracerProvider()
        provider.add_span_processor(SentrySpanProcessor())
        tracer = provider.get_tracer("agent")
        messages = [{"role": "user", "parts": [{"type": "text", "content": "hello"}]}]
        with tracer.start_as_current_span("invoke_agent", attributes={"gen_ai.operation.name": "invoke_agent"}):
            with tracer.start_as_current_span("chat gpt-4o", attributes={
                "gen_ai.operation.name": "chat",
                "gen_ai.input.messages": json.dumps(messages),
                "gen_ai.usage.cache_read.input_tokens": 12,
            }):
                pass
        print(json.dumps(out))
        """
    )
    (result,) = json.loads(proc.stdout)
    assert result["root"] == "invoke_agent"
    assert result["spans"] == [{
        "op": "gen_ai.chat",
        "data": {
            "gen_ai.operation.name": "chat",
            "gen_ai.request.messages": '[{"role": "user", "content": "hello"}]',
            "gen_ai.usage.input_tokens.cached": 12,
        },
    }]


def test_converting_many_events_leaks_nothing(path):
    import gc

    errors = Errors()
    parts = [
        {"type": "text", "content": "hi"},
        {"type": "tool_call", "name": "n", "arguments": {"a": [1]}},
        {"type": "blob", "content": B64_FIVE},
        {"type": "blob", "content": "not base64!"},
        {"type": "uri", "uri": "u"},
        {"type": "other"},
    ]

    def event():
        return event_of(
            chat_span([{"role": "user", "parts": parts}], **{"gen_ai.usage.reasoning_tokens": 3}),
            chat_span("not json"),
            {"op": "db", "data": {"db.system": "x"}},
        )

    def run(times):
        for _ in range(times):
            convert(event(), None, on_error=errors)
            try:
                convert({"spans": [{"data": {"gen_ai.operation.name": []}}]}, None)
            except TypeError:
                pass
        errors.clear()
        if path is not None:
            path.clear()
        gc.collect()

    growths = window_growths(run, warmup=300, window=1000)
    assert min(growths) < 8_000, growths
