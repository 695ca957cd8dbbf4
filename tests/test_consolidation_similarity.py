"""Whether two category names mean the same: by the name rules, and by a model."""

import itertools
import threading
from types import SimpleNamespace

import pytest

from consolidation_support import ScriptedModel, random_names, reference_distance

from conftest import make_model
from servers import reply


def test_edit_distance_counts_code_points_like_the_reference(ai):
    texts = ["", "flaw", "lawn", "Flaw", "财务报表", "财务报告", "📷a", "🎵a", "a\udc80", "a\0b"]
    texts += random_names(30, "ab财📷", (1, 9))
    for first, second in itertools.product(texts, repeat=2):
        assert ai.levenshtein_distance(s1=first, s2=second) == reference_distance(first, second)


@pytest.mark.parametrize(
    "first, second, similar",
    [
        ("Invoices", "invoice", True),
        ("Q3_Report!", "q3 report", True),
        ("财务报表", "财务报告", True),
        ("合同", "合约", False),
        ("abc", "abd", False),
        ("abcdefghij", "xbcdyfghiz", True),
        ("abcdefghij", "xbcdyfgwiz", False),
        ("ΟΣ", "οσ", True),
        ("①", "第①章", True),
        ("", "Finance", False),
        ("---", "Finance", False),
        ("📷", "🎵", False),
        ("📷", "📷", True),
        ("Ⓐ", "ⓐ", True),
    ],
)
def test_name_rules(ai, first, second, similar):
    assert ai.are_categories_similar_simple(first, second) is similar
    assert ai.are_categories_similar_simple(second, first) is similar


@pytest.mark.parametrize(
    "answer, score",
    [
        ("0.85", 0.85),
        ("1", 1.0),
        ("85", 1.0),
        ("-0.5", 0.5),
        (".3", 0.3),
        ("０．９", 0.9),
        ("相似度为0.9，而不是0.2", 0.9),
        ("类别1和类别2的相似度为0.1", 0.1),
        ("类别1和类别2的相似度为0", 0.0),
        ("类别 1 和类别 2 的相似度为 0", 0.0),
        ("Category 1 and Category 2: 0", 0.0),
        ("Web 2.0 和 Q1 Sales 的相似度为 0", 0.0),
        ("这2个类别0.1", 0.1),
        ("3 letters in common: 0.4", 0.4),
        ("They share 2 words; I'd say 0.6", 0.6),
        ("<think>类别1也许是0.9</think>0.1", 0.1),
        ("I would rate the similarity 2 out of 10", 0.2),
        ("Similarity: 7.5 out of 10.", 0.75),
        ("相似度：2分（满分10分）", 0.2),
        ("相似度 8 分(满分 10 分)", 0.8),
        ("Categories 1 and 2 have a similarity of 0", 0.0),
        ("Category #1 and Category #2: 0", 0.0),
        ("第1类和第2类的相似度为0", 0.0),
        ("第2个类别与第1个类别的相似度为0", 0.0),
        ("2024/05/01 评估：相似度 0.1", 0.1),
        ("2024-05-01 相似度 0", 0.0),
        ("2024年5月1日：相似度为0", 0.0),
        ("这两个类别 0", 0.0),
        ("category similarity 0.9", 0.9),
        ("也许是0.9</think>\n0.1", 0.1),
        ("30%", 0.3),
        ("12.5 ％", 0.125),
        ("3/10", 0.3),
        ("7.5 / 10", 0.75),
        ("0/0", 0.0),
        ([{"type": "text", "text": "0.8"}], 0.8),
    ],
)
def test_score_is_read_from_the_answer(ai, similarity_cache, answer, score):
    assert ai.are_categories_similar("Web 2.0", "Q1 Sales", ScriptedModel(answer)) is (score >= 0.8)
    assert similarity_cache == {("q1 sales", "web 2.0"): score}


THINKING = (
    "<think>"
    + "The user wants one number. Contracts bind two parties; meeting notes record a talk. " * 40
    + "</think>\n"
)
STEPS = "Step 1: Compare what each category holds.\nStep 2: Contracts are agreements, meeting notes are records.\n"
LIST = "1. Contracts bind parties\n2. Meeting notes record talks\n3. Nothing else is shared\n"


@pytest.mark.parametrize(
    "names, answer, score",
    [
        # After numbered steps or a list, the verdict counts, not the step number.
        (None, STEPS + "Step 3: They differ.\n\nAnswer: 0", 0.0),
        (("合同", "会议纪要"), "1. 合同是法律文件\n2. 会议纪要是记录\n结论：0", 0.0),
        (("合同", "会议纪要"), "第1步：比较两个名称\n第2步：两者用途不同\n0", 0.0),
        (None, LIST + "\n0.1", 0.1),
        (None, THINKING + STEPS + "Step 3: They share nothing.\n\nFinal answer: 0.05", 0.05),
        (None, "Step 1 of 2: compare. Step 2 of 2: they differ, so 0", 0.0),
        # A name echoed in another case, or only its numbered word.
        (("Q1 Sales", "Q2 Sales"), "q1 sales vs q2 sales: 0", 0.0),
        (("Q1 Sales", "Q2 Sales"), "Q1 and q2 are different quarters: 0.2", 0.2),
        (("Project 7", "Project 9"), "7 and 9 are different projects: 0", 0.0),
        # Years and dates.
        (("年度总结", "年度计划"), "两者年份不同（2023 vs 2024），相似度0", 0.0),
        (None, "Reviewed on May 1: 0.1", 0.1),
        # Scores out of ten, the scale before or after the number.
        (None, "2分（满分为10分）", 0.2),
        (None, "满分10分，我给3分", 0.3),
        (None, "10分制，我给9分", 0.9),
        (None, "我给3分（10分制）", 0.3),
        (None, "10分满分，我给2分", 0.2),
        (None, "2 (out of 10)", 0.2),
        (None, "Rating: 2 of 10", 0.2),
        (None, "3 on a 1-10 scale", 0.3),
        (None, "On a scale of 1 to 10, I would give it a 2.", 0.2),
        (None, "在1到10的范围内，我给2分", 0.2),
        (None, "按1-10分打分：8", 0.8),
        (None, "Score: 8.5 out of 10", 0.85),
        # A decimal comma.
        (None, "0,9", 0.9),
        (None, "相似度为0,15", 0.15),
        # A verdict label beats a number that only explains; the answer's own first line beats both.
        (None, "0.2\n\nExplanation: 1 would mean the same", 0.2),
        (None, "0\n\nA similarity of 1 would mean the same concept.", 0.0),
        (None, "Similarity of purpose: 0.6 at first sight.\nFinal answer: 0.1", 0.1),
        (None, "A score of 1 means identical and 0 means unrelated. These two: 0.1", 0.1),
        (None, "1表示完全相同，0表示完全不同。这两个类别：0.1", 0.1),
        (None, "0 = unrelated, 1 = the same; these two: 0.1", 0.1),
        (None, "若为1则表示完全相同，这里是0.2", 0.2),
        (None, "在0到1之间，我给0.2", 0.2),
        (None, "0，表示完全不同", 0.0),
        # What read right before still does.
        (None, "1.", 1.0),
        (None, "1. Both are agreements of a kind.", 1.0),
        (None, "1) They differ.\n0", 0.0),
        (None, "1\n\n两者完全相同", 1.0),
        (None, "0.9 - both are agreements", 0.9),
        (None, THINKING + "相似度：0.85", 0.85),
    ],
)
def test_the_score_is_the_verdict_of_a_chatty_answer(ai, chat_server, similarity_cache, names, answer, score):
    first, second = names or ("Contracts", "Meeting Notes")
    chat_server.default = reply.text(answer)
    assert ai.are_categories_similar(first, second, make_model(chat_server)) is (score >= 0.8)
    assert similarity_cache == {tuple(sorted([first.lower(), second.lower()])): pytest.approx(score)}


def test_a_pair_is_asked_once_and_judged_by_each_threshold(ai, chat_server):
    del ai.are_categories_similar.similarity_cache
    chat_server.default = reply.text("0.75")
    llm = make_model(chat_server)
    assert not ai.are_categories_similar("Q3-{Report}", "q3 {report}\udc80", llm)
    assert ai.are_categories_similar("Q3 {REPORT}\udc80", "q3-{report}", llm, threshold=0.7)
    (request,) = chat_server.api_requests
    system, user = request.messages
    assert system["role"] == "system" and system["content"].split("\n")[1] == " " * 12
    assert user["content"].startswith("类别1: Q3-{Report}\n类别2: q3 {report}\ufffd\n\n这两个类别")


def test_names_that_decide_themselves_never_reach_the_model(ai, similarity_cache):
    llm = ScriptedModel("1")
    assert ai.are_categories_similar("Invoices", "INVOICES", llm)
    assert ai.are_categories_similar("Finance", "finance reports", llm, 0.95)
    assert not ai.are_categories_similar("Finance", "finance reports", llm, 0.95)
    assert similarity_cache == {("invoices", "invoices"): 1.0, ("finance", "finance reports"): 0.9}
    assert ai.are_categories_similar("📷", "📷", llm)
    for pair in [("", "Finance"), ("Tax Forms", " "), ("📷", "📷 Photos"), ("📷", "🎵")]:
        assert not ai.are_categories_similar(*pair, llm)
    assert llm.prompts == []


@pytest.mark.parametrize(
    "answer",
    ["类别1和类别2无法判断", "Step 1: compare the names.\nStep 2: I cannot tell.", "1. 财务\n2. 合同\n无法判断"],
)
def test_an_answer_without_a_score_leaves_it_to_the_rules(ai, log, similarity_cache, answer):
    assert ai.are_categories_similar("财务报表", "财务报告", ScriptedModel(answer))
    assert not ai.are_categories_similar("合同", "合约", ScriptedModel(answer))
    assert list(similarity_cache.values()) == [1.0, 0.0]
    assert log.entries() == [("warning", "无法从LLM响应中提取相似度值: " + answer)] * 2


@pytest.mark.parametrize("answer", ["", "  \n", "<think>也许是1", "<think>0.9</think>", [{"type": "text", "text": ""}]])
def test_an_empty_answer_is_a_failure_and_not_remembered(ai, chat_server, log, similarity_cache, answer):
    assert ai.are_categories_similar("财务报表", "财务报告", ScriptedModel(answer))
    assert not ai.are_categories_similar("合同", "合约", ScriptedModel(answer))
    assert similarity_cache == {}
    assert log.entries() == [("error", "使用LLM判断类别相似性时出错: LLM的回答为空")] * 2
    # Asked again later, the model's answer counts.
    chat_server.script(reply.empty(), reply.text("0.9"))
    llm = make_model(chat_server)
    assert not ai.are_categories_similar("Contracts", "Agreements", llm)
    assert ai.are_categories_similar("Contracts", "Agreements", llm)
    assert similarity_cache == {("agreements", "contracts"): 0.9}


def test_a_failure_is_answered_by_the_rules_and_not_remembered(ai, chat_server, log):
    chat_server.script(reply.unauthorized(echo="full"), reply.text("0.1"))
    llm = make_model(chat_server)
    for failing in (llm, None, ScriptedModel(SimpleNamespace())):
        assert ai.are_categories_similar("Contracts", "Conference Notes", failing)
    assert [line.split(": ")[0] for line in log.lines("error")] == ["使用LLM判断类别相似性时出错"] * 3
    assert not ai.are_categories_similar("Contracts", "Conference Notes", llm)


def test_an_ollama_answer_counts(ai, ollama_server):
    ollama_server.default = reply.text("<think>类别1是合同</think>\n0.1")
    llm = ai.create_llm("ollama", "qwen")
    llm.base_url = ollama_server.base_url
    assert not ai.are_categories_similar("Contracts", "Conference Notes", llm)


def test_threads_are_answered_at_the_same_time_and_share_the_cache(ai, chat_server, similarity_cache):
    # Each answer waits until both questions have arrived: a lock held across a request would break the barrier.
    both_asked = threading.Barrier(2, timeout=10)

    def answer(request):
        both_asked.wait()
        return reply.text("0.9")

    chat_server.handler = answer
    pairs = [("Receipts", "Bills"), ("Photos", "Pictures")]
    models = [make_model(chat_server) for _ in pairs]
    results = {}
    threads = [
        threading.Thread(
            target=lambda pair=pair, llm=llm: results.update({pair: ai.are_categories_similar(*pair, llm)})
        )
        for pair, llm in zip(pairs, models)
    ]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(30)
    assert results == dict.fromkeys(pairs, True)
    assert similarity_cache == {("bills", "receipts"): 0.9, ("photos", "pictures"): 0.9}
