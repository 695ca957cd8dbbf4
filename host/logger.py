"""Stand-in for the host application's ``logger`` module.

The host's logger writes to its own log window and files; this one keeps every
call in memory, in order, with its level, message and calling thread, so the
tests can assert what the module logged, and can echo the lines to standard
error when ``LIB_AI_HOST_ECHO`` is set (the demo does that).
"""

import os
import sys
import threading


class RecordingLogger:
    def __init__(self):
        self._lock = threading.Lock()
        self.records = []  # (level, message, thread ident)
        # Every line of the process, kept across clear(): checks that span a
        # whole test session (no key ever logged) read this one.
        self.all_records = []
        self.echo = bool(os.environ.get("LIB_AI_HOST_ECHO"))

    def _log(self, level, message):
        with self._lock:
            self.records.append((level, message, threading.get_ident()))
            self.all_records.append((level, message))
        if self.echo:
            # One write per line, so lines from several threads never interleave.
            sys.stderr.write(f"[{level.upper():7}] {message}\n")
            sys.stderr.flush()

    def debug(self, message):
        self._log("debug", message)

    def info(self, message):
        self._log("info", message)

    def warning(self, message):
        self._log("warning", message)

    def warn(self, message):
        self._log("warning", message)

    def error(self, message):
        self._log("error", message)

    # Helpers for tests and the demo.
    def clear(self):
        with self._lock:
            self.records.clear()

    def lines(self, level=None):
        with self._lock:
            return [m for (lv, m, _t) in self.records if level is None or lv == level]

    def entries(self, thread=None):
        """(level, message) pairs; with `thread` (an ident), only those that thread logged."""
        with self._lock:
            return [(lv, m) for (lv, m, t) in self.records if thread is None or t == thread]

    def all_lines(self):
        """Every line logged since start-up, whatever clear() emptied."""
        with self._lock:
            return [m for (_lv, m) in self.all_records]

    def dump(self, file=None):
        for level, message in self.entries():
            print(f"[{level.upper():7}] {message}", file=file or sys.stdout)


logger = RecordingLogger()
