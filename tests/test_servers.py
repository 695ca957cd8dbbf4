"""The loopback services themselves, as later tests rely on them."""

import json
import time

import httpx
import pytest

from servers import ChatServer, by_model, mask_key, mix, reply


def post(server, body, timeout=5.0):
    return httpx.post(
        server.url + ("/chat/completions" if isinstance(server, ChatServer) else "/api/generate"),
        json=body,
        timeout=timeout,
    )


def test_fault_mix_is_repeatable(chat_server):
    def run():
        chat_server.reset()
        chat_server.handler = mix((3, reply.text("ok")), (1, reply.server_error()), seed=7)
        return [post(chat_server, {"model": "m"}).status_code for _ in range(20)]

    first = run()
    assert first == run() and set(first) == {200, 500}


def test_answers_by_model(chat_server):
    chat_server.handler = by_model({"a": reply.text("for a")})
    assert post(chat_server, {"model": "a"}).json()["choices"][0]["message"]["content"] == "for a"
    assert post(chat_server, {"model": "b"}).json()["choices"][0]["message"]["content"].startswith("{")
    assert [r.model for r in chat_server.requests] == ["a", "b"]


def test_latency_and_records(chat_server):
    chat_server.latency = 0.3
    started = time.monotonic()
    post(chat_server, {"model": "m", "messages": [{"role": "user", "content": "hi"}]})
    assert time.monotonic() - started >= 0.3
    request = chat_server.requests[0]
    assert request.messages == [{"role": "user", "content": "hi"}] and request.client_port > 0


def test_masked_key_echo():
    assert mask_key("sk-test-SECRET-abcdefgh") == "sk-test-" + "*" * 11 + "efgh"


def test_ollama_stream_and_single_answer(ollama_server):
    ollama_server.default = reply.text("一二三四五六七八九十")
    lines = [json.loads(line) for line in post(ollama_server, {"model": "m", "prompt": "p"}).text.splitlines()]
    assert "".join(line["response"] for line in lines) == "一二三四五六七八九十" and lines[-1]["done"] is True
    single = post(ollama_server, {"model": "llava", "prompt": "p", "stream": False}).json()
    assert single == {"model": "llava", "response": "一二三四五六七八九十", "done": True}


def test_hang_ends_when_the_client_gives_up(chat_server):
    chat_server.default = reply.hang()
    with pytest.raises(httpx.ReadTimeout):
        post(chat_server, {"model": "m"}, timeout=0.5)
    chat_server.default = reply.text("after")
    assert post(chat_server, {"model": "m"}).status_code == 200
