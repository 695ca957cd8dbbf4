"""Awkward records in both kinds of directory run: names that are not valid
Unicode, and paths that are listed twice."""

import os
import threading

import pytest

from pipeline_support import make_files, models, placed_paths, tree_names  # noqa: F401  (fixture)

from conftest import TEST_KEY
from lib import custom_prompt_priority
from servers import reply


@pytest.mark.parametrize("priority", [False, True])
def test_names_with_lone_surrogates_pass_through(ai, chat_server, tmp_path, monkeypatch, priority):
    names = [os.fsdecode(b"report\xff.txt"), os.fsdecode(b"notes.t\xfet")]
    records = make_files(tmp_path, [(name, "合同正文") for name in names])
    chat_server.default = reply.json({"category": "合同", "subcategory": "采购", "confidence": 0.9})

    def host_classifier(file_path, content, llm, **others):
        return ai.FileClassification.model_validate_json(llm.invoke(file_path + content).content)

    monkeypatch.setattr(custom_prompt_priority, "classify_with_custom_prompt_priority", host_classifier)
    tree = ai.process_directory_with_custom_prompt_priority(
        records,
        str(tmp_path / "out"),
        reference_items={"content": True, "filename": True},
        custom_prompt="按 \udcff 分类",
        enable_custom_prompt_priority=priority,
        llm_type="custom",
        api_base=chat_server.url,
        api_key=TEST_KEY,
        max_workers=1,
    )
    assert tree_names(tree) == {"合同": {"采购": names}}
    assert placed_paths(tree) == [record["file_path"] for record in records]
    assert "report\ufffd" in chat_server.api_requests[0].messages[-1]["content"]


@pytest.mark.parametrize("priority", [False, True])
@pytest.mark.parametrize("first_listing", ["in flight", "failed"])
def test_a_path_listed_twice_is_processed_once(ai, models, tmp_path, monkeypatch, priority, first_listing):
    twice, *others = make_files(tmp_path, [(f"{number}.txt", f"文件 {number}") for number in range(6)])
    last_one_done = threading.Event()
    asked = []

    def classify(content, filename=None, **others):
        if content.endswith("5"):
            last_one_done.set()
        if content.endswith("0"):
            asked.append(content)
            if first_listing == "failed":
                raise TimeoutError("no answer")
            last_one_done.wait(5)
        return ai.FileClassification(category="文件", subcategory="一般", confidence=0.9)

    models.classify = classify
    monkeypatch.setattr(ai, "classify_document_with_custom_prompt_priority", classify)
    tree = ai.process_directory_with_custom_prompt_priority(
        [twice, *others[:3], dict(twice), *others[3:]],
        str(tmp_path / "out"),
        custom_prompt="规则" if priority else None,
        max_workers=2,
    )
    assert len(asked) == 1
    # The priority run reports the second listing as refused.
    refused = [entry for entry in tree["unclassified"] if entry["error"] == "文件已被处理"]
    assert len(refused) == priority
    assert placed_paths(tree).count(twice["file_path"]) == 1 + len(refused)
