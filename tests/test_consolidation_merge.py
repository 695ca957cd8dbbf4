"""Merging similar top-level categories."""

from types import SimpleNamespace

import pytest

from consolidation_support import ScriptedModel, outline, random_names, rebuilt, reference_merge, tree_of
from pipeline_support import tree_names


@pytest.fixture(autouse=True)
def collections(ai, monkeypatch):
    """Garbage collections are counted instead of run."""
    calls = []
    monkeypatch.setattr(ai, "gc", SimpleNamespace(collect=lambda: calls.append(1)))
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
    assert len(collections) == 3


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
