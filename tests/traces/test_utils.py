"""The installed-package probes, against real packages and distributions on a temporary path."""

import inspect
import sys
import types

import pytest
from packaging.version import Version

from vistrel.traces import utils
from vistrel.traces.utils import get_installed_version, is_package_installed


@pytest.fixture
def site(tmp_path, monkeypatch):
    """A directory on sys.path; `add(relpath, text)` writes a file into it first."""
    root = tmp_path / "site"
    root.mkdir()

    def add(relpath, text=""):
        path = root / relpath
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        return path

    yield add
    for name in [n for n in sys.modules if n.startswith("vtprobe")]:
        del sys.modules[name]


def put_on_path(monkeypatch, tmp_path):
    # syspath_prepend also invalidates the finders' caches.
    monkeypatch.syspath_prepend(str(tmp_path / "site"))


def test_module_is_found_without_being_imported(site, monkeypatch, tmp_path):
    site("vtprobe_plain/__init__.py", "raise RuntimeError('must not run')\n")
    put_on_path(monkeypatch, tmp_path)
    assert is_package_installed("vtprobe_plain") is True
    assert "vtprobe_plain" not in sys.modules
    assert is_package_installed("vtprobe_absent") is False


def test_registry_answers_before_any_search(site, monkeypatch, tmp_path):
    init = site("vtprobe_gone/__init__.py")
    put_on_path(monkeypatch, tmp_path)
    __import__("vtprobe_gone")
    init.unlink()
    init.parent.rmdir()
    assert is_package_installed("vtprobe_gone") is True
    monkeypatch.setitem(sys.modules, "vtprobe_hidden", None)
    assert is_package_installed("vtprobe_hidden") is False


@pytest.mark.parametrize(
    "files,name",
    [
        # a namespace parent without the child: the parent is imported, the child is not found
        ({"vtprobe_ns/other/__init__.py": ""}, "vtprobe_ns.genai"),
        ({}, "vtprobe_nowhere.genai"),
        # a parent that is a plain module cannot hold submodules
        ({"vtprobe_module.py": ""}, "vtprobe_module.child"),
        # a parent whose own import misses a module
        ({"vtprobe_broken/__init__.py": "import vtprobe_missing_dependency\n"}, "vtprobe_broken.x"),
    ],
)
def test_dotted_name_whose_parent_cannot_hold_it_is_not_installed(site, monkeypatch, tmp_path, files, name):
    for relpath, text in files.items():
        site(relpath, text)
    put_on_path(monkeypatch, tmp_path)
    assert is_package_installed(name) is False
    if name == "vtprobe_ns.genai":
        assert "vtprobe_ns" in sys.modules


def test_dotted_name_in_an_installed_parent(site, monkeypatch, tmp_path):
    site("vtprobe_pkg/__init__.py")
    site("vtprobe_pkg/sub.py", "raise RuntimeError('must not run')\n")
    put_on_path(monkeypatch, tmp_path)
    assert is_package_installed("vtprobe_pkg.sub") is True
    assert "vtprobe_pkg" in sys.modules and "vtprobe_pkg.sub" not in sys.modules


def test_other_lookup_failures_reach_the_caller(site, monkeypatch, tmp_path):
    site("vtprobe_fails/__init__.py", "raise ImportError('broken parent')\n")
    put_on_path(monkeypatch, tmp_path)
    with pytest.raises(ImportError, match="broken parent") as info:
        is_package_installed("vtprobe_fails.child")
    assert type(info.value) is ImportError
    specless = types.ModuleType("vtprobe_specless")
    specless.__spec__ = None
    monkeypatch.setitem(sys.modules, "vtprobe_specless", specless)
    with pytest.raises(ValueError, match=r"vtprobe_specless.__spec__ is None"):
        is_package_installed("vtprobe_specless")


def dist_info(site, name, version):
    site(f"{name.replace('-', '_')}-0.dist-info/METADATA", f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n")


def test_installed_version_is_a_packaging_version(site, monkeypatch, tmp_path):
    dist_info(site, "vtprobe-good", "1.2.3rc1")
    dist_info(site, "vtprobe-bad", "not a version")
    put_on_path(monkeypatch, tmp_path)
    version = get_installed_version("vtprobe-good")
    assert type(version) is Version and version == Version("1.2.3rc1")
    # The metadata lookup normalises names as the host does.
    assert get_installed_version("VTPROBE_good") == Version("1.2.3rc1")
    assert get_installed_version("vtprobe-bad") is None
    assert get_installed_version("vtprobe-not-installed") is None


@pytest.mark.parametrize("name,error", [(None, ValueError), (3, TypeError)])
def test_version_lookup_errors_other_than_not_found_propagate(name, error):
    with pytest.raises(error):
        get_installed_version(name)


def test_probes_go_through_the_module_bindings(monkeypatch):
    """An application that rebinds what the probes use is obeyed, as for Python functions."""
    calls = []
    fake_util = types.SimpleNamespace(find_spec=lambda name: calls.append(name))
    monkeypatch.setattr(utils, "importlib", types.SimpleNamespace(util=fake_util, metadata=utils.importlib.metadata))
    assert is_package_installed("json") is False and calls == ["json"]
    monkeypatch.setattr(utils, "Version", lambda text: ("parsed", text))
    assert get_installed_version("packaging")[0] == "parsed"


def test_signatures():
    assert str(inspect.signature(is_package_installed)) == "(name)"
    assert str(inspect.signature(get_installed_version)) == "(name)"
    assert utils.__doc__ == "Internal utilities for vistrel traces."
