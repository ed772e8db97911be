"""Whole lines from the pipes of child processes, with time limits.

Lines are split here, not by Python's text streams: a text stream reads
ahead, and a line it already holds would leave select() waiting on an empty
pipe until the time-out.
"""
import os
import select
import time


class PipeLines:
    def __init__(self):
        self.seen = []      # every line read, from any pipe, without newlines
        self._pending = {}  # bytes read from a descriptor past its last line

    def read_line(self, stream, seconds):
        """The next line with its newline, "" at the end of the stream, None
        when no whole line came within the seconds."""
        fd = stream.fileno()
        data = self._pending.get(fd, b"")
        end = time.monotonic() + seconds
        while b"\n" not in data:
            left = end - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                self._pending[fd] = data
                return None
            chunk = os.read(fd, 65536)
            if not chunk:
                self._pending[fd] = b""
                text = data.decode(errors="replace")
                if text:
                    self.seen.append(text)
                return text
            data += chunk
        line, _, self._pending[fd] = data.partition(b"\n")
        text = line.decode(errors="replace")
        self.seen.append(text)
        return text + "\n"

    def expect(self, stream, prefix, seconds=60):
        """The first line that starts with prefix (without its newline), or
        None at the end of the stream or of the seconds."""
        end = time.monotonic() + seconds
        while True:
            line = self.read_line(stream, max(0.0, end - time.monotonic()))
            if not line:
                return None
            if line.startswith(prefix):
                return line.rstrip("\n")

    def count(self, prefix):
        return sum(1 for line in self.seen if line.startswith(prefix))
