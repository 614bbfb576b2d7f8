"""The two paths of a module, under one pair of names.

A module that runs a hot step in C++ does so while nothing that step stands for
was replaced ("native"); once something was, every step goes through the module's
names and the methods as written ("as-written"). Tests of such a module run each
behaviour on both paths with the same expectations: `both_paths` makes the fixture
that does it, and `pass_through` is the usual way to step aside, an equivalent
replacement that also shows that the as-written run went through it. What a
module's C++ path stands for, and so what its rebinding cases replace, comes from
the module's own table (tests/support/name_tables.py).
"""

import pytest

NATIVE, AS_WRITTEN = "native", "as-written"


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
