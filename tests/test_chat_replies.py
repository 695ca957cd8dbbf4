"""Replies as real models give them, read the same way for every kind of model."""

import json

import pytest
from langchain_core.messages import AIMessage
from langchain_core.runnables import RunnableLambda

FINAL = json.dumps({"Category": "合同", "Subcategory": "采购 {甲}", "Confidence": 0.9}, ensure_ascii=False)
DRAFT = json.dumps({"category": "草稿", "subcategory": "x", "confidence": 0.1}, ensure_ascii=False)


class Model(RunnableLambda):
    request_timeout = max_retries = None


def answering(reply):
    return Model(lambda prompt: reply)


def as_blocks(text):
    return AIMessage([{"type": "thinking", "thinking": "发票"}, {"type": "text", "text": text[:3]}, text[3:]])


@pytest.mark.parametrize("shape", [str, AIMessage, as_blocks])
@pytest.mark.parametrize(
    "text",
    ["合同", "<think>发票？\n不。</think>\n合同", "<THINKING>发票</THINKING>合同", "也许是发票。\n</think>\n\n合同"],
)
def test_the_answer_is_what_follows_the_reasoning(ai, shape, text):
    assert ai.match_existing_categories("正文", ["发票", "合同"], answering(shape(text))) == "合同"


@pytest.mark.parametrize(
    "text",
    [
        f"<think>{DRAFT}</think>{FINAL}",
        f"{DRAFT}\n</think>{FINAL}",
        f"Like {DRAFT}, so:\n```JSON\n{FINAL}\n```",
        f'An open {{ brace, a {{placeholder}}, {{"note": 1}} and {{"then {FINAL} it is.',
        pytest.param("<think>" * 50_000 + "</think>" + '{"a":' * 50_000 + " so " + FINAL, id="long"),
    ],
)
def test_the_object_is_found_among_reasoning_and_prose(ai, sleeps, text):
    result = ai.classify_document("正文", answering(AIMessage(text)))
    assert (result.category, result.subcategory, result.confidence) == ("合同", "采购 {甲}", 0.9)
