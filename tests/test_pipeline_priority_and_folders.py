"""The custom-prompt-priority entry and driver, and the output-folder
functions."""

import os
import threading

import pytest

from pipeline_support import make_files, models, placed_paths, tree_names  # noqa: F401  (fixtures)


@pytest.fixture
def priority_models(models, ai, monkeypatch):
    fake = models
    fake.priority_calls = []

    def classify(content, llm, custom_prompt=None, filename=None, reference_items=None, language="Chinese"):
        fake.priority_calls.append((content, filename, custom_prompt, threading.current_thread().name))
        return fake.priority(content, filename)

    fake.priority = lambda content, filename: ai.FileClassification(
        category=(content.split("\n\n", 1)[-1].split() or ["空"])[0], subcategory="一般", confidence=0.9
    )
    monkeypatch.setattr(ai, "classify_document_with_custom_prompt_priority", classify)
    return fake


def priority_run(ai, records, out, prompt="按项目分类", **kwargs):
    kwargs.setdefault("enable_aggregation", False)
    return ai.process_directory_with_custom_prompt_priority(records, str(out), custom_prompt=prompt, **kwargs)


def test_priority_run_places_files_and_reports_progress(ai, priority_models, tmp_path, log):
    records = make_files(
        tmp_path, [("a.txt", "项目甲 文档"), ("b.txt", "项目甲 纪要"), ("c.txt", "项目乙 " + "字" * 3000)]
    )
    progress = []
    tree = priority_run(ai, records, tmp_path / "out", progress_callback=progress.append)
    assert tree_names(tree).keys() == {"项目甲", "项目乙"}
    assert sorted(len(v["一般"]) for v in tree_names(tree).values()) == [1, 2]
    entry = tree["categories"]["项目甲"]["subcategories"]["一般"]["files"][0]
    assert list(entry) == ["original_path", "filename", "confidence", "custom_prompt_used"]
    assert entry["custom_prompt_used"] is True
    assert tree["processing_info"] == {
        "mode": "custom_prompt_priority",
        "custom_prompt": "按项目分类",
        "total_files": 3,
        "classified_files": 3,
        "unclassified_files": 0,
    }
    assert progress == [1, 2, 3]
    lines = [m for _lv, m in log.entries() if m.startswith("🎯 进度更新")]
    assert lines == ["🎯 进度更新: 1/3 (33%)", "🎯 进度更新: 2/3 (66%)", "🎯 进度更新: 3/3 (100%)"]
    assert ("info", "🎯 启用自定义提示词优先级模式: 按项目分类") in log.entries()
    # The classifier gets the whole text and the file's full name.
    long_call = next(c for c in priority_models.priority_calls if c[1] == "c.txt")
    assert len(long_call[0]) > 3000


@pytest.mark.parametrize(
    "confidence, accepted, shown", [(0.8, True, None), (0.6, False, "0.60"), (None, False, "0.00")]
)
def test_confidence_threshold(ai, priority_models, tmp_path, log, confidence, accepted, shown):
    records = make_files(tmp_path, [("a.txt", "合同 文本")])
    priority_models.priority = lambda content, filename: (
        None
        if confidence is None
        else ai.FileClassification(category="合同", subcategory="一般", confidence=confidence)
    )
    tree = priority_run(ai, records, tmp_path / "out", confidence_threshold=0.8)
    if accepted:
        assert tree_names(tree) == {"合同": {"一般": ["a.txt"]}}
    else:
        assert tree["unclassified"] == [
            {"original_path": records[0]["file_path"], "filename": "a.txt", "error": f"分类置信度不足 ({shown})"}
        ]
        assert ("warning", f"自定义提示词分类置信度不足: a.txt (置信度: {shown})") in log.entries()
        assert tree["processing_info"]["unclassified_files"] == 1


def test_repeated_path_and_raising_task_stay_in_the_result(ai, priority_models, tmp_path, log):
    records = make_files(tmp_path, [("a/同名.txt", "甲 文"), ("b/同名.txt", "乙 文")])
    broken = {"file_path": str(tmp_path / "x.txt")}  # no "file": the task raises
    tree = priority_run(ai, records + [dict(records[0]), broken], tmp_path / "out", max_workers=1)
    assert sorted(p for p in placed_paths(tree) if p != broken["file_path"]) == sorted(
        [records[0]["file_path"], records[0]["file_path"], records[1]["file_path"]]
    )
    errors = [e["error"] for e in tree["unclassified"]]
    assert "文件已被处理" in errors and "处理异常: 'file'" in errors
    assert ("error", "处理文件时出现异常 unknown: 'file'") in log.entries()


def test_loading_failure_classifies_from_the_name(ai, priority_models, tmp_path, log):
    records = make_files(tmp_path, [("报告.pdf", "x")])

    def loader(path):
        raise ai.FileLoadTimeoutException("文件加载超时：" + path)

    priority_models.load = loader
    tree = priority_run(ai, records, tmp_path / "out")
    assert priority_models.priority_calls[0][:2] == ("", "报告.pdf")
    assert ("warning", "加载文件内容失败，仅使用文件名: 报告.pdf") in log.entries()
    assert tree["processing_info"]["classified_files"] == 1


def test_unusable_settings_fall_back_to_the_standard_run(ai, priority_models, tmp_path, log, monkeypatch):
    records = make_files(tmp_path, [("a.txt", "甲 文")])

    def create_llm(**kwargs):
        raise ValueError("不支持的LLM类型: nope")

    monkeypatch.setattr(ai, "create_llm", create_llm)
    tree = priority_run(ai, records, tmp_path / "out", llm_type="nope")
    assert "processing_info" not in tree
    assert tree_names(tree) == {"甲": {"一般": ["a.txt"]}}
    entries = log.entries()
    assert ("error", "🎯 自定义提示词优先级模式LLM创建失败: 不支持的LLM类型: nope") in entries
    assert ("info", "回退到标准分类处理方式") in entries
    assert ("info", "🎯 API地址: None") in entries
    assert priority_models.priority_calls == []


@pytest.mark.parametrize("prompt, enabled", [(None, True), ("", True), (" \t\n", True), ("按项目", False)])
def test_standard_mode_is_chosen(ai, priority_models, tmp_path, log, prompt, enabled):
    records = make_files(tmp_path, [("a.txt", "甲 文")])
    tree = priority_run(ai, records, tmp_path / "out", prompt=prompt, enable_custom_prompt_priority=enabled)
    assert "processing_info" not in tree and priority_models.priority_calls == []
    assert ("info", "📋 使用标准分类模式") in log.entries()


def test_priority_entry_checks(ai, priority_models, tmp_path, log):
    with pytest.raises(TypeError) as caught:
        ai.process_directory_with_custom_prompt_priority([], str(tmp_path), online_model=5)
    assert str(caught.value) == "Argument 'online_model' has incorrect type (expected str, got int)"
    with pytest.raises(TypeError):
        ai.process_directory_with_custom_prompt_priority([], str(tmp_path), confidence_threshold="0.8")
    assert log.entries() == []


def test_empty_priority_run(ai, priority_models, tmp_path, log):
    tree = priority_run(ai, [], tmp_path / "out")
    assert tree == {
        "categories": {},
        "unclassified": [],
        "processing_info": {
            "mode": "custom_prompt_priority",
            "custom_prompt": "按项目分类",
            "total_files": 0,
            "classified_files": 0,
            "unclassified_files": 0,
        },
    }
    assert ("info", "🎯 自定义提示词优先级处理完成: 0 个分类") in log.entries()


# ----------------------------------------------------------- output folders


def test_existing_categories_are_the_sub_directories(ai, tmp_path, log):
    for name in ("财务", "合同"):
        (tmp_path / name).mkdir()
    for name in ("x.txt", "y.pdf"):
        (tmp_path / name).write_text("x")
    (tmp_path / "链接").symlink_to(tmp_path / "财务")
    assert sorted(ai.get_existing_categories(str(tmp_path))) == sorted(["财务", "合同", "链接"])
    assert ai.get_existing_categories(str(tmp_path / "missing")) == []
    ((level, message),) = log.entries()
    assert level == "error" and message.startswith("获取已有分类时出错: ")


def test_remove_empty_directories_removes_chains_deepest_first(ai, tmp_path, log):
    (tmp_path / "a" / "b" / "c").mkdir(parents=True)
    (tmp_path / "keep" / "inner").mkdir(parents=True)
    (tmp_path / "keep" / "inner" / "f.txt").write_text("x")
    ai.remove_empty_directories(str(tmp_path))
    removed = [m for _lv, m in log.entries()]
    assert removed == [
        f"已删除空目录: {tmp_path / 'a' / 'b' / 'c'}",
        f"已删除空目录: {tmp_path / 'a' / 'b'}",
        f"已删除空目录: {tmp_path / 'a'}",
    ]
    assert sorted(os.listdir(tmp_path)) == ["keep"] and (tmp_path / "keep" / "inner" / "f.txt").exists()
    log.clear()
    ai.remove_empty_directories(str(tmp_path / "missing"))
    assert log.entries() == []


@pytest.mark.parametrize(
    "name, filetype, filename",
    [
        ("Report.Final.PDF", ".pdf", "Report.Final"),
        (".gitignore", "", ".gitignore"),
        ("archive.tar.gz", ".gz", "archive.tar"),
        ("README", "", "README"),
    ],
)
def test_get_file_info(ai, tmp_path, name, filetype, filename):
    path = tmp_path / name
    path.write_bytes(b"12345")
    info = ai.get_file_info(str(path))
    assert list(info) == ["content", "filetype", "filesize", "ctime", "filename"]
    assert (info["content"], info["filetype"], info["filesize"], info["filename"]) == ("", filetype, 5, filename)
    assert info["ctime"] == os.stat(path).st_ctime


def test_output_folder_functions_check_their_argument(ai, tmp_path):
    for function in (ai.get_existing_categories, ai.remove_empty_directories, ai.get_file_info):
        with pytest.raises(TypeError):
            function(None)
    with pytest.raises(FileNotFoundError):
        ai.get_file_info(str(tmp_path / "missing.txt"))
    assert ai.get_file_info.__doc__ == "获取文件的基本信息"
