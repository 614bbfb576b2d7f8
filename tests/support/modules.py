"""The package's modules as the extension's own list declares them (src/modules.def),
so the tests never keep a second copy that could drift from the loader's table."""

import re
from pathlib import Path

MODULE_LIST = Path(__file__).resolve().parents[2] / "src" / "modules.def"

_ENTRY = re.compile(r'^VISTREL_MODULE\(\w+, "([\w.]+)", (true|false)\)$', re.M)


def _read():
    text = MODULE_LIST.read_text()
    entries = {name: flag == "true" for name, flag in _ENTRY.findall(text)}
    # Every entry line must have parsed: a line the pattern missed would drop a module silently.
    assert len(entries) == text.count("\nVISTREL_MODULE("), MODULE_LIST
    return entries


# Dotted name -> whether the module is a package, in import order.
MODULES = _read()
