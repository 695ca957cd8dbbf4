"""A scripted model, a fixed clock and a stand-in loader for the renaming tests."""

import time

import pytest
from langchain_core.messages import AIMessage
from langchain_core.runnables import RunnableLambda

import lib.ai

BODY = "第三季度 预算会议 纪要 讨论了采购安排"


def model(*answers):
    """Gives the answers in turn, the last one for ever; an exception is raised.
    ``asked`` holds the [system, user] texts of each call."""
    asked = []

    def answer(prompt):
        asked.append([message.content for message in prompt.to_messages()])
        given = answers[min(len(asked), len(answers)) - 1]
        if isinstance(given, BaseException):
            raise given
        return AIMessage(content=given)

    llm = RunnableLambda(answer)
    llm.asked = asked
    return llm


@pytest.fixture(autouse=True)
def third_of_march(sleeps):
    """The module's clock stands at 14:05 on 3 March, and its waits take no time."""
    lib.ai.time.time = lambda: time.mktime((2025, 3, 3, 14, 5, 0, 0, 0, -1))


@pytest.fixture
def loaded(monkeypatch):
    """``loaded(text)`` makes that the content of every file (None: nothing
    loads) and returns the list of the loader's calls."""

    def use(text):
        calls = []

        def load_document(*args, **kwargs):
            calls.append((args, kwargs))
            return [] if text is None else [lib.ai.Document(page_content=text)]

        monkeypatch.setattr(lib.ai, "load_document", load_document)
        return calls

    return use


@pytest.fixture
def document(tmp_path):
    def write(name="report.txt", text=BODY):
        path = tmp_path / name
        path.write_text(text, encoding="utf-8")
        return str(path)

    return write
