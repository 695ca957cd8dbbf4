"""Merging similar top-level categories."""

from types import SimpleNamespace

import pytest

from consolidation_support import ScriptedModel, outline, random_names, rebuilt, reference_merge, tree_of
from pipeline_support import tree_names

from conftest import TEST_KEY, make_model
from servers import reply


@pytest.fixture(autouse=True)
def collections(ai, monkeypatch):
    """Garbage collections are recorded, with the generation asked for, instead of run."""
    calls = []
    monkeypatch.setattr(ai, "gc", SimpleNamespace(collect=lambda *generation: calls.append(generation)))
    return calls


@pytest.mark.parametrize("tree", [{}, {"unclassified": []}, tree_of([]), tree_of(["Finance"])])
def test_nothing_to_merge_gives_the_tree_itself(ai, log, tree):
    assert ai.simple_merge_categories(tree) is tree
    assert ai.merge_similar_categories(tree, llm=object()) is tree
    assert log.entries() == []


@pytest.mark.parametrize(
    "names, left",
    [
        (["Invoices", "Invoice"], ["Invoice"]),
        (["Project Plans", "Programs"], ["Programs"]),
        (["Date", "Data"], ["Date"]),
        (["AI", "Tax", "Fax"], ["AI", "Tax", "Fax"]),
        (["abcdef", "xyzdef", "xyzduv"], ["abcdef", "xyzduv"]),
        (["📷", "Finance", "", "🎵", "---"], ["📷", "Finance", "", "🎵", "---"]),
    ],
)
def test_without_a_model_the_name_rules_merge(ai, log, names, left):
    assert list(rebuilt(ai.merge_similar_categories, tree_of(names))["categories"]) == left
    assert log.entries() == []


def test_a_merged_node_stands_where_its_first_member_stood(ai):
    tree = tree_of({"Financial Reports": {"Q": ["a"], "Bills": ["b"]}, "Tax": {}, "Finance": {"Bills": ["c"], "X": []}})
    result = rebuilt(ai.simple_merge_categories, tree)
    assert outline(result) == [("Finance", ["Q", "Bills", "X"]), ("Tax", [])]
    assert tree_names(result)["Finance"]["Bills"] == ["b", "c"]


def test_rule_merge_agrees_with_the_reference(ai):
    tree = tree_of(random_names(200, "abcdeABİßΣς财务报 -_📷", (3, 12)))
    result, expected = rebuilt(ai.simple_merge_categories, tree), reference_merge(tree)
    assert result == expected and outline(result) == outline(expected)
    assert 20 < len(result["categories"]) < 180


def test_the_model_merges_into_the_earlier_name_without_chaining(ai):
    tree = tree_of(["Accounting", "Travel", "Bills", "Receipts"])
    llm = ScriptedModel("0.1", "0.9", "0.5", "0")
    for _ in range(2):
        result = rebuilt(ai.merge_similar_categories, tree, 0.8, llm)
        assert list(result["categories"]) == ["Accounting", "Travel", "Receipts"]
        assert tree_names(result)["Accounting"]["s1"] == ["Accounting-1", "Bills-1"]
        assert len(llm.prompts) == 4
    assert list(ai.merge_similar_categories(tree, 0.5, llm)["categories"]) == ["Accounting", "Travel"]


def test_an_error_costs_only_the_rest_of_its_batch(ai, log, monkeypatch, collections):
    names = [f"n{i:02d}" for i in range(45)]

    def similar(target, name, llm, threshold):
        if (target, name) == ("n00", "n03"):
            raise RuntimeError("坏了")
        return True

    monkeypatch.setattr(ai, "are_categories_similar", similar)
    result = tree_names(rebuilt(ai.merge_similar_categories, tree_of(names), llm=object()))
    assert list(result) == ["n00", "n03"]
    assert result["n03"]["s1"] == [f"{name}-1" for name in names[3:21]]
    assert log.lines("error") == ["比较类别相似性时出错: 坏了"]
    assert log.lines("info") == [f"处理第 {n}/3 批类别比较" for n in (1, 2, 3)]
    # Only the young generation: a full pass over the host's objects costs more than the comparisons.
    assert collections == [(0,)] * 3


def test_an_interrupt_ends_the_merge(ai):
    with pytest.raises(KeyboardInterrupt):
        ai.merge_similar_categories(tree_of(["A", "B"]), llm=ScriptedModel(KeyboardInterrupt()))


@pytest.mark.parametrize(
    "node, error",
    [
        ({}, KeyError),
        ({"subcategories": {"s": {}}}, KeyError),
        ({"subcategories": []}, TypeError),
        ({"subcategories": {"s": {"files": None}}}, TypeError),
    ],
)
def test_a_malformed_tree_raises(ai, log, node, error):
    tree = tree_of(["A"])
    tree["categories"]["B"] = node
    with pytest.raises(error):
        ai.simple_merge_categories(tree)
    with pytest.raises(error):
        ai.apply_aggregation_mapping(tree, {})
    assert log.entries() == []


FILLERS = ["Garden", "Music", "Letters", "Manuals", "Insurance", "Medical", "Car", "School", "Sports", "Pets", "Games"]
RUN_NAMES = ["Invoices", "Contracts", "Travel Photos", "Recipes", "Tax 2023", "Bills", "Conference Notes"]
RUN_NAMES += ["Holiday Pictures", "Tax 2024", "Invoice", "Receipts", *FILLERS]
ALIKE = {
    frozenset(["Invoices", "Bills"]): 0.9,
    frozenset(["Invoices", "Receipts"]): 0.9,
    frozenset(["Bills", "Receipts"]): 0.9,
    frozenset(["Travel Photos", "Holiday Pictures"]): 0.85,
}


def judge(answer_for):
    """A server handler that answers each similarity request with ``answer_for(pair, n)``, where n counts
    the requests so far, and the list of pairs asked."""
    asked = []

    def answer(request):
        lines = request.messages[-1]["content"].split("\n")
        asked.append((lines[0].removeprefix("类别1: "), lines[1].removeprefix("类别2: ")))
        return answer_for(asked[-1], len(asked))

    return answer, asked


def judging_model(refused):
    """Scores pairs the way chat models word it; the pairs in ``refused`` are answered once with a 401."""
    high = ["<think>类别1与类别2都是同一类单据</think>\n0.9", "相似度约为85%", "9/10"]
    low = [
        "类别1和类别2的相似度为0.1",
        "{a} 和 {b} 的相似度为 0",
        "<think>类别1是{a}，类别2是{b}</think>\n0.05",
        "10%",
        "1/10",
    ]

    def answer(pair, count):
        if frozenset(pair) in refused:
            refused.remove(frozenset(pair))
            return reply.unauthorized(echo="full")
        styles = high if frozenset(pair) in ALIKE else low
        return reply.text(styles[count % len(styles)].format(a=pair[0], b=pair[1]))

    return judge(answer)


def test_a_run_sized_tree_is_merged_by_a_model_and_merged_again_from_the_cache(ai, chat_server, log):
    answer, asked = judging_model(refused={frozenset(["Contracts", "Conference Notes"])})
    chat_server.handler = answer
    llm = make_model(chat_server)
    log.clear()
    tree = tree_of(RUN_NAMES)

    result = rebuilt(ai.merge_similar_categories, tree, 0.8, llm)
    # The model failed for Contracts and Conference Notes, so their common beginning decided.
    assert (
        list(result["categories"])
        == ["Invoices", "Contracts", "Travel Photos", "Recipes", "Tax 2023", "Tax 2024"] + FILLERS
    )
    assert tree_names(result)["Invoices"]["s1"] == ["Invoices-1", "Bills-1", "Invoice-1", "Receipts-1"]
    assert tree_names(result)["Travel Photos"]["s2"] == ["Travel Photos-2", "Holiday Pictures-2"]
    assert len(asked) == len(set(map(frozenset, asked))) < len(RUN_NAMES) * (len(RUN_NAMES) - 1) // 2
    assert not {"Bills", "Receipts", "Holiday Pictures", "Conference Notes", "Invoice"} & {first for first, _ in asked}
    assert {"Invoice"}.isdisjoint(name for pair in asked for name in pair)
    assert log.lines("info") == ["处理第 1/2 批类别比较", "处理第 2/2 批类别比较"]
    (error,) = log.lines("error")
    assert error.startswith("使用LLM判断类别相似性时出错: ") and "401" in error and TEST_KEY not in error

    # Only what was not settled is asked again: the refused pair, and the pairs
    # that Conference Notes, now free, makes with the later targets.
    first_run = set(asked)
    asked.clear()
    result = rebuilt(ai.merge_similar_categories, tree, 0.8, llm)
    assert asked[0] == ("Contracts", "Conference Notes") and first_run & set(asked) == {asked[0]}
    assert all("Conference Notes" in pair for pair in asked)
    assert list(result["categories"])[4:7] == ["Tax 2023", "Conference Notes", "Tax 2024"]


def test_unrelated_categories_stay_apart_however_a_model_words_a_low_score(ai, chat_server, similarity_cache):
    low = [
        "<think>They hold different things.</think>\nStep 1: compare what each holds.\nStep 2: they differ.\nAnswer: 0",
        "{a} vs {b}: 0",
        "1. {a}是一类\n2. {b}是另一类\n结论：0",
        "两者年份不同（2023 vs 2024），相似度0",
        "2分（满分为10分）",
        "满分10分，我给3分",
        "2 (out of 10)",
        "Rating: 2 of 10",
        "3 on a 1-10 scale",
    ]

    def answer(pair, count):
        if set(pair) == {"Contracts", "Agreements"}:
            return reply.text("0,9")
        return reply.text(low[count % len(low)].format(a=pair[0].lower(), b=pair[1].lower()))

    chat_server.handler, asked = judge(answer)
    llm = make_model(chat_server)
    tree = tree_of(["Q1 Sales", "Contracts", "Q2 Sales", "Meeting Notes", "Agreements", "年度总结", "年度计划"])
    for _ in range(2):
        result = rebuilt(ai.merge_similar_categories, tree, 0.8, llm)
        assert list(result["categories"]) == [
            "Q1 Sales",
            "Contracts",
            "Q2 Sales",
            "Meeting Notes",
            "年度总结",
            "年度计划",
        ]
        assert tree_names(result)["Contracts"]["s1"] == ["Contracts-1", "Agreements-1"]
        # The second merge is answered from the cache.
        assert len(asked) == 17
    assert similarity_cache.pop(("agreements", "contracts")) == 0.9
    assert len(similarity_cache) == 16 and max(similarity_cache.values()) <= 0.3
