"""The demo with a user's own directory and endpoint. CI runs it on its samples."""

import os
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
