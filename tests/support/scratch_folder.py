"""A test's private folder under /tmp that goes however the test ends.

    with ScratchFolder("kyx-name-") as work:
        ...

The folder (mode 0700) is removed when the block ends, when the test is
ended by SIGTERM, SIGINT or SIGHUP (they end it as SystemExit, so its own
clean-up runs too), and when it is killed outright: ctest ends a test that
runs past its time limit by SIGKILL on the test and every process below it,
so a small process outside that tree (a janitor) waits for the test's end
and removes the folder then.
"""
import os
import shutil
import signal
import sys
import tempfile

# Runs in the janitor: its standard input is a pipe whose other end only the
# test holds, so the end of input is the end of the test, however it came.
_JANITOR = """
import shutil, sys, time
sys.stdin.buffer.read()
# The test's children were killed with it; give their last writes a moment.
time.sleep(0.5)
shutil.rmtree(sys.argv[1], ignore_errors=True)
"""


def _start_janitor(folder):
    """Starts the janitor for `folder`, outside this process's tree (a child
    of a child that has ended, in a session of its own); the write end of
    its pipe, to be held open until this process ends."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.setsid()
            if os.fork() == 0:
                os.dup2(read_end, 0)
                null = os.open(os.devnull, os.O_WRONLY)
                os.dup2(null, 1)
                os.dup2(null, 2)
                os.execv(sys.executable, [sys.executable, "-c", _JANITOR, folder])
        finally:
            os._exit(0)
    os.close(read_end)
    os.waitpid(pid, 0)
    return write_end


def _exit_on_signal(signum, _frame):
    raise SystemExit(128 + signum)


class ScratchFolder:
    def __init__(self, prefix):
        self.path = tempfile.mkdtemp(prefix=prefix)
        os.chmod(self.path, 0o700)
        self._janitor = _start_janitor(self.path)
        for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(signum, _exit_on_signal)

    def __enter__(self):
        return self.path

    def __exit__(self, *_):
        shutil.rmtree(self.path, ignore_errors=True)
        os.close(self._janitor)
        return False
