"""The host may exit while threads are still inside the module."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import HOST_DIR, run_host
from servers import NOWHERE, reply

PRELUDE = """
    import sys, threading, time
    import lib.ai as ai

    class SlowToFinalise:
        def __del__(self, sleep=time.sleep):
            sleep(0.3)

    sys.slow = SlowToFinalise()
    inside = threading.Semaphore(0)

    def busy(*args, **kwargs):
        inside.release()
        while True:
            time.sleep(0.001)

    def in_background(function, *args, **kwargs):
        threading.Thread(target=function, args=args, kwargs=kwargs, daemon=True).start()

    ai.create_llm = lambda *args, **kwargs: object()
    records = [{"file_path": sys.executable, "file": "python"}]
"""

SCENARIOS = {
    "abandoned guards": """
    ai.classify_document = busy
    for _ in range(4):
        try:
            ai.timeout_decorator(0)(ai.safe_classify_document.__wrapped__)("text" * 9, object())
        except TimeoutError:
            inside.acquire()
    """,
    "a directory run": """
    ai.classify_document = busy
    in_background(ai.process_directory, records, OUT, reference_items={"content": False})
    inside.acquire()
    """,
    "a priority run with much work left": """
    def slow(**kwargs):
        inside.release()
        time.sleep(0.2)

    ai.classify_document_with_custom_prompt_priority = slow
    records = [{"file_path": f"{number}.txt", "file": "x"} for number in range(5000)]
    in_background(ai.process_directory_with_custom_prompt_priority, records, OUT, custom_prompt="x", max_workers=1)
    for _ in range(5):
        inside.acquire()
    """,
}


@pytest.mark.parametrize("scenario", SCENARIOS)
def test_exit_is_clean(scenario, tmp_path):
    code = f"{PRELUDE}\n    OUT = {str(tmp_path)!r}\n{SCENARIOS[scenario]}\n    sys.exit(7)"
    status, _, errors = run_host(code, env={"PYTHONMALLOC": "debug"})
    assert status == 7, errors


# The folder run and the priority run on a pool, against a service that takes
# every request and never answers: their requests would run for the full 120
# seconds and three retries, the folder's guard for 600.
POOL_RUNS = """
    import json, os, signal, sys, threading
    import lib.ai as ai
    import lib.custom_prompt_priority as host_priority

    # The host's classifier asks the run's own model.
    host_priority.classify_with_custom_prompt_priority = lambda llm, **kwargs: llm.invoke("分类")
    model = dict(llm_type="custom", model_name="m", api_base=URL, api_key="sk-test-exit")
    folders = [
        {"folder_path": os.path.join(OUT, f"in{n}"), "folder_name": f"项目{n}", "relative_path": f"in{n}"}
        for n in range(3)
    ]
    files = [{"file_path": os.path.join(OUT, f"{n}.txt"), "file": f"{n}.txt"} for n in range(3)]
    runs = {
        "folders": lambda: ai.process_folder_classification(folders, OUT, max_workers=2, **model),
        "priority": lambda: ai.process_directory_with_custom_prompt_priority(
            files, OUT, custom_prompt="按项目", max_workers=2, **model
        ),
    }

    def ready():
        sys.stdin.readline()  # every request is in flight
        pools = [(t.name, t.daemon) for t in threading.enumerate() if t.name.startswith("ThreadPoolExecutor-")]
        print(json.dumps(pools), flush=True)

    if HOW == "exits":
        for name in RUNS:
            threading.Thread(target=runs[name], daemon=True).start()
        ready()  # the host's window, until the user closes it
        sys.exit(7)
    threading.Thread(target=ready, daemon=True).start()
    runs[RUNS[0]]()
"""


def start_host(code):
    env = dict(os.environ, PYTHONPATH=str(HOST_DIR), https_proxy=NOWHERE, no_proxy="127.0.0.1,localhost")
    env["PYTHONMALLOC"] = "debug"  # a thread that touched the interpreter after its end would show
    return subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(code)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
    )


@pytest.mark.parametrize(
    "how, runs",
    [("exits", ["folders", "priority"]), ("is interrupted", ["folders"]), ("is interrupted", ["priority"])],
)
def test_a_host_quits_at_once_while_pool_requests_hang(how, runs, chat_server, tmp_path):
    chat_server.default = reply.hang()
    head = f"    URL = {chat_server.url!r}\n    OUT = {str(tmp_path)!r}\n    HOW = {how!r}\n    RUNS = {runs!r}\n"
    host = start_host(head + POOL_RUNS)
    try:
        # One folder at a time (a batch of one for three folders), two files at a time.
        in_flight = {"folders": 1, "priority": 2}
        assert chat_server.wait_for(sum(in_flight[run] for run in runs), timeout=30)
        host.stdin.write("\n")
        host.stdin.flush()
        pools = json.loads(host.stdout.readline())
        # Python's own pools, as the host sees them: their names, and the daemon
        # flag of the thread that started the run.
        assert len(pools) == sum(in_flight[run] for run in runs)
        assert {daemon for _, daemon in pools} == {how == "exits"}
        asked_to_quit = time.monotonic()
        if how == "is interrupted":
            host.send_signal(signal.SIGINT)
        host.wait(timeout=30)
        assert time.monotonic() - asked_to_quit < 5
        assert host.returncode == (7 if how == "exits" else -signal.SIGINT)
    finally:
        if host.poll() is None:
            host.kill()
        host.communicate()
