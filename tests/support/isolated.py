"""Crash regressions: a snippet in a fresh interpreter whose freed memory is
poisoned (`-X dev`), so that a use after free dies on a signal instead of
reading stale data that happens to look right."""

import os
import resource
import signal
import subprocess
import sys
import textwrap

# The main thread's stack on a default Linux system (`ulimit -s 8192`).
DEFAULT_STACK = 8 * 1024 * 1024


def _with_stack(argv, size):
    """`argv` run with its main-thread stack limited to `size` bytes, set by a
    shell that then execs it. A `preexec_fn` would not do: it runs this
    process's at-fork hooks in the forked copy of a threaded process, and the
    SDK's tracer providers detect resources on a thread pool there, which can
    wait forever on a lock another thread held at the fork."""
    hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
    soft = size if hard == resource.RLIM_INFINITY else min(size, hard)
    return ["/bin/sh", "-c", f'ulimit -S -s {soft // 1024} && exec "$@"', "sh", *argv]


def run_isolated(code, timeout=120, stack=None):
    """Runs `code`; fails on a signal or a non-zero exit. Returns stdout.
    `stack` (bytes) limits the child's main-thread stack, whatever this
    process was given."""
    argv = [sys.executable, "-X", "dev", "-c", textwrap.dedent(code)]
    proc = subprocess.run(
        _with_stack(argv, stack) if stack else argv,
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


def taking_every_watcher(add_watcher):
    """Source that takes every free slot of `add_watcher` (the name of the C API
    call, such as "PyDict_AddWatcher") before the package loads, as other
    extensions may, and counts them in `taken`. The callback is a C function:
    no Python code may run for what the collector frees. `abs(event)` is never
    negative, which the interpreter reads as success."""
    return f"""
import ctypes

_callback = ctypes.cast(ctypes.CDLL(None).abs, ctypes.c_void_p)
_add = ctypes.pythonapi.{add_watcher}
_add.argtypes, _add.restype = [ctypes.c_void_p], ctypes.c_int
taken = 0
while True:
    try:
        _add(_callback)
    except RuntimeError:
        break
    taken += 1
"""

