"""Scripts run in an interpreter of their own, for faults that end the whole process."""

import os
import queue
import signal
import subprocess
import sys
import textwrap
import threading

import pytest

# A daemon thread still inside a quenthor function when the interpreter finalises is
# ended there by a forced unwind that begins in CPython. AddressSanitizer cannot follow
# it: the stack poisoning of the frames it skips stays behind and ASan trips over it in
# its own bookkeeping (and the debug build's GIL assertion ends the process on the
# references it drops). Tests of processes that end so on purpose are marked no_asan:
# they run in the normal pass only, and are skipped where the ASan runtime is preloaded
# (conftest.py).
under_asan = pytest.mark.no_asan
ASAN_PRELOADED = "libasan" in os.environ.get("LD_PRELOAD", "")


def python_environment(env):
    """The environment of a fresh interpreter that imports this quenthor build and the
    test helpers (the tests folder is on sys.path), with `env` added."""
    return {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path), **env}


def run_python(script, timeout=300, cwd=None, **env):
    """Runs `script` in a fresh interpreter (see python_environment) to its end."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script)], cwd=cwd,
                          env=python_environment(env), capture_output=True, text=True,
                          timeout=timeout)


class PythonProcess:
    """`script` running in a fresh interpreter (see python_environment), whose standard
    output is read line by line as it comes; its standard input is a pipe. Its standard
    error is drained as it comes too: a full pipe would stop the script at its next
    write."""

    def __init__(self, script, **env):
        self.process = subprocess.Popen(
            [sys.executable, "-u", "-c", textwrap.dedent(script)], env=python_environment(env),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines, self.seen, self.errors = queue.Queue(), [], []
        self.readers = [threading.Thread(target=self._read, daemon=True),
                        threading.Thread(target=self._read_errors, daemon=True)]
        for reader in self.readers:
            reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def _read_errors(self):
        for line in self.process.stderr:
            self.errors.append(line)

    @property
    def stderr(self):
        """What it has written to its standard error so far."""
        return "".join(self.errors)

    def wait_for_line(self, start, timeout=120):
        """The first line from here on that begins with `start` (the lines before it
        are kept in `seen`); raises if the process ends first."""
        while (line := self.lines.get(timeout=timeout)) is not None:
            self.seen.append(line)
            if line.startswith(start):
                return line
        raise AssertionError(f"the process ended without printing {start!r}: {self.seen}")

    def send_line(self, line=""):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def interrupt(self):
        self.process.send_signal(signal.SIGINT)

    def ended(self, timeout):
        """Its standard output and error, once it has ended within `timeout` seconds."""
        self.process.wait(timeout)
        while (line := self.lines.get(timeout=10)) is not None:
            self.seen.append(line)
        self.readers[1].join(10)
        return "".join(self.seen), self.stderr

    @property
    def returncode(self):
        return self.process.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.process.kill()
        self.process.wait()
        for reader in self.readers:
            reader.join(10)
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            stream.close()


def processes_naming(text):
    """The ids of the processes whose command line holds `text`, with their descendants
    (read from /proc): a cluster's processes by its own folder, say."""
    parents, found = {}, set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as command:
                named = text.encode() in command.read()
            with open(f"/proc/{entry}/stat") as stat:  # the parent follows the name
                parents[int(entry)] = int(stat.read().rpartition(")")[2].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        if named:
            found.add(int(entry))
    while children := {pid for pid, parent in parents.items() if parent in found} - found:
        found |= children
    return found


def kill_all(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
