"""Regrouping categories: by a given mapping, the predefined table, the keyword rules and a model's plan."""

import json
from types import SimpleNamespace

import pytest

from consolidation_support import ScriptedModel, outline, rebuilt, tree_of
from pipeline_support import make_files, models, tree_names  # noqa: F401  (fixture)

from conftest import TEST_KEY, make_model
from servers import reply

NO_PLAN = ("warning", "未能获取有效的聚合方案，使用简单聚合方式")


def unknown_names(count):
    """Names that no keyword matches."""
    return [f"杂{i:03d}" for i in range(count)]


def plan(value):
    return json.dumps({"aggregation_plan": value}, ensure_ascii=False)


def problems(log):
    return [entry for entry in log.entries() if entry[0] in ("warning", "error")]


def test_a_moved_category_becomes_one_subcategory(ai, log):
    tree = tree_of({"A": {"s1": ["1"], "s2": ["2"]}, "B": {"s3": ["3"]}, "C": {"B": ["4"], "s5": ["5"]}})
    result = rebuilt(ai.apply_aggregation_mapping, tree, {"A": "B", "B": "C", "C": "C", "absent": "D"})
    assert tree_names(result) == {"B": {"A": ["1", "2"]}, "C": {"B": ["3", "4"], "s5": ["5"]}}
    assert log.entries() == [("info", "聚合完成，类别数量从 3 减少到 2")]
    assert ai.apply_aggregation_mapping({"categories": {}}, {}) == {"categories": {}, "unclassified": []}


def test_a_plan_from_the_host_is_applied_as_it_is(ai):
    result = rebuilt(ai.apply_aggregation_plan, tree_of(["A", "B", "AB"]), {"X": ["A", "B"], "Y": ("B",), "a/b": "AB"})
    assert outline(result) == [("X", ["A"]), ("Y", ["B"]), ("a/b", ["AB"])]


@pytest.mark.parametrize("language, first, count", [("Chinese", "文档资料", 150), ("chinese", "Documents", 117)])
def test_each_call_gets_a_whole_table_of_its_own(ai, language, first, count):
    ai.get_predefined_category_mapping(language)[first].clear()
    table = ai.get_predefined_category_mapping(language)
    assert (next(iter(table)), len(table), sum(map(len, table.values()))) == (first, 10, count)


@pytest.mark.parametrize(
    "language, name, main",
    [
        ("English", "Tutorial Video", "Videos & Audio"),
        ("English", "Tutorials", "Study Materials"),
        ("English", "Port", "Documents"),
        ("English", "Certificates", "Personal Files"),
        ("English", "documents", "Documents"),
        ("Chinese", "设计稿", "项目资料"),
        ("Chinese", "平面设计", "创意设计"),
        ("Chinese", "财务报表", "工作文件"),
        ("Chinese", "Logo", "创意设计"),
    ],
)
def test_predefined_table(ai, log, language, name, main):
    result = rebuilt(ai.apply_predefined_category_mapping, tree_of([name, "其他"]), language)
    assert outline(result) == [(main, [name]), ("其他", ["s1", "s2"])]
    assert log.entries()[:2] == [("debug", f"预定义规则映射: {name} -> {main}"), ("info", "应用 1 条预定义映射规则")]


def test_nothing_to_regroup_gives_the_tree_itself(ai, log):
    for tree in ({}, {"unclassified": []}):
        assert ai.apply_predefined_category_mapping(tree) is tree
        assert ai.simple_aggregate_categories(tree, -1) is tree
    for tree in ({}, tree_of([])):
        assert ai.intelligent_aggregate_categories(tree) is tree
    tree = tree_of(["Documents", "Misc"])
    assert ai.simple_aggregate_categories(tree, 2) is tree
    assert log.entries() == []
    assert ai.apply_predefined_category_mapping(tree, "English") is tree
    assert log.lines() == ["没有找到可以应用的预定义映射规则"]


@pytest.mark.parametrize(
    "language, groups",
    [
        (
            "English",
            {"Documents": ["API Documentation"], "Office Files": ["Passwords"], "Other Files": ["Doc", "发票"]},
        ),
        ("english", {"文档资料": ["技术文档"], "技术文档": ["rest api"], "财务相关": ["发票"], "其他文件": ["Legal"]}),
    ],
)
def test_keyword_rules(ai, language, groups):
    tree = tree_of([name for names in groups.values() for name in names])
    assert outline(rebuilt(ai.simple_aggregate_categories, tree, 3, language)) == list(groups.items())


def test_the_threshold_counts_after_the_predefined_table(ai, log):
    llm = ScriptedModel(plan({}))
    result = rebuilt(ai.intelligent_aggregate_categories, tree_of(["合同", "协议", *unknown_names(9)]), llm)
    assert list(result["categories"]) == ["文档资料", *unknown_names(9)] and llm.prompts == []
    assert log.lines()[-1] == "当前类别数量(10)未达到聚合阈值(10)，无需进一步聚合"

    result = rebuilt(ai.intelligent_aggregate_categories, tree_of(["合同", *unknown_names(10)]))
    assert outline(result) == [("文档资料", ["合同"]), ("其他文件", unknown_names(10))]
    assert problems(log) == [("warning", "未提供LLM模型，使用简单聚合方式")]


def test_the_plans_of_all_batches_are_joined(ai, log):
    names = unknown_names(170)
    llm = ScriptedModel(
        "<think>先写 {草稿}</think>方案如下：\n```json\n" + plan({"甲": names[:50]}) + "\n```\n完毕",
        plan({"乙": names[50], "甲": names[51:100]}),
        ConnectionError("断开"),
        plan([["乙", names[150:]]]),
    )
    result = rebuilt(ai.intelligent_aggregate_categories, tree_of(names), llm)
    assert outline(result) == [
        ("甲", names[:50] + names[51:100]),
        ("乙", [names[50], *names[150:]]),
        *[(name, ["s1", "s2"]) for name in names[100:150]],
    ]
    for prompt, start in zip(llm.prompts, range(0, 170, 50), strict=True):
        assert f"当前分类列表：\n{', '.join(names[start : start + 50])}\n\n请按照" in prompt
    assert ("info", "处理第 4/4 批类别") in log.entries()
    assert problems(log) == [("warning", "第 3 批LLM调用异常，跳过此批次聚合: 断开")]


@pytest.mark.parametrize(
    "language, head, listed",
    [
        ("English", "\nPlease analyze the following", "Documents, 合同, 杂000"),
        ("Chinese", "\n请分析以下文件分类列表", "Contract, 文档资料, 杂000"),
        ("chinese", "\n请分析以下文件分类列表", "Documents, 合同, 杂000"),
    ],
)
def test_the_model_sees_the_names_that_the_predefined_table_left(ai, language, head, listed):
    llm = ScriptedModel(plan({}))
    ai.intelligent_aggregate_categories(tree_of(["Contract", "合同", *unknown_names(11)]), llm, 8, language)
    (prompt,) = llm.prompts
    assert prompt.startswith(head) and f"\n{listed}, 杂001" in prompt


def test_a_plan_cannot_name_a_path(ai):
    names = unknown_names(11)
    llm = ScriptedModel(plan({"a/b": names[:4], "a\\b": names[4:8], "../../etc": names[8:]}))
    result = rebuilt(ai.intelligent_aggregate_categories, tree_of(names), llm)
    assert outline(result) == [("a_b", names[:8]), ("_.._etc", names[8:])]


@pytest.mark.parametrize(
    "answer, expected",
    [
        (SimpleNamespace(), [("warning", "第 1 批LLM调用异常，跳过此批次聚合: "), NO_PLAN]),
        ("} 无法聚合 {", [("warning", "第 1 批未能从LLM响应中提取JSON格式"), NO_PLAN]),
        (plan({"甲": []}) * 2, [("warning", "第 1 批解析LLM响应JSON失败: "), NO_PLAN]),
        ('{"plan": {}}', [("warning", "第 1 批LLM响应格式不正确，缺少aggregation_plan字段"), NO_PLAN]),
        (plan(None), [("error", "处理第 1 批类别时出错: "), NO_PLAN]),
        (plan({}), [NO_PLAN]),
        (plan({"甲": None}), [("error", "智能聚合过程中出错: ")]),
        (plan({"甲": [["杂000"]]}), [("error", "智能聚合过程中出错: ")]),
    ],
)
def test_without_a_usable_plan_the_keyword_rules_apply(ai, log, answer, expected):
    result = rebuilt(ai.intelligent_aggregate_categories, tree_of(unknown_names(11)), ScriptedModel(answer))
    assert outline(result) == [("其他文件", unknown_names(11))]
    for (level, line), (expected_level, start) in zip(problems(log), expected, strict=True):
        assert level == expected_level and line.startswith(start)


def test_a_refused_key_is_not_logged(ai, chat_server, log):
    chat_server.default = reply.unauthorized(echo="full")
    result = ai.intelligent_aggregate_categories(tree_of(unknown_names(11)), make_model(chat_server))
    assert list(result["categories"]) == ["其他文件"]
    assert "401" in log.lines("warning")[0] and TEST_KEY not in log.lines("warning")[0]


def test_an_ollama_plan_counts(ai, ollama_server):
    ollama_server.default = reply.text(plan({"Misc": unknown_names(3)}))
    llm = ai.create_llm("ollama", "qwen")
    llm.base_url = ollama_server.base_url
    result = ai.intelligent_aggregate_categories(tree_of(unknown_names(3)), llm, 0, "English")
    assert outline(result) == [("Misc", unknown_names(3))]
    assert "Current classification list:\n杂000, 杂001, 杂002\n\nPlease" in ollama_server.requests[0].json["prompt"]


def test_a_directory_run_merges_and_then_aggregates(ai, models, tmp_path, monkeypatch):
    llm = ScriptedModel("0.9", *["0.1"] * 6, plan({"自然": ["花草", "星空"]}))
    monkeypatch.setattr(ai, "create_robust_llm", lambda **settings: llm)
    records = make_files(tmp_path, [(f"{name}.txt", name) for name in ("花草", "植物", "星空", "合同", "杂项")])
    tree = ai.process_directory(records, str(tmp_path / "out"), max_workers=1, max_categories=1)
    assert tree_names(tree) == {
        "自然": {"花草": ["花草.txt", "植物.txt"], "星空": ["星空.txt"]},
        "文档资料": {"合同": ["合同.txt"]},
        "杂项": {"一般": ["杂项.txt"]},
    }
