"""The host may exit while threads are still inside the module."""

import pytest

from conftest import run_host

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
