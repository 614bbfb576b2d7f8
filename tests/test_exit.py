"""The process exits cleanly while daemon threads are inside our calls.

During finalisation CPython ends a daemon thread that tries to take the GIL
back by unwinding its stack by force, through whatever of our frames lie
between the thread's Python code and the blocking call. Each program below
keeps daemon threads looping over one of our calls, with the GIL let go inside
it (socket I/O, `time.sleep`), and lets the main thread return while they run.
It must end with the status it has without the library: 0, never an abort.
"""

import os
import signal
import subprocess
import sys
import sysconfig

import pytest

from tests.support.echo_http import echo_http_server
from tests.support.forked import Forker
from tests.support.isolated import run_isolated
from tests.support.sanitizer import UNDER_SANITIZER

# Starts the daemon threads and returns once each has made a few calls, so
# that the main thread ends while all of them are busy.
DAEMONS = """
import itertools, sys, threading, time
from opentelemetry import trace
from opentelemetry.sdk.trace import TracerProvider

def in_daemons(call, threads=4):
    warm = threading.Barrier(threads + 1)
    def run():
        for i in itertools.count():
            call()
            if i == 20:
                warm.wait()
    for _ in range(threads):
        threading.Thread(target=run, daemon=True).start()
    warm.wait(timeout=60)
"""

PRELUDE = (
    DAEMONS
    + """
if TRACED:
    trace.set_tracer_provider(TracerProvider())
"""
)

PROGRAMS = {
    "function": """
def work(x):
    time.sleep(0)
    return x

if TRACED:
    from vistrel.traces.instrument.functions import FunctionsInstrumentor
    FunctionsInstrumentor().instrument(methods=[work], collect_input=True, collect_output=True)
in_daemons(lambda: work(1))
""",
    "coroutine": """
import asyncio

async def work(x):
    time.sleep(0)
    await asyncio.sleep(0)
    time.sleep(0)
    return x

if TRACED:
    from vistrel.traces.instrument.functions import FunctionsInstrumentor
    FunctionsInstrumentor().instrument(methods=[work], collect_input=True, collect_output=True)

def step(loops={}):
    loop = loops.get(threading.get_ident()) or loops.setdefault(
        threading.get_ident(), asyncio.new_event_loop())
    loop.run_until_complete(work(1))
in_daemons(step)
""",
    "http.client": """
import http.client

if TRACED:
    from vistrel.traces.instrument.http import HTTPClientInstrumentor
    HTTPClientInstrumentor().instrument()

def request(conns={}):
    conn = conns.get(threading.get_ident()) or conns.setdefault(
        threading.get_ident(), http.client.HTTPConnection("127.0.0.1", PORT))
    conn.request("GET", "/echo")
    conn.getresponse().read()
in_daemons(request)
""",
    # What our frame releases can run Python code too: the unwind may start
    # inside a finaliser that the release of the hook's result runs.
    "http.client, released hook result": """
import http.client

class SlowToRelease:
    def __del__(self):
        time.sleep(0)

if TRACED:
    from vistrel.traces.instrument.http import HTTPClientInstrumentor
    HTTPClientInstrumentor().instrument(request_hook=lambda span, info: SlowToRelease())

def request(conns={}):
    conn = conns.get(threading.get_ident()) or conns.setdefault(
        threading.get_ident(), http.client.HTTPConnection("127.0.0.1", PORT))
    conn.request("GET", "/echo")
    conn.getresponse().read()
    if not TRACED:
        SlowToRelease()
in_daemons(request)
""",
    "log handler": """
import logging

class Slow:
    def __str__(self):
        time.sleep(0)
        return "call 081234567890"

# A logger and handler per thread: a shared handler's lock would keep all
# threads but one waiting outside our frames.
def new_logger():
    logger = logging.Logger("app", logging.INFO)
    if TRACED:
        from vistrel.logs.regex_pii_logger_handler import RegexLoggerHandler
        logger.addHandler(RegexLoggerHandler(pii_regex_process_enabled=True))
    logger.addHandler(logging.NullHandler())
    return logger

def log(loggers={}):
    logger = loggers.get(threading.get_ident()) or loggers.setdefault(
        threading.get_ident(), new_logger())
    logger.info("%s", Slow())
in_daemons(log)
""",
    "span exporter": """
from opentelemetry.sdk.trace.export import SimpleSpanProcessor, SpanExporter, SpanExportResult
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

class Sending(SpanExporter):
    def export(self, spans):
        time.sleep(0)
        return SpanExportResult.SUCCESS

memory = InMemorySpanExporter()
provider = TracerProvider(shutdown_on_exit=False)
provider.add_span_processor(SimpleSpanProcessor(memory))
with provider.get_tracer("app").start_as_current_span("call", attributes={"user": "a@b.example"}):
    pass
spans = memory.get_finished_spans()
exporter = Sending()
if TRACED:
    from vistrel.traces.backend.opentelemetry import RedactedSpanExporter
    from vistrel.traces.masking.config import CompiledMaskingConfig, MaskingConfig
    exporter = RedactedSpanExporter(
        exporter, CompiledMaskingConfig.from_masking_config(MaskingConfig()))
in_daemons(lambda: exporter.export(spans))
""",
    # Our async generator runs the graph's own code when the stream starts
    # (its name, its stream) and stands between the consumer and that stream
    # at every step, closing included.
    "LangGraph stream": """
import asyncio, contextlib
from opentelemetry.instrumentation.langchain import patch

if TRACED:
    from vistrel.traces.instrument._patch.langgraph_stream_patch import apply_langgraph_stream_patch
    apply_langgraph_stream_patch()
    assert patch.create_graph_invocation_wrapper.__module__.startswith("vistrel.")

class Graph:
    def get_name(self):
        time.sleep(0)
        return "G"

async def steps():
    try:
        for i in itertools.count():
            time.sleep(0)
            await asyncio.sleep(0)
            yield i
    finally:
        time.sleep(0)

def astream():
    time.sleep(0)
    return steps()

wrapper = patch.create_graph_invocation_wrapper(trace.get_tracer("app"), is_async=True)

async def read():
    async with contextlib.aclosing(wrapper(astream, Graph(), (), {})) as stream:
        async for i in stream:
            if i == 1:
                break

# Driven by hand: an event loop would let the GIL go in its own waits, far
# more often than in the graph's code.
def step():
    coro = read()
    try:
        while True:
            coro.send(None)
    except StopIteration:
        pass
in_daemons(step)
""",
    "Sentry before-send chain": """
def before_send(event, hint):
    time.sleep(0)
    return event

hook = before_send
if TRACED:
    from vistrel.traces.backend.sentry.postprocess.chain import _chain_before_send_transaction
    from vistrel.traces.masking.config import CompiledMaskingConfig, MaskingConfig
    hook = _chain_before_send_transaction(
        before_send, CompiledMaskingConfig.from_masking_config(MaskingConfig()), None)
in_daemons(lambda: hook({"type": "transaction", "transaction": "GET /users/a@b.example"}, {}))
""",
    # A free region is walked through the protocols of its values, so a
    # mapping of the application's own runs its code inside the walk.
    "Sentry masking": """
from collections import UserDict

class Request(UserDict):
    def items(self):
        time.sleep(0)
        return super().items()

def mask(event, config):
    dict(event["request"].items())

config = None
if TRACED:
    from vistrel.traces.backend.sentry.postprocess.masking import mask_transaction_event as mask
    from vistrel.traces.masking.config import CompiledMaskingConfig, MaskingConfig
    config = CompiledMaskingConfig.from_masking_config(MaskingConfig())
in_daemons(lambda: mask(
    {"type": "transaction", "transaction": "GET /", "request": Request(url="/?mail=a@b.example")},
    config))
""",
    "NER log handler": """
import logging
import requests

URL = f"http://127.0.0.1:{PORT}/echo"

# A logger and handler per thread, as for the regex handler: the exchange
# runs under the handler's lock.
def new_logger():
    logger = logging.Logger("app", logging.INFO)
    if TRACED:
        from vistrel.logs.ner_pii_logger_handler import NerLoggerHandler
        logger.addHandler(NerLoggerHandler(URL, "key", "method", True))
    logger.addHandler(logging.NullHandler())
    return logger

def log(loggers={}):
    logger = loggers.get(threading.get_ident()) or loggers.setdefault(
        threading.get_ident(), new_logger())
    logger.info("call %s", "081234567890")
    if not TRACED:
        requests.post(URL, json={"text": "call 081234567890"}, timeout=3)
in_daemons(log)
""",
}


@pytest.fixture(scope="module")
def server():
    with echo_http_server() as server:
        yield server


@pytest.mark.parametrize("program", PROGRAMS)
def test_exit_while_daemon_threads_are_inside_our_calls(server, program):
    def source(traced):
        return f"TRACED = {traced}\nPORT = {server.port}\n" + PRELUDE + PROGRAMS[program]

    # The program's own status, without the library; run_isolated fails on
    # any other, and on a signal.
    run_isolated(source(traced=False))
    # A race by nature: the unwind must pass wherever it meets the thread.
    for _ in range(5):
        run_isolated(source(traced=True))


# ---------------------------------------------------------------------------
# Error paths
#
# The same, with the daemon threads inside our error paths: the exception
# recorded and the span ended, a failure delivered to `on_error`, an
# application hook's exception reported, the release of what a failed call
# held. Each program defines `call()`, the operation its threads repeat, and
# ends in each of the ways below; the ways that call into the library do so
# through `call()` while the threads still run, or once they are being ended.
# ---------------------------------------------------------------------------

ERROR_PRELUDE = (
    DAEMONS
    + """
import asyncio, atexit, os, signal
from opentelemetry.sdk.trace.export import SimpleSpanProcessor, SpanExporter, SpanExportResult

class Sending(SpanExporter):
    def export(self, spans):
        time.sleep(0)
        return SpanExportResult.SUCCESS

# Spans end synchronously through the masking exporter, into an exporter that
# lets the GIL go.
def export_through_masking():
    if not TRACED:
        return
    from vistrel.traces.backend.opentelemetry import RedactedSpanExporter
    from vistrel.traces.masking.config import CompiledMaskingConfig, MaskingConfig
    exporter = RedactedSpanExporter(
        Sending(), CompiledMaskingConfig.from_masking_config(MaskingConfig()))
    provider = TracerProvider(shutdown_on_exit=False)
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    trace.set_tracer_provider(provider)

def traced(fn, **options):
    if TRACED:
        from vistrel.traces.instrument.functions import FunctionsInstrumentor
        FunctionsInstrumentor().instrument(methods=[fn], **options)

def in_loop(coro, loops={}):
    loop = loops.get(threading.get_ident()) or loops.setdefault(
        threading.get_ident(), asyncio.new_event_loop())
    return loop.run_until_complete(coro)

# Its text is asked for when the call's input is collected.
class Unprintable:
    def __repr__(self):
        time.sleep(0)
        raise ValueError("no text")
    __str__ = __repr__

def sleeping_on_error(error):
    time.sleep(0)
"""
)

ERROR_PROGRAMS = {
    "raising function, exported": """
export_through_masking()

def work(x):
    time.sleep(0)
    raise ValueError("mail a@b.example")

traced(work, collect_input=True, collect_output=True)

def call():
    try:
        work("a@b.example")
    except ValueError:
        pass
""",
    "raising coroutine, exported": """
export_through_masking()

async def work(x):
    time.sleep(0)
    await asyncio.sleep(0)
    raise ValueError("mail a@b.example")

traced(work, collect_input=True, collect_output=True)

def call():
    try:
        in_loop(work("a@b.example"))
    except ValueError:
        pass
""",
    "raising stream, exported": """
import contextlib
from opentelemetry.instrumentation.langchain import patch

export_through_masking()
if TRACED:
    from vistrel.traces.instrument._patch.langgraph_stream_patch import apply_langgraph_stream_patch
    apply_langgraph_stream_patch()

class Graph:
    def get_name(self):
        return "G"

async def steps():
    time.sleep(0)
    yield 1
    await asyncio.sleep(0)
    raise ValueError("mail a@b.example")

def astream():
    return steps()

wrapper = patch.create_graph_invocation_wrapper(trace.get_tracer("app"), is_async=True)

async def read():
    async with contextlib.aclosing(wrapper(astream, Graph(), (), {})) as stream:
        async for _ in stream:
            pass

# Driven by hand, as above.
def call():
    coro = read()
    try:
        while True:
            coro.send(None)
    except (StopIteration, ValueError):
        pass
""",
    "unprintable input, default on_error": """
trace.set_tracer_provider(TracerProvider())

def work(x):
    return 1

traced(work, collect_input=True)

def call():
    work(Unprintable())
""",
    "unprintable input, sleeping on_error": """
trace.set_tracer_provider(TracerProvider())

def work(x):
    return 1

traced(work, collect_input=True, on_error=sleeping_on_error)

def call():
    work(Unprintable())
""",
    "unprintable input, async, sleeping on_error": """
trace.set_tracer_provider(TracerProvider())

async def work(x):
    await asyncio.sleep(0)
    return 1

traced(work, collect_input=True, on_error=sleeping_on_error)

def call():
    in_loop(work(Unprintable()))
""",
    "http.client, raising hooks, default on_error": """
import http.client

trace.set_tracer_provider(TracerProvider())

def raising_hook(span, info):
    time.sleep(0)
    raise ValueError("hook")

if TRACED:
    from vistrel.traces.instrument.http import HTTPClientInstrumentor
    HTTPClientInstrumentor().instrument(request_hook=raising_hook, response_hook=raising_hook)

def call(conns={}):
    conn = conns.get(threading.get_ident()) or conns.setdefault(
        threading.get_ident(), http.client.HTTPConnection("127.0.0.1", PORT))
    conn.request("GET", "/echo")
    conn.getresponse().read()
""",
    "Sentry chain, raising application hook": """
def before_send(event, hint):
    time.sleep(0)
    raise ValueError("hook")

hook = before_send
if TRACED:
    from vistrel.traces.backend.sentry.postprocess.chain import _chain_before_send_transaction
    from vistrel.traces.masking.config import CompiledMaskingConfig, MaskingConfig
    hook = _chain_before_send_transaction(
        before_send, CompiledMaskingConfig.from_masking_config(MaskingConfig()),
        sleeping_on_error)

def call():
    try:
        hook({"type": "transaction", "transaction": "GET /users/a@b.example"}, {})
    except ValueError:
        pass
""",
    # A provider of the application's own: our frames may hold the last
    # reference to its span when the call raises.
    "foreign span released, raising function": """
import contextlib

class Span(trace.NonRecordingSpan):
    def __del__(self):
        time.sleep(0)

class Tracer(trace.NoOpTracer):
    def start_span(self, name, *args, **kwargs):
        return Span(trace.INVALID_SPAN_CONTEXT)

    @contextlib.contextmanager
    def start_as_current_span(self, name, *args, **kwargs):
        with trace.use_span(self.start_span(name), end_on_exit=True) as span:
            yield span

class Provider(trace.TracerProvider):
    def get_tracer(self, *args, **kwargs):
        return Tracer()

trace.set_tracer_provider(Provider())

def work(x):
    time.sleep(0)
    raise ValueError("mail a@b.example")

traced(work, collect_input=True)

def call():
    try:
        work(1)
    except ValueError:
        pass
""",
}

# How the main thread leaves, and the status that gives.
EXITS = {
    "return": ("", 0),
    "sys.exit": ("sys.exit(3)", 3),
    "uncaught exception": ("raise RuntimeError('leaving')", 1),
    "atexit handler calls in": ("atexit.register(call)", 0),
    "finaliser at exit calls in": (
        """
class CallsInWhenFreed:
    def __del__(self):
        call()

calls_in_when_freed = CallsInWhenFreed()
""",
        0,
    ),
    # Set explicitly: a process started with SIGINT ignored keeps it ignored.
    "SIGINT, default handler": (
        """
signal.signal(signal.SIGINT, signal.default_int_handler)
os.kill(os.getpid(), signal.SIGINT)
time.sleep(60)
""",
        -signal.SIGINT,
    ),
    "SIGINT handler calls in": (
        """
def on_sigint(signum, frame):
    call()
    sys.exit(4)

signal.signal(signal.SIGINT, on_sigint)
os.kill(os.getpid(), signal.SIGINT)
time.sleep(60)
""",
        4,
    ),
}

# What the programs import before they start, in the fork servers below.
_PRELOAD = [
    "asyncio",
    "contextlib",
    "http.client",
    "opentelemetry.sdk.trace",
    "opentelemetry.sdk.trace.export",
    "opentelemetry.instrumentation.langchain.patch",
]


@pytest.fixture(scope="module")
def plain():
    forker = Forker(_PRELOAD)
    yield forker
    forker.close()


@pytest.fixture(scope="module")
def instrumented():
    forker = Forker(
        [
            *_PRELOAD,
            "vistrel.traces.instrument.functions",
            "vistrel.traces.instrument.http",
            "vistrel.traces.instrument._patch.langgraph_stream_patch",
            "vistrel.traces.backend.opentelemetry",
            "vistrel.traces.backend.sentry.postprocess.chain",
        ]
    )
    yield forker
    forker.close()


@pytest.mark.parametrize("ending", EXITS)
@pytest.mark.parametrize("program", ERROR_PROGRAMS)
def test_exit_while_daemon_threads_are_on_our_error_paths(
    server, plain, instrumented, program, ending
):
    epilogue, status = EXITS[ending]

    def source(traced):
        return (
            f"TRACED = {traced}\nPORT = {server.port}\n"
            + ERROR_PRELUDE
            + ERROR_PROGRAMS[program]
            + "\nin_daemons(call)\n"
            + epilogue
        )

    # Both at once. A race by nature: the unwind must pass wherever it meets
    # each thread.
    plain.start(source(traced=False))
    instrumented.start(source(traced=True), runs=4)
    [(expected, output)] = plain.results()
    traced_runs = instrumented.results()
    assert expected == status, f"without the library: {expected}\n{output}"
    for got, output in traced_runs:
        assert got == status, f"ended with {got}, not {status}:\n{output}"


def test_what_a_failed_call_released_is_freed_before_the_caller_sees_the_error():
    """A release that may free an object, made while the call's error leaves
    our frames, is put off until our catch has closed: the object is still
    freed, and its finaliser still runs, before the exception reaches the
    caller."""
    run_isolated(
        """
import contextlib
from opentelemetry import trace
from vistrel.traces.instrument.functions import FunctionsInstrumentor

events = []

class Span(trace.NonRecordingSpan):
    def __del__(self):
        events.append("freed")

class Tracer(trace.NoOpTracer):
    @contextlib.contextmanager
    def start_as_current_span(self, name, *args, **kwargs):
        with trace.use_span(Span(trace.INVALID_SPAN_CONTEXT), end_on_exit=True) as span:
            yield span

class Provider(trace.TracerProvider):
    def get_tracer(self, *args, **kwargs):
        return Tracer()

trace.set_tracer_provider(Provider())

def work():
    raise ValueError("boom")

FunctionsInstrumentor().instrument(methods=[work])
for _ in range(3):
    try:
        work()
    except ValueError:
        events.append("caught")
assert events == ["freed", "caught"] * 3, events
"""
    )


# A C++ caller of our own that calls into Python from inside its catch
# handler, as another extension could.
_CALLS_IN_FROM_A_HANDLER = """
#include <Python.h>

extern "C" PyObject* call_in_handler(PyObject* fn) {
    try {
        throw 1;
    } catch (int) {
        return PyObject_CallNoArgs(fn);
    }
}
"""


@pytest.mark.parametrize(
    "callee,named",
    [
        ("work", "vistrel: an entry from Python at "),
        # No frame of ours on the way: the check at every Python function
        # that starts names it all the same.
        ("plain", "vistrel: Python function plain (<string>:"),
    ],
)
def test_a_caller_that_calls_in_from_its_own_catch_handler(tmp_path, callee, named):
    """Where the rule stops being ours: a C++ frame above our code that runs
    Python inside its own catch handler puts everything below it, our frames
    included, where a forced unwind cannot pass, and nothing we do can change
    that. The release build just serves the call; the sanitizer build names
    the entry, or the Python function, that started under that handler."""
    source = tmp_path / "caller.cpp"
    source.write_text(_CALLS_IN_FROM_A_HANDLER)
    caller = tmp_path / "caller.so"
    subprocess.run(
        [
            "g++",
            "-shared",
            "-fPIC",
            f"-I{sysconfig.get_paths()['include']}",
            str(source),
            "-o",
            str(caller),
        ],
        check=True,
    )
    program = f"""
import ctypes
from opentelemetry import trace
from opentelemetry.sdk.trace import TracerProvider
from vistrel.traces.instrument.functions import FunctionsInstrumentor

trace.set_tracer_provider(TracerProvider())

def work():
    return 1

def plain():
    return 1

FunctionsInstrumentor().instrument(methods=[work])
caller = ctypes.PyDLL({str(caller)!r})
caller.call_in_handler.restype = ctypes.py_object
caller.call_in_handler.argtypes = [ctypes.py_object]
print(caller.call_in_handler({callee}))
"""
    proc = subprocess.run(
        [sys.executable, "-c", program],
        capture_output=True,
        text=True,
        env=dict(os.environ),
        timeout=120,
    )
    if UNDER_SANITIZER:
        assert proc.returncode == -signal.SIGABRT, proc.stderr[-3000:]
        assert named in proc.stderr, proc.stderr[-3000:]
        assert "while a C++ exception is being handled on this thread" in proc.stderr
    else:
        assert (proc.returncode, proc.stdout) == (0, "1\n"), proc.stderr[-3000:]
