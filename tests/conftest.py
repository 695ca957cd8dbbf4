"""Test set-up: the reference host goes first on sys.path, so ``logger`` and the
host's ``lib.*`` modules are the stand-ins and ``lib.ai`` is the installed
extension, exactly as a host application would arrange them."""

import json
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

HOST_DIR = pathlib.Path(__file__).resolve().parent.parent / "host"
if str(HOST_DIR) not in sys.path:
    sys.path.insert(0, str(HOST_DIR))

import lib.ai  # noqa: E402  (the module under test, imported as the host does)
from logger import logger as host_logger  # noqa: E402
from servers import NOWHERE  # noqa: E402

# No document may reach the public service, or an Ollama of this machine. Set for
# good rather than for each test: a load that timed out runs on after its test.
lib.ai.MOONSHOT_BASE_URL = f"{NOWHERE}/v1"
lib.ai.OLLAMA_GENERATE_URL = f"{NOWHERE}/api/generate"


@pytest.fixture
def ai():
    return lib.ai


@pytest.fixture
def log():
    """The host logger, emptied for this test."""
    host_logger.clear()
    yield host_logger


def run_host(code, *, extra_paths=(), env=None, timeout=120):
    """Runs ``code`` in a fresh interpreter that has the reference host on its
    path (after ``extra_paths``), and returns (returncode, stdout, stderr).

    Used for start-up scenarios that need a clean process: libraries missing or
    broken, host modules present or absent."""
    paths = [str(p) for p in extra_paths] + [str(HOST_DIR)]
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join(paths)
    full_env.pop("LIB_AI_HOST_ECHO", None)
    # The child imports lib.ai afresh, public address and all; this is where its HTTPS requests end.
    full_env.update(https_proxy=NOWHERE, no_proxy="127.0.0.1,localhost")
    if env:
        full_env.update(env)
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=full_env, timeout=timeout
    )
    return proc.returncode, proc.stdout, proc.stderr


def run_host_json(code, **kwargs):
    """Like ``run_host``, for code whose last stdout line is JSON."""
    rc, out, err = run_host(code, **kwargs)
    assert rc == 0, err
    return json.loads(out.strip().splitlines()[-1])


# ---------------------------------------------------------------------------
# Keys never reach the log.
#
# Tests use distinctive fake keys; no log line of the whole session may hold
# one, nor the part of it that makes it secret. Each test is checked on its
# own lines (so a failure names the test), and the whole session once more at
# the end (lines written later by threads a time-out left running).

TEST_KEY = "sk-test-SECRET-7f3a9c2e5b1d4f60a8c3"
OTHER_TEST_KEY = "sk-test-SECRET-other-19b27c45d6e8"
SECRET_MARK = "SECRET"


def _leaks(lines):
    return [line for line in lines if SECRET_MARK in str(line)]


@pytest.fixture(autouse=True, scope="session")
def _no_key_in_session_log():
    yield
    leaked = _leaks(host_logger.all_lines())
    assert not leaked, f"a key reached the log: {leaked[:3]}"


@pytest.fixture(autouse=True)
def _no_key_in_test_log():
    start = len(host_logger.all_lines())
    yield
    leaked = _leaks(host_logger.all_lines()[start:])
    assert not leaked, f"a key reached the log: {leaked[:3]}"


# ---------------------------------------------------------------------------
# Model services on loopback and waits that do not wait.

from servers import ChatServer, OllamaServer  # noqa: E402
from servers.extraction import ExtractionServer  # noqa: E402


@pytest.fixture
def chat_server():
    with ChatServer() as server:
        yield server


@pytest.fixture
def ollama_server():
    with OllamaServer() as server:
        yield server


@pytest.fixture
def moonshot_server(monkeypatch):
    """The file-extraction service, reached with the module's own client: the host's is missing."""
    monkeypatch.setitem(sys.modules, "lib.api_manager", None)
    with ExtractionServer() as server:
        monkeypatch.setattr(lib.ai, "MOONSHOT_BASE_URL", server.url)
        yield server


class _RecordingTime:
    """Stands in for the module's ``time``: ``sleep`` only records."""

    def __init__(self, real):
        self._real = real
        self.sleeps = []

    def sleep(self, seconds):
        self.sleeps.append(seconds)

    def __getattr__(self, name):
        return getattr(self._real, name)


@pytest.fixture
def sleeps(monkeypatch):
    """The waits the module asks for, in order; none of them is slept."""
    import time as real_time

    fake = _RecordingTime(real_time)
    monkeypatch.setattr(lib.ai, "time", fake)
    return fake.sleeps


@pytest.fixture
def proxy_env(monkeypatch):
    """A clean proxy environment, restored after the test."""
    for name in (
        "http_proxy",
        "https_proxy",
        "all_proxy",
        "HTTP_PROXY",
        "HTTPS_PROXY",
        "ALL_PROXY",
        "no_proxy",
        "NO_PROXY",
    ):
        monkeypatch.delenv(name, raising=False)
    return monkeypatch


@pytest.fixture
def default_socket_timeout():
    """Puts the process-wide socket time-out back after a probe changed it."""
    import socket

    before = socket.getdefaulttimeout()
    yield
    socket.setdefaulttimeout(before)


def make_model(server, key=TEST_KEY, model="test-model"):
    return lib.ai.create_llm("custom", model, server.url, key)


@pytest.fixture(autouse=True)
def similarity_cache(monkeypatch):
    """The process-wide cache of category similarities, empty for each test."""
    cache = {}
    monkeypatch.setattr(lib.ai.are_categories_similar, "similarity_cache", cache, raising=False)
    return cache
