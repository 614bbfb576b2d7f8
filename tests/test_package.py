"""The shared object, its loader and the package's module tree."""

import importlib
import importlib.util
import inspect
import pickle
import shutil
import subprocess
import sys
import types

import pytest

import vistrel

MODULES = {
    "vistrel": True,
    "vistrel.errors": False,
    "vistrel.initializer": False,
    "vistrel.traces": True,
    "vistrel.traces.config": False,
    "vistrel.traces.utils": False,
    "vistrel.traces.masking": True,
    "vistrel.traces.masking.config": False,
    "vistrel.traces.masking.session": False,
    "vistrel.traces.backend": True,
    "vistrel.traces.backend.opentelemetry": False,
    "vistrel.traces.backend.sentry": True,
    "vistrel.traces.backend.sentry.sentry": False,
    "vistrel.traces.backend.sentry.postprocess": True,
    "vistrel.traces.backend.sentry.postprocess.chain": False,
    "vistrel.traces.backend.sentry.postprocess.gen_ai_semconv": False,
    "vistrel.traces.backend.sentry.postprocess.masking": False,
    "vistrel.traces.instrument": True,
    "vistrel.traces.instrument.functions": False,
    "vistrel.traces.instrument.http": False,
    "vistrel.traces.instrument._patch": True,
    "vistrel.traces.instrument._patch.langgraph_stream_patch": False,
    "vistrel.logs": True,
    "vistrel.logs.ner_pii_logger_handler": False,
    "vistrel.logs.regex_pii_logger_handler": False,
}

SO_PATH = vistrel.__file__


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
