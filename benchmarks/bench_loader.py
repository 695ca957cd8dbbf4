"""Loader benchmark: a mixed corpus (text, HTML, DOCX, XLSX, text PDFs) loaded
through lib.ai.load_document and through the same libraries called directly
from plain Python, route by route; then the cost per page of reading an
image-only PDF with local Tesseract; last the time and the peak memory of
large documents, each in a fresh interpreter.

    .venv/bin/python benchmarks/bench_loader.py [--rounds N]

Both sides do the same work per file: the existence and read test, the same
log lines through the host logger, the same library calls and one Document.
The Office extractors have their own benchmark (bench_office.py): here both
sides use the same plain python-docx / openpyxl extractor, installed as the
module attribute, so that only the loader's own cost is compared.
"""

import argparse
import gc
import json
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "host"))
sys.path.insert(0, str(ROOT / "tests"))

import docx  # noqa: E402
import openpyxl  # noqa: E402
import pypdf  # noqa: E402
from bs4 import BeautifulSoup  # noqa: E402
from langchain.schema import Document  # noqa: E402

from loading_support import (  # noqa: E402
    LANGUAGES,
    PEAK_MEMORY,
    SIMPLIFIED_LINES,
    TRADITIONAL_LINES,
    make_docx,
    make_image_pdf,
    make_text_pdf,
    make_xlsx,
)

import lib.ai as ai  # noqa: E402
from logger import logger  # noqa: E402

WORDS = (
    "项目 进度 报告 budget quarterly 会议 纪要 合同 invoice customer 分析 数据 summary "
    "第一季度 销售 增长 region north south 计划 目标"
).split()


def words(n, seed):
    return " ".join(WORDS[(i * 7 + seed) % len(WORDS)] for i in range(n))


# ---------------------------------------------------------------------------
# Corpus


def build_corpus(directory, per_route):
    corpus = {"text": [], "html": [], "docx": [], "xlsx": [], "pdf": []}
    for i in range(per_route):
        path = directory / f"notes_{i}.txt"
        path.write_text("\n".join(words(12, i + j) for j in range(40 + 30 * (i % 5))), encoding="utf-8")
        corpus["text"].append(path)

        path = directory / f"page_{i}.html"
        body = "".join(f"<p>{words(15, i + j)}</p>\n" for j in range(60 + 20 * (i % 4)))
        path.write_text(
            f"<html><head><style>p{{}}</style><script>var x={i};</script></head><body>{body}</body></html>",
            encoding="utf-8",
        )
        corpus["html"].append(path)

        corpus["docx"].append(make_docx(directory / f"doc_{i}.docx", [words(20, i + j) for j in range(30)]))
        corpus["xlsx"].append(
            make_xlsx(directory / f"sheet_{i}.xlsx", [(j, words(4, i + j), j * 1.5) for j in range(80)])
        )
        corpus["pdf"].append(make_text_pdf(directory / f"paper_{i}.pdf", [words(120, i + p) for p in range(3 + i % 4)]))
    return corpus


# ---------------------------------------------------------------------------
# The shared Office extractors (plain library calls)


def extract_docx(file_path, max_chars=5000):
    document = docx.Document(file_path)
    parts = [p.text for p in document.paragraphs if p.text.strip()]
    for table in document.tables:
        for row in table.rows:
            parts.append(" | ".join(cell.text for cell in row.cells))
    return "\n".join(parts)[:max_chars], "python-docx"


def extract_xlsx(file_path, max_chars=5000):
    workbook = openpyxl.load_workbook(file_path, read_only=True, data_only=True)
    lines = []
    for sheet in workbook.worksheets:
        lines.append(f"工作表: {sheet.title}")
        for row in sheet.iter_rows(values_only=True):
            lines.append(" | ".join("" if v is None else str(v) for v in row))
    workbook.close()
    return "\n".join(lines)[:max_chars], "openpyxl"


# ---------------------------------------------------------------------------
# The same routes in plain Python


def preview(text):
    return text[:100] + ("..." if len(text) > 100 else "")


def plain_load(file_path, max_chars=5000):
    path = Path(file_path)
    ext, stem = path.suffix.lower(), path.stem
    logger.info("📄 文件: " + path.name)
    logger.info("🔑 moonshot_key参数: 未提供")
    logger.info("🔑 api_key参数: 未提供")
    logger.info("🔥 doubao_info参数: 未提供")
    logger.info("🔑 file_parse_key使用: 未配置")
    if not os.path.exists(file_path):
        return []
    with open(file_path, "rb") as f:
        f.read(1)

    def docs(text):
        return [Document(page_content="文件名：" + stem + "\n\n" + text)]

    if ext in (".docx", ".xlsx"):
        logger.info(f"📄 检测到 Office 文件 {ext}，优先使用本地库提取文本")
        text, method = (extract_docx if ext == ".docx" else extract_xlsx)(file_path, max_chars)
        logger.info(f"✅ 本地库成功提取 {ext} 文件文本，方法: {method}")
        logger.info(f"📝 提取内容长度: {len(text)} 字符")
        logger.info(f"📝 内容预览: {preview(text)}")
        cut = text[:2500]
        if len(text) > 2500:
            cut += f"\n\n[注：完整文档共 {len(text)} 字符，此处仅显示前 2500 字符用于分类]"
        return docs(cut)
    if ext == ".txt":
        with open(file_path, "r", encoding="utf-8", errors="ignore") as f:
            content = f.read(max_chars)
        logger.info(f"文本文件识别完成 - 文件路径: {file_path}, 识别方式: 内置open函数, 识别内容: {preview(content)}")
        return docs(content)
    if ext == ".html":
        with open(file_path, "r", encoding="utf-8", errors="ignore") as f:
            soup = BeautifulSoup(f.read(), "html.parser")
        for element in soup(["script", "style"]):
            element.extract()
        lines = (line.strip() for line in soup.get_text().splitlines())
        chunks = (phrase.strip() for line in lines for phrase in line.split("  "))
        text = "\n".join(chunk for chunk in chunks if chunk)[:max_chars]
        logger.info(f"HTML文件识别完成 - 文件路径: {file_path}, 识别方式: BeautifulSoup, 识别内容: {preview(text)}")
        return docs(text)
    if ext == ".pdf":
        logger.info("📄 开始处理PDF文件: " + str(file_path))
        reader = pypdf.PdfReader(file_path)
        total = len(reader.pages)
        logger.info(f"📖 PDF共 {total} 页，读取前 {min(total, 5)} 页")
        text = ""
        for index in range(min(total, 5)):
            page_text = reader.pages[index].extract_text()
            if page_text:
                text += page_text + "\n\n"
        text = text[:max_chars]
        logger.info("✅ PDF文件识别完成 - 识别方式: PyPDF2（本地提取，零token消耗）")
        logger.info(f"📝 识别内容: {preview(text)}")
        return docs(text)
    raise ValueError(ext)


# ---------------------------------------------------------------------------
# Measurement


def time_pass(load, files, repeat):
    """Seconds per pass over `files`, averaged over `repeat` passes."""
    paths = [str(p) for p in files]
    logger.clear()
    start = time.perf_counter()
    for _ in range(repeat):
        for path in paths:
            load(path)
    elapsed = time.perf_counter() - start
    logger.clear()
    return elapsed / repeat


def compare(corpus, rounds):
    """Prints the table, and returns each route's ratio."""
    print(f"{'route':6} {'files':>5} {'lib.ai s':>10} {'plain s':>10} {'ratio':>7} {'files/s':>9}")
    ratios = {}
    total_ours = total_theirs = 0.0
    for route, files in corpus.items():
        # Same outcome on both sides first.
        for path in files:
            assert ai.load_document(str(path))[0].page_content == plain_load(str(path))[0].page_content, path
        # Enough passes per measurement for about a tenth of a second.
        repeat = max(1, int(0.1 / max(time_pass(plain_load, files, 1), 1e-6)))
        ours, theirs = [], []
        for _ in range(rounds):
            # Alternate the order so that neither side always runs warm.
            gc.collect()
            ours.append(time_pass(ai.load_document, files, repeat))
            theirs.append(time_pass(plain_load, files, repeat))
            gc.collect()
            theirs.append(time_pass(plain_load, files, repeat))
            ours.append(time_pass(ai.load_document, files, repeat))
        # The best pass of each side: the least disturbed by other work on
        # the machine.
        a, b = min(ours), min(theirs)
        total_ours, total_theirs = total_ours + a, total_theirs + b
        ratios[route] = a / b
        print(f"{route:6} {len(files):5d} {a:10.4f} {b:10.4f} {a / b:7.3f} {len(files) / a:9.1f}")
    count = sum(map(len, corpus.values()))
    print(
        f"{'corpus':6} {count:5d} {total_ours:10.4f} {total_theirs:10.4f} "
        f"{total_ours / total_theirs:7.3f} {count / total_ours:9.1f}  (target <= 1.05)"
    )
    return ratios


HAN = re.compile("[\u3400-\u9fff\uf900-\ufaff]")


def legacy_texts(directory):
    """Files in other legacy encodings, whole texts and single lines, with the
    text each holds; short Chinese lines in GBK and Big5."""
    files = []
    for language, (text, encodings) in LANGUAGES.items():
        for encoding in encodings:
            for number, part in enumerate([text] + text.splitlines(keepends=True)):
                path = directory / f"{language}_{encoding}_{number}.txt"
                path.write_bytes(part.encode(encoding))
                files.append((language, "whole" if number == 0 else "line", path, part))
    for encoding, lines in (("gbk", SIMPLIFIED_LINES), ("big5", TRADITIONAL_LINES)):
        for number, line in enumerate(lines):
            path = directory / f"zh_{encoding}_{number}.txt"
            path.write_bytes(line.encode(encoding))
            files.append(("zh", "line", path, line))
    return files


def legacy_share(directory, text_ratio):
    """The share of legacy files read back, beside the text route's cost."""
    files = legacy_texts(directory)
    counts = {}
    invented = 0
    started = time.perf_counter()
    for language, kind, path, text in files:
        got = ai.load_document(str(path))[0].page_content.split("\n\n", 1)[1]
        key = "short Chinese lines" if language == "zh" else {"whole": "whole texts", "line": "their lines alone"}[kind]
        read, total = counts.get(key, (0, 0))
        counts[key] = (read + (got == text), total + 1)
        invented += language not in ("zh", "ja") and bool(HAN.search(got))
    per_file = (time.perf_counter() - started) / len(files)
    logger.clear()
    shares = ", ".join(f"{key} {read} of {total}" for key, (read, total) in counts.items())
    print(
        f"text route: {text_ratio:.3f} of the plain read (target <= 1.25); legacy text read back: {shares}; "
        f"other languages read as Chinese: {invented}; {per_file * 1000:.1f} ms per legacy file"
    )


def page_ocr_cost(directory):
    sys.modules["lib.ocr_optimizer"] = None  # no host service: local Tesseract reads the pages
    path = make_image_pdf(
        directory / "scan.pdf", [["第一页 采购合同 Contract 2024"], ["第二页 发票 Invoice"], ["第三页 验收报告 Report"]]
    )
    logger.clear()
    start = time.perf_counter()
    text = ai.load_document(str(path))[0].page_content
    elapsed = time.perf_counter() - start
    del sys.modules["lib.ocr_optimizer"]
    ocr = [m for m in logger.lines("info") if "使用Tesseract识别成功" in str(m)]
    print(
        f"image-only PDF, 3 pages by local Tesseract: {elapsed:.2f} s, {elapsed / 3:.2f} s per page "
        f"({len(ocr)} pages recognised; each page includes the clean-up's collection and 0.1 s pause)"
    )
    assert "Invoice" in text


LARGE_DOCUMENT = (
    """
import json, sys, time
sys.path[:0] = [{host!r}, {tests!r}]
import lib.ai as ai
"""
    + PEAK_MEMORY.replace("{", "{{").replace("}", "}}")
    + """
started = time.perf_counter()
docs = ai.load_document({path!r})
print(json.dumps([time.perf_counter() - started, peak() - before, len(docs[0].page_content)]))
"""
)


def large_documents(directory):
    """Seconds and peak memory growth of one load each, in a fresh interpreter
    (peak memory only grows within a process)."""
    import fitz

    row = "<tr><td>{n}</td><td>客户{n} Customer</td><td>{n}.5</td></tr>\n"
    rows = "".join(row.format(n=n) for n in range(20000))
    table = directory / "table_40mb.html"
    table.write_text("<html><body><table>" + rows * (40_000_000 // len(rows.encode())) + "</table>", encoding="utf-8")
    picture = '<img src="data:image/png;base64,' + "iVBORw0KGgoAAAANSUhEUgAA" * 250_000 + '">'
    pictures = directory / "pictures_first.html"
    pictures.write_text("<html><body>" + picture * 5 + rows + "</body></html>", encoding="utf-8")
    doc = fitz.open()
    doc.new_page(width=8000, height=8000)
    huge = directory / "huge_page.pdf"
    doc.save(str(huge))
    # The bound of a page's text is 300 MB; a page image holds up to 50 million pixels.
    cases = [
        ("HTML table", table, "<= 300"),
        ("HTML, 30 MB of inline pictures first", pictures, "<= 300"),
        ("PDF, one page of 8000 pt", huge, "50 Mpx"),
    ]
    print(f"{'large document':40} {'file bytes':>12} {'s':>6} {'peak MB':>8}  bound")
    for name, path, bound in cases:
        code = LARGE_DOCUMENT.format(host=str(ROOT / "host"), tests=str(ROOT / "tests"), path=str(path))
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
        seconds, growth, _ = json.loads(out.strip().splitlines()[-1])
        print(f"{name:40} {path.stat().st_size:12,} {seconds:6.2f} {growth / 2**20:8.0f}  {bound}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--files", type=int, default=20, help="files per route")
    args = parser.parse_args()
    ai.extract_docx_content = extract_docx
    ai.extract_xlsx_content = extract_xlsx
    with tempfile.TemporaryDirectory() as tmp:
        directory = Path(tmp)
        corpus = build_corpus(directory, args.files)
        ratios = compare(corpus, args.rounds)
        legacy_share(directory, ratios["text"])
        page_ocr_cost(directory)
        large_documents(directory)


if __name__ == "__main__":
    main()
