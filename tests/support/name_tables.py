"""The tables in which a module spells what its fast path stands for, and the
ways tests change what those tables name.

Each such module keeps its tables beside its C++ source, in `<module>.names.def`:
one row a line, `VISTREL_<TABLE>(argument, ...)`, the file its .cpp includes to
build the guard's and the as-written lookups' arrays. `table` reads the same
lines, so the rebinding tests are generated from the very rows the C++ uses and
never keep a second copy.
"""

import importlib
import re
import sys
from pathlib import Path

SOURCES = Path(__file__).resolve().parents[2] / "src"

# An argument is a plain string literal, read as its text, or an identifier, as spelled.
_ARGUMENT = r'"[^"\\]*"|[A-Za-z_]\w*'
_ROW = re.compile(rf"(VISTREL_\w+)\(((?:{_ARGUMENT})(?:\s*,\s*(?:{_ARGUMENT}))*)\)")


def table(module, macro):
    """The rows of table `macro` (as `"VISTREL_READS"`) in the names file of
    `module`, each the tuple of its arguments. Every line of the file must be a
    comment, a preprocessor line or a row that parses: a line read wrongly would
    drop its case silently."""
    path = SOURCES.joinpath(*module.__name__.split(".")).with_suffix(".names.def")
    rows = []
    for number, line in enumerate(path.read_text().splitlines(), 1):
        if not line or line.startswith(("//", "#")):
            continue
        row = _ROW.fullmatch(line)
        assert row, f"{path}:{number}: {line}"
        if row[1] == macro:
            arguments = re.findall(_ARGUMENT, row[2])
            rows.append(tuple(a[1:-1] if a.startswith('"') else a for a in arguments))
    # Rows of one table differ in arity only where one was miswritten.
    assert rows and len({len(row) for row in rows}) == 1, (path, macro, rows)
    return rows


def resolve(module, path):
    """What `module` holds at the dotted `path`, and the object holding its last name."""
    owner, value = None, importlib.import_module(module)
    for name in path.split("."):
        owner, value = value, getattr(value, name)
    return owner, value


def _equal_defaults(values):
    """Defaults equal to `values` in another object (None and () swap)."""
    return None if values == () else (*(values or ()),)


# The ways an application changes a function that a fast path stands for while
# it keeps doing the same, by id: each takes a monkeypatch and the function,
# and returns the code whose runs then show the function running.
FUNCTION_CHANGES = {
    "__code__": lambda monkeypatch, fn: (
        monkeypatch.setattr(fn, "__code__", fn.__code__.replace()) or fn.__code__
    ),
    "__defaults__": lambda monkeypatch, fn: (
        monkeypatch.setattr(fn, "__defaults__", _equal_defaults(fn.__defaults__)) or fn.__code__
    ),
}


def runs_of(code, action):
    """How many times `code` runs (is entered or resumed) while `action` runs."""
    count = 0

    def profile(frame, event, arg):
        nonlocal count
        if event == "call" and frame.f_code is code:
            count += 1

    sys.setprofile(profile)
    try:
        action()
    finally:
        sys.setprofile(None)
    return count
