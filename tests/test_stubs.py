"""The stub-only package `vistrel-stubs`, as a type checker sees it in the wheel.

The stubs are laid out the way the wheel installs them (a `vistrel-stubs`
directory on the search path beside the extension); mypy's stubtest compares
them with the built module, and mypy type-checks the demo against them.
"""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from tests.support.modules import MODULES

ROOT = Path(__file__).resolve().parent.parent
ALLOWLIST = Path(__file__).with_name("stubtest_allowlist.txt")

# Outside packages without type information that the stubs, the demo or the
# loopback peers import.
MYPY_CONFIG = """\
[mypy]
python_version = 3.13
[mypy-corvane_core.*]
ignore_missing_imports = True
[mypy-grpc.*]
ignore_missing_imports = True
[mypy-google.protobuf.*]
ignore_missing_imports = True
# The loopback peers are test code: used by the demo, judged elsewhere.
[mypy-tests.*]
follow_imports = silent
"""

pytest.importorskip("mypy")


@pytest.fixture
def typed_site(tmp_path):
    """A site directory holding only the stub package, and the mypy configuration."""
    site = tmp_path / "site"
    shutil.copytree(ROOT / "vistrel-stubs", site / "vistrel-stubs")
    config = tmp_path / "mypy.ini"
    config.write_text(MYPY_CONFIG)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in [str(site), env.get("PYTHONPATH", "")] if p)
    env.pop("MYPYPATH", None)
    return env, config, tmp_path


def run(args, env, cwd):
    return subprocess.run([sys.executable, "-m", *args], capture_output=True, text=True, env=env,
                          cwd=cwd, timeout=600)


def test_stubs_match_the_built_module(typed_site):
    env, config, cwd = typed_site
    proc = run(["mypy.stubtest", "vistrel", "--mypy-config-file", str(config),
                "--allowlist", str(ALLOWLIST)], env, cwd)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_demo_type_checks_against_the_stubs(typed_site):
    env, config, cwd = typed_site
    # The demo imports the loopback peers from the repository root: as source.
    env["MYPYPATH"] = str(ROOT)
    # mypy reads the stubs and never loads the extension: under the sanitizer
    # build it needs neither the sanitizer runtimes nor the checked allocator,
    # which only slow it down.
    for name in ("LD_PRELOAD", "PYTHONMALLOC", "ASAN_OPTIONS", "UBSAN_OPTIONS"):
        env.pop(name, None)
    proc = run(["mypy", "--config-file", str(config), "--no-incremental", "--strict",
                str(ROOT / "examples" / "demo.py")], env, cwd)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_every_stub_file_names_a_module_of_the_package():
    import importlib

    stubbed = {}
    for path in (ROOT / "vistrel-stubs").rglob("*.pyi"):
        parts = ["vistrel", *path.relative_to(ROOT / "vistrel-stubs").with_suffix("").parts]
        package = parts[-1] == "__init__"
        if package:
            parts.pop()
        importlib.import_module(".".join(parts))
        stubbed[".".join(parts)] = package
    assert stubbed == MODULES
