"""The tables in which a module's C++ source spells what its fast path stands
for, read from that source, so the rebinding tests are generated from the very
table the guard and the as-written lookups use and never keep a second copy.

A table is a C++ array of rows in braces (`kRead{{ {kUrlAttributes, "URL_FULL"}, ... }};`)
or of plain strings (`kNames{ "a", "b" };`); an enum gives its names in order.
String literals come back as their text, identifiers as they are spelled.
"""

import importlib
import re
import sys
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2] / "src"

_COMMENT = re.compile(r"//[^\n]*")
_ITEM = re.compile(r'"([^"]*)"|([A-Za-z_]\w*)')


def _text(source):
    return _COMMENT.sub("", (SOURCE / source).read_text())


def _block(text, opening):
    start = text.index(opening) + len(opening)
    return text[start : text.index("};", start)]


def _items(part):
    return tuple(literal if literal or not name else name for literal, name in _ITEM.findall(part))


def rows(source, table):
    """The rows of `table`, each a tuple of its items."""
    found = [
        _items(row) for row in re.findall(r"\{([^{}]*)\}", _block(_text(source), f" {table}{{{{"))
    ]
    assert found, (source, table)
    return found


def strings(source, table):
    """The items of a flat `table`."""
    found = list(_items(_block(_text(source), f" {table}{{")))
    assert found, (source, table)
    return found


def enum(source, name):
    """The names of `enum name`, in order."""
    body = _block(_text(source), f"enum {name} {{").split("}")[0]
    return [entry.split("=")[0].strip() for entry in body.split(",") if entry.strip()]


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
