"""load_document_with_timeout: the one-worker pool, the dynamic time-out,
the grace wait and FileLoadTimeoutException. Waits are shortened by patching
the dynamic time-out and the grace period, never by long sleeps."""

import concurrent.futures
import threading
import time

import pytest

from loading_support import body, hosts, make_png, private_tmp  # noqa: F401

SETTINGS = (5000, "sk", True, "both", "gpt-4o", "https://api", "chat", "ms", {"key": "d"})


@pytest.fixture
def loader(ai, monkeypatch):
    """A scripted lib.ai.load_document: `behaviour(args)` runs on the pool's
    worker; `calls` keeps the arguments, `finished` is set when it ends."""

    class Loader:
        def __init__(self):
            self.calls = []
            self.finished = threading.Event()
            self.release = threading.Event()
            self.behaviour = lambda args: ["loaded"]

        def __call__(self, *args, **kwargs):
            self.calls.append((args, kwargs, threading.current_thread()))
            try:
                return self.behaviour(args)
            finally:
                self.finished.set()

    fake = Loader()
    monkeypatch.setattr(ai, "load_document", fake)
    yield fake
    fake.release.set()
    if fake.calls:
        fake.finished.wait(10)


@pytest.fixture
def waits(ai, monkeypatch):
    """Short waits: the dynamic time-out and the grace period in seconds."""

    def set_waits(first, grace):
        monkeypatch.setattr(ai, "get_dynamic_timeout", lambda path: first)
        monkeypatch.setattr(ai, "_LOAD_EXTENDED_TIMEOUT", grace)

    return set_waits


def test_in_time_the_loader_result_is_returned_and_logged(ai, log, loader, tmp_path):
    path = tmp_path / "a.txt"
    path.write_text("x")
    result = ai.load_document_with_timeout(str(path), *SETTINGS[:4])
    assert result == ["loaded"]
    ((args, kwargs, worker),) = loader.calls
    assert args == (str(path), 5000, "sk", True, "both", None, None, None, None, None)
    assert kwargs == {} and worker is not threading.current_thread()
    assert log.entries() == [
        ("debug", f"文件 {path} 使用动态超时: 5秒"),
        ("info", f"开始识别文件 {path}"),
        ("info", ["loaded"]),
    ]


def test_all_settings_are_handed_on_positionally(ai, log, loader):
    ai.load_document_with_timeout(
        "/no/such.pdf", 4000, "sk", False, "llava", 30, True, "m", "b", "n", "ms", {"key": "d"}
    )
    assert loader.calls[0][0] == ("/no/such.pdf", 4000, "sk", False, "llava", "m", "b", "n", "ms", {"key": "d"})


def test_fixed_timeout_skips_the_dynamic_one(ai, log, loader, monkeypatch):
    monkeypatch.setattr(ai, "get_dynamic_timeout", lambda path: pytest.fail("not consulted"))
    assert ai.load_document_with_timeout("f.txt", timeout=12, use_dynamic_timeout=False) == ["loaded"]
    assert [level for level, _ in log.entries()] == ["info", "info"]


def test_sixty_mebibyte_pdf_gets_twenty_two_seconds(ai, log, loader, tmp_path):
    path = tmp_path / "big.PDF"
    with open(path, "wb") as f:
        f.truncate(60 * 1048576)
    ai.load_document_with_timeout(str(path))
    assert log.entries()[0] == ("debug", f"文件 {path} 使用动态超时: 22秒")


def test_empty_list_in_time(ai, log, loader):
    loader.behaviour = lambda args: []
    assert ai.load_document_with_timeout("x.bin") == []
    assert log.entries()[-1] == ("info", [])


def test_real_loader_through_the_guard(ai, log, tmp_path):
    path = tmp_path / "notes.md"
    path.write_text("# 标题\n正文", encoding="utf-8")
    docs = ai.load_document_with_timeout(str(path))
    assert body(docs, "notes") == "# 标题\n正文"


def test_loader_error_in_time_reaches_the_caller_unchanged(ai, log, loader):
    error = ValueError("bad input")

    def fail(args):
        raise error

    loader.behaviour = fail
    with pytest.raises(ValueError) as raised:
        ai.load_document_with_timeout("x.txt")
    assert raised.value is error
    # The file does not exist: the dynamic time-out warns and answers 15.
    assert log.entries() == [
        ("warning", "计算文件 x.txt 超时时间失败: [Errno 2] No such file or directory: 'x.txt'"),
        ("debug", "文件 x.txt 使用动态超时: 15秒"),
        ("info", "开始识别文件 x.txt"),
    ]


def test_load_finished_in_the_grace_wait_is_returned(ai, log, loader, waits):
    waits(0.2, 10)
    loader.behaviour = lambda args: (time.sleep(1.2), ["late"])[1]
    assert ai.load_document_with_timeout("slow.pdf") == ["late"]
    assert log.entries()[1:] == [
        ("info", "开始识别文件 slow.pdf"),
        ("warning", "文件 slow.pdf 加载超时（0.2秒），短暂等待后跳过..."),
        ("info", "延长等待后成功获取结果: slow.pdf"),
    ]


def test_load_beyond_the_grace_wait_times_out_and_finishes_in_the_background(ai, log, loader, waits):
    waits(0.2, 0.3)
    outcome = {}

    def hang(args):
        loader.release.wait(30)
        outcome["done"] = True
        return ["dropped"]

    loader.behaviour = hang
    started = time.monotonic()
    with pytest.raises(ai.FileLoadTimeoutException) as raised:
        ai.load_document_with_timeout("stuck.png")
    elapsed = time.monotonic() - started
    assert str(raised.value) == "文件加载超时：stuck.png"
    assert elapsed < 10
    assert log.entries()[2:] == [
        ("warning", "文件 stuck.png 加载超时（0.2秒），短暂等待后跳过..."),
        ("error", "文件 stuck.png 最终超时，快速失败避免卡死"),
        ("warning", "注意：后台任务将继续完成（不会影响后续处理）"),
    ]
    # The load was left running, not stopped; it ends by itself later.
    worker = loader.calls[0][2]
    assert worker.is_alive() and not loader.finished.is_set()
    loader.release.set()
    assert loader.finished.wait(10) and outcome == {"done": True}
    worker.join(10)
    assert not worker.is_alive()
    assert len(log.entries()) == 5


def test_loader_error_during_the_grace_wait_is_only_logged(ai, log, loader, waits):
    waits(0.2, 10)

    def fail_late(args):
        time.sleep(1.2)
        raise ValueError("broken stream")

    loader.behaviour = fail_late
    with pytest.raises(ai.FileLoadTimeoutException):
        ai.load_document_with_timeout("bad.pdf")
    assert log.entries()[3:] == [
        ("error", "等待文件 bad.pdf 加载时发生异常: broken stream"),
        ("warning", "忽略该异常，继续处理"),
    ]


def test_loader_timeout_error_in_time_is_a_load_timeout_without_grace(ai, log, loader):
    def own_timeout(args):
        raise TimeoutError("socket read timed out")

    loader.behaviour = own_timeout
    with pytest.raises(ai.FileLoadTimeoutException):
        ai.load_document_with_timeout("t.txt", timeout=3, use_dynamic_timeout=False)
    assert log.entries() == [("info", "开始识别文件 t.txt")]


def test_loader_timeout_error_during_the_grace_wait(ai, log, loader, waits):
    waits(0.2, 10)

    def own_timeout_late(args):
        time.sleep(1.2)
        raise TimeoutError("socket read timed out")

    loader.behaviour = own_timeout_late
    with pytest.raises(ai.FileLoadTimeoutException):
        ai.load_document_with_timeout("t.pdf")
    assert [m for _, m in log.entries()[3:]] == [
        "文件 t.pdf 最终超时，快速失败避免卡死",
        "注意：后台任务将继续完成（不会影响后续处理）",
    ]


class RacingExecutor:
    """A one-worker pool whose waits run out just as the load finishes: each
    of the first `late_waits` waits raises TimeoutError although the result
    is there by then, and `done()` answers False for the first
    `busy_checks` checks."""

    late_waits = 1
    busy_checks = 0
    made = []

    def __init__(self, max_workers):
        self.max_workers = max_workers
        self.shutdowns = []
        RacingExecutor.made.append(self)

    def submit(self, fn, *args):
        inner = concurrent.futures.Future()
        inner.set_result(fn(*args))
        return RacingFuture(inner, RacingExecutor.late_waits, RacingExecutor.busy_checks)

    def shutdown(self, wait=True):
        self.shutdowns.append(wait)


class RacingFuture:
    def __init__(self, inner, late_waits, busy_checks):
        self.inner, self.late_waits, self.busy_checks = inner, late_waits, busy_checks

    def result(self, timeout=None):
        if timeout is not None and self.late_waits > 0:
            self.late_waits -= 1
            raise concurrent.futures.TimeoutError()
        return self.inner.result(timeout)

    def done(self):
        if self.busy_checks > 0:
            self.busy_checks -= 1
            return False
        return True

    def cancelled(self):
        return False

    def exception(self, timeout=None):
        return self.inner.exception(timeout)


@pytest.mark.parametrize(
    "late_waits, busy_checks, lines",
    [
        (1, 0, [("info", ["raced"])]),
        (
            2,
            2,
            [("warning", "文件 r.txt 加载超时（5秒），短暂等待后跳过..."), ("info", "延长等待后成功获取结果: r.txt")],
        ),
    ],
)
def test_a_load_that_finished_is_not_a_time_out(ai, log, loader, waits, monkeypatch, late_waits, busy_checks, lines):
    waits(5, 5)
    loader.behaviour = lambda args: ["raced"]
    monkeypatch.setattr(RacingExecutor, "late_waits", late_waits)
    monkeypatch.setattr(RacingExecutor, "busy_checks", busy_checks)
    monkeypatch.setattr(RacingExecutor, "made", [])
    monkeypatch.setattr(ai, "ThreadPoolExecutor", RacingExecutor)
    assert ai.load_document_with_timeout("r.txt") == ["raced"]
    assert log.entries()[2:] == lines
    (pool,) = RacingExecutor.made
    assert pool.max_workers == 1 and pool.shutdowns == [False]


def test_pool_is_one_worker_released_without_waiting(ai, log, loader, monkeypatch):
    made = []

    class Recording(concurrent.futures.ThreadPoolExecutor):
        def __init__(self, max_workers=None):
            super().__init__(max_workers=max_workers)
            made.append([max_workers])

        def shutdown(self, wait=True, **kwargs):
            made[-1].append(wait)
            super().shutdown(wait=wait, **kwargs)

    monkeypatch.setattr(ai, "ThreadPoolExecutor", Recording)
    ai.load_document_with_timeout("a.txt")

    def fail(args):
        raise KeyError("k")

    loader.behaviour = fail
    with pytest.raises(KeyError):
        ai.load_document_with_timeout("b.txt")
    assert made == [[1, False], [1, False]]


@pytest.mark.parametrize(
    "kwargs, name, expected, got",
    [
        ({"file_path": None}, "file_path", "str", "NoneType"),
        ({"max_chars": None}, "max_chars", "int", "NoneType"),
        ({"api_key": None}, "api_key", "str", "NoneType"),
        ({"timeout": 1.5}, "timeout", "int", "float"),
        ({"timeout": None}, "timeout", "int", "NoneType"),
        ({"online_model": 1}, "online_model", "str", "int"),
        ({"moonshot_key": b"k"}, "moonshot_key", "str", "bytes"),
        ({"doubao_info": []}, "doubao_info", "dict", "list"),
    ],
)
def test_wrong_kinds_are_refused_before_any_thread_starts(ai, log, loader, monkeypatch, kwargs, name, expected, got):
    monkeypatch.setattr(ai, "ThreadPoolExecutor", lambda **k: pytest.fail("no pool"))
    args = {"file_path": "a.txt"}
    args.update(kwargs)
    with pytest.raises(TypeError) as raised:
        ai.load_document_with_timeout(**args)
    assert str(raised.value) == f"Argument '{name}' has incorrect type (expected {expected}, got {got})"
    assert log.entries() == [] and loader.calls == []


def test_unchecked_flags_and_documentation(ai, log, loader):
    assert ai.load_document_with_timeout("a.txt", 10, "", "yes", 7, 3, 0) == ["loaded"]
    assert [level for level, _ in log.entries()] == ["info", "info"]
    assert ai.load_document_with_timeout.__doc__ == "带超时的文档加载函数"
    assert ai._LOAD_EXTENDED_TIMEOUT == 5


def pool_workers():
    return [t for t in threading.enumerate() if t.name.startswith("ThreadPoolExecutor")]


@pytest.mark.parametrize("delay, grace, outcome", [(1.2, 10, "late"), (2.0, 0.2, "timeout")])
def test_slow_host_service_through_the_real_loader(ai, log, hosts, waits, tmp_path, delay, grace, outcome):
    path = make_png(tmp_path / "slow.png")
    hosts.ocr.delay = delay
    hosts.ocr.result = ("慢速识别的文字", "slow service")
    waits(0.2, grace)
    before = set(pool_workers())
    if outcome == "late":
        docs = ai.load_document_with_timeout(str(path))
        assert body(docs, "slow") == "慢速识别的文字"
        assert ("info", f"延长等待后成功获取结果: {path}") in log.entries()
    else:
        with pytest.raises(ai.FileLoadTimeoutException):
            ai.load_document_with_timeout(str(path))
        # The load finishes by itself in the background, its result dropped.
        for worker in set(pool_workers()) - before:
            worker.join(10)
        assert log.lines("info")[-1].startswith(f"图片文件识别完成 - 文件路径: {path}, 识别方式: slow service")
