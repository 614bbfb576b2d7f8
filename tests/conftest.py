import os
import subprocess
import sys
import textwrap

import pytest

from tests.support.sanitizer import UNDER_SANITIZER


def pytest_collection_modifyitems(config, items):
    if not UNDER_SANITIZER:
        return
    skip = pytest.mark.skip(reason="does not hold under the sanitizer build")
    for item in items:
        if item.get_closest_marker("no_sanitizer"):
            item.add_marker(skip)


@pytest.fixture
def run_python():
    """Runs a snippet in a fresh interpreter (process-wide state stays clean)."""

    def run(code, check=True):
        proc = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            capture_output=True,
            text=True,
            env=dict(os.environ),
            timeout=120,
        )
        if check and proc.returncode != 0:
            raise AssertionError(f"snippet failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
        return proc

    return run
