"""Matching a document against the existing categories, and the reference-items
self test."""

import pytest

from conftest import TEST_KEY, make_model
from servers import reply

CATEGORIES = ["财务", "合同", "学习资料"]


def sent(server, index=0):
    messages = server.requests[index].messages
    assert [m["role"] for m in messages] == ["system", "user"]
    return messages[0]["content"], messages[1]["content"]


@pytest.mark.parametrize(
    "items, filename, analysis, note",
    [
        (None, "报告.pdf", "正文", None),
        ({"content": True, "filename": False}, "报告.pdf", "正文", None),
        (
            {"content": True, "filename": True},
            "报告.pdf",
            "文件名：报告.pdf\n\n正文",
            "\n\n注意：当前同时参考文件名和文件内容进行分类匹配，文件名提供了重要的分类线索，请重点考虑。",
        ),
        (
            {"content": True, "filename": True},
            None,
            "正文",
            "\n\n注意：当前同时参考文件名和文件内容进行分类匹配，文件名提供了重要的分类线索，请重点考虑。",
        ),
        (
            {"content": False, "filename": True},
            "报告.pdf",
            "文件名：报告.pdf",
            "\n\n注意：当前仅根据文件名进行分类匹配，请重点分析文件名中的关键信息来选择最适合的分类。",
        ),
        (
            {"content": False, "filename": True},
            "",
            "正文",
            "\n\n注意：当前仅根据文件名进行分类匹配，请重点分析文件名中的关键信息来选择最适合的分类。",
        ),
        ({"content": 0, "filename": 0}, "报告.pdf", "正文", None),
    ],
)
def test_what_the_model_is_shown(ai, chat_server, items, filename, analysis, note):
    chat_server.default = reply.text("合同")
    assert ai.match_existing_categories("正文", CATEGORIES, make_model(chat_server), "", filename, items) == "合同"
    system, user = sent(chat_server)
    base = (
        "你是一个文档分类专家。请分析提供的信息，并从给定的分类列表中选择最合适的分类名称。\n\n"
        '如果没有合适的分类，返回"未匹配"。只返回一个分类名称，不要有任何其他文本。'
    )
    assert system == base + (note or "")
    assert user == f"分析信息：\n{analysis}\n\n可选的分类列表：\n财务\n合同\n学习资料"


def test_name_and_empty_content(ai, chat_server):
    ai.match_existing_categories(
        "", CATEGORIES, make_model(chat_server), "", "a.txt", {"content": True, "filename": True}
    )
    _system, user = sent(chat_server)
    assert user.startswith("分析信息：\n文件名：a.txt\n\n\n\n可选的分类列表")


def test_english_prompts(ai, chat_server):
    chat_server.default = reply.text("Finance")
    result = ai.match_existing_categories("text", ["Finance"], make_model(chat_server), "", None, None, "English")
    system, user = sent(chat_server)
    assert system == (
        "You are a document classification expert. Please analyze the provided information and select "
        "the most appropriate classification name from the given classification list.\n\nCRITICAL "
        "REQUIREMENT: All output must be in English only, regardless of the document content language."
        '\n\nIf there is no suitable classification, return "No Match". Only return one '
        "classification name, do not include any other text."
    )
    assert user == "Analysis information:\ntext\n\nAvailable classification list:\nFinance"
    assert result == "Finance"


def test_custom_prompt_is_literal_text(ai, chat_server):
    custom = "只用 {categories} 里的名字 {{x}} {content}"
    ai.match_existing_categories("正文 {content}", ["A"], make_model(chat_server), custom)
    _system, user = sent(chat_server)
    assert user == "请按照以下要求进行分类：\n" + custom + "\n\n分析信息：\n正文 {content}\n\n可选的分类列表：\nA"


@pytest.mark.parametrize("language, no_match", [("Chinese", "未匹配"), ("English", "No Match"), ("english", "未匹配")])
def test_empty_content_needs_no_model(ai, chat_server, log, language, no_match):
    llm = make_model(chat_server)
    log.clear()
    assert ai.match_existing_categories("", CATEGORIES, llm, language=language) == no_match
    assert log.entries() == [("info", "警告：没有提供有效的分析内容，无法进行匹配")]
    assert chat_server.requests == []


@pytest.mark.parametrize(
    "answer, result",
    [
        ("1. 财务", "财务"),
        ('<think>看看</think>\n"合同"\n理由：……', "合同"),
        ("不存在的分类", "不存在的分类"),
        ("", "未匹配"),  # no answer, as a failed request
    ],
)
def test_answer_is_cleaned_not_checked(ai, chat_server, answer, result):
    chat_server.default = reply.text(answer)
    assert ai.match_existing_categories("正文", CATEGORIES, make_model(chat_server)) == result


def test_empty_category_list_still_asks(ai, chat_server):
    ai.match_existing_categories("正文", [], make_model(chat_server))
    _system, user = sent(chat_server)
    assert user.endswith("可选的分类列表：\n")


@pytest.mark.parametrize(
    "limit, requests_per_call",
    [
        (reply.rate_limited(should_retry=False), 1),
        (reply.rate_limited(retry_after=0.01), 3),  # the client's own 2 retries honour the hint
    ],
)
def test_rate_limit_four_times_gives_no_match(ai, chat_server, log, sleeps, limit, requests_per_call):
    chat_server.default = limit
    result = ai.match_existing_categories("正文", CATEGORIES, make_model(chat_server), language="English")
    assert result == "No Match"
    assert len(chat_server.requests) == 4 * requests_per_call and [int(s) for s in sleeps] == [2, 4, 8]
    assert log.lines("error")[-1].startswith("匹配分类时遇到速率限制错误，重试失败: Error code: 429")


@pytest.mark.parametrize(
    "fault",
    [reply.server_error(headers={"x-should-retry": "false"}), reply.malformed(), reply.unauthorized(echo="full")],
)
def test_service_failures_give_no_match(ai, chat_server, log, sleeps, fault):
    chat_server.default = fault
    assert ai.match_existing_categories("正文", CATEGORIES, make_model(chat_server)) == "未匹配"
    errors = log.lines("error")
    assert len(errors) == 1 and errors[0].startswith("匹配分类时出错: ")
    assert TEST_KEY not in errors[0]


def test_non_text_category_names_are_a_failure(ai, chat_server, log):
    assert ai.match_existing_categories("正文", ["A", 3], make_model(chat_server)) == "未匹配"
    assert log.lines("error")[0].startswith("匹配分类时出错: ")
    assert chat_server.requests == []


def test_ollama_reply_is_cleaned(ai, ollama_server):
    ollama_server.default = reply.text("- 学习资料\n")
    llm = ai.create_llm("ollama", "qwen")
    llm.base_url = ollama_server.base_url
    assert ai.match_existing_categories("正文", CATEGORIES, llm) == "学习资料"
    assert ollama_server.requests[0].json["prompt"].startswith("System: 你是一个文档分类专家。")


@pytest.mark.parametrize(
    "kwargs, name",
    [
        ({"content": None}, "content"),
        ({"existing_categories": ("A",)}, "existing_categories"),
        ({"custom_prompt": None}, "custom_prompt"),
        ({"filename": 3}, "filename"),
        ({"reference_items": []}, "reference_items"),
        ({"language": None}, "language"),
    ],
)
def test_argument_types(ai, log, kwargs, name):
    arguments = {"content": "x", "existing_categories": ["A"], "llm": object(), **kwargs}
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        ai.match_existing_categories(**arguments)
    assert log.entries() == []


# ---------------------------------------------------------------------------
# test_reference_items_functionality


def test_reference_items_self_test_output(ai, log, capsys):
    assert ai.test_reference_items_functionality() is None
    out = capsys.readouterr().out
    name = "项目管理计划-2023年度"
    content = "这是一个关于项目管理的文档，包含了项目计划和执行细节。"

    def items(c, f):
        return f"{{'content': {c}, 'filename': {f}, 'type': False, 'size': False, 'date': False, 'custom_prompt': ''}}"

    expected = (
        "\n".join(
            [
                "参考项功能测试",
                "=" * 50,
                "",
                "测试用例1: 仅使用文件名",
                f"文件名: {name}",
                "参考项设置: " + items(False, True),
                f"生成的分析内容: 文件名：{name}",
                "",
                "测试用例2: 同时使用文件名和内容",
                f"文件名: {name}",
                f"文档内容: {content}",
                "参考项设置: " + items(True, True),
                f"生成的分析内容: 文件名：{name}",
                "",
                content,
                "",
                "测试用例3: 仅使用内容（传统方式）",
                f"文档内容: {content}",
                "参考项设置: " + items(True, False),
                f"生成的分析内容: {content}",
                "",
                "=" * 50,
                "测试完成！",
            ]
        )
        + "\n"
    )
    assert out == expected
    assert log.entries() == []
