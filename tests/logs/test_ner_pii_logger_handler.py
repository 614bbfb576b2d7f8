"""The NER PII log handler against a scripted NER service on loopback, through real `requests`."""

import gc
import inspect
import json
import logging
import re
import sys
import threading
import time

import greenlet
import pytest
import requests

from tests.support.leaks import traced_growth
from tests.support.log_chain import HandlerChain, record, unique_logger_name
from tests.support.scripted_http import Reply, scripted_http_server
from vistrel.logs import ner_pii_logger_handler as module
from vistrel.logs.ner_pii_logger_handler import NerLoggerHandler, init_ner_pii_logging_handler

KEY = "k3y-s3cr3t-value"
ENTITIES = ["EMAIL_ADDRESS", "ID_KTP", "ID_NPWP", "PHONE_NUMBER"]


@pytest.fixture
def ner():
    with scripted_http_server() as server:
        yield server


@pytest.fixture
def elsewhere():
    """A second service on another origin: nothing may ever reach it."""
    with scripted_http_server() as server:
        yield server


@pytest.fixture
def chain():
    return HandlerChain("tests.ner_pii", "%(message)s")


def handler_for(server, field="masked", enabled=True):
    return NerLoggerHandler(server.url("/v1/ner"), KEY, field, enabled)


@pytest.fixture
def cooperative_post(monkeypatch):
    """`requests.post` as a cooperative client runs it: before it sends, it
    gives way to the greenlet that started the caller, as if it waited on the
    network. The greenlets parked there, in the order they arrived."""
    parked = []
    real_post = requests.post

    def post(*args, **kwargs):
        here = greenlet.getcurrent()
        parked.append(here)
        here.parent.switch()
        return real_post(*args, **kwargs)

    monkeypatch.setattr(requests, "post", post)
    return parked


def run_to_the_end(*glets):
    for glet in glets:
        while not glet.dead:
            glet.switch()


# --------------------------------------------------------------------------
# Module and class surface
# --------------------------------------------------------------------------


def test_module_and_class_are_laid_out_as_documented():
    assert module.__doc__ == "Logger handler for NER preprocessing."
    assert [n for n in vars(module) if not n.startswith("__")] == [
        "logging", "requests", "NerLoggerHandler", "init_ner_pii_logging_handler"]
    assert module.requests is requests
    assert NerLoggerHandler.__bases__ == (logging.Handler,)
    assert NerLoggerHandler.__doc__ == "Handler for preprocessing log messages using NER."
    own = [n for n in vars(NerLoggerHandler) if not n.startswith("__") or n == "__init__"]
    assert own == ["__init__", "process_message_using_ner", "emit"]
    assert str(inspect.signature(NerLoggerHandler)) == (
        "(api_url, api_key, api_field, pii_ner_process_enabled=False)")
    assert str(inspect.signature(init_ner_pii_logging_handler)) == (
        "(logger_name, api_url, api_key, api_field, pii_ner_process_enabled=False)")


def test_constructor_sets_the_fields_in_order_and_builds_the_header_once():
    handler = NerLoggerHandler("http://127.0.0.1:9/ner", KEY, "text")
    fields = [n for n in vars(handler) if n in ("api_url", "api_key", "api_field", "pii_ner_process_enabled", "headers")]
    assert fields == ["api_url", "api_key", "api_field", "pii_ner_process_enabled", "headers"]
    assert handler.pii_ner_process_enabled is False
    assert handler.level == logging.NOTSET and handler.formatter is None
    assert handler.headers == {"X-Api-Key": KEY} and type(handler.headers) is dict
    handler.api_key = "other"
    assert handler.headers == {"X-Api-Key": KEY}
    assert KEY not in repr(handler)


# --------------------------------------------------------------------------
# The exchange and its outcomes
# --------------------------------------------------------------------------


def test_the_request_is_exactly_the_documented_post(ner, chain, monkeypatch):
    seen = []
    real_post = requests.post

    def spy(*args, **kwargs):  # looked up on `requests` at every request
        seen.append(kwargs)
        return real_post(*args, **kwargs)

    monkeypatch.setattr(requests, "post", spy)
    ner.script(Reply(json={"masked": "user [EMAIL]", "other": 1}))
    handler = handler_for(ner)
    logger = chain.attach(handler)
    logger.info("user %s", "a.b@example.com")
    (request,) = ner.received
    assert (request.method, request.path) == ("POST", "/v1/ner")
    assert request.headers["X-Api-Key"] == KEY
    assert request.headers["Content-Type"] == "application/json"
    assert list(json.loads(request.body, object_pairs_hook=lambda pairs: pairs)) == [
        ("text", "user a.b@example.com"), ("entities", ENTITIES)]
    assert seen[0]["timeout"] == 3 and seen[0]["headers"] is handler.headers
    assert chain.printed() == ["user [EMAIL]"]


OUTCOMES = {
    "member": (Reply(json={"masked": "[MASKED]"}), "[MASKED]"),
    "member-null": (Reply(json={"masked": None}), None),
    "member-number": (Reply(json={"masked": 7}), 7),
    "member-object": (Reply(json={"masked": {"a": 1}}), {"a": 1}),
    "no-member": (Reply(json={"text": "x"}), "mail a.b@example.com"),
    "status-404": (Reply(status=404, json={"masked": "x"}), "mail a.b@example.com"),
    "status-500": (Reply(status=500, body="oops"), "mail a.b@example.com"),
    "garbage-body": (Reply(body="<html>not json"), "mail a.b@example.com"),
    "slow-but-in-time": (Reply(json={"masked": "[SLOW]"}, delay=0.3), "[SLOW]"),
}


@pytest.mark.parametrize("reply,msg", OUTCOMES.values(), ids=OUTCOMES.keys())
def test_each_reply_ends_as_the_outcomes_table_says(ner, chain, capsys, reply, msg):
    ner.script(reply)
    logger = chain.attach(handler_for(ner))
    logger.info("mail %s", "a.b@example.com")
    rec = record("mail %s", ("a.b@example.com",))
    ner.script(reply)
    handler_for(ner).handle(rec)
    assert rec.msg == msg and rec.args == ()
    assert chain.printed() == [str(msg)]
    assert capsys.readouterr().err == ""  # nothing is reported


@pytest.mark.parametrize("reply", [Reply(delay=3.6, json={"masked": "late"}), Reply(no_reply=True)],
                         ids=["slower-than-3s", "never-answers"])
def test_a_service_that_does_not_answer_in_time_leaves_the_message_unmasked(ner, capsys, reply):
    ner.script(reply)
    rec = record("mail %s", ("a.b@example.com",))
    started = time.monotonic()
    handler_for(ner).handle(rec)
    assert 2.9 < time.monotonic() - started < 10
    assert (rec.msg, rec.args) == ("mail a.b@example.com", ())
    assert capsys.readouterr().err == ""


@pytest.mark.parametrize("url", ["127.0.0.1:9/ner", "http://127.0.0.1:1/ner", "http://[::1/ner"],
                         ids=["no-scheme", "refused", "malformed"])
def test_request_errors_before_any_reply_leave_the_message_unmasked(capsys, url):
    rec = record("mail %s", ("a.b@example.com",))
    NerLoggerHandler(url, KEY, "masked", True).handle(rec)
    assert (rec.msg, rec.args) == ("mail a.b@example.com", ())
    assert capsys.readouterr().err == ""


@pytest.mark.parametrize("body", [[1, 2], "text", 3], ids=["array", "string", "number"])
def test_a_reply_that_is_not_an_object_is_reported_and_the_record_kept(ner, chain, capsys, body):
    ner.script(Reply(json=body), Reply(json=body))
    rec = record("mail %s", ("a.b@example.com",))
    handler_for(ner).handle(rec)
    assert (rec.msg, rec.args) == ("mail %s", ("a.b@example.com",))
    err = capsys.readouterr().err
    assert "--- Logging error ---" in err and "AttributeError" in err and KEY not in err
    logger = chain.attach(handler_for(ner))
    logger.info("mail %s", "a.b@example.com")  # the logging call never raises
    assert chain.printed() == ["mail a.b@example.com"]  # later handlers get it unmasked


def test_a_record_that_cannot_be_formatted_sends_nothing(ner, capsys):
    rec = record("user %d", ("x",))
    handler_for(ner).handle(rec)
    assert (rec.msg, rec.args) == ("user %d", ("x",))
    assert "--- Logging error ---" in capsys.readouterr().err
    assert ner.received == []


def test_switch_and_url_gate_the_exchange(ner):
    reads = []

    class Counting(NerLoggerHandler):
        @property
        def api_url(self):
            reads.append(1)
            return self._url

        @api_url.setter
        def api_url(self, value):
            self._url = value

    off = Counting(ner.url(), KEY, "masked")
    rec = record("x %s", ("y",))
    off.handle(rec)
    assert reads == [] and rec.args == ("y",)  # switched off: api_url is not even read
    for url in ("", None):
        rec = record("x %s", ("y",))
        NerLoggerHandler(url, KEY, "masked", True).handle(rec)
        assert (rec.msg, rec.args) == ("x %s", ("y",))
    assert ner.received == []


def test_the_masking_step_is_looked_up_through_the_instance(ner):
    class Upper(NerLoggerHandler):
        def process_message_using_ner(self, message):
            return message.upper()

    rec = record("x %s", ("y",))
    Upper(ner.url(), KEY, "masked", True).handle(rec)
    assert rec.msg == "X Y"
    handler = handler_for(ner)
    handler.process_message_using_ner = lambda message: "<" + message + ">"
    rec = record("x %s", ("y",))
    handler.handle(rec)
    assert rec.msg == "<x y>"
    assert ner.received == []


def test_interrupts_pass_through_emit_and_the_next_record_gets_its_exchange(ner):
    class InterruptedOnce(NerLoggerHandler):
        def process_message_using_ner(self, message):
            if message == "stop":
                raise KeyboardInterrupt
            return super().process_message_using_ner(message)

    handler = InterruptedOnce(ner.url(), KEY, "masked", True)
    with pytest.raises(KeyboardInterrupt):
        handler.handle(record("stop"))
    ner.script(Reply(json={"masked": "[OK]"}))
    rec = record("x %s", ("y",))
    handler.handle(rec)  # the interrupt did not leave this context inside an exchange
    assert rec.msg == "[OK]" and len(ner.received) == 1


def test_the_record_path_leaves_no_reference_behind():
    class Local(NerLoggerHandler):
        def process_message_using_ner(self, message):
            if message == "stop":
                raise KeyboardInterrupt
            return message.upper()

    handler = Local("http://127.0.0.1:9/ner", KEY, "masked", True)

    def run(n):
        for i in range(n):
            handler.handle(record("x %s", (i,)))
            try:
                handler.handle(record("stop"))
            except KeyboardInterrupt:
                pass

    run(200)
    gc.collect()
    refs = sys.getrefcount(handler)
    grown = traced_growth(lambda: run(5000))
    assert sys.getrefcount(handler) == refs
    assert grown < 200_000, grown


# --------------------------------------------------------------------------
# The API key stays with the configured service
# --------------------------------------------------------------------------


@pytest.mark.parametrize("status", [301, 302, 303, 307, 308])
def test_a_redirect_to_another_origin_is_not_followed(ner, elsewhere, capsys, status):
    ner.script(Reply(status=status, redirect=elsewhere.url("/collect")))
    rec = record("mail %s", ("a.b@example.com",))
    handler_for(ner).handle(rec)
    assert elsewhere.received == []
    assert (rec.msg, rec.args) == ("mail a.b@example.com", ())
    assert capsys.readouterr().err == ""


@pytest.mark.parametrize("status,followed", [(301, False), (302, False), (303, False), (307, True), (308, True)])
def test_only_a_redirect_that_resends_the_post_is_followed(ner, capsys, status, followed):
    # requests would follow 301, 302 and 303 as a GET without the message, and
    # that GET's answer would stand in the record for a masked text.
    ner.script(Reply(status=status, redirect="/v2/ner"), Reply(json={"masked": "[OK]"}))
    rec = record("mail %s", ("a.b@example.com",))
    handler_for(ner).handle(rec)
    if followed:
        assert [(r.method, r.path) for r in ner.received] == [("POST", "/v1/ner"), ("POST", "/v2/ner")]
        assert ner.received[1].json()["text"] == "mail a.b@example.com"
        assert ner.received[1].headers["X-Api-Key"] == KEY
        assert (rec.msg, rec.args) == ("[OK]", ())
    else:
        assert [(r.method, r.path) for r in ner.received] == [("POST", "/v1/ner")]
        assert (rec.msg, rec.args) == ("mail a.b@example.com", ())
    assert capsys.readouterr().err == ""


# Locations that URL parsers read differently: wherever the client really goes,
# the other origin gets nothing.
TRICKY_LOCATIONS = [
    "http://127.0.0.1:{port}\\@127.0.0.1:{other}/", "http://127.0.0.1:{other}\\@127.0.0.1:{port}/",
    "http://127.0.0.1:{port}@127.0.0.1:{other}/", "http://127.0.0.1:{other}#@127.0.0.1:{port}/",
    "http://127.0.0.1:{other}%2f@127.0.0.1:{port}/", "http://127.0.0.1:{port}\t@127.0.0.1:{other}/",
    "  http://127.0.0.1:{other}/", "//127.0.0.1:{other}", "HTTP://127.0.0.1:{other}/",
    "http://localhost:{other}/", "http://127.0.0.1:0{other}/", "http://127.0.0.1:{port}:{other}/",
    "http://127.0.0.1:{other}\x00@127.0.0.1:{port}/", "http://127.0.0.1:{other}/\u00e9",
]


@pytest.mark.parametrize("location", TRICKY_LOCATIONS)
def test_no_spelling_of_a_redirect_reaches_another_origin(ner, elsewhere, location):
    location = location.format(port=ner.port, other=elsewhere.port)
    ner.script(Reply(status=307, redirect=location), Reply(json={"masked": "[OK]"}))
    elsewhere.default = Reply(json={"masked": "[LEAKED]"})
    rec = record("mail %s", ("a.b@example.com",))
    handler_for(ner).handle(rec)
    assert elsewhere.received == []
    assert rec.msg in ("[OK]", "mail a.b@example.com")


@pytest.mark.parametrize("location", ["/v2/ner", "{origin}/v2/ner", "//127.0.0.1:{port}/v2/ner"])
def test_redirects_within_the_origin_are_followed(ner, elsewhere, location):
    location = location.format(origin=ner.origin, port=ner.port)
    ner.script(Reply(redirect=location), Reply(status=302, redirect=elsewhere.url("/x")))
    rec = record("mail %s", ("a.b@example.com",))
    handler = handler_for(ner)
    # The second hop leaves the origin, so this exchange ends as a request error.
    handler.handle(rec)
    assert [r.path for r in ner.received] == ["/v1/ner", "/v2/ner"]
    assert all(r.headers["X-Api-Key"] == KEY for r in ner.received)
    assert elsewhere.received == [] and rec.msg == "mail a.b@example.com"
    ner.script(Reply(redirect=location), Reply(json={"masked": "[OK]"}))
    rec = record("mail %s", ("a.b@example.com",))
    handler.handle(rec)
    assert rec.msg == "[OK]" and ner.received[-1].json()["text"] == "mail a.b@example.com"


def test_the_key_is_in_no_record_report_or_text_the_handler_writes(ner, chain, capsys):
    handler = NerLoggerHandler(ner.url(), KEY + "\n", "masked", True)  # an invalid header value
    logger = chain.attach(handler)
    logger.info("mail %s", "a.b@example.com")
    ner.script(Reply(json=["not", "an", "object"]))
    handler.api_key = KEY
    handler.headers = {"X-Api-Key": KEY}
    logger.info("mail %s", "a.b@example.com")
    out = "\n".join(chain.printed()) + capsys.readouterr().err
    assert "a.b@example.com" in out and KEY not in out
    assert [r.headers["X-Api-Key"] for r in ner.received] == [KEY]  # the invalid one never left


@pytest.fixture
def on_the_root(ner):
    """The handler on the root logger with a collector after it, and the HTTP
    client's debug records switched on: what reaches the collector, as
    (logger name, text)."""
    ner.default = lambda received: Reply(json={"masked": "[" + received.json()["text"] + "]"})
    root = logging.getLogger()
    client = logging.getLogger("urllib3")
    seen = []
    collect = logging.Handler()
    collect.emit = lambda rec: seen.append((rec.name, rec.getMessage()))
    saved = (root.level, client.level)
    handler = handler_for(ner)
    root.addHandler(handler)
    root.addHandler(collect)
    root.setLevel(logging.DEBUG)
    client.setLevel(logging.DEBUG)
    yield seen
    root.removeHandler(handler)
    root.removeHandler(collect)
    root.setLevel(saved[0])
    client.setLevel(saved[1])


def client_records_passed_unmasked(seen):
    return any(name.startswith("urllib3") and not text.startswith("[") for name, text in seen)


def test_the_http_clients_own_records_do_not_start_another_exchange(ner, on_the_root):
    logging.getLogger("app").info("mail %s", "a.b@example.com")
    assert len(ner.received) == 1
    assert ("app", "[mail a.b@example.com]") in on_the_root
    assert client_records_passed_unmasked(on_the_root)


# A greenlet switch copies slices of the C stack with `memcpy`, across the
# redzones AddressSanitizer keeps between stack variables.
@pytest.mark.no_sanitizer
def test_in_a_greenlet_the_clients_own_records_pass_while_another_exchange_is_parked(
        ner, on_the_root, cooperative_post):
    app = logging.getLogger("app")
    waiting = greenlet.greenlet(app.info)
    waiting.switch("call %s", "+6281234567890")  # parked inside its exchange
    logging_one = greenlet.greenlet(app.info)
    logging_one.switch("mail %s", "a.b@example.com")
    run_to_the_end(logging_one)
    assert ("app", "[mail a.b@example.com]") in on_the_root
    assert len(ner.received) == 1
    assert client_records_passed_unmasked(on_the_root)
    run_to_the_end(waiting)
    assert len(ner.received) == 2
    assert ("app", "[call +6281234567890]") in on_the_root


@pytest.mark.no_sanitizer  # greenlets, as above
def test_greenlets_whose_exchanges_overlap_each_get_their_own(ner, chain, cooperative_post):
    # One thread, one handler lock (reentrant for every greenlet of the
    # thread): each record must still be masked by an exchange of its own.
    ner.default = lambda received: Reply(
        json={"masked": re.sub(r"\+\d+", "[PHONE]", received.json()["text"])})
    logger = chain.attach(handler_for(ner))
    glets = [greenlet.greenlet(logger.info) for _ in range(3)]
    for i, glet in enumerate(glets):
        glet.switch("g%d call %s", i, f"+62812345678{i}")
    run_to_the_end(*glets)
    assert sorted(chain.printed()) == ["g0 call [PHONE]", "g1 call [PHONE]", "g2 call [PHONE]"]
    assert len(ner.received) == 3
    assert cooperative_post == glets  # all three waited inside their exchange at once


def test_records_from_many_threads_each_get_their_own_reply(ner, chain):
    ner.default = lambda received: Reply(json={"masked": received.json()["text"].upper()})
    logger = chain.attach(handler_for(ner))
    threads = [threading.Thread(target=lambda t=t: [logger.info("t%d-%d", t, i) for i in range(10)])
               for t in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert sorted(chain.printed()) == sorted(f"T{t}-{i}" for t in range(6) for i in range(10))
    assert len(ner.received) == 60


# --------------------------------------------------------------------------
# Attaching
# --------------------------------------------------------------------------


def test_attach_appends_one_handler_per_call_and_changes_nothing_else(ner):
    name = unique_logger_name("tests.ner_pii.attach")
    logger = logging.getLogger(name)
    first = logging.NullHandler()
    logger.addHandler(first)
    try:
        assert init_ner_pii_logging_handler(name, ner.url("/a"), KEY, "masked") is None
        init_ner_pii_logging_handler(name, ner.url("/b"), KEY, "masked", True)
        assert logger.handlers[0] is first
        default, enabled = logger.handlers[1:]
        assert type(default) is type(enabled) is NerLoggerHandler
        assert (default.api_url, default.api_key, default.api_field, default.pii_ner_process_enabled) == (
            ner.url("/a"), KEY, "masked", False)
        assert enabled.pii_ner_process_enabled is True
        assert (logger.level, logger.propagate, logger.filters) == (logging.NOTSET, True, [])
    finally:
        logger.handlers.clear()
