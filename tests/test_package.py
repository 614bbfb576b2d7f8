"""The shared object, its loader and the package's module tree."""

import copy
import importlib
import importlib.util
import inspect
import os
import pickle
import shutil
import signal
import subprocess
import sys
import types

import pytest

import vistrel
from tests.support.isolated import run_isolated
from tests.support.modules import MODULES
from tests.support.sanitizer import UNDER_SANITIZER

SO_PATH = vistrel.__file__


@pytest.mark.no_sanitizer
def test_shared_object_links_and_exports_only_what_it_must():
    assert SO_PATH.endswith("vistrel.cpython-313-x86_64-linux-gnu.so")
    if not shutil.which("readelf") or not shutil.which("nm"):
        pytest.skip("binutils not installed")
    dynamic = subprocess.run(["readelf", "-d", SO_PATH], capture_output=True, text=True, check=True)
    needed = sorted(
        line.split("[")[1].rstrip("]")
        for line in dynamic.stdout.splitlines()
        if "(NEEDED)" in line
    )
    assert needed and all(
        n.startswith(("libc.so", "libm.so", "ld-linux")) for n in needed
    ), needed
    symbols = subprocess.run(
        ["nm", "-D", "--defined-only", SO_PATH], capture_output=True, text=True, check=True
    )
    exported = [line.split()[-1] for line in symbols.stdout.splitlines() if line.strip()]
    assert exported == ["PyInit_vistrel"]


def test_the_installed_wheel_is_tagged_for_this_interpreter_only():
    # The module uses CPython API outside the stable ABI, so an abi3 tag would
    # let it install on interpreters it cannot run on.
    from importlib import metadata
    from pathlib import Path

    try:
        dist = metadata.distribution("vistrel-binary")
    except metadata.PackageNotFoundError:
        pytest.skip("vistrel-binary is not installed")
    installed = {Path(dist.locate_file(f)).resolve() for f in dist.files or ()}
    if Path(SO_PATH).resolve() not in installed or dist.read_text("WHEEL") is None:
        pytest.skip("vistrel is not imported from an installed wheel")
    tags = [line.partition(":")[2].strip() for line in dist.read_text("WHEEL").splitlines()
            if line.startswith("Tag:")]
    assert tags == ["cp313-cp313-linux_x86_64"]


@pytest.mark.skipif(not UNDER_SANITIZER, reason="checks the sanitizer build's set-up")
def test_the_sanitizer_build_is_loaded_and_a_report_kills_the_process():
    dynamic = subprocess.run(["readelf", "-d", SO_PATH], capture_output=True, text=True, check=True)
    assert "[libasan.so" in dynamic.stdout
    # A write to freed memory through the C library, which the preloaded
    # runtime watches: a fresh interpreter, as crash regressions run, must die
    # on a signal rather than exit with a status a test might expect.
    proc = subprocess.run(
        [sys.executable, "-X", "dev", "-c",
         "import ctypes\n"
         "libc = ctypes.CDLL(None)\n"
         "libc.malloc.restype = ctypes.c_void_p\n"
         "libc.free.argtypes = [ctypes.c_void_p]\n"
         "p = libc.malloc(16)\n"
         "libc.free(p)\n"
         "ctypes.memset(p, 0, 16)\n"],
        capture_output=True, text=True, env=dict(os.environ), timeout=120,
    )
    assert proc.returncode == -signal.SIGABRT, proc.stderr[-3000:]
    assert "AddressSanitizer: heap-use-after-free" in proc.stderr


@pytest.mark.parametrize("name,is_package", sorted(MODULES.items()))
def test_every_module_is_served_from_the_shared_object(name, is_package):
    module = importlib.import_module(name)
    assert module.__name__ == name
    assert module.__file__ == SO_PATH
    assert module.__spec__.name == name
    assert module.__spec__.origin == SO_PATH
    assert module.__package__ == (name if is_package else name.rpartition(".")[0])
    assert hasattr(module, "__path__") == is_package
    if name != "vistrel":
        assert module.__loader__ is module.__spec__.loader
    found = importlib.util.find_spec(name)
    assert found is not None and found.origin == SO_PATH
    assert (found.submodule_search_locations is not None) == is_package


@pytest.mark.parametrize(
    "name,doc",
    [
        ("vistrel.traces", "Tracing Modules."),
        ("vistrel.traces.masking", "Client-side masking for sensitive data in traces."),
        ("vistrel.traces.backend", "Module for OpenTelemetry Backend Configuration."),
        ("vistrel.traces.instrument", "Vistrel Custom OpenTelemetry Instrumentations."),
        ("vistrel.traces.instrument._patch", None),
        ("vistrel.logs", "Logger Modules."),
    ],
)
def test_package_entries_hold_only_their_docstring(name, doc):
    module = importlib.import_module(name)
    assert module.__doc__ == doc
    own = {k for k in vars(module) if not k.startswith("__")}
    # Submodules imported elsewhere appear as attributes of their package.
    assert all(isinstance(getattr(module, k), types.ModuleType) for k in own)


def test_unknown_names_are_the_hosts_module_not_found_error():
    with pytest.raises(ModuleNotFoundError) as info:
        importlib.import_module("vistrel.nope")
    assert info.value.name == "vistrel.nope"
    assert str(info.value) == "No module named 'vistrel.nope'"
    assert importlib.util.find_spec("vistrel.traces.nope") is None


def test_finder_answers_only_for_its_own_names():
    finders = [f for f in sys.meta_path if type(f).__name__ == "ModuleFinder"]
    assert len(finders) == 1
    finder = finders[0]
    for name in ("json", "vistrelx", "vistrel_other", "vistrel.nope", "os.path"):
        assert finder.find_spec(name, None) is None
    assert finder.find_spec("vistrel.errors").loader is finder
    assert str(inspect.signature(finder.find_spec)) == "(fullname, path=None, target=None)"


@pytest.mark.parametrize(
    "name", ["nosuchmod\udc80", "vistrel.\udc80", "vistrel\udcff.errors", "vistrel.errors\x00"]
)
def test_names_the_finder_cannot_serve_are_the_hosts_module_not_found_error(name):
    (finder,) = [f for f in sys.meta_path if type(f).__name__ == "ModuleFinder"]
    assert finder.find_spec(name) is None
    with pytest.raises(ModuleNotFoundError):
        importlib.import_module(name)


def test_finder_methods_take_only_finders():
    (finder,) = [f for f in sys.meta_path if type(f).__name__ == "ModuleFinder"]
    assert finder.find_spec(b"vistrel.errors") is None
    assert type(finder).find_spec(self=finder, fullname="vistrel.errors").name == "vistrel.errors"
    for method, args in [("find_spec", ("vistrel.errors",)), ("exec_module", (sys,))]:
        with pytest.raises(TypeError, match="requires a 'vistrel.ModuleFinder' object"):
            getattr(type(finder), method)(object(), *args)
    # Only modules made from the package's own definitions are run.
    import _asyncio
    for module in (sys, types.ModuleType("vistrel.errors"), _asyncio):
        with pytest.raises(ImportError, match="was not created by vistrel"):
            finder.exec_module(module)


def test_finder_methods_refuse_an_object_that_only_borrows_the_finders_name():
    run_isolated(
        """
        import sys
        import vistrel
        (finder,) = [f for f in sys.meta_path if type(f).__name__ == "ModuleFinder"]
        Lookalike = type("vistrel.ModuleFinder", (), {})
        for method, args in [("find_spec", ("vistrel.errors",)), ("create_module", (None,)),
                             ("exec_module", (sys,))]:
            try:
                getattr(type(finder), method)(Lookalike(), *args)
            except TypeError as exc:
                assert "requires a 'vistrel.ModuleFinder' object" in str(exc), exc
            else:
                raise AssertionError(method)
        """
    )


def test_reloading_the_root_keeps_it_the_package(run_python):
    run_python(
        """
        import importlib, sys
        import vistrel
        public = {name: getattr(vistrel, name) for name in vistrel.__all__}
        for _ in range(2):
            assert importlib.reload(vistrel) is vistrel
            assert vistrel.__package__ == "vistrel"
            assert vistrel.__path__ == []
            assert vistrel.__spec__.submodule_search_locations == []
            assert vistrel.__spec__.parent == "vistrel"
        assert all(getattr(vistrel, name) is value for name, value in public.items())
        import vistrel.traces.instrument.http
        assert sum(type(f).__name__ == "ModuleFinder" for f in sys.meta_path) == 1
        assert importlib.import_module("json").__spec__.loader is not vistrel.__spec__.loader
        """
    )


# What a reload must leave working: objects made before it, and new ones.
RELOAD_CHECKS = """
import gc, importlib, sys
from opentelemetry.sdk.trace import ReadableSpan
from opentelemetry.sdk.trace.export import SpanExportResult
from opentelemetry.instrumentation.dependencies import DependencyConflict
import vistrel
from vistrel import errors
from vistrel.traces.masking import config, session
from vistrel.traces.backend import opentelemetry as otel

NAMES = %r

class Capture:
    def export(self, spans):
        self.spans = spans
        return SpanExportResult.SUCCESS

def exercise(exporter, sink):
    rule = config.MaskingRule(name="MAIL", pattern="x")
    assert errors.DependencyConflictError("x", DependencyConflict("a", "b"), "y").code
    with session.MaskingSession(compiled) as s:
        assert s.mask("v", lambda v: 1 / 0) == "[Dropped]"
    exporter.export([ReadableSpan(name="me@x.example", attributes={"k": "me@x.example"})])
    assert (sink.spans[0].name, sink.spans[0].attributes["k"]) == ("[EMAIL]", "[EMAIL]")
    assert rule.name == "MAIL"
    # Every other module that keeps state, through what it hands out.
    import logging
    from vistrel.initializer import TelemetryConfig
    from vistrel.traces.utils import is_package_installed
    from vistrel.traces.backend.sentry.postprocess import chain, gen_ai_semconv, masking
    from vistrel.traces.instrument.functions import FunctionsInstrumentor
    from vistrel.traces.instrument.http import HTTPClientInstrumentor, _normalize_headers
    from vistrel.traces.instrument._patch.langgraph_stream_patch import revert_langgraph_stream_patch
    from vistrel.logs.ner_pii_logger_handler import NerLoggerHandler
    from vistrel.logs.regex_pii_logger_handler import RegexLoggerHandler
    assert TelemetryConfig().use_httpx is True and is_package_installed("json")
    event = {"transaction": "me@x.example"}
    assert masking.mask_transaction_event(event, compiled) == {"transaction": "[EMAIL]"}
    hook = chain._chain_before_send_transaction(None, compiled, None)
    assert hook({"transaction": "me@x.example"}, {}) == {"transaction": "[EMAIL]"}
    assert gen_ai_semconv.convert_otel_gen_ai_semconv_to_sentry_semconv({"spans": []}, {}) == {"spans": []}
    assert FunctionsInstrumentor() is not None and HTTPClientInstrumentor() is not None
    assert dict(_normalize_headers({"a": "b"}, None)) == {"a": "b"}
    revert_langgraph_stream_patch()
    record = logging.LogRecord("x", logging.INFO, "x.py", 1, "mail %%s", ("me@x.example",), None)
    RegexLoggerHandler(True).emit(record)
    assert "me@x.example" not in record.getMessage(), record.getMessage()
    assert NerLoggerHandler("http://127.0.0.1:9", "k", "text").api_field == "text"

compiled = config.CompiledMaskingConfig.from_masking_config(config.MaskingConfig())
sink = Capture()
exporter = otel.RedactedSpanExporter(sink, compiled)
before = {name: dict(vars(importlib.import_module(name))) for name in NAMES}
exercise(exporter, sink)

def unchanged():
    exercise(exporter, sink)
    exercise(otel.RedactedSpanExporter(sink, compiled), sink)
    for name in NAMES:
        module = sys.modules[name]
        for key, value in before[name].items():
            if not key.startswith("__"):
                assert vars(module)[key] is value, (name, key)
"""


def test_successful_reloads_keep_state_and_leak_nothing():
    out = run_isolated(
        RELOAD_CHECKS % sorted(MODULES)
        + """
import weakref
first = weakref.ref(session.MaskingSession)
for _ in range(3):
    for name in NAMES:
        assert importlib.reload(sys.modules[name]) is sys.modules[name]
unchanged()
gc.collect()
baseline = len(gc.get_objects())
for _ in range(30):
    for name in NAMES:
        importlib.reload(sys.modules[name])
gc.collect()
assert len(gc.get_objects()) - baseline < 200, len(gc.get_objects()) - baseline
assert first() is session.MaskingSession
assert sum(1 for o in gc.get_objects() if isinstance(o, type) and o.__name__ == "MaskingSession") == 1
# The root is reloaded by the host's own loader: submodules still come from us.
import vistrel.logs.regex_pii_logger_handler
assert sum(type(f).__name__ == "ModuleFinder" for f in sys.meta_path) == 1
print("ok")
"""
    )
    assert out.strip() == "ok"


def test_failed_reloads_leave_live_modules_working():
    out = run_isolated(
        RELOAD_CHECKS % sorted(MODULES)
        + """
# With the modules' dependencies unimportable, a second exec step would fail
# half-way; whether the reload fails or does nothing, what was handed out
# keeps working.
blocked = ["re", "dataclasses", "corvane_core", "corvane_core.exceptions", "opentelemetry.sdk.trace",
           "opentelemetry.exporter.otlp.proto.grpc.trace_exporter"]
saved = {name: sys.modules.get(name) for name in blocked}
sys.modules.update(dict.fromkeys(blocked))
for name in NAMES:
    if name != "vistrel":
        try:
            importlib.reload(sys.modules[name])
        except ImportError:
            pass
sys.modules.update(saved)
unchanged()

# A reload the import system itself fails.
class Refuse:
    def find_spec(self, name, path=None, target=None):
        if name.startswith("vistrel"):
            raise ImportError("refused")
sys.meta_path.insert(0, Refuse())
for name in NAMES:
    try:
        importlib.reload(sys.modules[name])
    except ImportError:
        pass
    else:
        raise AssertionError(name)
sys.meta_path.pop(0)
unchanged()
print("ok")
"""
    )
    assert out.strip() == "ok"


def test_importing_again_in_the_same_process_registers_one_finder(run_python):
    run_python(
        """
        import importlib, sys
        import vistrel
        # Forget the package and import it afresh: still one finder.
        for name in [n for n in sys.modules if n == "vistrel" or n.startswith("vistrel.")]:
            del sys.modules[name]
        import vistrel, vistrel.errors
        assert sum(type(f).__name__ == "ModuleFinder" for f in sys.meta_path) == 1
        """
    )


def test_failed_first_import_can_be_retried(run_python):
    run_python(
        """
        import sys
        sys.modules["corvane_core"] = None   # makes vistrel.errors, and so the root, fail to import
        try:
            import vistrel
        except ImportError:
            pass
        else:
            raise SystemExit("expected ImportError")
        assert "vistrel" not in sys.modules and "vistrel.errors" not in sys.modules
        del sys.modules["corvane_core"]
        import vistrel
        import vistrel.errors
        assert vistrel.MaskingConfig
        assert vistrel.errors.VistrelError
        assert sum(type(f).__name__ == "ModuleFinder" for f in sys.meta_path) == 1
        """
    )


def test_lazy_modules_are_not_loaded_by_the_package(run_python):
    run_python(
        """
        import sys, vistrel
        lazy = [
            "vistrel.traces.instrument.functions",
            "vistrel.traces.instrument.http",
            "vistrel.traces.instrument._patch.langgraph_stream_patch",
            "vistrel.logs.ner_pii_logger_handler",
            "vistrel.logs.regex_pii_logger_handler",
        ]
        assert not [m for m in lazy if m in sys.modules]
        """
    )


def test_classes_resolve_and_pickle_by_module_path():
    from vistrel import errors

    assert inspect.getmodule(errors.MaskingConfigError) is errors
    assert pickle.loads(pickle.dumps(errors.MaskingConfigError)) is errors.MaskingConfigError
    error = pickle.loads(pickle.dumps(errors.BackendInitializationError("x")))
    assert type(error) is errors.BackendInitializationError and str(error) == "x"


def _public_callables():
    for name in MODULES:
        module = importlib.import_module(name)
        for attr, value in vars(module).items():
            if attr.startswith("__") or getattr(value, "__module__", None) != name:
                continue
            if isinstance(value, type):
                for meth_name, meth in vars(value).items():
                    if isinstance(meth, (staticmethod, classmethod)):
                        meth = meth.__func__
                    if callable(meth) and getattr(meth, "__module__", None) == name:
                        yield f"{name}.{attr}.{meth_name}", meth
            elif callable(value):
                yield f"{name}.{attr}", value


def test_every_exposed_callable_has_a_signature():
    found = list(_public_callables())
    assert found
    for qualname, fn in found:
        inspect.signature(fn)  # raises ValueError without a text signature
        inspect.getfullargspec(fn)


def _methods():
    """(qualified name, raw function, as reached through the class) for every
    method of every class the package defines."""
    from vistrel.errors import DependencyConflictError

    function_type = type(DependencyConflictError.__dict__["__init__"])
    for name in MODULES:
        module = importlib.import_module(name)
        for cls in vars(module).values():
            if not isinstance(cls, type) or cls.__module__ != name:
                continue
            for attr, raw in vars(cls).items():
                if isinstance(raw, (staticmethod, classmethod)):
                    raw = raw.__func__
                elif isinstance(raw, property):
                    yield f"{cls.__qualname__}.{attr}", raw.fget, None
                    continue
                if type(raw) is function_type:
                    yield f"{cls.__qualname__}.{attr}", raw, getattr(cls, attr)


def test_methods_show_the_signature_a_def_shows():
    found = list(_methods())
    assert len(found) > 20
    for qualname, fn, _ in found:
        assert fn.__qualname__ == qualname
        first, *_ = inspect.signature(fn).parameters.values()
        assert first.name in ("self", "cls"), qualname
        assert first.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD, qualname
        # A default that is not a constant (a function) needs a full
        # `__signature__`; every other method has a def-form text signature.
        text = getattr(fn, "__text_signature__", None)
        assert text is not None or "__signature__" in vars(fn), qualname
        assert text is None or ("/" not in text and "$" not in text), qualname
    from vistrel.traces.masking.config import CompiledMaskingConfig
    from vistrel.traces.masking.session import MaskingSession

    assert str(inspect.signature(CompiledMaskingConfig.from_masking_config)) == "(config)"
    # `self` binds as a def's does: by position or by name.
    session = MaskingSession.__new__(MaskingSession)
    MaskingSession.__init__(self=session, config=CompiledMaskingConfig.from_masking_config(
        importlib.import_module("vistrel.traces.masking.config").MaskingConfig()))
    assert MaskingSession.mask(self=session, value=1, masker=str) == "1"


def _native(fn):
    from vistrel.errors import DependencyConflictError

    if type(fn) is type(DependencyConflictError.__dict__["__init__"]):
        return True
    return isinstance(fn, types.BuiltinFunctionType) and isinstance(fn.__self__, types.ModuleType)


def _refused_calls(signature):
    """Calls that a def with this signature refuses before its body runs."""
    P = inspect.Parameter
    params = list(signature.parameters.values())
    positional = [p for p in params if p.kind is P.POSITIONAL_OR_KEYWORD]
    keyword_only = [p for p in params if p.kind is P.KEYWORD_ONLY]
    required = [p for p in params if p.default is P.empty and p.kind in (P.POSITIONAL_OR_KEYWORD, P.KEYWORD_ONLY)]
    star_args = any(p.kind is P.VAR_POSITIONAL for p in params)
    star_kwargs = any(p.kind is P.VAR_KEYWORD for p in params)
    surplus = (0,) * (len(positional) + 1)
    if not star_args:
        yield surplus, {}
        yield surplus, {p.name: 0 for p in keyword_only}
    if not star_kwargs:
        yield (), {"unknown": 0}
    if positional:
        yield (0,), {positional[0].name: 0, "unknown": 0} if star_kwargs else {positional[0].name: 0}
    if required:
        yield (), {}
    if len(required) > 1:
        yield (), {required[-1].name: 0}
    if any(p.kind is P.KEYWORD_ONLY for p in required):
        yield (0,) * sum(p.kind is P.POSITIONAL_OR_KEYWORD for p in required), {}


def test_every_native_callable_binds_as_its_signature_reads():
    # The binder and the text signature come from one table: a def written
    # from the signature refuses the same calls in the same words.
    found = [(q, fn) for q, fn in _public_callables()] + [(q, fn) for q, fn, _ in _methods()]
    checked = 0
    for qualname, fn in found:
        if not _native(fn):
            continue
        signature = inspect.signature(fn)
        shown = signature.replace(parameters=[
            p if p.default is p.empty else p.replace(default=None) for p in signature.parameters.values()])
        namespace = {}
        exec(f"def twin{shown}: pass", namespace)
        for args, kwargs in _refused_calls(signature):
            with pytest.raises(TypeError) as ours:
                fn(*args, **kwargs)
            with pytest.raises(TypeError) as theirs:
                namespace["twin"](*args, **kwargs)
            assert str(ours.value).partition("() ")[2] == str(theirs.value).partition("() ")[2], (
                qualname, args, kwargs)
            checked += 1
    assert checked > 400


@pytest.mark.parametrize("copier", [pickle.dumps, copy.deepcopy, copy.copy], ids=["pickle", "deepcopy", "copy"])
def test_functions_and_methods_are_copied_by_qualified_name(copier):
    def round_trip(fn):
        return pickle.loads(copier(fn)) if copier is pickle.dumps else copier(fn)

    reached = [through for _, _, through in _methods() if through is not None]
    assert reached
    for fn in reached:
        # A bound class method is a new object on every access, as in Python.
        assert round_trip(fn) == fn
    for qualname, fn in _public_callables():
        if "." not in qualname.removeprefix(fn.__module__ + "."):
            assert round_trip(fn) is fn, qualname
