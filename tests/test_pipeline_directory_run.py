"""process_directory with scripted model and loader calls: set-up, workers,
placement, circuit breaker, stall monitor, completion and the guarantees that
every record is accounted for and the run always ends."""

import threading

import pytest

from pipeline_support import clock, make_files, models, placed_paths, tree_names  # noqa: F401  (fixtures)

from lib.async_scanner import thread_manager


def run(ai, records, out, **kwargs):
    kwargs.setdefault("enable_aggregation", False)
    return ai.process_directory(records, str(out), **kwargs)


def test_default_arguments_run_and_place_every_file(ai, models, tmp_path, log):
    records = make_files(
        tmp_path / "in", [(f"{i:02d}.txt", f"{'财务' if i % 2 else '合同'} 第{i}份") for i in range(8)]
    )
    progress = []
    tree = ai.process_directory(
        records,
        str(tmp_path / "out"),
        progress_callback=lambda n: progress.append((n, threading.current_thread().name)),
    )
    assert set(tree_names(tree)) == {"财务", "合同"}
    assert sorted(placed_paths(tree)) == sorted(r["file_path"] for r in records)
    assert tree["unclassified"] == []
    # Files finished 1..N from the worker threads, then the total once more
    # on the calling thread before aggregation.
    assert [n for n, _t in progress] == list(range(1, 9)) + [8]
    assert all(t.startswith("Worker-") for _n, t in progress[:-1]) and progress[-1][1] == "MainThread"
    # 8 files: at most 2 workers, each with its own model.
    assert sorted(t for t, _k in models.models) == ["MainThread", "Worker-1", "Worker-2"]
    assert all(k["max_retries"] == 3 and k["timeout"] == 120 for _t, k in models.models)
    assert (tmp_path / "out").is_dir()
    entries = log.entries()
    assert ("info", "LLM初始化成功: openai/gpt-3.5-turbo") in entries
    assert ("info", "🚀 使用 2 线程并行处理文件（用户设置: 4）") in entries
    assert ("info", "成功率: 100.0%") in entries


def test_workers_are_named_daemon_threads(ai, models, tmp_path):
    records = make_files(tmp_path, [(f"{i}.txt", "报告 内容") for i in range(30)])
    thread_manager.workers = 3
    seen = set()
    original = models.classify

    def watch(content, filename):
        seen.add((threading.current_thread().name, threading.current_thread().daemon))
        return original(content, filename)

    models.classify = watch
    run(ai, records, tmp_path / "out")
    workers = {name for name, _daemon in seen if name.startswith("Worker-")}
    assert workers <= {"Worker-1", "Worker-2", "Worker-3"} and workers
    assert all(daemon for name, daemon in seen if name.startswith("Worker-"))


def test_empty_input_returns_at_once(ai, models, tmp_path, log):
    progress = []
    tree = run(ai, [], tmp_path / "out", progress_callback=progress.append)
    assert tree == {"categories": {}, "unclassified": []}
    assert progress == [] and models.models == [] and not (tmp_path / "out").exists()
    assert log.entries()[-1] == ("warning", "没有文件需要处理")


def test_model_failure_lists_every_file_unclassified(ai, models, tmp_path, log):
    records = make_files(tmp_path, [("a.txt", "x"), ("b.txt", "y")])
    models.model_error = ValueError("不支持的LLM类型: foo")
    tree = run(ai, records, tmp_path / "out", llm_type="foo")
    message = "LLM初始化失败: 不支持的LLM类型: foo"
    assert tree == {
        "categories": {},
        "unclassified": [{"original_path": r["file_path"], "filename": r["file"], "error": message} for r in records],
    }
    assert ("error", message) in log.entries() and not (tmp_path / "out").exists()


@pytest.mark.parametrize(
    "count, is_local, advice, max_workers, task, started",
    [
        (3, False, 8, 4, ("online_model", 3, None), 1),
        (8, False, 1, 1, ("online_model", 8, None), 1),
        (8, False, 6, 1, ("online_model", 8, None), 2),
        (20, False, 6, 4, ("online_model", 20, None), 4),
        (60, False, 3, 8, ("online_model", 60, None), 5),
        (20, False, 0, 4, ("online_model", 20, None), 1),
        (10, True, 2, 4, ("local_model", 10, "simple"), 2),
    ],
)
def test_worker_count(ai, models, tmp_path, log, count, is_local, advice, max_workers, task, started):
    records = make_files(tmp_path, [(f"{i}.txt", "报告 内容") for i in range(count)])
    thread_manager.workers = advice
    run(ai, records, tmp_path / "out", is_local=is_local, max_workers=max_workers)
    assert thread_manager.calls == [task]
    assert ("info", f"🚀 使用 {started} 线程并行处理文件（用户设置: {max_workers}）") in log.entries()
    assert ("info", f"启动 {started} 个工作线程处理 {count} 个文件") in log.entries()


def test_worker_count_by_kinds_of_file(ai, models, tmp_path, log):
    names = [f"{i}.png" for i in range(6)] + ["a.txt", "b.log", "c", "d.PDF"]
    records = make_files(tmp_path, [(n, "图 内容") for n in names])
    run(ai, records, tmp_path / "out", is_local=True)
    assert thread_manager.calls == [("image_processing", 10, "complex")]
    entries = log.entries()
    assert ("info", "文件分析: 简单文件 2 个，复杂文件 2 个，图片文件 6 个") in entries
    assert ("info", "文件分析: 简单文件 1 个，复杂文件 9 个") in entries


def test_matching_against_existing_category_folders(ai, models, tmp_path, log):
    out = tmp_path / "out"
    (out / "财务报表").mkdir(parents=True)
    records = make_files(tmp_path / "in", [("a.txt", "季度 利润"), ("b.txt", "随笔 杂记")])
    seen = []

    def match(content, existing):
        seen.append(list(existing))
        return "财务报表" if "利润" in content else "未匹配"

    models.match = match
    tree = run(ai, records, out, match_existing=True)
    assert tree_names(tree) == {"财务报表": {"general": ["a.txt"]}, "随笔": {"一般": ["b.txt"]}}
    assert seen == [["财务报表"], ["财务报表"]]


def test_matching_is_turned_off_without_category_folders(ai, models, tmp_path, log):
    records = make_files(tmp_path / "in", [("a.txt", "季度 利润")])
    models.match = lambda content, existing: pytest.fail("matcher asked")
    run(ai, records, tmp_path / "out", match_existing=True)
    assert ("info", "警告：输出目录下没有找到任何分类目录，将使用默认分类方式") in log.entries()


def test_failures_are_classed_and_counted_once(ai, models, tmp_path, log):
    records = make_files(
        tmp_path,
        [("ok.txt", "正常 文本"), ("gone.txt", None), ("~$tmp.txt", "x"), ("net.txt", "网络"), ("boom.txt", "爆")],
    )

    def classify(content, filename):
        if "网络" in content:
            raise TimeoutError("API connection timeout")
        if "爆" in content:
            raise RuntimeError("model exploded")
        return ai.FileClassification(category="正常", subcategory="一般", confidence=0.9)

    models.classify = classify
    tree = run(ai, records, tmp_path / "out")
    errors = {e["filename"]: e["error"] for e in tree["unclassified"]}
    assert errors == {
        "gone.txt": "文件不存在",
        "~$tmp.txt": "临时文件，跳过处理",
        "net.txt": "文件分类超时: API connection timeout",
    }
    # The model error twice leads to the default category of .txt files.
    assert tree_names(tree) == {"正常": {"一般": ["ok.txt"]}, "文本文件": {"general": ["boom.txt"]}}
    entries = log.entries()
    for line in [
        "总文件数: 5",
        "成功处理: 2",
        "处理失败: 3",
        "成功率: 40.0%",
        "错误详情:",
        "  网络错误: 1",
        "  文件错误: 0",
        "  AI错误: 0",
        "  其他错误: 2",
    ]:
        assert ("info", line) in entries


def test_processing_error_becomes_an_unclassified_entry(ai, models, tmp_path, log, monkeypatch):
    records = make_files(tmp_path, [("a.txt", "x"), ("b.txt", "y")])

    def broken(*args, **kwargs):
        if args[0]["file"] == "b.txt":
            raise KeyError("file")
        return {
            "file_info": args[0],
            "classification": ai.FileClassification(category="甲", subcategory="", confidence=0.876),
        }

    monkeypatch.setattr(ai, "process_single_file", broken)
    from lib.common import Common

    monkeypatch.setattr(Common, "sanitize_filename", staticmethod(lambda name: name.strip()))
    tree = run(ai, records, tmp_path / "out")
    assert tree_names(tree) == {"甲": {"general": ["a.txt"]}}
    assert tree["unclassified"] == [
        {"original_path": records[1]["file_path"], "filename": "b.txt", "error": "处理异常: 'file'"}
    ]
    entries = log.entries()
    assert ("info", "已将文件 a.txt 分类到 甲/general 类别 (置信度: 0.88)") in entries
    assert ("info", "子类别名称为空，已标准化为'general'") in entries
    assert tree["categories"]["甲"]["subcategories"]["general"]["files"][0]["confidence"] == 0.876


def test_circuit_breaker_opens_and_closes_by_time(ai, models, tmp_path, log, clock):
    records = make_files(tmp_path, [(f"{i:02d}.txt", "x") for i in range(20)])
    thread_manager.workers = 1
    models.load = lambda path: []  # every file fails: nothing loaded
    tree = run(ai, records, tmp_path / "out")
    assert len(tree["unclassified"]) == 20
    entries = log.entries()
    assert ("warning", "断路器已打开，暂停处理。原因: 连续失败次数过多: 15") in entries
    assert any(
        lv == "warning" and m.startswith("线程 Worker-1: 断路器已打开，跳过处理。剩余等待时间: ") for lv, m in entries
    )
    assert ("info", "断路器已重置，恢复处理") in entries
    # After closing by time the consecutive count still stands: the next
    # failure opens it again at once.
    assert ("warning", "断路器已打开，暂停处理。原因: 连续失败次数过多: 16") in entries
    assert ("warning", "注意: 断路器处于打开状态，部分文件可能未被处理") in entries


@pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")
def test_all_workers_dead_recovers_once_then_gives_up(ai, models, tmp_path, log, clock, monkeypatch):
    records = make_files(tmp_path, [(f"{i}.txt", "x") for i in range(3)])
    calls = []

    def model(**kwargs):
        calls.append(threading.current_thread().name)
        if threading.current_thread().name != "MainThread":
            raise RuntimeError("连接被拒绝")
        return object()

    monkeypatch.setattr(ai, "create_robust_llm", model)
    tree = run(ai, records, tmp_path / "out")
    assert calls == ["MainThread", "Worker-1", "Recovery-Worker-1"]
    reason = "所有工作线程已停止，文件未被处理: 连接被拒绝"
    assert tree["unclassified"] == [
        {"original_path": r["file_path"], "filename": r["file"], "error": reason} for r in records
    ]
    entries = log.entries()
    stalls = [m for lv, m in entries if m.startswith("检测到处理停滞")]
    assert stalls[0] == "检测到处理停滞 (1/20) - 无活跃线程" and stalls[19] == "检测到处理停滞 (20/20) - 无活跃线程"
    assert len(stalls) == 40
    assert ("error", "所有工作线程已停止，尝试恢复...") in entries
    assert ("info", "重新启动了 1 个恢复线程") in entries
    assert ("info", "成功处理: 0") in entries


def test_monitor_error_closes_the_tree_to_late_workers(ai, models, tmp_path, log, clock, monkeypatch):
    records = make_files(tmp_path, [("slow.txt", "慢 文件"), ("b.txt", "乙 文件"), ("c.txt", "丙 文件")])
    thread_manager.workers = 1
    release = threading.Event()
    real_load = models.load

    def slow_load(path):
        if path.endswith("slow.txt"):
            release.wait(10)
        return real_load(path)

    models.load = slow_load

    class FailingLogger:
        def __init__(self, inner):
            self.inner = inner

        def __getattr__(self, name):
            method = getattr(self.inner, name)

            def call(message):
                if str(message).startswith("处理进度:"):
                    raise RuntimeError("日志写入失败")
                return method(message)

            return call

    monkeypatch.setattr(ai, "logger", FailingLogger(log))
    tree = run(ai, records, tmp_path / "out")
    snapshot = repr(tree)
    assert tree["unclassified"] == [
        {"original_path": r["file_path"], "filename": r["file"], "error": "文件处理未完成：运行已结束"} for r in records
    ]
    entries = log.entries()
    assert ("error", "监控过程中出错: 日志写入失败") in entries
    assert ("warning", "线程 Worker-1 未能在2秒内完成，强制继续避免卡死") in entries
    late = [t for t in threading.enumerate() if t.name == "Worker-1"]
    release.set()
    for thread in late:
        thread.join(10)
    assert repr(tree) == snapshot  # the late worker changed nothing


def test_statistics_never_negative_with_cache_hits_and_repeats(ai, models, tmp_path, log):
    records = make_files(tmp_path, [("a.txt", "甲 文"), ("b.txt", "乙 文")])
    run(ai, records, tmp_path / "out")  # fills the host cache
    log.clear()
    tree = run(ai, records + [dict(records[0])], tmp_path / "out")
    assert sorted(placed_paths(tree)) == sorted(r["file_path"] for r in records)
    entries = log.entries()
    assert ("info", "成功处理: 2") in entries and ("info", "处理失败: 0") in entries


def test_the_run_merges_then_aggregates_and_outlives_a_failed_plan(ai, models, tmp_path, log, monkeypatch):
    records = make_files(tmp_path, [("a.txt", "甲 文"), ("b.txt", "乙 文"), ("c.txt", "丙 文")])
    calls = []

    def merge(tree, threshold, llm):
        calls.append(("merge", threshold))
        merged = {"categories": dict(list(tree["categories"].items())[:2]), "unclassified": tree["unclassified"]}
        return merged

    def aggregate(tree, llm, max_categories, language):
        calls.append(("aggregate", max_categories, language))
        raise RuntimeError("计划无效")

    monkeypatch.setattr(ai, "merge_similar_categories", merge)
    monkeypatch.setattr(ai, "intelligent_aggregate_categories", aggregate)
    tree = run(ai, records, tmp_path / "out", enable_aggregation=True, max_categories=5, language="English")
    assert calls == [("merge", 0.8), ("aggregate", 5, "English")]
    assert len(tree["categories"]) == 2
    entries = log.entries()
    assert ("info", "合并后的类别数量: 2（原数量: 3）") in entries
    assert ("error", "智能聚合类别时出错: 计划无效") in entries
    assert ("info", "继续使用合并后的分类结果") in entries


@pytest.mark.parametrize(
    "argument, value, expected",
    [
        ("files_to_process", (), "Argument 'files_to_process' has incorrect type (expected list, got tuple)"),
        ("max_workers", 2.0, "Argument 'max_workers' has incorrect type (expected int, got float)"),
        ("reference_items", [], "Argument 'reference_items' has incorrect type (expected dict, got list)"),
        ("api_key", b"k", "Argument 'api_key' has incorrect type (expected str, got bytes)"),
    ],
)
def test_entry_checks(ai, models, tmp_path, log, argument, value, expected):
    kwargs = {"files_to_process": [], "output_base_dir": str(tmp_path), argument: value}
    with pytest.raises(TypeError) as caught:
        ai.process_directory(**kwargs)
    assert str(caught.value) == expected
    assert log.entries() == []
