"""Run-time guards of the module frame: trace line, COM probe, watchdog,
time-out decorator, dynamic load time-out and the retrying file operation."""

import importlib.abc
import os
import sys
import threading
import time
import types

import pytest

TYPE_MESSAGE = "Argument '{}' has incorrect type (expected {}, got {})"


# ----------------------------------------------------------------- trace line


def test_debug_log_marks_the_calling_thread(ai, log):
    written = []  # (ident, text), one append per thread
    both_running = threading.Barrier(2)

    def worker(text):
        written.append((threading.get_ident(), text))
        ai._debug_log_llm(text)
        both_running.wait(5)  # keeps the two idents distinct

    threads = [threading.Thread(target=worker, args=(f"第{i}行\n第二行",)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    lines = log.entries()
    assert sorted(lines) == sorted(("info", f"[LLM-DEBUG][Thread-{ident}] {text}") for ident, text in written)
    assert written[0][0] != written[1][0]
    assert ai._debug_log_llm.__doc__ == "LLM 调试日志"


@pytest.mark.parametrize("value, got", [(None, "NoneType"), (b"x", "bytes"), (type("S", (str,), {})("x"), "S")])
def test_debug_log_refuses_anything_but_text(ai, log, value, got):
    with pytest.raises(TypeError) as caught:
        ai._debug_log_llm(value)
    assert str(caught.value) == TYPE_MESSAGE.format("msg", "str", got)
    assert log.entries() == []


# ------------------------------------------------------------------ COM probe


class _FailingFinder(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] in ("win32com", "pythoncom"):
            raise OSError("COM registry unreadable")
        return None


def test_com_probe_is_done_once_and_remembered(ai, monkeypatch):
    monkeypatch.setattr(ai, "HAS_WIN32COM", None)
    monkeypatch.setitem(sys.modules, "win32com", None)
    assert ai._check_win32com() is False and ai.HAS_WIN32COM is False
    # Once answered, the packages are not looked at again.
    package = types.ModuleType("win32com")
    package.client = types.ModuleType("win32com.client")
    monkeypatch.setitem(sys.modules, "win32com", package)
    monkeypatch.setitem(sys.modules, "win32com.client", package.client)
    monkeypatch.setitem(sys.modules, "pythoncom", types.ModuleType("pythoncom"))
    assert ai._check_win32com() is False
    monkeypatch.setattr(ai, "HAS_WIN32COM", None)
    assert ai._check_win32com() is True and ai.HAS_WIN32COM is True
    assert ai._check_win32com.__doc__ == "延迟检测 win32com 是否可用"


def test_com_probe_passes_other_errors_and_probes_again(ai, monkeypatch):
    monkeypatch.setattr(ai, "HAS_WIN32COM", None)
    for name in ("win32com", "win32com.client", "pythoncom"):
        monkeypatch.delitem(sys.modules, name, raising=False)
    monkeypatch.setattr(sys, "meta_path", [_FailingFinder()] + sys.meta_path)
    with pytest.raises(OSError, match="COM registry"):
        ai._check_win32com()
    assert ai.HAS_WIN32COM is None


# ------------------------------------------------------------------- watchdog


def test_watchdog_calls_back_once_after_a_restart(ai):
    fired = []
    dog = ai.WatchdogTimer(0.2, callback=lambda: fired.append(threading.current_thread()))
    assert (dog.timeout, dog.timer, dog.is_active) == (0.2, None, False)
    dog.start()
    first = dog.timer
    dog.start()  # the first timer is cancelled; only the second can fire
    assert dog.timer is not first and dog.is_active
    first.join(2)
    dog.timer.join(2)
    assert len(fired) == 1 and fired[0] is not threading.current_thread()
    assert dog.is_active is False and dog.timer is not None
    dog.stop()  # after expiry: no error, the timer is dropped
    assert dog.timer is None and dog.is_active is False


def test_watchdog_stopped_in_time_never_fires(ai, log):
    fired = []
    dog = ai.WatchdogTimer(0.3, fired.append)
    dog.stop()  # before any start
    assert dog.is_active is False and dog.timer is None
    dog.start()
    timer = dog.timer
    dog.stop()
    timer.join(2)
    time.sleep(0.4)
    assert fired == [] and log.entries() == []


@pytest.mark.parametrize("timeout, shown", [(45, "45.0"), (0.05, "0.05"), (True, "1.0")])
def test_watchdog_without_callback_logs_an_error(ai, log, timeout, shown):
    dog = ai.WatchdogTimer(timeout)
    assert type(dog.timeout) is float
    if timeout == 45:
        dog._timeout_handler()  # expiry itself, without waiting 45 s
    else:
        dog.start()
        dog.timer.join(5)
    assert log.entries() == [("error", f"看门狗超时 ({shown}秒)")]
    assert dog.is_active is False


def test_watchdog_timer_inherits_the_daemon_state_of_its_starter(ai):
    seen = {}

    def from_daemon():
        dog = ai.WatchdogTimer(10)
        dog.start()
        seen["daemon"] = dog.timer.daemon
        dog.stop()

    t = threading.Thread(target=from_daemon, daemon=True)
    t.start()
    t.join()
    dog = ai.WatchdogTimer(10)
    dog.start()
    seen["main"] = dog.timer.daemon
    dog.stop()
    assert seen == {"daemon": True, "main": False}


def test_watchdog_refuses_a_timeout_that_is_not_a_number(ai):
    with pytest.raises(TypeError):
        ai.WatchdogTimer("0.8")
    assert ai.WatchdogTimer.__doc__ == "看门狗定时器，用于监控函数执行时间"
    assert ai.WatchdogTimer.start.__doc__ == "启动看门狗" and ai.WatchdogTimer.stop.__doc__ == "停止看门狗"


# ---------------------------------------------------------- time-out decorator


def test_guarded_call_returns_raises_and_hands_arguments_on(ai, log):
    calls = []

    def operation(a, b=0, *rest, **named):
        """原函数说明"""
        calls.append((threading.current_thread(), a, b, rest, named))
        if a == "fail":
            raise ValueError("坏的输入")
        return None if a == "none" else (a, b, rest, named)

    guarded = ai.timeout_decorator(5)(operation)
    assert guarded(1, 2, 3, key="v") == (1, 2, (3,), {"key": "v"})
    assert guarded("none") is None
    with pytest.raises(ValueError, match="坏的输入"):
        guarded("fail")
    assert all(thread is not threading.current_thread() and thread.daemon for thread, *_ in calls)
    assert log.entries() == []
    assert (guarded.__name__, guarded.__doc__, guarded.__wrapped__) == ("operation", "原函数说明", operation)


def test_guarded_call_times_out_and_leaves_the_work_running(ai, log):
    release, finished = threading.Event(), threading.Event()

    def slow_operation():
        release.wait(10)
        finished.set()
        return "late"

    started = time.monotonic()
    with pytest.raises(TimeoutError) as caught:
        ai.timeout_decorator(1)(slow_operation)()
    waited = time.monotonic() - started
    assert str(caught.value) == "函数执行超时 (1秒)"
    assert 0.9 <= waited < 5  # the guard's second, not the work's ten
    assert log.entries() == [("error", "函数 slow_operation 执行超时 (1秒)")]
    assert not finished.is_set()
    release.set()
    assert finished.wait(5)  # the abandoned call still runs to its end


def test_operations_own_timeout_error_passes_through(ai, log):
    def operation():
        raise TimeoutError("上游超时")

    with pytest.raises(TimeoutError, match="上游超时"):
        ai.timeout_decorator(5)(operation)()
    assert log.entries() == []


@pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")
def test_thread_ended_by_exit_signal_gives_runtime_error(ai):
    def operation():
        raise SystemExit(3)

    with pytest.raises(RuntimeError) as caught:
        ai.timeout_decorator(5)(operation)()
    assert str(caught.value) == "函数 operation 未正常返回结果"


def test_concurrent_guarded_calls_are_independent(ai, log):
    release = threading.Event()
    guarded_slow = ai.timeout_decorator(1)(lambda: release.wait(5) and "slow")
    guarded_fast = ai.timeout_decorator(5)(lambda x: x * 2)
    outcome = {}

    def run_slow():
        try:
            guarded_slow()
        except TimeoutError as e:
            outcome["slow"] = str(e)

    t = threading.Thread(target=run_slow)
    t.start()
    outcome["fast"] = [guarded_fast(i) for i in range(5)]
    t.join(5)
    release.set()
    assert outcome == {"fast": [0, 2, 4, 6, 8], "slow": "函数执行超时 (1秒)"}


@pytest.mark.parametrize("value, got", [(30.0, "float"), ("30", "str"), (True, "bool"), (None, "NoneType")])
def test_decorator_needs_a_whole_number_of_seconds(ai, value, got):
    with pytest.raises(TypeError) as caught:
        ai.timeout_decorator(value)
    assert str(caught.value) == TYPE_MESSAGE.format("timeout_seconds", "int", got)


def test_decorator_defaults_to_thirty_seconds_and_binds_as_a_method(ai):
    guarded = ai.timeout_decorator()(lambda: None)
    assert guarded.timeout_seconds == 30

    class Service:
        @ai.timeout_decorator(5)
        def name(self, suffix):
            return type(self).__name__ + suffix

    assert Service().name("!") == "Service!"


# ------------------------------------------------------- dynamic load time-out


def _sized(path, size):
    with open(path, "wb") as f:
        f.truncate(size)
    return str(path)


MIB = 1048576


@pytest.mark.parametrize(
    "name, size, expected",
    [
        ("a.txt", 10, 5),
        ("notes.MD", 11 * MIB, 6),
        ("x.svg", 51 * MIB, 7),
        ("b.docx", 0, 10),
        ("c.XLSX", 20 * MIB, 13),
        ("d.gif", 60 * MIB, 15),
        ("e.doc", 1, 12),
        ("f.xls", 11 * MIB, 15),
        ("g.pptx", 51 * MIB, 18),
        ("h.PDF", 60 * MIB, 22),
        ("i.jpg", 10 * MIB, 15),
        ("j.jpeg", 10 * MIB + 1, 19),
        ("k.png", 50 * MIB, 19),
        ("l.bmp", 50 * MIB + 1, 22),
        ("m.tiff", 0, 15),
        ("n.webp", 0, 15),
        ("o.ppt", 0, 15),
        ("archive.tar.gz", 0, 10),
        ("report.pdf.txt", 0, 5),
        ("README", 0, 10),
        ("data.csv", 11 * MIB, 13),
        (".pdf", 0, 10),
        ("trailing.", 0, 10),
    ],
)
def test_dynamic_timeout_by_type_and_size(ai, tmp_path, log, name, size, expected):
    assert ai.get_dynamic_timeout(_sized(tmp_path / name, size)) == expected
    assert log.entries() == []


def test_dynamic_timeout_falls_back_to_fifteen(ai, tmp_path, log):
    missing = str(tmp_path / "gone.txt")
    assert ai.get_dynamic_timeout(missing) == 15
    ((level, message),) = log.entries()
    assert level == "warning"
    assert message.startswith(f"计算文件 {missing} 超时时间失败: ") and "No such file" in message


@pytest.mark.parametrize("value, got", [(None, "NoneType"), (pytest, "module")])
def test_dynamic_timeout_refuses_other_kinds(ai, tmp_path, log, value, got):
    import pathlib

    for bad, got_name in ((value, got), (pathlib.Path(tmp_path), type(pathlib.Path(tmp_path)).__name__)):
        with pytest.raises(TypeError) as caught:
            ai.get_dynamic_timeout(bad)
        assert str(caught.value) == TYPE_MESSAGE.format("file_path", "str", got_name)
    assert log.entries() == []


# ---------------------------------------------------- retrying file operation


class _Sleeps:
    def __init__(self):
        self.calls = []

    def sleep(self, seconds):
        self.calls.append(seconds)


@pytest.fixture
def sleeps(ai, monkeypatch):
    recorder = _Sleeps()
    monkeypatch.setattr(ai, "time", recorder)
    return recorder.calls


def _failing(errors, result="done"):
    errors = list(errors)
    calls = []

    def operation(*args, **kwargs):
        calls.append((args, kwargs))
        if errors:
            raise errors.pop(0)
        return result

    operation.calls = calls
    return operation


def test_retry_after_a_refusal(ai, log, sleeps):
    op = _failing([PermissionError("被占用")])
    assert ai.safe_file_operation(op, "a.txt", "b.txt", mode="x") == "done"
    assert op.calls == [(("a.txt", "b.txt"), {"mode": "x"})] * 2
    assert log.entries() == [("warning", "文件操作失败 (尝试 1/3): 被占用")]
    assert sleeps == [0.5]


def test_gives_up_after_the_last_attempt(ai, log, sleeps, tmp_path):
    missing = str(tmp_path / "missing.txt")
    assert ai.safe_file_operation(os.remove, missing) is None
    text = f"[Errno 2] No such file or directory: '{missing}'"
    assert log.entries() == [("warning", f"文件操作失败 (尝试 {i}/3): {text}") for i in (1, 2, 3)] + [
        ("error", f"文件操作最终失败: {text}")
    ]
    assert sleeps == [0.5, 1.0]


@pytest.mark.parametrize(
    "max_retries, calls, lines, pauses",
    [
        (1, 1, [("warning", "文件操作失败 (尝试 1/1): io"), ("error", "文件操作最终失败: io")], []),
        (0, 0, [], []),
        (-2, 0, [], []),
    ],
)
def test_attempt_count(ai, log, sleeps, max_retries, calls, lines, pauses):
    op = _failing([OSError("io")] * 5)
    assert ai.safe_file_operation(op, max_retries=max_retries) is None
    assert len(op.calls) == calls and log.entries() == lines and sleeps == pauses


def test_unexpected_error_is_not_retried(ai, log, sleeps):
    op = _failing([ValueError("格式错误")])
    assert ai.safe_file_operation(op) is None
    assert len(op.calls) == 1 and sleeps == []
    assert log.entries() == [("error", "文件操作出现未预期错误: 格式错误")]


def test_interrupt_passes_through(ai, log, sleeps):
    with pytest.raises(KeyboardInterrupt):
        ai.safe_file_operation(_failing([KeyboardInterrupt()]))
    assert log.entries() == []


@pytest.mark.parametrize("value, got", [(2.0, "float"), (True, "bool"), (None, "NoneType")])
def test_max_retries_must_be_a_whole_number(ai, value, got):
    op = _failing([])
    with pytest.raises(TypeError) as caught:
        ai.safe_file_operation(op, max_retries=value)
    assert str(caught.value) == TYPE_MESSAGE.format("max_retries", "int", got)
    assert op.calls == []
    assert ai.safe_file_operation.__doc__ == "安全的文件操作包装器，带重试机制"
