"""The two paths of a module, under one pair of names.

A module that runs a hot step in C++ does so while nothing that step stands for
was replaced ("native"); once something was, every step goes through the module's
names and the methods as written ("as-written"). Tests of such a module run each
behaviour on both paths with the same expectations: `both_paths` makes the fixture
that does it, and `pass_through` is the usual way to step aside, an equivalent
replacement that also shows that the as-written run went through it. `stood_for`
reads what a module's C++ path stands for from the module's own table, so that
rebinding cases are made from the very names its guard watches.
"""

import re
from pathlib import Path

import pytest

NATIVE, AS_WRITTEN = "native", "as-written"

SOURCES = Path(__file__).resolve().parents[2] / "src"

_STOOD_FOR = re.compile(r'^VISTREL_STANDS_FOR\((global|method), \w+, "([^"]*)"\)$', re.M)


def stood_for(module):
    """{name: kind} for each name the C++ path of `module` stands for, as its table
    (src/<module path>.names.def) declares them: "global" for a module global,
    "method" for a method resolved on the instance. The guard watches exactly these
    and the path as written looks exactly these up."""
    table = SOURCES.joinpath(*module.__name__.split(".")).with_suffix(".names.def")
    text = table.read_text()
    entries = {name: kind for kind, name in _STOOD_FOR.findall(text)}
    # Every entry line must have parsed: a line the pattern missed would drop its case silently.
    assert len(entries) == text.count("\nVISTREL_STANDS_FOR("), table
    return entries


class Calls(list):
    """The first argument of each call a pass-through saw."""


def pass_through(monkeypatch, owner, name, record=True):
    """Rebinds `owner.name` to a wrapper of itself; returns the calls it records
    (None with `record=False`, for tests that run it many times)."""
    original, calls = getattr(owner, name), Calls() if record else None

    def through(*args, **kwargs):
        if calls is not None:
            calls.append(args[0] if args else None)
        return original(*args, **kwargs)

    monkeypatch.setattr(owner, name, through)
    return calls


def both_paths(*, as_written, native=lambda monkeypatch: None, variants=None, scope="function"):
    """A fixture that runs each test using it once per path: `native`, then any
    `variants` (further ways of stepping aside, by id), then `as-written`. Each maker
    takes a monkeypatch, undone when the fixture ends, and returns what the test
    receives (None, the calls of a pass-through, a class to build, ...)."""
    makers = {NATIVE: native, **(variants or {}), AS_WRITTEN: as_written}

    @pytest.fixture(params=list(makers), scope=scope)
    def fixture(request):
        with pytest.MonkeyPatch.context() as monkeypatch:
            yield makers[request.param](monkeypatch)

    return fixture
