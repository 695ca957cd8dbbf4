"""Directory runs end to end: real documents, the module's own loader,
classifier and guards, and an OpenAI-compatible model service on loopback."""

import collections
import gc
import hashlib
import json
import os
import pathlib
import shutil
import threading
import time
import zlib

import pytest

from loading_support import hosts, make_docx, make_image_pdf, make_png, make_xlsx, private_tmp  # noqa: F401
from pipeline_support import clock, placed_paths, tree_names  # noqa: F401  (fixture)

from conftest import SECRET_MARK, TEST_KEY
from lib.async_scanner import cache_manager, thread_manager
from servers import mix, reply

LEGACY_SAMPLES = pathlib.Path(__file__).resolve().parent.parent / "demo" / "legacy"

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
    # The Office files' names carry the keywords of their text, so they land
    # alike whether a reader or the file-name fallback gives the loaded text.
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


@pytest.fixture
def short_guards(ai, monkeypatch, clock):
    """The guards of a fault run, cut short; the full collections that
    time-outs ask for, as a list that counts them."""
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
    monkeypatch.setattr(
        ai, "gc", type("GC", (), {"collect": staticmethod(lambda *generation: collections_run.append(1))})
    )
    return collections_run


def test_fault_mix_accounts_for_every_record(ai, chat_server, host, tmp_path, log, short_guards):
    """A few hundred files while the service mixes rate limits, errors,
    malformed and empty replies, hangs past the guard and dropped
    connections, over a corpus with corrupt, empty, unreadable, vanishing and
    repeated files."""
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
    collections_run = short_guards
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
    # A file whose service never answered is unclassified, like every other
    # failure: successes and failures together are every file handled, the
    # repeated paths being skipped.
    placed_count = sum(len(n["files"]) for c in tree["categories"].values() for n in c["subcategories"].values())
    (successes,) = [int(m.split(": ")[1]) for m in map(str, log.lines("info")) if m.startswith("成功处理: ")]
    (failures,) = [int(m.split(": ")[1]) for m in map(str, log.lines("info")) if m.startswith("处理失败: ")]
    assert successes + failures == len(records) - 2
    assert (successes, failures) == (placed_count, len(tree["unclassified"]))


# ---------------------------------------------------------------------------
# Every kind of document at once, de-duplicated and consolidated, under faults,
# twice over the same files.

# (word in the text, category, subcategory) the scripted model answers with.
TOPICS = [
    ("会议纪要", "工作文档", "会议纪要"),
    ("会议记录", "工作记录", "会议"),
    ("报销", "财务资料", "报销"),
    ("发票", "财务票据", "发票"),
    ("甲方", "法律文件", "合同"),
    ("论文", "学术资料", "论文"),
    ("菜谱", "生活", "菜谱"),
    ("行程", "旅行", "行程"),
    ("保单", "保险", "保单"),
    ("体检", "医疗", "体检"),
]
# The pairs the model calls alike when the run merges its categories.
ALIKE_CATEGORIES = {frozenset(["工作文档", "工作记录"]), frozenset(["财务资料", "财务票据"])}
ANSWER = reply.text("")  # stands for "answer by the content" in the fault mix


def classification_answer(text):
    """A classification worded in one of the ways models word it."""
    word, category, subcategory = next((t for t in TOPICS if t[0] in text), ("", "其他", "general"))
    body = json.dumps({"category": category, "subcategory": subcategory, "confidence": 0.85}, ensure_ascii=False)
    style = zlib.crc32(text.encode("utf-8", "surrogatepass")) % 4
    if style == 0:
        return reply.text(body)
    if style == 1:
        return reply.fenced(json.loads(body), lead="好的，以下是分类结果：")
    if style == 2:
        return reply.text(f"<think>文中提到“{word}”，应当归入{category}。</think>\n{body}")
    return reply.text(f"根据文件内容，分类如下：{body}\n如需调整请告诉我。")


def aggregation_answer(text):
    names = text.split("：\n", 1)[1].split("\n\n", 1)[0].split(", ")
    work = [n for n in names if any(w in n for w in ("工作", "财务", "法律", "学术", "文档"))]
    plan = {"工作与学习": work, "生活与其他": [n for n in names if n not in work]}
    return reply.fenced({"aggregation_plan": plan}, lead="<think>按用途分成两组。</think>\n聚合方案如下：")


def faulty_organiser_model(seed):
    """Classifications under a repeatable fault mix; the run's closing
    questions (are two categories alike, a plan for fewer) answered as
    models answer them. ``drawn`` counts the replies the mix chose."""
    draw = mix(
        (60, ANSWER),
        (4, reply.text("工作文档")),
        (4, reply.empty()),
        (5, reply.rate_limited()),
        (4, reply.rate_limited(retry_after=1)),
        (5, reply.server_error()),
        (4, reply.malformed()),
        (3, reply.hang()),
        (4, reply.drop()),
        (2, reply.unauthorized(echo="full")),
        seed=seed,
    )
    drawn = collections.Counter()

    def handler(request):
        text = str((request.messages or [{}])[-1].get("content", ""))
        if text.startswith("类别1: "):
            first, second = (line.split(": ", 1)[1] for line in text.split("\n")[:2])
            if frozenset([first, second]) in ALIKE_CATEGORIES:
                return reply.text(f"<think>{first}和{second}说的是同一类文件</think>\n0.9")
            return reply.text("两个类别的相似度为0.1")
        if "aggregation_plan" in text:
            return aggregation_answer(text)
        chosen = draw(request)
        drawn[chosen.kind if chosen is not ANSWER else "answer"] += 1
        if chosen.kind == "status":
            drawn[chosen.code] += 1
        return classification_answer(text) if chosen is ANSWER else chosen

    handler.drawn = drawn
    return handler


def every_kind_of_document(directory):
    """Text, Office (new formats made here, old ones copied from the samples),
    pictures with text, a scanned PDF, files that cannot be read, and copies
    of some of them under other names; returns the records, repeats and all."""
    from pptx import Presentation

    directory.mkdir()
    paths = []

    def add(name, text=None):
        path = directory / name
        path.parent.mkdir(parents=True, exist_ok=True)
        if text is not None:
            path.write_text(text, encoding="utf-8")
        paths.append(path)
        return path

    def twin(path, name):
        shutil.copyfile(path, add(name))

    for i in range(60):
        add(f"{i:03d}.txt", f"{TOPICS[i % len(TOPICS)][0]} 第{i}号")
    twin(directory / "000.txt", "000 - 副本.txt")
    twin(directory / "001.txt", "备份/001.txt")

    paths.append(make_docx(directory / "d1.docx", ["项目周会会议纪要", "下周完成联调，负责人：张三。" * 4]))
    paths.append(make_docx(directory / "d2.docx", ["甲方与乙方签订的采购合同", "付款方式：分三期支付。" * 4]))
    paths.append(make_xlsx(directory / "x1.xlsx", [["项目", "金额"], ["差旅报销", 1200], ["办公用品报销", 300]]))
    paths.append(make_xlsx(directory / "x2.xlsx", [["发票号", "金额"], *[[f"No.{n}", n * 10] for n in range(20)]]))
    for name, title, text in (("p1.pptx", "论文答辩", "研究方法与结论"), ("p2.pptx", "旅行计划", "行程：北京到上海")):
        deck = Presentation()
        slide = deck.slides.add_slide(deck.slide_layouts[1])
        slide.shapes.title.text = title
        slide.placeholders[1].text = text
        deck.save(add(name))
    twin(directory / "d2.docx", "d2 (2).docx")
    for sample, name in (("doc1.doc", "old1.doc"), ("book1.xls", "old2.xls"), ("deck1.ppt", "old3.ppt")):
        shutil.copyfile(LEGACY_SAMPLES / sample, add(name))
    twin(directory / "old1.doc", "old1 - copy.doc")

    paths.append(make_png(directory / "scan_0001.png", ["增值税发票", "Invoice 2024"]))
    paths.append(make_png(directory / "scan_0002.png", ["体检报告", "Health check"]))
    paths.append(make_png(directory / "scan_0003.png", [], size=(200, 100)))
    twin(directory / "scan_0001.png", "IMG_0001.png")
    paths.append(make_image_pdf(directory / "scan_0004.pdf", [["会议记录", "Minutes"], ["第二页 会议记录"]]))

    for i in range(3):
        add(f"broken{i}.pdf").write_bytes(b"%PDF-1.4 not really a pdf" * (i + 1))
        add(f"empty{i}.txt").write_bytes(b"")  # one content: the later two are duplicates
    for i in range(2):
        add(f"dir{i}.txt").mkdir()
        add(f"gone{i}.txt", "x")
    records = [{"file_path": str(p), "file": p.name} for p in paths]
    for i in range(2):
        (directory / f"gone{i}.txt").unlink()
    return records + [dict(records[5]), dict(records[70])]  # two paths listed twice


def first_of_each_content(records):
    """The paths that remain when only the first record of each file content is kept."""
    seen, kept = set(), []
    for record in records:
        path = record["file_path"]
        if os.path.isfile(path):
            digest = hashlib.md5(pathlib.Path(path).read_bytes()).digest()
            if digest in seen:
                continue
            seen.add(digest)
        kept.append(path)
    return kept


def open_descriptors():
    """This process's open descriptors and what each one is."""
    descriptors = {}
    for name in os.listdir("/proc/self/fd"):
        try:
            descriptors[int(name)] = os.readlink(f"/proc/self/fd/{name}")
        except OSError:  # the listing's own descriptor, closed by now
            pass
    return descriptors


def threads_left(before, seconds=30.0):
    """The threads not in ``before`` that are still alive after up to ``seconds``."""
    deadline = time.monotonic() + seconds
    while True:
        left = [t for t in threading.enumerate() if t not in before]
        if not left or time.monotonic() > deadline:
            return [t.name for t in left]
        time.sleep(0.05)


def descriptors_left(before, seconds=10.0):
    """The descriptors opened since ``before`` that are still open after up
    to ``seconds``: a closed connection's socket goes with the collection of
    its objects."""
    deadline = time.monotonic() + seconds
    while True:
        gc.collect()
        now = open_descriptors()
        left = {fd: target for fd, target in now.items() if before.get(fd) != target}
        if not left or time.monotonic() > deadline:
            return left
        time.sleep(0.05)


def test_fault_mix_over_every_kind_of_document_twice(
    ai, chat_server, host, hosts, tmp_path, log, short_guards, private_tmp
):
    """De-duplication, Office files, pictures read by the real OCR, a scanned
    PDF and the closing consolidation, all while the service fails now and
    then; the second run finds the first run's results in the host's cache."""
    records = every_kind_of_document(tmp_path / "in")
    kept = first_of_each_content(records)
    assert len(kept) < len(records)
    hosts.ocr.handler = lambda image_path, max_chars, **_: (
        ai.recognize_image_with_basic_ocr(image_path, max_chars),
        "Tesseract",
    )
    model = faulty_organiser_model(seed=11)
    thread_manager.workers = 6
    threads_before = set(threading.enumerate())
    descriptors_before = open_descriptors()

    asked = []
    for run in (1, 2):
        log.clear()
        chat_server.reset()
        chat_server.handler = model
        started = time.monotonic()
        try:
            tree = organise(
                ai,
                chat_server,
                records,
                tmp_path / "out",
                max_workers=6,
                enable_deduplication=True,
                enable_aggregation=True,
                max_categories=2,
            )
        finally:
            chat_server.handler = None
            chat_server.release_hanging()
        assert time.monotonic() - started < 120, f"run {run}"

        placed = collections.Counter(placed_paths(tree))
        assert sorted(placed.elements()) == sorted(kept), f"run {run}"
        unclassified = {e["filename"]: e["error"] for e in tree["unclassified"]}
        assert [unclassified.get(f"gone{i}.txt") for i in range(2)] == ["文件不存在"] * 2, f"run {run}"
        assert ("info", f"文件去重完成，移除了 {len(records) - len(kept)} 个重复文件") in log.entries()
        # The guarded loader logs the loaded documents themselves, not only texts.
        lines = [str(line) for line in log.lines()]
        # Both closing steps made the tree smaller; the model's plan has the last word.
        assert any(line.startswith("合并后的类别数量: ") for line in lines), f"run {run}"
        assert any(line.startswith("聚合后的类别数量: ") for line in lines), f"run {run}"
        assert sorted(tree["categories"]) == ["工作与学习", "生活与其他"], f"run {run}"

        shown = repr(tree) + "\n".join(lines)
        assert TEST_KEY not in shown and SECRET_MARK not in shown, f"run {run}"
        assert threads_left(threads_before) == [], f"run {run}"
        assert sorted(p.name for p in private_tmp.iterdir()) == [], f"run {run}"
        assert descriptors_left(descriptors_before) == {}, f"run {run}"
        asked.append(len(chat_server.api_requests))

    # Every kind of fault was met, and the cache spared the second run questions.
    assert {"answer", "content", "unauthorized", "hang", "drop", "malformed", 429, 500} <= set(model.drawn)
    assert asked[1] < asked[0]
    # The pictures and the scanned pages went through the OCR service, the copy of a picture did not.
    read = [os.path.basename(call["image_path"]) for call in hosts.ocr.calls]
    assert {"scan_0001.png", "scan_0002.png", "scan_0003.png"} <= set(read) and "IMG_0001.png" not in read
    assert sum(name.startswith("pdf_page_") for name in read) >= 2
