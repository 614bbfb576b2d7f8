"""Masking of Sentry transaction events, on the C++ path and through the module's names."""

import copy
import functools
import gc
import inspect
import json
import re
from collections import UserDict, UserList
from collections.abc import Mapping, Sequence

import pytest
import sentry_sdk

from tests.support.isolated import run_isolated
from tests.support.leaks import window_growths
from tests.support.name_tables import table
from tests.support.paths import both_paths, pass_through
from tests.support.sentry import sentry_endpoint
from tests.support.standins import Exploding, Reports, hand_built
from vistrel.traces.backend.sentry.postprocess import masking
from vistrel.traces.backend.sentry.postprocess.masking import mask_transaction_event
from vistrel.traces.masking.config import (
    BuiltInMaskingRule,
    CompiledMaskingConfig,
    DenyFields,
    MaskingConfig,
    MaskingMode,
    MaskingPatternSource,
)

IP = "10.1.2.3"
IP2 = "192.168.0.7"
RULE = MaskingPatternSource(kind="rule", pattern="IPV4")


# --------------------------------------------------------------------------
# Helpers
# --------------------------------------------------------------------------


def policy(mode=MaskingMode.FAIL_CLOSED, on_report=None, rules=(BuiltInMaskingRule.IPV4,), deny=("auth",)):
    """The policy of most cases: the IPV4 rule and the deny pattern auth."""
    return CompiledMaskingConfig.from_masking_config(
        MaskingConfig(rules=rules, deny_fields=DenyFields(fields=deny), mode=mode, on_report=on_report)
    )


def transaction_event(name=f"GET /hosts/{IP}", root_data=None, otel=None, spans=(), **extra):
    """A transaction event laid out as Sentry's OpenTelemetry span processor lays it out
    (pinned against the real SDK by test_event_made_by_the_sentry_sdk)."""
    event = {
        "type": "transaction",
        "transaction": name,
        "transaction_info": {"source": "custom"},
        "contexts": {
            "otel": {
                "attributes": dict(otel or {}),
                "resource": {"service.name": "svc", "host.ip": IP},
            },
            "trace": {
                "trace_id": "9733e2c8e48da4fa8dd31612986c02c9",
                "span_id": "96cc1e4d759344e0",
                "parent_span_id": None,
                "op": "http.server",
                "description": None,
                "origin": "auto.otel",
                "dynamic_sampling_context": {"trace_id": "9733e2c8", "transaction": name, "public_key": IP},
                "data": {"thread.id": "1404", "thread.name": "MainThread", **(root_data or {})},
            },
        },
        "spans": [
            {
                "span_id": f"{i:016x}",
                "same_process_as_parent": True,
                "op": op,
                "description": description,
                "origin": "auto.otel",
                "data": {"thread.name": "MainThread", "otel.kind": "<SpanKind.INTERNAL: 0>", **data},
            }
            for i, (op, description, data) in enumerate(spans)
        ],
        "platform": "python",
        "server_name": IP,
    }
    event.update(extra)
    return event


# Runs a test on the C++ path, and again with one module function rebound to a
# Python wrapper of itself, which sends every step through the module's names (the
# texts it masked, or None on the C++ path).
path = both_paths(as_written=lambda monkeypatch: pass_through(monkeypatch, masking, "_mask_text"))


# --------------------------------------------------------------------------
# The regions of an event
# --------------------------------------------------------------------------


def test_every_region_is_masked_as_its_kind_asks(path):
    reports = Reports()
    nested_dict = {"a": IP}
    raw = b"raw " + IP.encode()
    event = transaction_event(
        root_data={"authorization": 42, "client.ip": IP},
        otel={"auth.token": "t", "x-auth": IP, "http.method": "GET"},
        spans=[
            ("db", f"SELECT * FROM hosts WHERE ip = '{IP}'", {
                "authorization": None,
                "author": ["a", IP],
                "Authorization": IP,
                "x-auth": IP,
                7: IP,
                "pair": ("a", IP),
                "mixed": [1, IP, None, [IP2, 2.5]],
                "nested_dict": nested_dict,
                "raw": raw,
                "ba": bytearray(b"1.2.3.4"),
                "n": 3,
            }),
            (None, 5, {}),
            (f"http {IP}", None, {}),
        ],
        request={
            "url": f"http://{IP}/x",
            "headers": {"authorization": f"Bearer {IP}", "accept": "*/*"},
            "data": (IP, 5),
            "env": {"REMOTE_ADDR": IP, "nested": [[{"deep": IP2}]]},
        },
        user={"id": 7, "ip_address": IP, "email": "a@b.example"},
    )
    out = mask_transaction_event(event, policy(on_report=reports))
    assert out is event
    assert out["transaction"] == "GET /hosts/[IPV4]"
    trace = out["contexts"]["trace"]
    assert trace["dynamic_sampling_context"] == {
        "trace_id": "9733e2c8", "transaction": "GET /hosts/[IPV4]", "public_key": IP,
    }
    assert trace["data"] == {
        "thread.id": "1404", "thread.name": "MainThread", "authorization": "[Redacted]", "client.ip": "[IPV4]",
    }
    assert (trace["op"], trace["description"]) == ("http.server", None)
    assert out["contexts"]["otel"] == {
        "attributes": {"auth.token": "[Redacted]", "x-auth": "[IPV4]", "http.method": "GET"},
        "resource": {"service.name": "svc", "host.ip": IP},
    }
    first, second, third = out["spans"]
    assert first["description"] == "SELECT * FROM hosts WHERE ip = '[IPV4]'"
    data = first["data"]
    assert data == {
        "thread.name": "MainThread",
        "otel.kind": "<SpanKind.INTERNAL: 0>",
        "authorization": "[Redacted]",
        "author": "[Redacted]",
        "Authorization": "[IPV4]",
        "x-auth": "[IPV4]",
        7: "[IPV4]",
        "pair": ["a", "[IPV4]"],
        "mixed": [1, "[IPV4]", None, ["[IPV4]", 2.5]],
        "nested_dict": {"a": IP},
        "raw": raw,
        "ba": bytearray(b"1.2.3.4"),
        "n": 3,
    }
    assert data["nested_dict"] is nested_dict and data["raw"] is raw
    assert (second["op"], second["description"]) == (None, 5)
    assert third["op"] == "http [IPV4]"
    assert out["request"] == {
        "url": "http://[IPV4]/x",
        "headers": {"authorization": "Bearer [IPV4]", "accept": "*/*"},
        "data": ["[IPV4]", 5],
        "env": {"REMOTE_ADDR": "[IPV4]", "nested": [[{"deep": "[IPV4]"}]]},
    }
    assert out["user"] == {"id": 7, "ip_address": "[IPV4]", "email": "a@b.example"}
    # Everything else of the event is left as it was.
    assert out["server_name"] == IP
    assert reports == []
    if path is not None:
        assert IP2 in path and f"Bearer {IP}" in path


def test_what_is_replaced_and_what_is_changed_in_place(path):
    event = transaction_event(root_data={"k": IP}, otel={"k": IP}, spans=[("op", "d", {"k": IP})], request={"a": IP})
    trace, otel, span = event["contexts"]["trace"], event["contexts"]["otel"], event["spans"][0]
    old = [trace["data"], otel["attributes"], span["data"], event["request"]]
    mask_transaction_event(event, policy())
    assert event["contexts"]["trace"] is trace and event["spans"][0] is span
    new = [trace["data"], otel["attributes"], span["data"], event["request"]]
    assert all(n is not o for n, o in zip(new, old))
    assert [o["k"] if "k" in o else o["a"] for o in old] == [IP] * 4


@pytest.mark.parametrize(
    "event,expected",
    [
        pytest.param(
            {"transaction": IP, "contexts": [{"trace": {"op": IP}}], "spans": [{"op": IP}], "request": IP, "user": [IP]},
            {"transaction": "[IPV4]", "contexts": [{"trace": {"op": IP}}], "spans": [{"op": "[IPV4]"}],
             "request": "[IPV4]", "user": ["[IPV4]"]},
            id="contexts-not-a-dict",
        ),
        pytest.param(
            {"contexts": {"trace": [IP], "otel": {"attributes": {"a": IP}, "resource": {"r": IP}}}},
            {"contexts": {"trace": [IP], "otel": {"attributes": {"a": "[IPV4]"}, "resource": {"r": IP}}}},
            id="trace-not-a-dict",
        ),
        pytest.param(
            {"contexts": {"trace": {"dynamic_sampling_context": [IP], "data": [IP], "op": IP}, "otel": {"attributes": [IP]}}},
            {"contexts": {"trace": {"dynamic_sampling_context": [IP], "data": [IP], "op": "[IPV4]"}, "otel": {"attributes": [IP]}}},
            id="odd-shapes-inside-contexts",
        ),
        pytest.param({"spans": None}, {"spans": None}, id="spans-none"),
        pytest.param({"spans": ""}, {"spans": ""}, id="spans-empty-string"),
        pytest.param({"spans": 0}, {"spans": 0}, id="spans-zero"),
        pytest.param(
            {"spans": ({"op": IP}, [IP], IP, None)},
            {"spans": ({"op": "[IPV4]"}, [IP], IP, None)},
            id="span-items-that-are-not-dicts",
        ),
        pytest.param({"request": None}, {"request": None}, id="request-none"),
        pytest.param({"transaction": 5, "request": b"1.2.3.4"}, {"transaction": 5, "request": b"1.2.3.4"}, id="non-strings"),
    ],
)
def test_shapes_of_an_event(path, event, expected):
    event = copy.deepcopy(event)
    assert mask_transaction_event(event, policy()) == expected


def test_dict_subclasses_registered_types_and_other_mappings(path):
    class Span(dict):
        pass

    class Pairs(Mapping):
        def __init__(self, **items):
            self._items = items

        def __getitem__(self, key):
            return self._items[key]

        def __iter__(self):
            return iter(self._items)

        def __len__(self):
            return len(self._items)

    class Row:
        """A registered Sequence that is neither a list nor a tuple."""

        def __init__(self, *items):
            self.items = items

        def __iter__(self):
            return iter(self.items)

        def __len__(self):
            return len(self.items)

        def __getitem__(self, i):
            return self.items[i]

    Sequence.register(Row)
    span = Span(op=IP, data=Span(a=Row(IP, 1), b=UserList([IP]), c=UserDict(x=IP), d={IP}))
    event = {
        "spans": [span],
        "request": Pairs(headers=UserDict(ip=IP), rows=Row(IP, Row(IP2)), s={IP}, f=frozenset([IP])),
        "user": UserList([IP, (IP2,)]),
    }
    mask_transaction_event(event, policy())
    assert span["op"] == "[IPV4]"
    data = span["data"]
    assert type(data) is dict
    assert data["a"] == ["[IPV4]", 1] and data["b"] == ["[IPV4]"]
    # Mappings and sets inside an attribute bag are not looked into.
    assert data["c"] == UserDict(x=IP) and data["d"] == {IP}
    assert event["request"] == {
        "headers": {"ip": "[IPV4]"}, "rows": ["[IPV4]", ["[IPV4]"]], "s": {IP}, "f": frozenset([IP]),
    }
    assert event["user"] == ["[IPV4]", ["[IPV4]"]]


def test_str_subclasses(path):
    class Text(str):
        def __hash__(self):
            return hash(str(self))

        def __eq__(self, other):
            return str(self) == other

        def __iter__(self):
            raise AssertionError("a string is never walked into")

        def __len__(self):
            raise AssertionError("a string is never measured")

    key = Text("authorization")
    event = {
        "transaction": Text(IP),
        "spans": [{"op": Text(f"op {IP}"), "data": {key: 1, Text("k"): Text(IP), "l": [Text(IP)]}}],
        "request": {"h": Text(IP)},
    }
    mask_transaction_event(event, policy())
    assert event["transaction"] == "[IPV4]"
    assert event["spans"][0] == {"op": "op [IPV4]", "data": {"authorization": "[Redacted]", "k": "[IPV4]", "l": ["[IPV4]"]}}
    assert event["request"] == {"h": "[IPV4]"}


def test_rules_run_in_policy_order_and_policy_without_rules_still_denies(path):
    rules = (BuiltInMaskingRule.EMAIL, BuiltInMaskingRule.IPV4)
    event = {"transaction": f"{IP} a@b.example", "spans": [{"data": {"authz": IP, "k": IP}}]}
    mask_transaction_event(event, policy(rules=rules))
    assert event["transaction"] == "[IPV4] [EMAIL]"
    event = {"transaction": IP, "spans": [{"data": {"authz": IP, "k": IP}}]}
    mask_transaction_event(event, policy(rules=()))
    assert event == {"transaction": IP, "spans": [{"data": {"authz": "[Redacted]", "k": IP}}]}


# --------------------------------------------------------------------------
# Failures of single values: one session, one report per event
# --------------------------------------------------------------------------


def test_failures_across_regions_make_one_report(path):
    reports = Reports()
    config = hand_built(
        rules=[("IPV4", Exploding(r"\d+\.\d+\.\d+\.\d+"))],
        deny=[Exploding("auth"), re.compile("never")],
        on_report=reports,
    )
    name = f"boom {IP}"
    event = transaction_event(
        name=name,
        root_data={"a": "boom", "b": IP},
        otel={"boom.key": 1, "k": [IP, "boom"]},
        spans=[("op", "boom", {"authorization": 1})],
        request={"h": ["boom", IP]},
    )
    mask_transaction_event(event, config)
    trace = event["contexts"]["trace"]
    assert event["transaction"] == trace["dynamic_sampling_context"]["transaction"] == "[Dropped]"
    assert trace["data"]["a"] == "[Dropped]" and trace["data"]["b"] == "[IPV4]"
    assert event["contexts"]["otel"]["attributes"] == {"boom.key": "[Dropped]", "k": "[Dropped]"}
    assert event["spans"][0]["description"] == "[Dropped]"
    assert event["spans"][0]["data"]["authorization"] == "[Redacted]"
    assert event["request"] == {"h": ["[Dropped]", "[IPV4]"]}
    assert reports.summary() == [[
        (RULE, "RuntimeError", 6),
        (MaskingPatternSource(kind="deny_field", pattern="auth"), "RuntimeError", 1),
    ]]


def test_fail_open_keeps_the_value_as_it_was(path):
    reports = Reports()
    config = hand_built(rules=[("IPV4", Exploding(r"\d+\.\d+\.\d+\.\d+"))], deny=[Exploding("auth")],
                        mode=MaskingMode.FAIL_OPEN, on_report=reports)
    pair = (IP, "boom")
    event = {"transaction": f"boom {IP}", "spans": [{"data": {"pair": pair, "boom": IP}}], "request": {"x": f"boom {IP}"}}
    mask_transaction_event(event, config)
    assert event["transaction"] == f"boom {IP}"
    data = event["spans"][0]["data"]
    assert data["pair"] is pair
    # A failed deny test applies neither the mask nor the rules.
    assert data["boom"] == IP
    assert event["request"] == {"x": f"boom {IP}"}
    assert [r.total_failures for r in reports] == [4]


def test_no_failure_no_report(path):
    reports = Reports()
    mask_transaction_event(transaction_event(spans=[("a", "b", {"c": IP})]), policy(on_report=reports))
    assert reports == []


def test_a_self_containing_attribute_is_dropped_and_the_walk_goes_on(path):
    reports = Reports()
    loop = [IP]
    loop.append(loop)
    event = {"spans": [{"data": {"loop": loop, "after": IP}}, {"op": IP}]}
    mask_transaction_event(event, policy(on_report=reports))
    assert event["spans"] == [{"data": {"loop": "[Dropped]", "after": "[IPV4]"}}, {"op": "[IPV4]"}]
    assert reports.summary() == [[(None, "RecursionError", 1)]]


@pytest.mark.parametrize("shape", ["self-containing", "deep"])
def test_a_free_region_too_deep_raises_recursion_error_after_reporting(path, shape):
    reports = Reports()
    config = hand_built(rules=[("IPV4", Exploding(r"\d+\.\d+\.\d+\.\d+"))], on_report=reports)
    if shape == "deep":
        region = [IP]
        for _ in range(100_000):
            region = [region]
    else:
        region = [IP]
        region.append({"again": region})
    event = {"transaction": "boom", "request": region, "user": {"ip": IP}}
    with pytest.raises(RecursionError):
        mask_transaction_event(event, config)
    assert event["transaction"] == "[Dropped]" and event["user"] == {"ip": IP}
    [[first, *deepest_strings]] = reports.summary()
    assert first == (RULE, "RuntimeError", 1)
    # A string needs frames of its own, so in a region that contains itself
    # the deepest strings can meet the limit before the descent does; each is
    # contained, as any failing string is.
    assert all(error == "RecursionError" for _, error, _ in deepest_strings)


def test_deep_data_under_a_raised_recursion_limit_raises_instead_of_crashing():
    # With the limit raised far beyond what the C stack can hold, only the
    # interpreter's own C-stack guard stands between the walks and a crash.
    out = run_isolated(
        """
        import sys
        from vistrel.traces.backend.sentry.postprocess import masking
        from vistrel.traces.masking.config import BuiltInMaskingRule, CompiledMaskingConfig, MaskingConfig

        config = CompiledMaskingConfig.from_masking_config(
            MaskingConfig(rules=(BuiltInMaskingRule.IPV4,), on_report=None)
        )
        sys.setrecursionlimit(1_000_000)

        def nest(depth):
            value = ["10.1.2.3"]
            for _ in range(depth):
                value = [value]
            return value

        for rebound in (False, True):
            if rebound:
                text = masking._mask_text
                masking._mask_text = lambda t, masking_config: text(t, masking_config)
            event = {"spans": [{"data": {"k": nest(200_000), "n": "10.1.2.3"}}], "request": nest(200_000)}
            try:
                masking.mask_transaction_event(event, config)
            except RecursionError:
                print(event["spans"][0]["data"])
        """
    )
    assert out.splitlines() == ["{'k': '[Dropped]', 'n': '[IPV4]'}"] * 2


def test_moderate_nesting_is_walked(path):
    region = IP
    for _ in range(200):
        region = [{"k": region}]
    event = {"request": region}
    mask_transaction_event(event, policy())
    assert json.dumps(event).count("[IPV4]") == 1


# --------------------------------------------------------------------------
# Failures of the walk
# --------------------------------------------------------------------------


class RaisingIter(Sequence):
    def __getitem__(self, i):
        raise LookupError("no items")

    def __len__(self):
        return 1

    def __iter__(self):
        raise LookupError("no iteration")


class BadItems(Mapping):
    def __init__(self, items):
        self._items = items

    def items(self):
        return self._items

    def __getitem__(self, key):
        raise KeyError(key)

    def __iter__(self):
        return iter(())

    def __len__(self):
        return 0


@pytest.mark.parametrize(
    "event,error,message",
    [
        pytest.param({"transaction": "boom", "spans": 3, "request": {"a": IP}}, TypeError, "not iterable", id="spans-a-number"),
        pytest.param({"transaction": "boom", "request": RaisingIter()}, LookupError, "no iteration", id="region-iter-raises"),
        pytest.param({"transaction": "boom", "request": BadItems([(1, 2, 3)])}, ValueError, "too many values", id="items-triples"),
        pytest.param({"transaction": "boom", "request": BadItems([5])}, TypeError, "cannot unpack non-iterable int", id="items-not-pairs"),
        pytest.param({"transaction": "boom", "user": BadItems(None)}, TypeError, "not iterable", id="items-none"),
    ],
)
def test_walk_failures_propagate_after_the_session_closed(path, event, error, message):
    event = copy.deepcopy(event)
    reports = Reports()
    config = hand_built(rules=[("IPV4", Exploding(r"\d+\.\d+\.\d+\.\d+"))], on_report=reports)
    with pytest.raises(error, match=message):
        mask_transaction_event(event, config)
    assert event["transaction"] == "[Dropped]"
    assert reports.summary() == [[(RULE, "RuntimeError", 1)]]
    if "request" in event and isinstance(event["request"], dict):
        assert event["request"] == {"a": IP}


class FailingGetitem(Sequence):
    """Iterated through the Sequence mixin, which reads items until IndexError."""

    def __getitem__(self, i):
        if i == 0:
            return IP
        raise KeyError(i)

    def __len__(self):
        return 2


def test_a_sequence_whose_getitem_raises(path):
    reports = Reports()
    event = {"spans": [{"data": {"rows": FailingGetitem(), "k": IP}}], "request": {"rows": FailingGetitem()}}
    # Inside an attribute bag the value is contained; in a free region the walk fails.
    with pytest.raises(KeyError):
        mask_transaction_event(event, policy(on_report=reports))
    assert event["spans"][0]["data"] == {"rows": "[Dropped]", "k": "[IPV4]"}
    assert reports.summary() == [[(None, "KeyError", 1)]]


def test_attribute_bag_whose_items_raise(path):
    class Data(dict):
        def items(self):
            raise LookupError("items unreadable")

    event = {"spans": [{"data": Data(a=IP)}], "request": {"a": IP}}
    with pytest.raises(LookupError):
        mask_transaction_event(event, policy())
    assert event["request"] == {"a": IP}


def test_dict_subclass_get_and_setitem_are_honoured(path):
    class Event(dict):
        def get(self, key, default=None):
            return {"transaction": IP}.get(key, default) if key == "contexts" else super().get(key, default)

    class Audit(dict):
        def __setitem__(self, key, value):
            super().__setitem__(key, f"<{value}>")

    event = Event(transaction=IP, spans=[Audit(op=IP)])
    mask_transaction_event(event, policy())
    assert event["transaction"] == "[IPV4]" and event["spans"][0]["op"] == "<[IPV4]>"


@pytest.mark.parametrize("event", [None, [1], "text", 5])
def test_an_event_that_is_not_a_mapping_raises(path, event):
    # Only the transaction-name step tolerates a non-dict; the next read needs `get`.
    with pytest.raises((AttributeError, TypeError)):
        mask_transaction_event(event, policy())


def test_containers_mutated_while_walked(path):
    """A pattern that changes the data under the walk: the host's own errors, no crash."""
    items = ["grow", IP]
    region = {"a": "shrink", "b": IP}

    class Mutating:
        pattern = "mutating"

        def sub(self, repl, text):
            if text == "grow":
                items.extend(["x"] * 3)
            elif text == "shrink":
                region.clear()
            return text.upper()

    event = {"spans": [{"data": {"l": items}}], "request": region}
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        mask_transaction_event(event, hand_built(rules=[("M", Mutating())]))
    # The list walk saw the items appended under it, as a list iterator does.
    assert event["spans"][0]["data"]["l"] == ["GROW", IP, "X", "X", "X"]


def test_interrupt_from_a_pattern_propagates_and_earlier_failures_are_reported(path):
    reports = Reports()
    event = {"transaction": "fine", "spans": [{"op": "x"}]}

    class StopOnOp:
        pattern = "stop"

        def sub(self, repl, text):
            if text == "x":
                raise KeyboardInterrupt
            raise ValueError("first")

    with pytest.raises(KeyboardInterrupt):
        mask_transaction_event(event, hand_built(rules=[("S", StopOnOp())], on_report=reports))
    assert reports.summary() == [[(MaskingPatternSource(kind="rule", pattern="S"), "ValueError", 1)]]


# --------------------------------------------------------------------------
# The Python-visible path
# --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name,replacement",
    [
        ("MaskingSession", lambda: type("Session", (masking.MaskingSession,), {})),
        ("partial", lambda: functools.partial),
        ("Sequence", lambda: Sequence),
    ],
)
def test_rebound_names_are_used(monkeypatch, name, replacement):
    used = []
    original = replacement()

    if name == "MaskingSession":
        class Session(original):
            def mask(self, value, masker):
                used.append(value)
                return super().mask(value, masker)

        monkeypatch.setattr(masking, name, Session)
    elif name == "partial":
        def spy(*args, **kwargs):
            used.append(args[0].__name__)
            return original(*args, **kwargs)

        monkeypatch.setattr(masking, name, spy)
    else:
        class Spy(type):
            def __instancecheck__(cls, value):
                used.append(value)
                return isinstance(value, Sequence)

        monkeypatch.setattr(masking, name, Spy("Sequence", (), {}))
    event = {"transaction": IP, "spans": [{"data": {"k": (IP,)}}]}
    mask_transaction_event(event, policy())
    assert event == {"transaction": "[IPV4]", "spans": [{"data": {"k": ["[IPV4]"]}}]}
    assert used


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
    config = hand_built(rules=[("IP", Exploding(re.escape(IP)))], on_report=reports)
    event = {"transaction": "boom", "spans": [{"data": {"k": IP}}]}
    mask_transaction_event(event, config)
    assert event == {"transaction": "[Dropped]", "spans": [{"data": {"k": "[IP]"}}]}
    assert reports.summary() == [[(MaskingPatternSource(kind="rule", pattern="IP"), "RuntimeError", 1)]]
    assert calls and set(calls) == {name}
    monkeypatch.undo()
    calls.clear()
    mask_transaction_event({"transaction": "boom"}, config)
    assert calls == []


class InstanceScope:
    """Scope methods on the instance only, which `with` never looks at."""

    def __init__(self, config):
        self.__enter__ = lambda: pytest.fail("an instance attribute was used as __enter__")
        self.__exit__ = lambda *exc: pytest.fail("an instance attribute was used as __exit__")


class EnterOnly(InstanceScope):
    def __enter__(self):
        return self


@pytest.mark.parametrize("factory", [InstanceScope, EnterOnly])
def test_a_rebound_session_is_entered_as_with_enters_it(monkeypatch, factory):
    monkeypatch.setattr(masking, "MaskingSession", factory)
    with pytest.raises(TypeError) as ours:
        mask_transaction_event({"transaction": IP}, policy())
    with pytest.raises(TypeError) as python:
        with factory(None):
            pass
    assert str(ours.value) == str(python.value)


def test_rebound_functions_are_called_by_name(monkeypatch):
    monkeypatch.setattr(masking, "_mask_text", lambda text, masking_config: text.upper())
    monkeypatch.setattr(masking, "_is_denied", lambda key, masking_config: key == "secret")
    monkeypatch.setattr(masking, "_FREE_REGIONS", ("extra",))
    event = {"transaction": "a", "spans": [{"data": {"secret": 1, "auth": "b"}}], "request": "r", "extra": ["x"]}
    mask_transaction_event(event, policy())
    assert event == {"transaction": "A", "spans": [{"data": {"secret": "[Redacted]", "auth": "B"}}], "request": "r", "extra": ["X"]}


# --------------------------------------------------------------------------
# Every name the C++ path stands for
# --------------------------------------------------------------------------

TOKEN = "opensesame-7f3a"  # a secret that no rule of `policy()` matches


def hide_token(value):
    """`value` with TOKEN hidden in every string, at any depth."""
    if isinstance(value, str):
        return value.replace(TOKEN, "[TOKEN]")
    if isinstance(value, dict):
        return {k: hide_token(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [hide_token(v) for v in value]
    return value


def hiding_after(name, hide):
    """The module function `name` rebound to itself followed by `hide(result, *args)`."""

    def replace(monkeypatch):
        original = getattr(masking, name)

        def replacement(*args, **kwargs):
            return hide(original(*args, **kwargs), *args)

        monkeypatch.setattr(masking, name, replacement)

    return replace


def hide_in_place(*keys):
    """For a function that changes its first argument in place: hides TOKEN under `keys` of it."""

    def hide(result, target, *rest):
        for key in keys:
            if isinstance(target, dict) and key in target:
                target[key] = hide_token(target[key])
        return result

    return hide


def hide_result(result, *args):
    return hide_token(result)


def denying_token(monkeypatch):
    original = masking._is_denied
    monkeypatch.setattr(masking, "_is_denied", lambda key, masking_config: key == "api_token" or original(key, masking_config))


def session_hides_token(monkeypatch):
    class Session(masking.MaskingSession):
        def mask(self, value, masker):
            return hide_token(super().mask(value, masker))

    monkeypatch.setattr(masking, "MaskingSession", Session)


def maskers_hide_token(monkeypatch):
    original = masking.partial

    def partial(fn, *args, **kwargs):
        masker = original(fn, *args, **kwargs)
        return lambda value: hide_token(masker(value))

    monkeypatch.setattr(masking, "partial", partial)


class Nothing:
    """Rebound as an abstract base class: nothing is an instance of it."""


def nothing_is(name):
    return lambda monkeypatch: monkeypatch.setattr(masking, name, Nothing)


def token_event():
    """A transaction event with TOKEN (and an address the rules mask) in every kind of place."""
    trace_id = "9733e2c8e48da4fa8dd31612986c02c9"
    return {
        "type": "transaction",
        "transaction": f"GET /{TOKEN}",
        "start_timestamp": 1.0,
        "timestamp": 2.0,
        "contexts": {
            "trace": {"trace_id": trace_id, "span_id": "96cc1e4d759344e0", "op": "http.server",
                      "data": {"api_token": TOKEN}},
            "otel": {"attributes": {"api_token": TOKEN}},
        },
        "spans": [{"trace_id": trace_id, "span_id": "0000000000000001", "op": "db", "description": f"q {TOKEN}",
                   "start_timestamp": 1.0, "timestamp": 2.0, "data": {"api_token": (TOKEN, IP)}}],
        "request": {"headers": {"X-Token": TOKEN, "X-Peer": IP}},
    }


def places(event):
    """Where token_event() put TOKEN, as an event that arrived shows them."""
    (span,) = event["spans"]
    return {
        "transaction": event["transaction"],
        "root": event["contexts"]["trace"]["data"]["api_token"],
        "otel": event["contexts"]["otel"]["attributes"]["api_token"],
        "description": span["description"],
        "span": span["data"]["api_token"],
        "request": event["request"]["headers"],
    }


# What the endpoint receives of token_event() while nothing is replaced.
UNCHANGED = {
    "transaction": f"GET /{TOKEN}",
    "root": TOKEN,
    "otel": TOKEN,
    "description": f"q {TOKEN}",
    "span": [TOKEN, "[IPV4]"],
    "request": {"X-Token": TOKEN, "X-Peer": "[IPV4]"},
}
HIDDEN = "[TOKEN]"
BAGS_HIDDEN = {"root": HIDDEN, "otel": HIDDEN, "span": [HIDDEN, "[IPV4]"]}
ALL_HIDDEN = {
    "transaction": "GET /[TOKEN]",
    **BAGS_HIDDEN,
    "description": "q [TOKEN]",
    "request": {"X-Token": HIDDEN, "X-Peer": "[IPV4]"},
}

# The names the C++ path stands for, from the module's own table.
STOOD_FOR = [name for _kind, _id, name in table(masking, "VISTREL_STANDS_FOR")]

# Name -> (replacement, the places that differ from UNCHANGED at the endpoint then).
# Each row replaces its name as an application may, in a way that changes what is sent.
REPLACEMENTS = {
    "_mask_transaction_name": (hiding_after("_mask_transaction_name", hide_in_place("transaction")),
                               {"transaction": "GET /[TOKEN]"}),
    "_mask_free_region": (hiding_after("_mask_free_region", hide_result),
                          {"request": {"X-Token": HIDDEN, "X-Peer": "[IPV4]"}}),
    "_mask_otel_context": (hiding_after("_mask_otel_context", hide_in_place("attributes")), {"otel": HIDDEN}),
    "_mask_span": (hiding_after("_mask_span", hide_in_place("data", "description")),
                   {"root": HIDDEN, "description": "q [TOKEN]", "span": [HIDDEN, "[IPV4]"]}),
    "_mask_mapping": (hiding_after("_mask_mapping", hide_result), BAGS_HIDDEN),
    "_mask_entry": (hiding_after("_mask_entry", hide_result), BAGS_HIDDEN),
    "_mask_value": (hiding_after("_mask_value", hide_result), BAGS_HIDDEN),
    "_mask_text": (hiding_after("_mask_text", hide_result), ALL_HIDDEN),
    "_is_denied": (denying_token, {"root": "[Redacted]", "otel": "[Redacted]", "span": "[Redacted]"}),
    "MaskingSession": (session_hides_token, ALL_HIDDEN),
    "partial": (maskers_hide_token, ALL_HIDDEN),
    "Mapping": (nothing_is("Mapping"), {"request": {"X-Token": TOKEN, "X-Peer": IP}}),
    "Sequence": (nothing_is("Sequence"), {"span": [TOKEN, IP]}),
}


@pytest.fixture(scope="module")
def endpoint():
    with sentry_endpoint() as endpoint:
        yield endpoint


@pytest.fixture
def sentry(endpoint):
    """A Sentry client on a loopback endpoint that masks every transaction before
    sending it, as the backend does. No integration touches the process, the
    SDK's own scrubbing knows none of the places token_event() uses, and the
    client is closed after each test, so no thread of its own runs meanwhile."""
    client = sentry_sdk.Client(
        dsn=endpoint.dsn,
        default_integrations=False,
        auto_enabling_integrations=False,
        send_client_reports=False,
        before_send_transaction=lambda event, hint: mask_transaction_event(event, policy()),
    )
    yield endpoint, client
    client.close()


def received(sentry):
    """The places of token_event() as the endpoint receives it."""
    endpoint, client = sentry
    endpoint.clear()
    client.capture_event(token_event())
    client.flush()
    (transaction,) = endpoint.wait_for_transactions(1)
    assert endpoint.problems == []
    return places(transaction.event)


@pytest.mark.parametrize("name", STOOD_FOR)
def test_each_name_the_cpp_path_stands_for_is_honoured_when_replaced(path, sentry, name):
    assert name in REPLACEMENTS, f"no replacement case for {name!r}"
    replace, changed = REPLACEMENTS[name]
    # Undone before `path` steps back, which may have been what was replaced.
    with pytest.MonkeyPatch.context() as monkeypatch:
        replace(monkeypatch)
        assert received(sentry) == {**UNCHANGED, **changed} != UNCHANGED


def test_the_replacement_cases_are_the_table(path, sentry):
    # A case whose name the table lacks: the guard would not watch what the case replaces.
    assert sorted(REPLACEMENTS) == sorted(STOOD_FOR)
    assert received(sentry) == UNCHANGED


def test_internal_functions_work_on_their_own():
    config = policy()
    session = masking.MaskingSession(config)
    assert masking._mask_text(f"x {IP}", config) == "x [IPV4]"
    assert masking._is_denied("authorization", config) and not masking._is_denied("x-auth", config)
    assert masking._mask_entry("auth", [1], config) == "[Redacted]"
    assert masking._mask_entry(1, (IP,), config) == ["[IPV4]"]
    assert masking._mask_value(b"x", config) == b"x"
    assert masking._mask_mapping({"a": IP}, config, session) == {"a": "[IPV4]"}
    assert masking._mask_free_region({"auth": (IP,)}, config, session) == {"auth": ["[IPV4]"]}
    span = {"op": IP}
    assert masking._mask_span(span, config, session) is None and span == {"op": "[IPV4]"}
    ctx = {"transaction": IP}
    masking._mask_transaction_name(ctx, config, session)
    otel = {"attributes": {"auth": 1}}
    masking._mask_otel_context(otel, config, session)
    assert (ctx, otel) == ({"transaction": "[IPV4]"}, {"attributes": {"auth": "[Redacted]"}})


def test_module_surface():
    assert masking._FREE_REGIONS == ("request", "user")
    assert masking.Mapping is Mapping and masking.Sequence is Sequence and masking.partial is functools.partial
    from sentry_sdk.types import Event

    from vistrel.traces.masking.session import MaskingPatternError, MaskingSession

    assert masking.Event is Event and masking.MaskingSession is MaskingSession
    assert masking.MaskingPatternError is MaskingPatternError
    assert str(inspect.signature(mask_transaction_event)) == "(event, masking_config)"
    assert str(inspect.signature(masking._mask_entry)) == "(key, value, masking_config)"
    assert str(inspect.signature(masking._mask_span)) == "(span, masking_config, session)"
    assert not hasattr(masking, "__all__")
    with pytest.raises(TypeError, match=r"mask_transaction_event\(\) missing 1 required positional argument: 'masking_config'"):
        mask_transaction_event({})


# --------------------------------------------------------------------------
# An event made by the real Sentry SDK from OpenTelemetry spans
# --------------------------------------------------------------------------


def test_event_made_by_the_sentry_sdk(run_python):
    proc = run_python(
        """
        import json
        import sentry_sdk
        from opentelemetry import trace
        from opentelemetry.sdk.resources import Resource
        from opentelemetry.sdk.trace import TracerProvider
        from sentry_sdk.integrations.opentelemetry import SentrySpanProcessor

        from vistrel.traces.backend.sentry.postprocess.masking import mask_transaction_event
        from vistrel.traces.masking.config import (
            BuiltInMaskingRule, CompiledMaskingConfig, DenyFields, MaskingConfig,
        )

        config = CompiledMaskingConfig.from_masking_config(
            MaskingConfig(rules=(BuiltInMaskingRule.IPV4,), deny_fields=DenyFields(fields=("auth",)))
        )
        seen = []

        def before_send_transaction(event, hint):
            seen.append(json.loads(json.dumps(event, default=repr)))
            mask_transaction_event(event, config)
            seen.append(json.loads(json.dumps(event, default=repr)))
            return None

        sentry_sdk.init(
            dsn="http://public@127.0.0.1:9/1",
            traces_sample_rate=1.0,
            instrumenter="otel",
            default_integrations=False,
            before_send_transaction=before_send_transaction,
        )
        sentry_sdk.set_user({"id": "7", "email": "a@b.example", "segment": "10.0.0.9"})

        def add_request(event, hint):
            event["request"] = {"url": "http://10.0.0.8/orders", "headers": {"x-origin-host": "10.0.0.8"}}
            return event

        sentry_sdk.get_isolation_scope().add_event_processor(add_request)
        provider = TracerProvider(resource=Resource.create({"service.name": "svc", "host.ip": "10.0.0.5"}))
        provider.add_span_processor(SentrySpanProcessor())
        tracer = provider.get_tracer("shape")
        with tracer.start_as_current_span(
            "GET /orders/10.0.0.1", kind=trace.SpanKind.SERVER,
            attributes={"http.method": "GET", "client.ip": "10.0.0.1", "auth.token": "t"},
        ):
            with tracer.start_as_current_span(
                "query", attributes={"db.system": "postgresql", "db.statement": "select '10.0.0.2'",
                                     "tags": ("a", "10.0.0.3"), "authorization": "x"},
            ):
                pass
        print(json.dumps(seen))
        """
    )
    before, after = json.loads(proc.stdout)
    # The shape the tests above build by hand.
    assert before["transaction"] == "GET /orders/10.0.0.1"
    assert before["contexts"]["trace"]["dynamic_sampling_context"]["transaction"] == "GET /orders/10.0.0.1"
    assert {"trace_id", "span_id", "op", "data", "dynamic_sampling_context"} <= set(before["contexts"]["trace"])
    assert before["contexts"]["otel"]["attributes"]["client.ip"] == "10.0.0.1"
    (span,) = before["spans"]
    assert (span["op"], span["description"]) == ("db", "select '10.0.0.2'")
    assert span["data"]["tags"] == ["a", "10.0.0.3"]

    assert after["transaction"] == "GET /orders/[IPV4]"
    assert after["contexts"]["trace"]["dynamic_sampling_context"]["transaction"] == "GET /orders/[IPV4]"
    assert after["contexts"]["otel"]["attributes"] == {
        "http.method": "GET", "client.ip": "[IPV4]", "auth.token": "[Redacted]",
    }
    assert after["contexts"]["otel"]["resource"]["host.ip"] == "10.0.0.5"
    (span,) = after["spans"]
    assert span["description"] == "select '[IPV4]'"
    assert span["data"]["tags"] == ["a", "[IPV4]"] and span["data"]["authorization"] == "[Redacted]"
    assert after["request"] == {"url": "http://[IPV4]/orders", "headers": {"x-origin-host": "[IPV4]"}}
    assert after["user"]["segment"] == "[IPV4]"


# --------------------------------------------------------------------------
# Leaks
# --------------------------------------------------------------------------


def test_masking_many_events_leaks_nothing(path):
    reports = Reports()
    config = hand_built(
        rules=[("IPV4", Exploding(r"\d+\.\d+\.\d+\.\d+")), ("MAIL", re.compile(r"\S+@\S+"))],
        deny=[re.compile("auth")],
        on_report=reports,
    )
    loop = [IP]
    loop.append(loop)

    def event(i):
        return transaction_event(
            name=f"boom {IP}",
            root_data={"authorization": 1, "k": (IP, "a@b.example")},
            otel={"x": IP},
            spans=[("db", f"select {IP}", {"n": [IP, [IP2]], 1: "boom"}), ("op", "d", {"m": "x"})] * 3
            + ([("op", "d", {"loop": loop})] if i % 50 == 0 else []),
            request={"headers": {"authorization": f"Bearer {IP}"}, "data": (IP, 5), "n": [{"x": IP}]},
            user={"email": "a@b.example"},
            **({"spans": 3} if i % 10 == 1 else {}),
        )

    def run(times):
        for i in range(times):
            try:
                mask_transaction_event(event(i), config)
            except TypeError:
                pass
        reports.clear()
        if path is not None:
            path.clear()
        gc.collect()

    growths = window_growths(run, warmup=300, window=1000)
    # One lost 16-byte object per event would be 16 kB in every window.
    assert min(growths) < 8_000, growths
