"""The demo with a user's own directory and endpoint. CI runs it on its samples."""

import os
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import TEST_KEY
from servers import reply

DEMO = Path(__file__).resolve().parent.parent / "demo" / "main.py"


def demo(*arguments, key=""):
    return subprocess.run(
        [sys.executable, DEMO, *arguments],
        capture_output=True,
        text=True,
        env={**os.environ, "OPENAI_API_KEY": key},
        timeout=120,
    )


@pytest.fixture
def documents(tmp_path):
    (tmp_path / "mine" / "[work]").mkdir(parents=True)
    (tmp_path / "mine" / "[work]" / "a.txt").write_text("a lease for a flat in town")
    return tmp_path / "mine"


def snapshot(directory):
    return {path: path.is_file() and path.read_bytes() for path in directory.rglob("*")}


@pytest.mark.parametrize("job, shown", [("organise", "a.txt"), ("rename", "Lease.txt"), ("folders", "[work]")])
def test_an_endpoint_without_a_key_leaves_the_documents_unchanged(chat_server, documents, tmp_path, job, shown):
    classification = reply.json({"category": "Home", "subcategory": "Flat", "confidence": 0.9})
    chat_server.default = reply.text("Lease") if job == "rename" else classification
    before = snapshot(documents)
    result = demo(job, "--documents", documents, "--output", tmp_path / "out", "--endpoint", chat_server.url)
    assert (result.returncode, result.stderr) == (0, "")
    assert shown in result.stdout and "\x1b" not in result.stdout
    assert snapshot(documents) == before
    assert (tmp_path / "out" / "Home" / "Flat" / "[work]" / "a.txt").exists() == (job == "folders")


@pytest.mark.parametrize(
    "job, fault, words",
    [
        ("organise", "no directory", "no such directory"),
        ("organise", "no service", "Connection error"),
        ("rename", "wrong key", "401"),
        ("organise", "every request fails", "nothing succeeded"),
        ("rename", "every request fails", "nothing succeeded"),
        ("folders", "every request fails", "nothing succeeded"),
    ],
)
def test_a_failure_is_one_line_and_a_status(chat_server, documents, tmp_path, job, fault, words):
    chat_server.default = reply.unauthorized(echo="full")
    if fault == "every request fails":
        chat_server.script(reply.text("hello"))
    directory = tmp_path / "absent" if fault == "no directory" else documents
    endpoint = "http://127.0.0.1:9/v1" if fault == "no service" else chat_server.url
    result = demo(job, "--documents", directory, "--output", tmp_path / "out", "--endpoint", endpoint, key=TEST_KEY)
    assert result.returncode == 1
    (line,) = result.stderr.splitlines()
    assert words in line and TEST_KEY not in result.stdout + line


@pytest.mark.parametrize("job", ["organise", "rename", "folders"])
@pytest.mark.parametrize("workers", ["0", "-2", "1.5", "many"])
def test_a_worker_count_below_one_is_refused_before_anything_is_written(documents, tmp_path, job, workers):
    output = tmp_path / "out"
    result = demo(
        job, "--documents", documents, "--output", output, "--workers", workers, "--endpoint", "http://127.0.0.1:9/v1"
    )
    assert result.returncode == 2
    (line,) = result.stderr.splitlines()
    assert "--workers" in line and "at least 1" in line and "Traceback" not in line
    assert not output.exists()


# The demo as a host runs it, with the module's waits cut to a second through the attributes that
# it looks up each time: the maker of its per-worker models, and the guarded classification.
SHORT_WAITS = """
import runpy, sys
sys.path[:0] = [{demo_folder!r}, {host!r}]
import lib.ai as ai
make = ai.create_robust_llm
ai.create_robust_llm = lambda **settings: make(**{{**settings, "timeout": 1, "max_retries": 0}})
ai.safe_classify_document = ai.timeout_decorator(1)(ai.classify_document)
sys.argv = [{demo!r}, *sys.argv[1:]]
runpy.run_path({demo!r}, run_name="__main__")
"""


def start_demo(tmp_path, *arguments):
    """The demo in a process of its own, with its scratch files in a folder of the test's."""
    scratch = tmp_path / "scratch"
    scratch.mkdir(exist_ok=True)
    code = SHORT_WAITS.format(demo_folder=str(DEMO.parent), host=str(DEMO.parent.parent / "host"), demo=str(DEMO))
    return subprocess.Popen(
        [sys.executable, "-c", code, *map(str, arguments)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env={**os.environ, "OPENAI_API_KEY": "", "TMPDIR": str(scratch)},
    )


@pytest.mark.parametrize("job", ["organise", "rename", "folders"])
def test_a_silent_service_ends_the_job_with_a_line_that_says_how_long_it_waits(chat_server, documents, tmp_path, job):
    chat_server.script(reply.text("你好"))  # the demo's first request, then silence
    chat_server.default = reply.hang()
    process = start_demo(
        tmp_path, job, "--documents", documents, "--output", tmp_path / "out", "--endpoint", chat_server.url
    )
    try:
        stdout, stderr = process.communicate(timeout=90)
    finally:
        process.kill()
        chat_server.release_hanging()
    assert process.returncode == 1, stderr
    (line,) = stderr.splitlines()
    assert "did not answer in time" in line and "What it does not do" in line
    wait = {"organise": "30 s", "rename": "4 requests of 120 s", "folders": "600 s"}[job]
    assert wait in line


@pytest.mark.parametrize("job", ["organise", "rename", "folders"])
@pytest.mark.parametrize("presses", [1, 2])
def test_ctrl_c_ends_the_demo_with_one_line_and_leaves_nothing_behind(chat_server, documents, tmp_path, job, presses):
    chat_server.script(reply.text("你好"))
    chat_server.default = reply.hang()
    before = snapshot(documents)
    output = tmp_path / "out"
    process = start_demo(tmp_path, job, "--documents", documents, "--output", output, "--endpoint", chat_server.url)
    try:
        chat_server.wait_for(2, timeout=60)  # the job's first request is under way
        for _ in range(presses):
            process.send_signal(signal.SIGINT)
        stdout, stderr = process.communicate(timeout=60)
    finally:
        process.kill()
        chat_server.release_hanging()
    assert (process.returncode, stderr) == (130, "interrupted\n")
    assert snapshot(documents) == before
    assert not output.exists()
    assert list((tmp_path / "scratch").iterdir()) == []
