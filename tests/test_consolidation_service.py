"""Consolidation against a service that stops answering, fails on every call or
is slow: once it has plainly failed in a call, the rules decide the rest, at
once, and nothing they decide that way is remembered."""

import re
import threading
import time

import pytest

from consolidation_support import outline, rebuilt, tree_of
from pipeline_support import make_files, placed_paths, tree_names

from conftest import TEST_KEY, make_model
from lib.async_scanner import cache_manager, thread_manager
from servers import reply

# No two of them are alike by the name rules, and none is in the predefined table.
NAMES = ["Garden", "Music", "Letters", "Manuals", "Insurance", "Medical", "Car", "School", "Sports", "Pets"]
NAMES += ["Games", "Boats", "Kitchen", "Weather", "Flights", "Jewelry", "Opera", "Hiking", "Yoga", "Zoo"]

MERGE_GAVE_UP = "LLM服务已无法正常使用（{}），其余类别改用规则判断，结果不缓存"
PLAN_GAVE_UP = "LLM服务已无法正常使用（{}），其余批次不再请求LLM"


@pytest.fixture
def short_waits(ai, monkeypatch):
    """A request may go unanswered for 0.3 seconds instead of 20."""
    monkeypatch.setattr(ai, "_CONSOLIDATION_ANSWER_WAIT", 0.3, raising=False)


@pytest.fixture
def no_retries():
    """The models of these tests fail at once instead of after three retries and their pauses."""

    def model(server):
        llm = make_model(server)
        llm.root_client = llm.root_client.with_options(max_retries=0)
        llm.client = llm.root_client.chat.completions
        return llm

    return model


def within(seconds, operation, *args):
    """The result of an operation that must end within so many seconds; it runs on
    a thread of its own, so that a hang fails the test instead of holding it."""
    outcome = {}

    def target():
        try:
            outcome["result"] = operation(*args)
        except BaseException as error:  # raised again on the test's thread
            outcome["error"] = error

    thread = threading.Thread(target=target, daemon=True)
    started = time.monotonic()
    thread.start()
    thread.join(seconds)
    assert not thread.is_alive(), f"still running after {seconds} s"
    if "error" in outcome:
        raise outcome["error"]
    return outcome["result"], time.monotonic() - started


def similarity_questions(server):
    return [r for r in server.api_requests if "类别1: " in str(r.messages[-1]["content"])]


def test_a_merge_asks_a_service_that_never_answers_once(ai, chat_server, log, short_waits, similarity_cache):
    chat_server.default = reply.hang()
    # Pairs alike by their names, among names that are not.
    names = ["Invoices", *NAMES[:8], "Invoice Copies", *NAMES[8:], "Contracts", "Contract Drafts"]
    tree = tree_of(names)
    result, seconds = within(20, rebuilt, ai.merge_similar_categories, tree, 0.8, make_model(chat_server))
    assert seconds < 5
    assert [name for name, _ in outline(result)] == ["Invoices", *NAMES, "Contracts"]
    assert tree_names(result)["Invoices"]["s1"] == ["Invoices-1", "Invoice Copies-1"]
    assert len(chat_server.api_requests) == 1
    assert log.lines("warning") == [MERGE_GAVE_UP.format("0.3 秒内没有回答")]
    assert log.lines("error") == []
    assert similarity_cache == {}
    chat_server.release_hanging()


def test_a_merge_stops_after_three_failures_in_a_row_and_asks_again_next_time(
    ai, chat_server, log, no_retries, similarity_cache
):
    chat_server.default = reply.server_error()
    llm = no_retries(chat_server)
    tree = tree_of(NAMES)
    for _ in range(2):
        log.clear()
        result = rebuilt(ai.merge_similar_categories, tree, 0.8, llm)
        assert list(result["categories"]) == NAMES
        errors = log.lines("error")
        assert len(errors) == 3 and all(e.startswith("使用LLM判断类别相似性时出错: ") and "500" in e for e in errors)
        assert log.lines("warning") == [MERGE_GAVE_UP.format("连续 3 次请求失败")]
        assert similarity_cache == {}
    assert len(chat_server.api_requests) == 6


def test_failures_that_are_not_in_a_row_leave_the_model_to_judge(ai, chat_server, log, no_retries, similarity_cache):
    answers = iter([reply.server_error(), reply.server_error(), reply.text("0.1")] * 20)
    chat_server.handler = lambda request: next(answers)
    names = NAMES[:8]
    result = rebuilt(ai.merge_similar_categories, tree_of(names), 0.8, no_retries(chat_server))
    assert list(result["categories"]) == names
    assert len(chat_server.api_requests) == 28
    assert log.lines("warning") == []
    assert len(similarity_cache) == 28 // 3


@pytest.mark.parametrize("answer", [reply.empty(), reply.text("<think>两个类别都是"), reply.text("   ")])
def test_empty_answers_count_as_failures(ai, chat_server, log, answer, similarity_cache):
    chat_server.default = answer
    result = rebuilt(ai.merge_similar_categories, tree_of(NAMES), 0.8, make_model(chat_server))
    assert list(result["categories"]) == NAMES
    assert len(chat_server.api_requests) == 3
    assert log.lines("error") == ["使用LLM判断类别相似性时出错: LLM的回答为空"] * 3
    assert log.lines("warning") == [MERGE_GAVE_UP.format("连续 3 次请求失败")]
    assert similarity_cache == {}


def test_a_slow_service_is_asked_no_longer_than_the_budget(ai, chat_server, log, monkeypatch, similarity_cache):
    monkeypatch.setattr(ai, "_CONSOLIDATION_TIME_BUDGET", 1, raising=False)
    chat_server.default = reply.slow(0.25, reply.text("0.1"))
    result, seconds = within(20, rebuilt, ai.merge_similar_categories, tree_of(NAMES), 0.8, make_model(chat_server))
    assert list(result["categories"]) == NAMES
    assert seconds < 2
    assert 2 <= len(chat_server.api_requests) <= 5
    assert log.lines("warning") == [MERGE_GAVE_UP.format("已用完 1 秒的时间预算")]
    # What the model answered in time counts, and is remembered.
    assert len(similarity_cache) in (len(chat_server.api_requests), len(chat_server.api_requests) - 1)


def test_what_is_remembered_still_decides_once_the_service_is_gone(ai, chat_server, log, short_waits, similarity_cache):
    similarity_cache.update({("garden", "sports"): 0.9, ("car", "zoo"): 0.85})
    chat_server.default = reply.hang()
    result, _ = within(20, rebuilt, ai.merge_similar_categories, tree_of(NAMES), 0.8, make_model(chat_server))
    assert tree_names(result)["Garden"]["s1"] == ["Garden-1", "Sports-1"]
    assert tree_names(result)["Car"]["s2"] == ["Car-2", "Zoo-2"]
    assert len(result["categories"]) == len(NAMES) - 2
    assert len(chat_server.api_requests) == 1
    chat_server.release_hanging()


def many_names(count):
    return [f"{word}{n}" for n, word in zip(range(count), ["Rx", "Qz", "Wv", "Jk"] * count)]


def test_aggregation_asks_a_service_that_never_answers_once(ai, chat_server, log, short_waits):
    chat_server.default = reply.hang()
    tree = tree_of(many_names(120))
    result, seconds = within(20, rebuilt, ai.intelligent_aggregate_categories, tree, make_model(chat_server))
    assert seconds < 5
    assert result == ai.simple_aggregate_categories(tree, 8, "Chinese")
    assert len(chat_server.api_requests) == 1
    assert log.lines("warning") == [PLAN_GAVE_UP.format("0.3 秒内没有回答"), "未能获取有效的聚合方案，使用简单聚合方式"]
    assert [line for line in log.lines("info") if line.startswith("处理第")] == ["处理第 1/3 批类别"]
    chat_server.release_hanging()


def test_aggregation_stops_after_three_failed_batches(ai, chat_server, log, no_retries):
    chat_server.default = reply.server_error()
    tree = tree_of(many_names(200))
    result = rebuilt(ai.intelligent_aggregate_categories, tree, no_retries(chat_server))
    assert result == ai.simple_aggregate_categories(tree, 8, "Chinese")
    assert len(chat_server.api_requests) == 3
    warnings = log.lines("warning")
    assert [w.split(": ")[0] for w in warnings[:3]] == [f"第 {i} 批LLM调用异常，跳过此批次聚合" for i in (1, 2, 3)]
    assert warnings[3:] == [PLAN_GAVE_UP.format("连续 3 次请求失败"), "未能获取有效的聚合方案，使用简单聚合方式"]


def test_a_plan_that_came_in_time_is_kept(ai, chat_server, log, short_waits):
    names = many_names(120)
    plan = {"aggregation_plan": {"Group": names[:50]}}
    chat_server.script(reply.json(plan), reply.hang())
    result, _ = within(20, rebuilt, ai.intelligent_aggregate_categories, tree_of(names), make_model(chat_server))
    assert list(result["categories"])[:1] == ["Group"] and len(result["categories"]) == 71
    assert len(chat_server.api_requests) == 2
    assert log.lines("warning") == [PLAN_GAVE_UP.format("0.3 秒内没有回答")]
    chat_server.release_hanging()


def test_a_directory_run_whose_service_dies_after_classifying_ends_in_seconds(
    ai, chat_server, tmp_path, log, short_waits, similarity_cache
):
    """Each file is classified into a category of its own; then every request hangs."""

    def answer(request):
        text = str(request.messages[-1]["content"])
        found = re.search(r"话题：(\w+)", text)
        if "类别1: " in text or "aggregation_plan" in text or not found:
            return reply.hang()
        return reply.json({"category": found.group(1), "subcategory": "general", "confidence": 0.9})

    chat_server.handler = answer
    cache_manager.clear()
    thread_manager.workers, thread_manager.error = 4, None
    records = make_files(tmp_path, [(f"{name}.txt", f"话题：{name}") for name in NAMES])
    run = lambda: ai.process_directory(  # noqa: E731
        records, str(tmp_path / "out"), llm_type="custom", api_base=chat_server.url, api_key=TEST_KEY, model_name="m"
    )
    try:
        tree, seconds = within(60, run)
    finally:
        chat_server.handler = None
        chat_server.release_hanging()
        cache_manager.clear()
    assert seconds < 10
    # The keyword rules regrouped the tree, as they do without a plan.
    assert list(tree["categories"]) == list(ai.simple_aggregate_categories(tree_of(NAMES))["categories"])
    assert sorted(placed_paths(tree)) == sorted(r["file_path"] for r in records)
    assert tree["unclassified"] == []
    assert log.lines("warning")[-3:] == [
        MERGE_GAVE_UP.format("0.3 秒内没有回答"),
        PLAN_GAVE_UP.format("0.3 秒内没有回答"),
        "未能获取有效的聚合方案，使用简单聚合方式",
    ]
    assert similarity_cache == {}
