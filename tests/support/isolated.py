"""Crash regressions: a snippet in a fresh interpreter whose freed memory is
poisoned (`-X dev`), so that a use after free dies on a signal instead of
reading stale data that happens to look right."""

import os
import signal
import subprocess
import sys
import textwrap


def run_isolated(code, timeout=120):
    """Runs `code`; fails on a signal or a non-zero exit. Returns stdout."""
    proc = subprocess.run(
        [sys.executable, "-X", "dev", "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=dict(os.environ),
        timeout=timeout,
    )
    if proc.returncode < 0:
        name = signal.Signals(-proc.returncode).name
        raise AssertionError(f"interpreter died on {name}:\n{proc.stderr[-3000:]}")
    if proc.returncode != 0:
        raise AssertionError(f"snippet failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr[-3000:]}")
    return proc.stdout
