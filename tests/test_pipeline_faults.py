"""Directory runs under the faults that real hosts and services bring: a damaged
cache, a logger that cannot write a name, a wrong key, a hung request, Ctrl-C.
Every record is in the result exactly once, and no failure counts as a success."""

import collections
import concurrent.futures
import threading
import time

import pytest

from pipeline_support import FakeClock, clock, make_files, models, placed_paths, tree_names  # noqa: F401  (fixtures)

from conftest import SECRET_MARK, TEST_KEY
from lib.async_scanner import cache_manager, thread_manager
from servers import reply


def run(ai, records, out, **kwargs):
    kwargs.setdefault("enable_aggregation", False)
    return ai.process_directory(records, str(out), **kwargs)


def placed_once(tree, records):
    """Each listed record is in the tree once, by the path it was listed with."""
    return collections.Counter(placed_paths(tree)) == collections.Counter(r.get("file_path") for r in records)


def damage_entries(entry):
    def damage(records):
        for key in list(cache_manager.store):
            cache_manager.store[key] = entry(cache_manager.store[key])

    return damage


class NameRefusingLogger:
    """A console that cannot encode some names (GBK and an emoji)."""

    def __init__(self, inner):
        self.inner = inner

    def __getattr__(self, level):
        method = getattr(self.inner, level)

        def write(message):
            if "😀" in str(message):
                raise UnicodeEncodeError("gbk", str(message), 0, 1, "illegal multibyte sequence")
            return method(message)

        return write


def raising_callback(count):
    raise RuntimeError("回调失败")


@pytest.mark.parametrize(
    "second_run",
    [
        pytest.param({"progress_callback": raising_callback}, id="raising-callback-after-a-hit"),
        pytest.param(
            {"before": damage_entries(lambda e: {**e, "classification": {"category": "旧", "confidence": "高"}})},
            id="damaged-confidence",
        ),
        pytest.param({"before": damage_entries(lambda e: {**e, "classification": "旧"})}, id="damaged-record"),
        pytest.param({"before": damage_entries(lambda e: {"file_info": e["file_info"]})}, id="no-classification"),
        pytest.param({"key": lambda path: "same content"}, id="content-based-key"),
    ],
)
def test_a_second_run_over_the_cache_places_every_listed_record_once(
    ai, models, tmp_path, log, monkeypatch, second_run
):
    records = make_files(tmp_path, [(f"{i}.txt", f"第{i}类 文件") for i in range(3)])
    if "key" in second_run:
        monkeypatch.setattr(cache_manager, "get_cache_key", second_run["key"])
    run(ai, records, tmp_path / "out")
    if "before" in second_run:
        second_run["before"](records)
    tree = run(ai, records, tmp_path / "out", progress_callback=second_run.get("progress_callback"))
    assert placed_once(tree, records)
    assert tree["unclassified"] == []
    if "before" in second_run:  # a damaged entry is a miss: the file is classified afresh
        assert tree_names(tree) == {f"第{i}类": {"一般": [f"{i}.txt"]} for i in range(3)}


def test_records_without_a_name_or_with_unwritable_names_are_listed_once(ai, models, tmp_path, log, monkeypatch):
    records = make_files(tmp_path, [("a.txt", "甲 文"), ("😀.txt", "乙 文"), ("c.txt", "丙 文")])
    records.append({"file_path": records[0]["file_path"]})
    monkeypatch.setattr(ai, "logger", NameRefusingLogger(log))
    tree = run(ai, records, tmp_path / "out")
    assert placed_once(tree, records)
    assert [e["filename"] for e in tree["unclassified"]] == ["unknown"]


def keyword_reply(request):
    text = str(request.messages[-1]["content"])
    category = "财务" if "预算" in text else "合同"
    if "可选的分类列表" in text:  # a match against the existing folders
        return reply.text(category)
    return reply.json({"category": category, "subcategory": "general", "confidence": 0.9})


@pytest.fixture
def host():
    cache_manager.clear()
    thread_manager.workers, thread_manager.error = 1, None
    yield
    cache_manager.clear()


def organise(ai, server, records, out, **kwargs):
    return run(ai, records, out, llm_type="custom", api_base=server.url, api_key=TEST_KEY, model_name="m", **kwargs)


@pytest.mark.parametrize("match_existing", [False, True], ids=["classify", "match"])
@pytest.mark.parametrize(
    "failing, count, status",
    [
        (reply.unauthorized(), 3, "401"),
        (reply.status(404, {"error": {"message": "model not found", "type": "invalid_request_error"}}), 2, "404"),
        (reply.server_error(headers={"x-should-retry": "false"}), 2, "500"),
    ],
    ids=["wrong-key", "no-such-model", "server-error"],
)
def test_a_failed_service_is_a_failure_that_is_not_cached(
    ai, chat_server, host, tmp_path, log, clock, failing, count, status, match_existing
):
    records = make_files(tmp_path, [(f"{i}.txt", "预算 报表") for i in range(count)])
    (tmp_path / "out" / "财务").mkdir(parents=True)
    chat_server.default = failing
    tree = organise(ai, chat_server, records, tmp_path / "out", match_existing=match_existing)
    # A failed service places no file: each is listed with the service's error.
    assert tree["categories"] == {}
    assert [e["filename"] for e in tree["unclassified"]] == [r["file"] for r in records]
    for entry in tree["unclassified"]:
        assert f"Error code: {status}" in entry["error"] and SECRET_MARK not in entry["error"]
    entries = log.entries()
    assert ("info", "成功处理: 0") in entries and ("info", f"处理失败: {count}") in entries
    assert ("info", "成功率: 0.0%") in entries and ("info", f"  网络错误: {count}") in entries
    assert cache_manager.store == {}
    # With the service well again, a second run asks instead of reusing the fallback.
    chat_server.reset()
    chat_server.handler = keyword_reply
    log.clear()
    tree = organise(ai, chat_server, records, tmp_path / "out", match_existing=match_existing)
    assert tree_names(tree) == {"财务": {"general": [r["file"] for r in records]}}
    assert len(chat_server.api_requests) == count and ("info", "成功率: 100.0%") in log.entries()


def test_one_hung_request_costs_one_file(ai, chat_server, host, tmp_path, log, monkeypatch):
    records = make_files(tmp_path, [(f"{i}.txt", "合同 正文") for i in range(5)])
    asked = []

    def first_hangs(request):
        if request.path.endswith("/chat/completions"):
            asked.append(request)
            if len(asked) == 1:
                return reply.hang()
        return None

    chat_server.handler = first_hangs
    monkeypatch.setattr(ai, "safe_classify_document", ai.timeout_decorator(1)(ai.safe_classify_document.__wrapped__))
    try:
        tree = organise(ai, chat_server, records, tmp_path / "out")
    finally:
        chat_server.release_hanging()
        # The abandoned call ends on its own thread once released; its closing
        # trace line must not land in a later test's log.
        deadline = time.monotonic() + 30
        while sum("✅ 分类完成" in str(m) for m in log.lines("info")) < 5 and time.monotonic() < deadline:
            time.sleep(0.05)
    assert [e["error"] for e in tree["unclassified"]] == ["文件分类超时: 函数执行超时 (1秒)"]
    assert sum(len(n["files"]) for c in tree["categories"].values() for n in c["subcategories"].values()) == 4
    # The worker took a new model, with a connection of its own, after the time-out.
    assert log.lines("info").count("🔧 线程 Worker-1 创建了独立的 LLM 实例") == 2


class InterruptedClock(FakeClock):
    """Ctrl-C while the calling thread watches the run."""

    def sleep(self, seconds):
        if threading.current_thread() is threading.main_thread():
            raise KeyboardInterrupt
        super().sleep(seconds)


class InterruptedQueue:
    """The run's queue, whose final wait a second Ctrl-C cuts short."""

    def __new__(cls):
        import queue

        class Queue(queue.Queue):
            def join(self):
                raise KeyboardInterrupt

        return Queue()


def test_once_an_interrupt_has_ended_the_call_only_the_files_in_flight_go_on(ai, models, tmp_path, log, monkeypatch):
    records = make_files(tmp_path, [(f"{i:02d}.txt", "甲 文") for i in range(12)])
    thread_manager.workers = 2
    release = threading.Event()
    original = models.classify

    def slow(content, filename):
        release.wait(10)
        return original(content, filename)

    models.classify = slow
    monkeypatch.setattr(ai, "time", InterruptedClock())
    monkeypatch.setattr(ai, "Queue", InterruptedQueue)
    with pytest.raises(KeyboardInterrupt):
        run(ai, records, tmp_path / "out")
    release.set()
    for thread in [t for t in threading.enumerate() if t.name.startswith("Worker-")]:
        thread.join(10)
    assert ("info", "收到中断信号，正在停止处理...") in log.entries()
    assert len(models.classified) == 2  # the two files in flight, and no others


def test_an_interrupted_priority_run_classifies_only_the_files_in_flight(ai, models, tmp_path, log, monkeypatch):
    records = make_files(tmp_path, [(f"{i:02d}.txt", "甲 文") for i in range(12)])
    classified = []
    cancelled = threading.Event()

    waits = []

    class Executor(concurrent.futures.ThreadPoolExecutor):
        """Tells the files in flight when the run has cancelled the rest."""

        def shutdown(self, wait=True, *, cancel_futures=False):
            waits.append(wait)
            if cancel_futures:
                super().shutdown(wait=False, cancel_futures=True)
                cancelled.set()
            super().shutdown(wait=wait, cancel_futures=cancel_futures)

    def classify(content, llm, custom_prompt=None, filename=None, reference_items=None, language="Chinese"):
        classified.append(filename)
        # The first file ends the call; those taken meanwhile are held until
        # the rest is cancelled, so none of them can take another.
        if len(classified) > 1:
            assert cancelled.wait(10)
        return ai.FileClassification(category="甲", subcategory="一般", confidence=0.9)

    def interrupt(count):
        raise KeyboardInterrupt

    monkeypatch.setattr(ai, "ThreadPoolExecutor", Executor)
    monkeypatch.setattr(ai, "classify_document_with_custom_prompt_priority", classify)
    with pytest.raises(KeyboardInterrupt):
        ai.process_directory_with_custom_prompt_priority(
            records, str(tmp_path / "out"), custom_prompt="按项目", max_workers=2, progress_callback=interrupt
        )
    assert cancelled.is_set()
    assert len(classified) <= 3  # the first, and those in flight when it finished
    assert waits == [False]  # the host wants out: the files in flight end on their own


def test_a_priority_run_without_a_key_reads_its_files(ai, tmp_path, log, monkeypatch):
    from lib import custom_prompt_priority as host_classifier

    records = make_files(tmp_path, [("a.txt", "客户资料 甲公司")])
    monkeypatch.setattr(host_classifier, "calls", [])
    tree = ai.process_directory_with_custom_prompt_priority(
        records, str(tmp_path / "out"), custom_prompt="按客户", llm_type="ollama", api_key=None, model_name="m"
    )
    assert [c["content"] for c in host_classifier.calls] == ["文件名：a\n\n客户资料 甲公司"]
    assert tree["processing_info"]["classified_files"] == 1
