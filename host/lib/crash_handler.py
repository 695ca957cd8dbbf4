"""Stand-in for the host's crash handler: remembers what it was asked to log."""

calls = []


def write_crash_log(*args, **kwargs):
    calls.append(("write_crash_log", args, kwargs))


def log_operation(*args, **kwargs):
    calls.append(("log_operation", args, kwargs))
