"""Directory runs end to end: real documents, the module's own loader,
classifier and guards, and an OpenAI-compatible model service on loopback."""

import collections
import threading
import time

import pytest

from pipeline_support import clock, placed_paths, tree_names  # noqa: F401  (fixture)

from conftest import TEST_KEY
from lib.async_scanner import cache_manager, thread_manager
from servers import reply

# (keywords, category, subcategory) the scripted model answers with.
RULES = [
    (("合同", "甲方"), "法律文件", "合同"),
    (("发票", "预算", "报销"), "财务资料", "报表"),
    (("会议", "纪要"), "工作文档", "会议纪要"),
    (("研究", "论文", "Research"), "学术资料", "论文"),
]


def keyword_model(request):
    text = str((request.messages or [{}])[-1].get("content", ""))
    if text.startswith("类别1: "):  # the run's closing question: are two categories similar?
        return reply.text("0.1")
    for keywords, category, subcategory in RULES:
        if any(k in text for k in keywords):
            return reply.json({"category": category, "subcategory": subcategory, "confidence": 0.9})
    return reply.json({"category": "其他", "subcategory": "general", "confidence": 0.5})


@pytest.fixture
def host(monkeypatch):
    cache_manager.clear()
    thread_manager.workers, thread_manager.error = 4, None
    yield
    cache_manager.clear()


def organise(ai, server, records, out, **kwargs):
    kwargs.setdefault("enable_aggregation", False)
    return ai.process_directory(
        records,
        str(out),
        llm_type="custom",
        api_base=server.url,
        api_key=TEST_KEY,
        model_name="organiser-model",
        **kwargs,
    )


def real_documents(directory):
    import docx
    import fitz
    import openpyxl
    from PIL import Image

    d = directory
    d.mkdir(parents=True, exist_ok=True)
    (d / "纪要.txt").write_text("项目周会会议纪要：下周完成联调。", encoding="utf-8")
    (d / "摘要.html").write_text(
        "<html><script>var a=1;</script><body><p>本论文研究文档分类。</p></body></html>", encoding="utf-8"
    )
    document = docx.Document()
    document.add_paragraph("甲方与乙方签订的采购协议。")
    document.save(d / "采购合同.docx")
    workbook = openpyxl.Workbook()
    workbook.active.append(["差旅报销", 1200])
    workbook.save(d / "发票.xlsx")
    pdf = fitz.open()
    page = pdf.new_page()
    for line in range(12):
        page.insert_text((72, 72 + 14 * line), f"Research on document classification, section {line}.")
    pdf.save(d / "paper.pdf")
    Image.new("RGB", (64, 64), "white").save(d / "空白.png")
    # Office text comes from the file name until the Office readers exist, so
    # those names carry the keywords.
    names = ["纪要.txt", "摘要.html", "采购合同.docx", "发票.xlsx", "paper.pdf", "空白.png"]
    return [{"file_path": str(d / n), "file": n, "host_extra": i} for i, n in enumerate(names)]


def test_real_documents_are_organised_in_input_order(ai, chat_server, host, tmp_path, log):
    records = real_documents(tmp_path / "in")
    chat_server.handler = keyword_model
    thread_manager.workers = 1
    tree = organise(ai, chat_server, records, tmp_path / "out")
    assert tree_names(tree) == {
        "工作文档": {"会议纪要": ["纪要.txt"]},
        "学术资料": {"论文": ["摘要.html", "paper.pdf"]},
        "法律文件": {"合同": ["采购合同.docx"]},
        "财务资料": {"报表": ["发票.xlsx"]},
        "其他": {"general": ["空白.png"]},
    }
    assert list(tree["categories"]) == ["工作文档", "学术资料", "法律文件", "财务资料", "其他"]
    assert tree["unclassified"] == []
    requests = chat_server.api_requests
    assert requests and {r.model for r in requests} == {"organiser-model"}
    assert {r.api_key for r in requests} == {TEST_KEY}  # in the header, never in the log
    # The loaded text reached the model, the script did not.
    contents = " ".join(str(r.messages[-1].get("content", "")) for r in requests)
    assert "会议纪要" in contents and "var a=1" not in contents


def test_each_worker_has_its_own_model_and_http_client(ai, chat_server, host, tmp_path, log, monkeypatch):
    directory = tmp_path / "in"
    directory.mkdir()
    records = []
    for i in range(24):
        (directory / f"{i:02d}.txt").write_text(f"会议纪要 第{i}次", encoding="utf-8")
        records.append({"file_path": str(directory / f"{i:02d}.txt"), "file": f"{i:02d}.txt"})
    chat_server.handler = keyword_model
    chat_server.latency = 0.05
    thread_manager.workers = 3
    made = []
    real_factory = ai.create_robust_llm

    def recording_factory(**kwargs):
        model = real_factory(**kwargs)
        made.append((threading.current_thread().name, model, model.http_client))
        return model

    monkeypatch.setattr(ai, "create_robust_llm", recording_factory)
    progress = []
    tree = organise(
        ai,
        chat_server,
        records,
        tmp_path / "out",
        progress_callback=lambda n: progress.append((n, threading.current_thread().name)),
    )
    assert tree_names(tree) == {"工作文档": {"会议纪要": [r["file"] for r in records]}} or sorted(
        tree_names(tree)["工作文档"]["会议纪要"]
    ) == [r["file"] for r in records]
    names = [name for name, _m, _c in made]
    assert sorted(names) == ["MainThread", "Worker-1", "Worker-2", "Worker-3"]
    assert len({id(m) for _n, m, _c in made}) == 4 and len({id(c) for _n, _m, c in made}) == 4
    assert [n for n, _t in progress] == list(range(1, 25))
    assert {t for _n, t in progress} <= {"Worker-1", "Worker-2", "Worker-3"}
    assert len(chat_server.api_requests) == 24


def test_hanging_model_fails_files_at_the_guard(ai, chat_server, host, tmp_path, log, monkeypatch):
    records = []
    for name in ("a.txt", "b.txt"):
        (tmp_path / name).write_text("无法回答的文件", encoding="utf-8")
        records.append({"file_path": str(tmp_path / name), "file": name})
    chat_server.default = reply.hang()
    # The module's own guarded classifier, with a 1-second guard in place of 30.
    monkeypatch.setattr(ai, "safe_classify_document", ai.timeout_decorator(1)(ai.safe_classify_document.__wrapped__))
    started = time.monotonic()
    try:
        tree = organise(ai, chat_server, records, tmp_path / "out")
    finally:
        chat_server.release_hanging()
    assert time.monotonic() - started < 15
    assert sorted(e["error"] for e in tree["unclassified"]) == ["文件分类超时: 函数执行超时 (1秒)"] * 2
    assert ("error", "函数 safe_classify_document 执行超时 (1秒)") in log.entries()


def test_matching_against_existing_folders(ai, chat_server, host, tmp_path, log):
    out = tmp_path / "out"
    for name in ("财务", "合同"):
        (out / name).mkdir(parents=True)
    (tmp_path / "x.txt").write_text("季度利润表", encoding="utf-8")
    chat_server.default = reply.text("财务")
    tree = organise(
        ai, chat_server, [{"file_path": str(tmp_path / "x.txt"), "file": "x.txt"}], out, match_existing=True
    )
    assert tree_names(tree) == {"财务": {"general": ["x.txt"]}}
    assert tree["categories"]["财务"]["subcategories"]["general"]["files"][0]["confidence"] == 1.0


def test_custom_prompt_priority_run(ai, chat_server, host, tmp_path, log):
    from lib import custom_prompt_priority as host_classifier

    host_classifier.calls.clear()
    records = []
    for name in ("a.txt", "b.txt"):
        (tmp_path / name).write_text("客户资料 " + name, encoding="utf-8")
        records.append({"file_path": str(tmp_path / name), "file": name})
    tree = ai.process_directory_with_custom_prompt_priority(
        records,
        str(tmp_path / "out"),
        custom_prompt="按客户分类",
        confidence_threshold=0.9,
        llm_type="custom",
        api_base=chat_server.url,
        api_key=TEST_KEY,
        model_name="organiser-model",
    )
    assert tree_names(tree) == {"自定义分类": {"按规则": ["a.txt", "b.txt"]}} or sorted(
        tree_names(tree)["自定义分类"]["按规则"]
    ) == ["a.txt", "b.txt"]
    assert tree["processing_info"] == {
        "mode": "custom_prompt_priority",
        "custom_prompt": "按客户分类",
        "total_files": 2,
        "classified_files": 2,
        "unclassified_files": 0,
    }
    assert sorted(c["file_path"] for c in host_classifier.calls) == ["a.txt", "b.txt"]
    assert all(c["custom_prompt"] == "按客户分类" for c in host_classifier.calls)


def test_fault_mix_accounts_for_every_record(ai, chat_server, host, tmp_path, log, monkeypatch, clock):
    """A few hundred files while the service mixes rate limits, errors,
    malformed and empty replies, hangs past the guard and dropped
    connections, over a corpus with corrupt, empty, unreadable, vanishing and
    repeated files."""
    from servers import mix

    directory = tmp_path / "in"
    directory.mkdir()
    records = []
    for i in range(260):
        path = directory / f"{i:03d}.txt"
        path.write_text(f"会议纪要 {i}" if i % 3 else f"预算 报销 {i}", encoding="utf-8")
        records.append({"file_path": str(path), "file": path.name})
    for i in range(10):
        corrupt = directory / f"broken{i}.pdf"
        corrupt.write_bytes(b"%PDF-1.4 not really a pdf" * (i + 1))
        empty = directory / f"empty{i}.txt"
        empty.write_bytes(b"")
        unreadable = directory / f"dir{i}.txt"
        unreadable.mkdir()
        vanishing = directory / f"gone{i}.txt"
        vanishing.write_text("x")
        records += [{"file_path": str(p), "file": p.name} for p in (corrupt, empty, unreadable, vanishing)]
        vanishing.unlink()
    records += [dict(records[5]), dict(records[6])]  # the same paths listed twice

    classification = {"category": "工作文档", "subcategory": "会议纪要", "confidence": 0.8}
    chat_server.handler = mix(
        (60, reply.json(classification)),
        (6, reply.fenced(classification)),
        (4, reply.text("工作文档")),
        (4, reply.empty()),
        (5, reply.rate_limited()),
        (5, reply.rate_limited(retry_after=1)),
        (5, reply.server_error()),
        (4, reply.malformed()),
        (3, reply.hang()),
        (4, reply.drop()),
        seed=7,
    )
    monkeypatch.setattr(ai, "safe_classify_document", ai.timeout_decorator(1)(ai.safe_classify_document.__wrapped__))
    # Each model has a single connection, which a call abandoned at the guard
    # keeps until its request times out; a short request time-out keeps the
    # run from waiting out the usual 120 seconds.
    real_factory = ai.create_robust_llm
    monkeypatch.setattr(ai, "create_robust_llm", lambda **kw: real_factory(**{**kw, "timeout": 2}))
    # The module's clock is a fake one (the circuit breaker's 20-second pauses
    # and the retry waits pass at once), and a time-out's full garbage
    # collection, which holds the interpreter lock, is counted instead of run.
    collections_run = []
    monkeypatch.setattr(ai, "gc", type("GC", (), {"collect": staticmethod(lambda: collections_run.append(1))}))
    thread_manager.workers = 8
    started = time.monotonic()
    try:
        tree = organise(ai, chat_server, records, tmp_path / "out", max_workers=8)
    finally:
        # Calls abandoned at the guard finish quickly once the service is well.
        chat_server.handler = None
        chat_server.release_hanging()
    assert time.monotonic() - started < 120
    assert collections_run and "函数 safe_classify_document 执行超时 (1秒)" in log.lines("error")

    placed = collections.Counter(placed_paths(tree))
    listed = collections.Counter(r["file_path"] for r in records)
    # Every record is in the tree once; a path listed twice once, the repeat
    # being the skipped duplicate.
    assert set(placed) == set(listed)
    assert all(count == 1 for count in placed.values())
    unclassified = {e["filename"]: e["error"] for e in tree["unclassified"]}
    for i in range(10):
        assert unclassified[f"gone{i}.txt"] == "文件不存在"
    assert (
        "info",
        "成功处理: "
        + str(sum(len(n["files"]) for c in tree["categories"].values() for n in c["subcategories"].values())),
    ) in log.entries()
