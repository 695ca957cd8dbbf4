"""process_single_file: cache, skip rules, loading switches, classification
attempts and default categories, progress."""

import threading

import pytest
from langchain.schema import Document

from pipeline_support import clock, make_files, models  # noqa: F401  (fixtures)

from lib.async_scanner import cache_manager


class Call:
    """One directory run's shared state, for direct calls."""

    def __init__(self, ai, total=10, **settings):
        self.ai = ai
        self.processed = set()
        self.lock = threading.Lock()
        self.progress = []
        self.total = total
        self.settings = settings

    def __call__(self, record, **overrides):
        settings = dict(
            match_existing=False,
            existing_categories=[],
            custom_prompt="",
            reference_items=None,
            enable_cache=False,
            retry_delay=0.0,
        )
        settings.update(self.settings)
        settings.update(overrides)
        return self.ai.process_single_file(
            record,
            object(),
            "",
            False,
            settings.pop("match_existing"),
            settings.pop("existing_categories"),
            settings.pop("custom_prompt"),
            "tesseract",
            self.processed,
            self.lock,
            self.progress.append,
            self.total,
            None,
            settings.pop("reference_items"),
            **settings,
        )


def test_classified_file_is_recorded_and_counted(ai, models, tmp_path, log):
    (record,) = make_files(tmp_path, [("报告.txt", "财务 年度报告")])
    call = Call(ai)
    result = call(record)
    assert result["file_info"] is record
    assert (result["classification"].category, result["classification"].subcategory) == ("财务", "一般")
    assert call.processed == {record["file_path"]}
    assert call.progress == [ai.processed_count] and ("info", f"进度更新: {ai.processed_count}/10") in log.entries()
    assert models.loads[0]["max_chars"] == 5000 and models.loads[0]["use_dynamic_timeout"] is True
    assert models.classified[0][1] is None  # no stem without the filename switch


def test_repeated_path_is_skipped_but_same_name_elsewhere_is_classified(ai, models, tmp_path, log):
    first, other = make_files(tmp_path, [("a/同名.txt", "合同 甲方"), ("b/同名.txt", "发票 乙方")])
    call = Call(ai)
    assert "classification" in call(first)
    count = ai.processed_count
    skipped = call(dict(first))
    assert skipped == {"file_info": skipped["file_info"], "skip": True, "reason": "文件已经被分类到其他目录"}
    assert ai.processed_count == count  # a skip is not counted
    assert ("info", "文件 同名.txt 已经被分类到其他目录，跳过重复分类") in log.entries()
    assert call(other)["classification"].category == "发票"


@pytest.mark.parametrize(
    "name, exists, error",
    [
        ("~$report.docx", False, "文件不存在"),
        ("~$report.docx", True, "临时文件，跳过处理"),
        (".~lock.xlsx", True, "临时文件，跳过处理"),
    ],
)
def test_missing_and_temporary_files(ai, models, tmp_path, name, exists, error):
    (record,) = make_files(tmp_path, [(name, "x" if exists else None)])
    call = Call(ai)
    before = ai.processed_count
    assert call(record) == {"file_info": record, "error": error}
    assert ai.processed_count == before + 1 and models.loads == []


def test_tilde_inside_a_name_is_not_temporary(ai, models, tmp_path):
    (record,) = make_files(tmp_path, [("report~$.txt", "正常 文件")])
    assert Call(ai)(record)["classification"].category == "正常"


@pytest.mark.parametrize("size, noted", [(104857600, False), (104857601, True)])
def test_large_file_note(ai, models, tmp_path, log, size, noted):
    path = tmp_path / "big.bin"
    with open(path, "wb") as f:
        f.truncate(size)
    models.load = lambda p: [Document(page_content="文件名：big\n\n数据 内容")]
    Call(ai)({"file_path": str(path), "file": "big.bin"})
    line = ("info", "📁 处理大文件: big.bin (100.0MB)，将只读取前几页内容")
    assert (line in log.entries()) is noted


LOADED = [Document(page_content="文件名：合同\n\n法律 条款")]


@pytest.mark.parametrize(
    "switches, load, expected",
    [
        (None, LOADED, ("文件名：合同\n\n法律 条款", None)),
        ({}, LOADED, ("文件名：合同\n\n法律 条款", None)),
        ({"content": True, "filename": True}, LOADED, ("文件名：合同\n\n法律 条款", "合同")),
        ({"content": True, "filename": True}, [], ("", "合同")),
        ({"content": True, "filename": True}, ValueError("坏文件"), ("", "合同")),
        ({"content": False}, LOADED, ("", None)),
        ({"content": False, "filename": True}, LOADED, ("", "合同")),
        ({"filename": False}, [], "无法加载文件内容且未启用文件名参考"),
        (None, ValueError("坏文件"), "加载文件内容失败且未启用文件名参考: 坏文件"),
    ],
)
def test_reference_switches_decide_what_is_classified(ai, models, tmp_path, log, switches, load, expected):
    (record,) = make_files(tmp_path, [("合同.pdf", "x")])

    def loader(path):
        if isinstance(load, Exception):
            raise load
        return load

    models.load = loader
    models.classify = lambda content, filename: ai.FileClassification(
        category="法律", subcategory="合同", confidence=0.8
    )
    result = Call(ai)(record, reference_items=switches)
    if isinstance(expected, str):
        assert result == {"file_info": record, "error": expected}
        assert models.classified == []
    else:
        assert "classification" in result
        assert [(c, f) for c, f, _t in models.classified] == [expected]
        assert len(models.loads) == (0 if switches and switches.get("content") is False else 1)


def test_load_timeout_fails_the_file(ai, models, tmp_path, log):
    (record,) = make_files(tmp_path, [("慢.pdf", "x")])

    def loader(path):
        raise ai.FileLoadTimeoutException("文件加载超时：" + path)

    models.load = loader
    result = Call(ai)(record, reference_items={"filename": True})
    assert result == {"file_info": record, "error": "文件加载超时：文件加载超时：" + record["file_path"]}
    assert ("error", f"文件 慢.pdf 加载超时: 文件加载超时：{record['file_path']}") in log.entries()


@pytest.mark.parametrize(
    "name, language, category, confidence",
    [
        ("photo.JPG", "Chinese", "图片素材", 0.5),
        ("photo.JPG", "English", "Images", 0.5),
        ("archive.tar.gz", "Chinese", "压缩文件", 0.5),
        ("清单.xlsx", "English", "Excel Spreadsheets", 0.5),
        ("README", "Chinese", "文档资料", 0.3),
        (".bashrc", "English", "Documents", 0.3),
        ("notes.txt", "english", "文本文件", 0.5),
    ],
)
def test_default_category_after_two_unusable_attempts(
    ai, models, tmp_path, log, clock, name, language, category, confidence
):
    (record,) = make_files(tmp_path, [(name, "内容")])
    answers = iter([ai.FileClassification(category="", subcategory="x", confidence=0.9), None])
    models.classify = lambda content, filename: next(answers)
    result = Call(ai)(record, language=language, retry_delay=1.5)
    got = result["classification"]
    assert (got.category, got.subcategory, got.confidence) == (category, "general", confidence)
    assert clock.sleeps == [1.5]  # one pause, between the two attempts
    warnings = [m for lv, m in log.entries() if lv == "warning"]
    assert warnings == [
        f"文件 {name} 的分类结果无效 (尝试 1/2)",
        f"文件 {name} 的分类结果无效 (尝试 2/2)",
        f"文件 {name} 的分类结果无效，根据文件类型设置默认分类",
    ]


def test_error_then_success_and_default_is_cached(ai, models, tmp_path, log, clock):
    (record,) = make_files(tmp_path, [("a.md", "笔记 内容")])
    calls = []

    def flaky(content, filename):
        calls.append(1)
        if len(calls) == 1:
            raise RuntimeError("服务繁忙")
        return ai.FileClassification(category="笔记", subcategory="日常", confidence=0.7)

    models.classify = flaky
    result = Call(ai)(record, enable_cache=True)
    assert result["classification"].category == "笔记"
    assert ("error", "分类文件 a.md 时出错 (尝试 1/2): 服务繁忙") in log.entries()
    assert cache_manager.saved == [
        (
            f"key::{record['file_path']}",
            {"file_info": record, "classification": {"category": "笔记", "subcategory": "日常", "confidence": 0.7}},
        )
    ]


def test_classification_timeout_fails_the_file_without_a_second_attempt(ai, models, tmp_path, log):
    (record,) = make_files(tmp_path, [("a.txt", "x y")])

    def hang(content, filename):
        raise TimeoutError("函数执行超时 (30秒)")

    models.classify = hang
    result = Call(ai)(record)
    assert result == {"file_info": record, "error": "文件分类超时: 函数执行超时 (30秒)"}
    assert len(models.classified) == 1
    assert ("error", "文件 a.txt 分类超时，跳过此文件: 函数执行超时 (30秒)") in log.entries()


@pytest.mark.parametrize(
    "answer, category, confidence, asked_classifier",
    [
        ("财务报表", "财务报表", 1.0, False),
        ("未匹配", "内容", 0.9, True),
        ("No Match", "内容", 0.9, True),
    ],
)
def test_matching_existing_categories(ai, models, tmp_path, log, answer, category, confidence, asked_classifier):
    (record,) = make_files(tmp_path, [("a.txt", "内容 很多")])
    models.match = lambda content, existing: answer
    result = Call(ai)(record, match_existing=True, existing_categories=["财务报表"], language="English")
    got = result["classification"]
    assert (got.category, got.confidence) == (category, confidence)
    assert bool(models.classified) is asked_classifier
    if asked_classifier:
        assert ("info", "警告：文件 a.txt 无法匹配到任何已有分类，将使用默认分类方式") in log.entries()


def test_cache_hit_comes_before_the_file_checks(ai, models, tmp_path, log):
    record = {"file_path": str(tmp_path / "gone.pdf"), "file": "gone.pdf"}
    cache_manager.store[f"key::{record['file_path']}"] = {"file_info": record, "classification": {"category": "旧"}}
    call = Call(ai)
    result = call(record, enable_cache=True)
    got = result["classification"]
    assert (got.category, got.subcategory, got.confidence) == ("旧", "general", 0.5)
    assert call.progress == [ai.processed_count]
    assert ("info", "使用缓存结果: gone.pdf") in log.entries()
    assert ("debug", "已将缓存字典转换为 FileClassification 对象") in log.entries()


def test_failing_cache_costs_a_warning(ai, models, tmp_path, log):
    (record,) = make_files(tmp_path, [("a.txt", "工作 计划")])
    cache_manager.fail = True
    assert Call(ai)(record, enable_cache=True)["classification"].category == "工作"
    assert [m for lv, m in log.entries() if lv == "warning"] == [
        "缓存检查失败: cache unavailable",
        "保存缓存失败: cache unavailable",
    ]


def test_progress_callback_errors_are_logged(ai, models, tmp_path, log):
    (record,) = make_files(tmp_path, [("a.txt", "工作 计划")])
    call = Call(ai)

    def broken(count):
        raise RuntimeError("界面已关闭")

    call.progress = type("P", (), {"append": staticmethod(broken)})()
    assert "classification" in call(record)
    assert ("error", "更新进度时出错: 界面已关闭") in log.entries()


def test_no_progress_report_without_a_total(ai, models, tmp_path, log):
    (record,) = make_files(tmp_path, [("a.txt", "工作 计划")])
    call = Call(ai, total=0)
    before = ai.processed_count
    call(record)
    assert call.progress == [] and ai.processed_count == before + 1
    assert not any(m.startswith("进度更新") for _lv, m in log.entries())


@pytest.mark.parametrize(
    "argument, value, message",
    [
        ("api_key", None, "Argument 'api_key' has incorrect type (expected str, got NoneType)"),
        ("custom_prompt", None, "Argument 'custom_prompt' has incorrect type (expected str, got NoneType)"),
        ("processed_files", [], "Argument 'processed_files' has incorrect type (expected set, got list)"),
        ("total_files", 1.0, "Argument 'total_files' has incorrect type (expected int, got float)"),
    ],
)
def test_entry_checks(ai, models, tmp_path, log, argument, value, message):
    (record,) = make_files(tmp_path, [("a.txt", "x")])
    arguments = dict(
        file_info=record,
        llm=None,
        api_key="",
        is_local=False,
        match_existing=False,
        existing_categories=[],
        custom_prompt="",
        image_recognition_method="tesseract",
        processed_files=set(),
        processed_files_lock=threading.Lock(),
        total_files=1,
    )
    arguments[argument] = value
    with pytest.raises(TypeError) as caught:
        ai.process_single_file(**arguments)
    assert str(caught.value) == message
    assert log.entries() == [] and models.loads == []
