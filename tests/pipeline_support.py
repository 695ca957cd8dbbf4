"""Scriptable stand-ins for the model and loader calls a directory run makes,
installed as lib.ai module attributes (the pipeline looks its sibling
operations up there when it runs)."""

import os
import threading
import time

import pytest
from langchain.schema import Document


class FakeClock:
    """A wall clock for lib.ai.time: sleeping advances it at once (with a tiny
    real pause so other threads get to run)."""

    def __init__(self, start=1_000_000.0):
        self._now = start
        self._lock = threading.Lock()
        self.sleeps = []

    def time(self):
        with self._lock:
            return self._now

    def advance(self, seconds):
        with self._lock:
            self._now += seconds

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        self.advance(seconds)
        time.sleep(0.002)

    def __getattr__(self, name):  # everything else from the real module
        return getattr(time, name)


class FakeModels:
    """create_robust_llm, load_document_with_timeout and the two guarded
    classification calls, scripted per test.

    ``classify(content, filename)`` decides the classification; by default the
    category is the first word of the file's text."""

    def __init__(self, ai):
        self.ai = ai
        self.lock = threading.Lock()
        self.models = []  # (thread name, kwargs)
        self.loads = []  # kwargs
        self.classified = []  # (content, filename, thread name)
        self.model_error = None  # raise this from create_robust_llm
        self.load = self._default_load
        self.classify = self._default_classify
        self.match = lambda content, existing: "未匹配"

    def install(self, monkeypatch):
        monkeypatch.setattr(self.ai, "create_robust_llm", self.create_robust_llm)
        monkeypatch.setattr(self.ai, "create_llm", self.create_llm)
        monkeypatch.setattr(self.ai, "load_document_with_timeout", self.load_document_with_timeout)
        monkeypatch.setattr(self.ai, "safe_classify_document", self.safe_classify_document)
        monkeypatch.setattr(self.ai, "safe_match_existing_categories", self.safe_match_existing_categories)
        return self

    def create_robust_llm(self, **kwargs):
        with self.lock:
            self.models.append((threading.current_thread().name, kwargs))
        if self.model_error is not None:
            raise self.model_error
        return object()

    def create_llm(self, **kwargs):
        if self.model_error is not None:
            raise self.model_error
        return object()

    def load_document_with_timeout(self, **kwargs):
        with self.lock:
            self.loads.append(kwargs)
        return self.load(kwargs["file_path"])

    @staticmethod
    def _default_load(path):
        with open(path, encoding="utf-8") as f:
            text = f.read()
        stem = os.path.splitext(os.path.basename(path))[0]
        return [Document(page_content=f"文件名：{stem}\n\n{text}")]

    def _default_classify(self, content, filename):
        words = content.split("\n\n", 1)[-1].split()
        return self.ai.FileClassification(category=words[0] if words else "空", subcategory="一般", confidence=0.9)

    def safe_classify_document(
        self, content, llm, custom_prompt=None, filename=None, reference_items=None, language="Chinese"
    ):
        with self.lock:
            self.classified.append((content, filename, threading.current_thread().name))
        return self.classify(content, filename)

    def safe_match_existing_categories(
        self, content, existing, llm, custom_prompt="", filename=None, reference_items=None, language="Chinese"
    ):
        return self.match(content, existing)


def make_files(directory, specs):
    """Writes files from (name, text) pairs (text None: the file is not
    created) and returns their file_info records."""
    records = []
    for name, text in specs:
        path = os.path.join(str(directory), name)
        if text is not None:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        records.append({"file_path": path, "file": os.path.basename(name)})
    return records


def tree_names(tree):
    """{category: {subcategory: [filenames]}} of a category tree."""
    return {
        category: {sub: [entry["filename"] for entry in node["files"]] for sub, node in cat["subcategories"].items()}
        for category, cat in tree["categories"].items()
    }


def placed_paths(tree):
    paths = [
        entry["original_path"]
        for cat in tree["categories"].values()
        for node in cat["subcategories"].values()
        for entry in node["files"]
    ]
    return paths + [entry["original_path"] for entry in tree["unclassified"]]


@pytest.fixture
def models(ai, monkeypatch):
    """Scripted model and loader calls, an empty host cache and a host thread
    manager advising 4 workers."""
    from lib.async_scanner import cache_manager, thread_manager

    cache_manager.clear()
    thread_manager.workers, thread_manager.error = 4, None
    thread_manager.calls.clear()
    yield FakeModels(ai).install(monkeypatch)
    cache_manager.clear()


@pytest.fixture
def clock(ai, monkeypatch):
    """lib.ai.time replaced by a fake clock whose sleeps return at once."""
    fake = FakeClock()
    monkeypatch.setattr(ai, "time", fake)
    return fake
