"""The NER PII log handler against a scripted NER service on loopback, through real `requests`."""

import asyncio
import contextvars
import gc
import inspect
import json
import logging
import re
import signal
import sys
import threading
import time

import greenlet
import pytest
import requests

from tests.support.isolated import run_isolated
from tests.support.leaks import traced_growth
from tests.support.log_chain import HandlerChain, record, unique_logger_name
from tests.support.ner_service import ner_service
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
# Which records pass untouched: the client's own, from inside the exchange
# --------------------------------------------------------------------------
#
# The service runs in a process of its own here: served from this one, its
# threads would share the collector, the signal handlers and the handler's
# lock with the code under test.

GUARD_VAR = "vistrel.logs.ner_pii_logger_handler.exchanging"


@pytest.fixture
def service():
    with ner_service() as svc:
        yield svc


class Through:
    """The handler on the root logger, the HTTP client's loggers at DEBUG, and
    a collector after the handler: what it got, as (logger name, text)."""

    def __init__(self, handler):
        self.handler = handler
        self.seen = []
        self.collect = logging.Handler()
        self.collect.emit = lambda rec: self.seen.append((vars(rec).get("name"), rec.getMessage()))

    def hand_on(self, rec):
        """`rec` through the handler and the collector only: the test runner's
        own handlers on the root would fail the test on a record without a name."""
        self.handler.handle(rec)
        self.collect.handle(rec)

    def texts(self):
        return [text for _, text in self.seen]

    def client_texts(self):
        return [(name, text) for name, text in self.seen
                if isinstance(name, str) and name.split(".")[0] in ("urllib3", "charset_normalizer")]


@pytest.fixture
def through_root(service):
    root = logging.getLogger()
    client_loggers = [logging.getLogger(name) for name in ("urllib3", "charset_normalizer")]
    through = Through(handler_for(service))
    saved = [root.level] + [logger.level for logger in client_loggers]
    root.addHandler(through.handler)
    root.addHandler(through.collect)
    for logger in [root, *client_loggers]:
        logger.setLevel(logging.DEBUG)
    yield through
    root.removeHandler(through.handler)
    root.removeHandler(through.collect)
    for logger, level in zip([root, *client_loggers], saved):
        logger.setLevel(level)


@pytest.fixture
def at_the_first_client_record():
    """`arm(action)`: `action()` runs once, from a handler the application put
    on the HTTP client's logger, at the client's first record of the next
    exchange (before the request is sent)."""
    actions = []

    class Once(logging.Handler):
        def emit(self, record):
            if actions:
                actions.pop()()

    hook = Once()
    client = logging.getLogger("urllib3")
    client.addHandler(hook)
    yield actions.append
    client.removeHandler(hook)


@pytest.fixture
def loop_in_a_thread():
    """An event loop serving from a thread of its own (made before the
    loggers are turned up: it logs its selector)."""
    loop = asyncio.new_event_loop()
    thread = threading.Thread(target=loop.run_forever, daemon=True)
    thread.start()
    yield loop
    asyncio.run_coroutine_threadsafe(loop.shutdown_default_executor(), loop).result(10)
    loop.call_soon_threadsafe(loop.stop)
    thread.join(10)
    loop.close()


def no_address_reached_the_collector(through):
    return not any("@example.com" in str(text) for text in through.texts())


LATER = ("later for %s", "carol@example.com")


def copy_run_on_another_thread(app, loop):
    copied = []

    def during():
        copied.append(contextvars.copy_context())

    def after():
        thread = threading.Thread(target=copied[0].run, args=(app.info, *LATER))
        thread.start()
        thread.join(10)

    return during, after


def to_thread_from_the_loop(app, loop):
    futures = []

    def during():
        futures.append(asyncio.run_coroutine_threadsafe(asyncio.to_thread(app.info, *LATER), loop))

    return during, lambda: futures[0].result(10)


def task_created_from_a_copy(app, loop):
    done = threading.Event()

    async def later():
        app.info(*LATER)
        done.set()

    def during():
        loop.call_soon_threadsafe(lambda: loop.create_task(later()))

    return during, lambda: done.wait(10)


@pytest.mark.parametrize("scenario", [copy_run_on_another_thread, to_thread_from_the_loop, task_created_from_a_copy],
                         ids=["copy_context-run-on-a-thread", "asyncio.to_thread", "task-from-a-copy"])
def test_a_context_copied_during_an_exchange_carries_nothing_once_it_is_used(
        loop_in_a_thread, service, through_root, at_the_first_client_record, scenario):
    app = logging.getLogger("app")
    during, after = scenario(app, loop_in_a_thread)
    at_the_first_client_record(during)
    app.info("mail %s", "a.b@example.com")
    after()
    assert service.received() == ["mail a.b@example.com", "later for carol@example.com"]
    assert ("app", "later for [EMAIL]") in through_root.seen
    assert no_address_reached_the_collector(through_root)


class LogsWhenFreed:
    def __del__(self):
        logging.getLogger("app").info("freed for %s", "carol@example.com")


def signal_handler_during_the_wait(app, arm, handler):
    previous = signal.signal(signal.SIGALRM, lambda signum, frame: app.info("signal for %s", "carol@example.com"))
    try:
        arm(lambda: signal.setitimer(signal.ITIMER_REAL, 0.1))
        app.info("(slow) mail %s", "a.b@example.com")
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    return ["(slow) mail a.b@example.com", "signal for carol@example.com"]


def finaliser_run_by_the_collector(app, arm, handler):
    def during():
        cycle = LogsWhenFreed()
        cycle.me = cycle
        del cycle
        gc.collect()

    arm(during)
    app.info("mail %s", "a.b@example.com")
    return ["freed for carol@example.com", "mail a.b@example.com"]


def finaliser_on_the_handlers_error_path(app, arm, handler):
    own = handler.process_message_using_ner

    def process(message):
        if message == "boom":
            doomed = LogsWhenFreed()  # noqa: F841 - freed with the failure's traceback
            raise ValueError("the masking step failed")
        return own(message)

    handler.process_message_using_ner = process
    app.info("boom")
    return ["freed for carol@example.com"]


@pytest.mark.parametrize("scenario", [signal_handler_during_the_wait, finaliser_run_by_the_collector,
                                      finaliser_on_the_handlers_error_path],
                         ids=["signal-handler", "collector-finaliser", "error-path-finaliser"])
def test_a_record_that_code_run_during_an_exchange_logs_gets_an_exchange_of_its_own(
        service, through_root, at_the_first_client_record, scenario):
    sent = scenario(logging.getLogger("app"), at_the_first_client_record, through_root.handler)
    assert sorted(service.received()) == sorted(sent)
    other = next(text for text in sent if "carol" in text)
    assert ("app", other.replace("carol@example.com", "[EMAIL]")) in through_root.seen
    assert no_address_reached_the_collector(through_root)


class NameRaises(logging.LogRecord):
    @property
    def name(self):
        raise RuntimeError("no name")

    @name.setter
    def name(self, value):
        pass


def inside_record(name):
    rec = logging.LogRecord("urllib3.connectionpool", logging.INFO, __file__, 1, "inside for %s",
                            ("carol@example.com",), None)
    if name is NameRaises:
        rec = NameRaises("urllib3", logging.INFO, __file__, 1, "inside for %s", ("carol@example.com",), None)
    elif name is None:
        del rec.name
    else:
        rec.name = name
    return rec


def moved_mark_logs(through, rec):
    ctx = contextvars.copy_context()
    var = next(v for v in ctx if v.name == GUARD_VAR)
    mark = ctx[var]

    def elsewhere():
        var.set(mark)
        through.hand_on(rec)

    contextvars.Context().run(elsewhere)


# What the application logs from inside an exchange, from a handler of its
# own on the client's logger.
INSIDE = {
    "own-logger": lambda through: logging.getLogger("app").info("inside for %s", "carol@example.com"),
    "sibling-package": lambda through: logging.getLogger("requests_oauthlib").info(
        "inside for %s", "carol@example.com"),
    "name-missing": lambda through: through.hand_on(inside_record(None)),
    "name-not-a-str": lambda through: through.hand_on(inside_record(42)),
    "name-prefix-only": lambda through: through.hand_on(inside_record("urllib3x")),
    "name-raises": lambda through: through.hand_on(inside_record(NameRaises)),
    "live-mark-moved-to-another-context": lambda through: moved_mark_logs(
        through, inside_record("urllib3.connectionpool")),
}


@pytest.mark.parametrize("log_inside", INSIDE.values(), ids=INSIDE.keys())
def test_only_the_clients_own_records_pass_and_the_service_sees_only_the_applications_texts(
        service, through_root, at_the_first_client_record, log_inside):
    at_the_first_client_record(lambda: log_inside(through_root))
    # A reply that names no encoding makes requests guess it, which logs too.
    logging.getLogger("app").info("(bare) ping")
    assert service.received() == ["inside for carol@example.com", "(bare) ping"]
    assert "inside for [EMAIL]" in through_root.texts()
    assert no_address_reached_the_collector(through_root)
    client = through_root.client_texts()
    assert ("urllib3.connectionpool", f"Starting new HTTP connection (1): 127.0.0.1:{service.port}") in client
    assert any(name == "urllib3.connectionpool" and '"POST /v1/ner HTTP/1.1" 200' in text for name, text in client)
    assert any(name == "charset_normalizer" for name, _ in client)


def test_an_interrupt_inside_the_exchange_leaves_the_flow_unmarked_and_its_copies_inert(
        service, through_root, at_the_first_client_record):
    app = logging.getLogger("app")
    copied = []

    def during():
        copied.append(contextvars.copy_context())
        signal.setitimer(signal.ITIMER_REAL, 0.1)  # Ctrl-C while the reply is awaited

    previous = signal.signal(signal.SIGALRM, signal.default_int_handler)
    try:
        at_the_first_client_record(during)
        with pytest.raises(KeyboardInterrupt):
            app.info("(slow) mail %s", "a.b@example.com")
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    var = next(v for v in copied[0] if v.name == GUARD_VAR)
    assert var not in contextvars.copy_context()
    app.info("next for %s", "carol@example.com")
    thread = threading.Thread(target=copied[0].run, args=(app.info, "copied for %s", "dave@example.com"))
    thread.start()
    thread.join(10)
    assert service.received() == ["(slow) mail a.b@example.com", "next for carol@example.com",
                                  "copied for dave@example.com"]
    assert ["next for [EMAIL]", "copied for [EMAIL]"] == [t for t in through_root.texts() if "for [" in t]
    assert no_address_reached_the_collector(through_root)


def test_a_flow_whose_context_is_replaced_during_the_exchange_gets_no_error_and_its_records_masked(
        service, through_root, at_the_first_client_record):
    app = logging.getLogger("app")
    # A greenlet's context is its thread's own while it runs: assigning it
    # swaps the context under the exchange (a thread of its own keeps the
    # test runner's context as it is).
    at_the_first_client_record(lambda: setattr(greenlet.getcurrent(), "gr_context", contextvars.Context()))
    raised = []

    def log():
        try:
            app.info("mail %s", "a.b@example.com")
            app.info("next for %s", "carol@example.com")
        except BaseException as exc:  # what the logging call let out
            raised.append(exc)

    thread = threading.Thread(target=log)
    thread.start()
    thread.join(10)
    assert raised == []
    assert {"mail a.b@example.com", "next for carol@example.com"} <= set(service.received())
    assert {"mail [EMAIL]", "next for [EMAIL]"} <= set(through_root.texts())
    assert no_address_reached_the_collector(through_root)


# Values Python code can put in the guard's variable: it finds it in any
# context copied during an exchange.
FOREIGN = {
    "large-bytes": "b'x' * 1_000_000",
    "big-int": "1 << 1_000_000",
    "list": "[handler]",
    "tuple-holding-the-handler": "(handler,)",
    "mark-of-an-ended-exchange": "taken['value']",
}


@pytest.mark.parametrize("value", FOREIGN.values(), ids=FOREIGN.keys())
def test_no_value_put_in_the_guards_variable_crashes_raises_or_lets_a_record_through(service, value):
    out = run_isolated(f"""
        import contextvars, json, logging
        from vistrel.logs.ner_pii_logger_handler import NerLoggerHandler

        handler = NerLoggerHandler({service.url("/v1/ner")!r}, "key", "masked", True)
        seen = []
        collect = logging.Handler()
        collect.emit = lambda rec: seen.append(rec.getMessage())
        app = logging.getLogger("app")
        app.addHandler(handler)
        app.addHandler(collect)
        app.setLevel(logging.INFO)
        taken = {{}}

        class Take(logging.Handler):
            def emit(self, record):
                ctx = contextvars.copy_context()
                var = next(v for v in ctx if v.name == {GUARD_VAR!r})
                taken.update(var=var, value=ctx[var])

        client = logging.getLogger("urllib3")
        client.addHandler(Take())
        client.setLevel(logging.DEBUG)
        app.info("first")
        client.setLevel(logging.WARNING)

        def log_with_the_value():
            taken["var"].set({value})
            # as the client's own record, too: that is the one a mark could let pass
            rec = logging.LogRecord("urllib3.connectionpool", logging.INFO, "app.py", 1,
                                    "as the client for %s", ("dave@example.com",), None)
            handler.handle(rec)
            seen.append(rec.getMessage())
            app.info("foreign for %s", "carol@example.com")

        contextvars.copy_context().run(log_with_the_value)
        print(json.dumps(seen))
    """)
    assert json.loads(out.splitlines()[-1]) == ["first", "as the client for [EMAIL]", "foreign for [EMAIL]"]
    assert service.received() == ["first", "as the client for dave@example.com", "foreign for carol@example.com"]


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
