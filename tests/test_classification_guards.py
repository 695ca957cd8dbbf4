"""The guarded classification calls: trace lines around the call, errors handed
back, argument checks on the guard's thread, and the 30-second time-out."""

import threading
import time

import pytest

from conftest import make_model
from servers import reply


def traces(log):
    """(thread number, message) of every model-call trace line."""
    found = []
    for line in log.lines("info"):
        if line.startswith("[LLM-DEBUG][Thread-"):
            head, message = line.split("] ", 1)
            found.append((int(head[len("[LLM-DEBUG][Thread-") :]), message))
    return found


def wait_for_trace(log, prefix, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if any(message.startswith(prefix) for _, message in traces(log)):
            return True
        time.sleep(0.05)
    return False


def test_documentation_and_names(ai):
    assert ai.safe_classify_document.__doc__ == "带超时控制的文档分类函数（无全局锁，每线程独立LLM实例）"
    assert ai.safe_match_existing_categories.__doc__ == "带超时控制的现有分类匹配函数（无全局锁，每线程独立LLM实例）"
    assert ai.safe_classify_document.__name__ == "safe_classify_document"
    assert ai.safe_classify_document.timeout_seconds == 30
    assert ai.safe_match_existing_categories.timeout_seconds == 30


def test_classification_through_the_guard(ai, log, chat_server):
    chat_server.default = reply.json({"category": "合同", "subcategory": "采购合同", "confidence": 0.9})
    llm = make_model(chat_server)
    result = ai.safe_classify_document("合同正文", llm, None, "a.docx", {"content": True}, "Chinese")
    assert (result.category, result.subcategory) == ("合同", "采购合同")
    lines = traces(log)
    assert [m for _, m in lines] == ["开始分类...", "✅ 分类完成: 合同/采购合同"]
    # Both come from the guard's thread, not the caller's.
    assert lines[0][0] == lines[1][0] != threading.get_ident()


def test_slow_answer_within_the_guard(ai, log, chat_server):
    chat_server.default = reply.slow(0.5, reply.text("2. 合同"))
    assert ai.safe_match_existing_categories("正文", ["合同"], make_model(chat_server)) == "合同"
    assert [m for _, m in traces(log)] == ["开始匹配...", "✅ 匹配完成: 合同"]


def test_arguments_pass_positionally_and_the_record_unchanged(ai, log, monkeypatch):
    record = ai.FileClassification(category="A", subcategory="B", confidence=0.5)
    seen = []
    monkeypatch.setattr(ai, "classify_document", lambda *args, **kwargs: seen.append((args, kwargs)) or record)
    llm = object()
    assert ai.safe_classify_document(content="x", llm=llm, filename="f") is record
    assert seen == [(("x", llm, None, "f", None, "Chinese"), {})]

    matched = []
    monkeypatch.setattr(
        ai, "match_existing_categories", lambda *args, **kwargs: matched.append((args, kwargs)) or "财务"
    )
    assert ai.safe_match_existing_categories("x", ["财务"], llm, language="English") == "财务"
    assert matched == [(("x", ["财务"], llm, "", None, None, "English"), {})]
    assert [m for _, m in traces(log)][-2:] == ["开始匹配...", "✅ 匹配完成: 财务"]


@pytest.mark.parametrize(
    "guard, operation, args, trace",
    [
        ("safe_classify_document", "classify_document", ("x", None), "❌ 分类异常: 模型坏了"),
        ("safe_match_existing_categories", "match_existing_categories", ("x", ["A"], None), "❌ 匹配异常: 模型坏了"),
    ],
)
def test_errors_are_traced_and_handed_back(ai, log, monkeypatch, guard, operation, args, trace):
    error = ValueError("模型坏了")

    def failing(*a):
        raise error

    monkeypatch.setattr(ai, operation, failing)
    with pytest.raises(ValueError) as caught:
        getattr(ai, guard)(*args)
    assert caught.value is error
    assert [m for _, m in traces(log)][-1] == trace
    assert log.lines("error") == []


@pytest.mark.parametrize("answer", [7, ["财务"]])
def test_match_answer_that_is_no_text(ai, log, monkeypatch, answer):
    monkeypatch.setattr(ai, "match_existing_categories", lambda *a: answer)
    with pytest.raises(TypeError):
        ai.safe_match_existing_categories("x", ["A"], None)
    messages = [m for _, m in traces(log)]
    assert messages[:2] == ["开始匹配...", f"✅ 匹配完成: {answer}"] and messages[2].startswith("❌ 匹配异常: ")


def test_match_answer_may_be_absent(ai, log, monkeypatch):
    monkeypatch.setattr(ai, "match_existing_categories", lambda *a: None)
    assert ai.safe_match_existing_categories("x", ["A"], None) is None
    assert [m for _, m in traces(log)] == ["开始匹配...", "✅ 匹配完成: None"]


@pytest.mark.parametrize(
    "guard, kwargs, name",
    [
        ("safe_classify_document", {"content": None, "llm": None}, "content"),
        ("safe_classify_document", {"content": "x", "llm": None, "language": None}, "language"),
        ("safe_classify_document", {"content": "x", "llm": None, "reference_items": ["content"]}, "reference_items"),
        (
            "safe_match_existing_categories",
            {"content": "x", "existing_categories": ["A"], "llm": None, "custom_prompt": None},
            "custom_prompt",
        ),
        (
            "safe_match_existing_categories",
            {"content": "x", "existing_categories": ("A",), "llm": None},
            "existing_categories",
        ),
    ],
)
def test_wrong_argument_kinds_are_refused_without_trace(ai, log, monkeypatch, guard, kwargs, name):
    monkeypatch.setattr(ai, "classify_document", lambda *a: pytest.fail("must not run"))
    monkeypatch.setattr(ai, "match_existing_categories", lambda *a: pytest.fail("must not run"))
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        getattr(ai, guard)(**kwargs)
    assert log.entries() == []


def test_absent_custom_prompt_is_fine_for_classification(ai, monkeypatch):
    monkeypatch.setattr(
        ai, "classify_document", lambda *a: ai.FileClassification(category="A", subcategory="B", confidence=1)
    )
    assert ai.safe_classify_document("x", None, None).category == "A"


@pytest.mark.parametrize(
    "guard, operation, args, done",
    [
        ("safe_classify_document", "classify_document", ("x", None), "✅ 分类完成: 慢/很慢"),
        ("safe_match_existing_categories", "match_existing_categories", ("x", ["A"], None), "✅ 匹配完成: 慢"),
    ],
)
def test_time_out_leaves_the_call_running_and_its_trace_comes_later(ai, log, monkeypatch, guard, operation, args, done):
    release = threading.Event()
    answer = (
        ai.FileClassification(category="慢", subcategory="很慢", confidence=0.4)
        if operation == "classify_document"
        else "慢"
    )

    def slow(*a):
        release.wait(20)
        return answer

    monkeypatch.setattr(ai, operation, slow)
    # The module's guard with a 1-second time-out in place of its 30 seconds.
    shortened = ai.timeout_decorator(1)(getattr(ai, guard).__wrapped__)
    with pytest.raises(TimeoutError, match=r"^函数执行超时 \(1秒\)$"):
        shortened(*args)
    assert log.lines("error") == [f"函数 {guard} 执行超时 (1秒)"]
    assert not any(m.startswith("✅") for _, m in traces(log))
    release.set()
    assert wait_for_trace(log, done)


def test_hanging_model_never_holds_the_caller_longer_than_the_guard(ai, log, chat_server):
    chat_server.default = reply.hang()
    llm = make_model(chat_server)
    started = time.monotonic()
    with pytest.raises(TimeoutError, match=r"^函数执行超时 \(30秒\)$"):
        ai.safe_classify_document("合同正文", llm)
    elapsed = time.monotonic() - started
    assert 29 <= elapsed < 45
    assert "函数 safe_classify_document 执行超时 (30秒)" in log.lines("error")
    assert [m for _, m in traces(log)] == ["开始分类..."]
    # The abandoned call goes on: once the service answers, it ends normally
    # on its own thread and writes its closing trace line.
    chat_server.default = reply.json({"category": "合同", "subcategory": "迟到", "confidence": 0.8})
    chat_server.release_hanging()
    assert wait_for_trace(log, "✅ 分类完成: 合同/迟到")
    assert llm.request_timeout is None and llm.max_retries == 2
