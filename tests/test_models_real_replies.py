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
