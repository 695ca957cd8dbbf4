"""Classification and matching with the replies that real models give:
reasoning first, prose round the JSON, odd side fields, free text, and
category names dressed up by the model."""

import json

import pytest
from langchain_core.language_models.fake_chat_models import FakeListChatModel

from conftest import make_model
from servers import reply

FINAL = {"category": "合同", "subcategory": "采购", "confidence": 0.9}
DRAFT = {"category": "草稿", "subcategory": "x", "confidence": 0.1}
RULES = "按甲方名称分类 {甲方}"


def as_json(obj):
    return json.dumps(obj, ensure_ascii=False)


def fields(result):
    return (result.category, result.subcategory, result.confidence)


def ollama_model(ai, server):
    llm = ai.create_llm("ollama", "qwen-test")
    llm.base_url = server.base_url
    return llm


def classify_over(ai, kind, chat_server, ollama_server, answer):
    """(classification, requests) of one call whose every answer is `answer`."""
    server = chat_server if kind == "openai" else ollama_server
    server.default = reply.text(answer)
    llm = make_model(chat_server) if kind == "openai" else ollama_model(ai, ollama_server)
    result = ai.classify_document("合同正文", llm, custom_prompt=RULES)
    return result, server.requests


def prompt_of(request):
    """The whole prompt text of a chat or an Ollama request."""
    if request.json and "messages" in request.json:
        return " ".join(str(m["content"]) for m in request.messages)
    return str(request.json.get("prompt", ""))


@pytest.mark.parametrize("kind", ["openai", "ollama"])
@pytest.mark.parametrize(
    "answer",
    [
        f"Sure! Here is the classification: {as_json(FINAL)} Hope this helps.",
        f"<think>先想想：{as_json(DRAFT)} 不对。</think>\n{as_json(FINAL)}",
        f"我来分析一下。\n```json\n{as_json(FINAL)}\n```\n以上。",
        "<think>" + "推理" * 25_000 + "</think>" + f"结论：{as_json(FINAL)}",
    ],
    ids=["prose", "draft-in-reasoning", "fenced-after-prose", "long-reasoning"],
)
def test_one_request_gives_the_final_answer_with_the_users_rules(ai, chat_server, ollama_server, sleeps, kind, answer):
    result, requests = classify_over(ai, kind, chat_server, ollama_server, answer)
    assert fields(result) == ("合同", "采购", 0.9)
    assert len(requests) == 1 and sleeps == []
    assert "按甲方名称分类 {甲方}" in prompt_of(requests[0])


@pytest.mark.parametrize("kind", ["openai", "ollama"])
@pytest.mark.parametrize(
    "answer, expected",
    [
        ('{"category": "合同", "subcategory": null, "confidence": "85%"}', ("合同", "general", 0.85)),
        ('{"category": "合同", "subcategory": "采购", "confidence": NaN}', ("合同", "采购", 0.7)),
        ('{"category": "合同", "subcategory": "采购", "confidence": Infinity}', ("合同", "采购", 0.7)),
        ('{"category": "合同", "subcategory": 7, "confidence": "high"}', ("合同", "general", 0.7)),
    ],
)
def test_an_unusable_side_field_takes_its_default(ai, chat_server, ollama_server, sleeps, kind, answer, expected):
    result, requests = classify_over(ai, kind, chat_server, ollama_server, answer)
    assert fields(result) == expected
    assert len(requests) == 1


@pytest.mark.parametrize(
    "answer, expected",
    [
        ('category: "财务", subcategory: "报表", confidence: 0.9.', ("财务", "报表", 0.9)),
        ('sub-category: "报表", category: "财务", confidence: .8', ("财务", "报表", 0.8)),
        ('main_category: "财务", sub_category: "报表", confidence: 0.6', ("财务", "报表", 0.6)),
        ('Main Category: "财务", Sub Category: "报表"', ("财务", "报表", 0.5)),
    ],
)
def test_free_text_fields_are_read(ai, chat_server, sleeps, answer, expected):
    # Not JSON, so the third stage reads the fields out of the text.
    chat_server.default = reply.text(answer)
    assert fields(ai.classify_document("正文", make_model(chat_server))) == expected
    assert len(chat_server.requests) == 3


def test_a_chat_model_without_request_settings_is_used_as_it_is(ai, log, sleeps):
    # Like the host's built-in model: a pydantic chat model with neither field.
    llm = FakeListChatModel(responses=[as_json(FINAL)])
    assert fields(ai.classify_document("正文", llm)) == ("合同", "采购", 0.9)
    assert not hasattr(llm, "request_timeout") and not hasattr(llm, "max_retries")
    assert log.lines("error") == []


EXISTING = ["01.合同", "财务", "Reports"]


@pytest.mark.parametrize(
    "answer, language, result",
    [
        ("01.合同", "Chinese", "01.合同"),
        ("**01.合同**", "Chinese", "01.合同"),
        ("**财务**", "Chinese", "财务"),
        ("`Reports`", "English", "Reports"),
        ('"财务"', "Chinese", "财务"),
        ("未匹配。", "Chinese", "未匹配"),
        ("“未匹配”", "Chinese", "未匹配"),
        ("No match", "Chinese", "未匹配"),
        ("NO MATCH.", "English", "No Match"),
        ("'no match'", "English", "No Match"),
        # Any other answer is returned as before: cleaned, not checked.
        ("1. 合同", "Chinese", "合同"),
        ("其他资料", "Chinese", "其他资料"),
    ],
)
def test_matching_answers_name_an_existing_category_exactly(ai, chat_server, answer, language, result):
    chat_server.default = reply.text(answer)
    assert ai.match_existing_categories("正文", EXISTING, make_model(chat_server), language=language) == result
    assert len(chat_server.requests) == 1


# A reasoning model stopped by its token limit before it closed its reasoning.
CUT_OFF = "<think>用户给了合同正文，我先想想类别。可能是" + "法律文件还是商务资料，" * 300


@pytest.mark.parametrize("kind, requests", [("openai", 3), ("ollama", 2)])
@pytest.mark.parametrize(
    "answer",
    ["", " \n ", CUT_OFF, "<Think>Contract? Let me check the parties", "<think>想完了</think>"],
    ids=["empty", "blank", "cut-off", "cut-off-mixed-case", "only-reasoning"],
)
def test_a_reply_without_an_answer_is_a_failed_request(
    ai, chat_server, ollama_server, log, sleeps, kind, requests, answer
):
    result, sent = classify_over(ai, kind, chat_server, ollama_server, answer)
    # The default that stands for a failed service, not a guess at 0.5.
    assert fields(result) == ("文档资料", "general", 0.3)
    # Asked again as after any failed request, and no more.
    assert len(sent) == requests
    if kind == "openai":
        assert sleeps == [1, 2]
        assert log.lines("warning") == [f"分类尝试 {n} 失败: LLM的回答为空" for n in (1, 2, 3)]
        assert log.lines("error") == ["分类过程出错: LLM的回答为空"]
    else:
        assert log.lines("error")[-1] == "Ollama分类过程出错: LLM的回答为空"


@pytest.mark.parametrize("kind", ["openai", "ollama"])
def test_an_answer_after_a_cut_off_reply_counts(ai, chat_server, ollama_server, sleeps, kind):
    server = chat_server if kind == "openai" else ollama_server
    server.script(reply.text(CUT_OFF), reply.text(as_json(FINAL)))
    llm = make_model(chat_server) if kind == "openai" else ollama_model(ai, ollama_server)
    assert fields(ai.classify_document("合同正文", llm)) == ("合同", "采购", 0.9)
    assert len(server.requests) == 2


@pytest.mark.parametrize(
    "answer, language, expected",
    [
        ("category: 财务\nconfidence: 0.9", "Chinese", ("财务", "general", 0.9)),
        ("分类：财务", "Chinese", ("财务", "general", 0.5)),
        ("分类：财务\n子分类：报表\n置信度：0.85", "Chinese", ("财务", "报表", 0.85)),
        ("- 类别：合同\n- 子类别：采购\n- 置信度：90%", "Chinese", ("合同", "采购", 0.9)),
        (
            "**Category:** Finance\n**Subcategory:** Reports\n**Confidence:** 0.8",
            "English",
            ("Finance", "Reports", 0.8),
        ),
        ("Category: Finance, Subcategory: Reports, Confidence: 0.7", "English", ("Finance", "Reports", 0.7)),
        ("category: Finance subcategory: Reports confidence: 0.6", "English", ("Finance", "Reports", 0.6)),
        ("{'category': '财务', 'subcategory': '报表', 'confidence': 0.9}", "Chinese", ("财务", "报表", 0.9)),
        ("<think>像是合同。</think>\n类别：「合同」。\n置信度：0.8", "Chinese", ("合同", "general", 0.8)),
        ("主分类：财务；子分类：发票", "Chinese", ("财务", "发票", 0.5)),
        ("分类结果：合同\n置信度：0.95", "Chinese", ("合同", "general", 0.95)),
        # A field that names nothing takes its default.
        ("category: null\nconfidence: 0.4", "English", ("Documents", "general", 0.4)),
        ("分类：\n置信度：高", "Chinese", ("文档资料", "general", 0.5)),
        # A quoted field is read as it always was, before any plain one.
        ('分类：其他\ncategory: "财务", confidence: 0.9.', "Chinese", ("财务", "general", 0.9)),
    ],
)
def test_plain_text_fields_are_read_as_quoted_ones(ai, chat_server, sleeps, answer, language, expected):
    chat_server.default = reply.text(answer)
    assert fields(ai.classify_document("正文", make_model(chat_server), language=language)) == expected
    assert len(chat_server.requests) == 3


DRESSED_FOLDERS = ["财务", "02.发票", "Q1 Sales", "Reports", "第1类"]


@pytest.mark.parametrize(
    "answer, language, result",
    [
        ("财务。", "Chinese", "财务"),
        ("「02.发票」", "Chinese", "02.发票"),
        ("『02.发票』。", "Chinese", "02.发票"),
        ("q1 sales", "Chinese", "Q1 Sales"),
        ("  Q1 SALES  ", "English", "Q1 Sales"),
        ("“财务”", "Chinese", "财务"),
        ("reports.", "English", "Reports"),
        ("**「02.发票」**", "Chinese", "02.发票"),
        ("<think>应该是财务</think>\n财务！", "Chinese", "财务"),
        ("第1类。", "Chinese", "第1类"),
        # Other words are another name, returned as before.
        ("财务报表", "Chinese", "财务报表"),
        ("Q1", "English", "Q1"),
        ("发票", "Chinese", "发票"),
    ],
)
def test_an_existing_name_in_dress_is_that_name(ai, chat_server, answer, language, result):
    chat_server.default = reply.text(answer)
    llm = make_model(chat_server)
    assert ai.match_existing_categories("正文", DRESSED_FOLDERS, llm, language=language) == result


@pytest.mark.parametrize("language, no_match", [("Chinese", "未匹配"), ("English", "No Match")])
@pytest.mark.parametrize("answer", ["", CUT_OFF, "<think>候选：财务</think>", "**", "1."])
def test_a_matching_reply_without_a_name_is_no_match(ai, chat_server, log, answer, language, no_match):
    chat_server.default = reply.text(answer)
    llm = make_model(chat_server)
    assert ai.match_existing_categories("正文", DRESSED_FOLDERS, llm, language=language) == no_match
    assert log.lines("error") == ["匹配分类时出错: LLM的回答为空"]
    assert len(chat_server.requests) == 1
