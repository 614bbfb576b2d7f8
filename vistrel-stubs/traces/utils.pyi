"""Internal utilities for vistrel traces."""

import importlib as importlib

from packaging.version import InvalidVersion as InvalidVersion, Version as Version

def is_package_installed(name: str) -> bool: ...
def get_installed_version(name: str) -> Version | None: ...
