"""Each Office extractor against its library called directly from plain Python,
and the raw-byte scan against the same rule in plain Python on 20 MB files that
are no compound files.

Run: .venv/bin/python benchmarks/bench_office.py
"""

import random
import tempfile
import zipfile
from functools import partial
from pathlib import Path

from common import best_times, report

# isort: split
import docx
import docx2txt
import olefile  # noqa: F401  (read by the references)
import pandas as pd
import pptx

from office_support import (
    LAUNCH_PPT,
    REPORT_DOC,
    make_docx,
    make_pptx,
    make_xlsx,
    reference_scan,
    reference_slide_text,
    reference_word_text,
)

import lib.ai as ai


def plain_docx(path, max_chars=5000):
    document = docx.Document(path)
    lines = [text for text in (p.text.strip() for p in document.paragraphs) if text]
    for table in document.tables:
        for row in table.rows:
            cells = [text for text in (c.text.strip() for c in row.cells) if text]
            if cells:
                lines.append(" | ".join(cells))
    return "\n".join(lines)[:max_chars], "python-docx"


def plain_pandas(path, max_chars=5000):
    with pd.ExcelFile(path) as workbook:
        sections = []
        for name in workbook.sheet_names[:5]:
            frame = pd.read_excel(workbook, sheet_name=name, nrows=50)
            if not frame.empty:
                table = frame.fillna("").astype(str).to_string(index=False, max_rows=50)
                sections.append(f"工作表: {name}\n" + table)
    return "\n\n".join(sections)[:max_chars], "pandas"


def plain_pptx(path, max_chars=5000):
    presentation = pptx.Presentation(path)
    blocks = []
    for number, slide in enumerate(list(presentation.slides)[:20], 1):
        lines = []
        for shape in slide.shapes:
            text = getattr(shape, "text", "").strip()
            if text:
                lines.append(text)
            if getattr(shape, "has_table", False):
                for row in shape.table.rows:
                    cells = [text for text in (c.text.strip() for c in row.cells) if text]
                    if cells:
                        lines.append(" | ".join(cells))
        if lines:
            blocks.append(f"幻灯片 {number}:\n" + "\n".join(lines))
    return "\n\n".join(blocks)[:max_chars], "python-pptx"


def plain_doc(path, max_chars=5000):
    # The same chain: docx2txt first, which cannot read a compound file.
    try:
        docx2txt.process(path)
    except zipfile.BadZipFile:
        pass
    return reference_word_text(path)[:max_chars], "文本提取(utf-16le)"


def plain_ppt(path, max_chars=5000):
    return reference_slide_text(path)[:max_chars], "文本提取(utf-16le)"


def plain_scan(path, kind):
    return reference_scan(Path(path).read_bytes(), kind)


def compare(name, ours, plain, path, rounds=7, at_most=1.05):
    jobs = partial(ours, str(path)), partial(plain, str(path))
    assert jobs[0]() == jobs[1](), f"{name}: the results differ"
    our_time, plain_time = best_times(*jobs, rounds=rounds)
    detail = f"{our_time * 1000:.1f} ms against {plain_time * 1000:.1f} ms"
    report(name, our_time / plain_time, at_most=at_most, detail=detail)


def compare_scan(name, kind, path, rounds=3):
    function = ai.extract_doc_content if kind == "doc" else ai.extract_ppt_content
    ours = partial(function, str(path))
    plain = partial(plain_scan, str(path), kind)
    expected = plain()
    assert expected is None or ours() == expected, f"{name}: the results differ"
    our_time, plain_time = best_times(ours, plain, rounds=rounds)
    detail = f"{our_time * 1000:.0f} ms against {plain_time * 1000:.0f} ms"
    report(name, plain_time / our_time, at_least=5, detail=detail)


def scanned_files(directory):
    rng = random.Random(7)
    size = 20 * 1024 * 1024
    # A binary file with text here and there, as an exported or misnamed file is.
    mixed = Path(directory, "mixed.doc")
    chunks = []
    while sum(map(len, chunks)) < size:
        chunks.append(rng.randbytes(4096))
        chunks.append("季度报告 Quarterly report for the eastern region, ".encode("utf-16le"))
    mixed.write_bytes(b"".join(chunks)[:size])
    # The worst case: nothing readable anywhere, so every encoding is tried to the end.
    empty = Path(directory, "empty.ppt")
    empty.write_bytes(
        bytes(rng.choice(b"\x00\x01\x02\x03\x04\x05\x06\x07\x08\x0e\x0f\x10") for _ in range(65536)) * 320
    )
    return mixed, empty


def main():
    with tempfile.TemporaryDirectory() as directory:
        directory = Path(directory)
        paragraphs = [f"第{i}段 报告正文 paragraph {i} of the annual report." for i in range(300)]
        rows = [[(f"r{r}", f"项目{r}", str(r * 3)) for r in range(20)]]
        make_docx(directory / "report.docx", paragraphs, rows)
        sheets = {
            f"表{s}": [("编号", "名称", "金额")] + [(r, f"项目{r}", r * 1.5) for r in range(200)] for s in range(6)
        }
        make_xlsx(directory / "book.xlsx", sheets)
        slides = [[f"第{i}页 标题 Slide {i}", f"要点 point {i}", [["a", "b"], ["c", "d"]]] for i in range(30)]
        make_pptx(directory / "deck.pptx", slides)
        xls = directory / "book.xls"
        xls.write_bytes(Path(__file__).resolve().parent.parent.joinpath("tests/documents/budget.xls").read_bytes())

        compare(
            "extract_docx_content against python-docx", ai.extract_docx_content, plain_docx, directory / "report.docx"
        )
        compare("extract_xlsx_content against pandas", ai.extract_xlsx_content, plain_pandas, directory / "book.xlsx")
        compare("extract_xls_content against pandas", ai.extract_xls_content, plain_pandas, xls, rounds=15)
        compare(
            "extract_pptx_content against python-pptx", ai.extract_pptx_content, plain_pptx, directory / "deck.pptx"
        )
        compare("extract_doc_content against olefile", ai.extract_doc_content, plain_doc, REPORT_DOC, rounds=25)
        compare("extract_ppt_content against olefile", ai.extract_ppt_content, plain_ppt, LAUNCH_PPT, rounds=25)

        mixed, empty = scanned_files(directory)
        compare_scan("raw scan, 20 MB binary with text, speed-up", "doc", mixed)
        compare_scan("raw scan, 20 MB without text, speed-up", "ppt", empty)


if __name__ == "__main__":
    main()
