"""Programs run as fresh processes forked from one warmed-up interpreter.

Each run is a whole program: it starts threads, ends the way it chooses and
goes through the interpreter's own exit, exactly as a script run with
`python -c` does, but skips the second or so that importing the SDKs and the
package costs, so a test can afford many runs. The warmed-up interpreter has
imported `preload` and nothing else, started no thread, and forks each run
from its own main module, whose namespace the program then runs in."""

import json
import os
import subprocess
import sys
import textwrap

# The server: reads one job per line ({"source", "runs", "timeout"}), forks
# `runs` children at once and answers with each one's exit status (negative
# for a signal, None after the timeout) and the end of its output. A child
# leaves the loop and runs the source as the main module's own code.
_SERVER = """
import json, os, signal, sys, tempfile, time

def _wait(pid, path, deadline):
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            code = os.waitstatus_to_exitcode(status)
            break
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            code = None
            break
        time.sleep(0.005)
    with open(path, errors="replace") as f:
        output = f.read()[-3000:]
    os.unlink(path)
    return [code, output]

def _serve():
    for line in sys.stdin:
        job = json.loads(line)
        children = []
        for _ in range(job["runs"]):
            fd, path = tempfile.mkstemp(prefix="vistrel-run-")
            sys.stdout.flush()
            sys.stderr.flush()
            pid = os.fork()
            if pid == 0:
                os.dup2(fd, 1)
                os.dup2(fd, 2)
                os.close(fd)
                null = os.open(os.devnull, os.O_RDONLY)
                os.dup2(null, 0)
                os.close(null)
                return job["source"]
            os.close(fd)
            children.append((pid, path))
        deadline = time.monotonic() + job["timeout"]
        results = [_wait(pid, path, deadline) for pid, path in children]
        sys.stdout.write(json.dumps(results) + "\\n")
        sys.stdout.flush()
    sys.exit(0)

_source = _serve()
del _serve, _wait
exec(compile(_source, "<program>", "exec"))
"""


class Forker:
    """A warmed-up interpreter that has imported `preload` (module names)."""

    def __init__(self, preload):
        imports = "".join(f"import {name}\n" for name in preload)
        self._proc = subprocess.Popen(
            [sys.executable, "-c", imports + _SERVER],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            env=dict(os.environ),
        )

    def start(self, source, runs=1, timeout=120):
        """Starts `source` `runs` times at once; `results()` waits for them."""
        job = {"source": textwrap.dedent(source), "runs": runs, "timeout": timeout}
        self._proc.stdin.write(json.dumps(job) + "\n")
        self._proc.stdin.flush()

    def results(self):
        """A list of (status, output), one per run of the job started last."""
        line = self._proc.stdout.readline()
        if not line:
            raise RuntimeError(f"the fork server ended ({self._proc.wait()})")
        return [tuple(result) for result in json.loads(line)]

    def run(self, source, runs=1, timeout=120):
        """Runs `source` `runs` times at once; a list of (status, output)."""
        self.start(source, runs, timeout)
        return self.results()

    def close(self):
        self._proc.stdin.close()
        self._proc.wait(timeout=30)
