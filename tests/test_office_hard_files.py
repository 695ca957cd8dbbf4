"""Small files made to be costly. Each is read in a fresh interpreter whose
address space allows 300 MB more than its imports took: through its extractor
and through `load_document`, each call must give its text within 2 s of CPU
and 300 MB. The loader's time-out does not stop an extractor, so this is the
only bound the host has."""

import random
import re
import zipfile

import pytest

from loading_support import PEAK_MEMORY
from office_support import (
    LAUNCH_PPT,
    REPORT_DOC,
    make_doc,
    make_docx,
    make_pptx,
    make_raw_xlsx,
    make_shared_string_xls,
    make_xls,
    make_xlsx,
    shared_row,
    slides_file,
    word_file,
)

from conftest import run_host_json

CPU_SECONDS = 2.0
MEMORY = 300 << 20

# The imports' memory is theirs: the peak counts from after them.
BOUNDED = (
    """
import json, resource, sys, time
import lib.ai as ai
"""
    + PEAK_MEMORY
    + """
room = status("VmSize") + {memory}
resource.setrlimit(resource.RLIMIT_AS, (room, room))
{setup}
results = []
for name, args in {calls!r}:
    start = time.process_time()
    result = getattr(ai, name)(*args)
    if name == "load_document":
        result = [doc.page_content for doc in result]
    results.append([result, time.process_time() - start])
print(json.dumps({{"results": results, "peak": peak() - before}}))
"""
)


def read_bounded(path, extractor, setup="", cpu_seconds=CPU_SECONDS):
    """(extractor's result, load_document's page contents), each read within the bounds."""
    calls = [(extractor, (str(path),)), ("load_document", (str(path),))]
    code = BOUNDED.format(memory=MEMORY, setup=setup, calls=calls)
    answer = run_host_json(code, timeout=120)
    for (name, _), (_, seconds) in zip(calls, answer["results"]):
        assert seconds < cpu_seconds, f"{name} took {seconds:.2f} s of CPU"
    assert answer["peak"] < MEMORY, f"took {answer['peak'] >> 20} MB"
    (extracted, _), (docs, _) = answer["results"]
    return tuple(extracted), docs


def filename_text(stem, suffix):
    return (
        f"文件名：{stem}\n\n【Office文件】\n文件名: {stem}{suffix}\n文件类型: {suffix[1:].upper()} 文件\n\n"
        "由于无法提取文件内容，请根据文件名进行合理分类。\n建议分类依据：\n- 文件名中的关键词\n- 文件类型（文档/表格/演示文稿）"
    )


# ---------------------------------------------------------------------------
# XLS: sixty sheets, each with one value in its last cell (IV65536). Padded,
# each sheet is 65,536 rows of 256 cells, and every sheet was parsed at once.


@pytest.fixture
def last_cells_xls(tmp_path):
    path = tmp_path / "last_cells.xls"
    path.write_bytes(make_xls([(f"表{i}", [(65535, 255, "末格")]) for i in range(60)]))
    return path


def test_a_workbook_of_last_cells_is_read_by_pandas_as_far_as_its_rows(last_cells_xls):
    (text, method), docs = read_bounded(last_cells_xls, "extract_xls_content")
    assert method == "pandas"
    # The column names and fifty rows of the first sheet, padded as pandas pads them.
    lines = text.split("\n")
    assert lines[0] == "工作表: 表0"
    assert lines[1].startswith("Unnamed: 0 Unnamed: 1 Unnamed: 2 ")
    assert len(text) == 5000 and docs[0].startswith("文件名：last_cells\n\n工作表: 表0\nUnnamed: 0 ")


def test_a_workbook_of_last_cells_is_read_by_xlrd_as_far_as_its_rows(last_cells_xls):
    # xlrd makes each of the 65,536 rows of a sheet that it loads, at about
    # 0.3 s a sheet: five sheets take more than pandas' one.
    (text, method), docs = read_bounded(last_cells_xls, "extract_xls_content", "ai.HAS_PANDAS = False", 4.0)
    # Rows 1 to 50 are empty: each of the five sheets read gives its header alone.
    assert (text, method) == ("\n\n".join(f"工作表: 表{i}\n" for i in range(5)), "xlrd")
    assert docs == [filename_text("last_cells", ".xls")]


# ---------------------------------------------------------------------------
# DOC


def test_a_piece_table_that_lists_one_stretch_again_and_again(tmp_path):
    # 20,000 pieces of the same 1,048,576 characters: 20,971,520,000 in all.
    stretch = ("Budget review of the northern region. " * 30000)[: 1 << 20]
    path = tmp_path / "repeated.doc"
    path.write_bytes(make_doc(stretch, [(0, 1 << 20)] * 20000))
    assert path.stat().st_size < 2_400_000
    (text, method), docs = read_bounded(path, "extract_doc_content")
    assert (text, method) == (stretch[:5000], "文本提取(utf-16le)")
    assert docs == [
        "文件名：repeated\n\n" + stretch[:2500] + "\n\n[注：完整文档共 5000 字符，此处仅显示前 2500 字符用于分类]"
    ]


def test_fields_that_never_end_cost_time_in_line_with_the_stream(tmp_path):
    # Each field's code is closed by its separator, but no field ends: the
    # blank results are kept while every field stays open.
    text = "\x13\x14 " * 150_000 + "Minutes of the budget meeting, with the figures of every region."
    path = tmp_path / "fields.doc"
    path.write_bytes(make_doc(text, [(0, len(text))]))
    (extracted, method), docs = read_bounded(path, "extract_doc_content")
    assert method == "文本提取(utf-16le)"
    assert extracted == (" " * 150_000 + text[-65:])[:5000]
    assert docs == [filename_text("fields", ".doc")]


def test_a_stored_text_is_cut_where_it_is_needed_and_still_tested_whole(ai, tmp_path):
    # Blanks first: the length test needs the words after them, the cut does not.
    text = " " * 300 + "Minutes of the budget meeting, with the figures of every region."
    path = tmp_path / "blank_first.doc"
    path.write_bytes(make_doc(text, [(0, 150), (150, len(text) - 150)]))
    assert ai.extract_doc_content(str(path), 10) == (" " * 10, "文本提取(utf-16le)")
    assert ai.extract_doc_content(str(path), -5) == (text[:-5], "文本提取(utf-16le)")
    path.write_bytes(make_doc(" " * 300 + "short", [(0, 305)]))
    assert ai.extract_doc_content(str(path), 10)[1] == "处理建议"


# ---------------------------------------------------------------------------
# Packages


def packed_paragraphs(size, seed=5):
    """Word paragraphs of a few words and a number: markup that packs about 25:1."""
    rng = random.Random(seed)
    parts, total = [], 0
    while total < size:
        part = f"<w:p><w:r><w:t>预算报告 budget report {rng.randrange(1000)}</w:t></w:r></w:p>"
        parts.append(part)
        total += len(part)
    return "".join(parts)


def with_member(path, name, transform):
    copy = path.with_name("big_" + path.name)
    with zipfile.ZipFile(path) as source, zipfile.ZipFile(copy, "w", zipfile.ZIP_DEFLATED) as target:
        for info in source.infolist():
            data = source.read(info.filename)
            target.writestr(info.filename, transform(data) if info.filename == name else data)
    return copy


def test_a_document_whose_markup_unpacks_far_beyond_the_bound_is_read_as_far_as_the_cut(tmp_path):
    body = packed_paragraphs(60 << 20)

    def grow(xml):
        at = xml.index(b"<w:body>") + len(b"<w:body>")
        return xml[:at] + body.encode() + xml[at:]

    path = with_member(make_docx(tmp_path / "report.docx", ["季度报告"]), "word/document.xml", grow)
    info = zipfile.ZipFile(path).getinfo("word/document.xml")
    assert info.file_size < 100 * info.compress_size  # the old guard let it through
    assert path.stat().st_size < 3_000_000
    text = "\n".join(re.findall("<w:t>([^<]*)</w:t>", body[:20000]))[:5000]
    assert read_bounded(path, "extract_docx_content") == (
        (text, "python-docx"),
        ["文件名：big_report\n\n" + text[:2500] + "\n\n[注：完整文档共 5000 字符，此处仅显示前 2500 字符用于分类]"],
    )


def test_a_document_whose_body_never_fills_the_cut_is_refused_within_the_bounds(ai, tmp_path):
    empty = "<w:p/>" * (12 << 20)

    def grow(xml):
        at = xml.index(b"<w:body>") + len(b"<w:body>")
        return xml[:at] + empty.encode() + xml[at:]

    path = with_member(make_docx(tmp_path / "empty.docx", ["季度报告"]), "word/document.xml", grow)
    assert read_bounded(path, "extract_docx_content") == (("", "未能提取内容"), [filename_text("big_empty", ".docx")])


# ---------------------------------------------------------------------------
# Big honest documents: the markup is read as a stream, as far as the cut.

WORDS = "预算 报告 budget report 季度 sales 华东 region 增长 growth 客户 client 会议 minutes 审计 audit".split()


def test_a_report_of_480000_words(tmp_path):
    rng = random.Random(8)
    paragraphs = [[rng.choice(WORDS) for _ in range(16)] for _ in range(30_000)]
    # Two words a run, each run with its language, as word processors write them.
    run = '<w:r><w:rPr><w:lang w:val="zh-CN" w:eastAsia="zh-CN"/></w:rPr><w:t xml:space="preserve">{} </w:t></w:r>'
    body = "".join(
        "<w:p>" + "".join(run.format(" ".join(words[i : i + 2])) for i in range(0, 16, 2)) + "</w:p>"
        for words in paragraphs
    )

    def grow(xml):
        at = xml.index(b"<w:body>") + len(b"<w:body>")
        return xml[:at] + body.encode() + xml[at:]

    path = with_member(make_docx(tmp_path / "report.docx", ["结尾 The end"]), "word/document.xml", grow)
    assert zipfile.ZipFile(path).getinfo("word/document.xml").file_size > 17_000_000
    text = "\n".join(" ".join(words) for words in paragraphs)[:5000]
    assert read_bounded(path, "extract_docx_content") == (
        (text, "python-docx"),
        ["文件名：big_report\n\n" + text[:2500] + "\n\n[注：完整文档共 5000 字符，此处仅显示前 2500 字符用于分类]"],
    )


def scanned_report(path, pages, side=5000):
    import io

    import docx
    from PIL import Image

    document = docx.Document()
    document.add_paragraph("扫描件报告 Scanned report of the quarterly audit, with the signed pages below.")
    for page in range(pages):
        scan = Image.new("L", (side, side), 255)
        scan.putpixel((page, page), 0)  # each page a picture of its own
        data = io.BytesIO()
        scan.save(data, "TIFF")
        data.seek(0)
        document.add_picture(data)
        document.add_paragraph(f"第 {page + 1} 页 page {page + 1}")
    table = document.add_table(rows=2, cols=3)
    table.cell(0, 0).merge(table.cell(1, 0)).text = "审计 audit"
    table.cell(0, 1).text = "结论"
    table.cell(1, 2).text = "通过 passed"
    document.save(path)
    return path


def test_a_short_report_of_four_uncompressed_scans(tmp_path):
    path = scanned_report(tmp_path / "scans.docx", 4)
    assert path.stat().st_size < 200_000
    text = (
        "扫描件报告 Scanned report of the quarterly audit, with the signed pages below.\n"
        "第 1 页 page 1\n第 2 页 page 2\n第 3 页 page 3\n第 4 页 page 4\n"
        "审计 audit | 结论\n审计 audit | 通过 passed"
    )
    assert read_bounded(path, "extract_docx_content") == ((text, "python-docx"), ["文件名：scans\n\n" + text])


@pytest.mark.parametrize("max_chars", [1, 40, 84, 100, 5000, -3])
def test_a_document_read_as_a_stream_reads_as_python_docx_reads_it(ai, tmp_path, max_chars):
    streamed = scanned_report(tmp_path / "scans.docx", 4)
    whole = scanned_report(tmp_path / "small.docx", 4, side=16)
    assert ai.extract_docx_content(str(streamed), max_chars) == ai.extract_docx_content(str(whole), max_chars)


def test_a_presentation_whose_markup_unpacks_far_beyond_the_bound_is_refused(ai, log, tmp_path):
    path = make_pptx(tmp_path / "deck.pptx", [["标题 Title"]])
    with zipfile.ZipFile(path, "a", zipfile.ZIP_DEFLATED) as package:
        package.writestr("ppt/slides/notes.xml", packed_paragraphs(17 << 20))
    refusal = "压缩包中要整体解析的成员解压后超过 16 MiB，按损坏文件处理"
    assert ai.extract_pptx_content(str(path))[1] == "处理建议"
    assert log.lines() == ["python-pptx处理失败: " + refusal]


def test_pictures_that_do_not_pack_count_as_their_own_bytes(ai, log, tmp_path):
    path = make_docx(tmp_path / "photos.docx", ["相册 Album"])
    with zipfile.ZipFile(path, "a", zipfile.ZIP_DEFLATED) as package:
        package.writestr("word/media/photo.jpg", random.Random(3).randbytes(20 << 20))
    assert ai.extract_docx_content(str(path)) == ("相册 Album", "python-docx")


WIDE_ROW = "工作表: 宽表\n" + " | ".join(["名称"] + [""] * 1023) + "\n"


@pytest.mark.parametrize(
    "size, expected",
    [
        # Rows are read 1,024 columns wide, so the value in XFD2 is not reached.
        (
            b"A1:XFD2",
            (
                (WIDE_ROW, "openpyxl"),
                [
                    "文件名：big_wide\n\n"
                    + WIDE_ROW[:2500]
                    + f"\n\n[注：完整文档共 {len(WIDE_ROW)} 字符，此处仅显示前 2500 字符用于分类]"
                ],
            ),
        ),
        # A sheet that says it is one cell wide: openpyxl takes it at its word.
        (b"A1:A1", (("工作表: 宽表\n名称\n", "openpyxl"), [filename_text("big_wide", ".xlsx")])),
    ],
)
def test_a_workbook_with_a_value_in_its_last_column(tmp_path, size, expected):
    path = make_xlsx(tmp_path / "wide.xlsx", {"宽表": [("名称",)]})
    value = b'<row r="2"><c r="XFD2" t="inlineStr"><is><t>x</t></is></c></row></sheetData>'
    with_value = with_member(
        path,
        "xl/worksheets/sheet1.xml",
        lambda xml: xml.replace(b"</sheetData>", value).replace(b'ref="A1:A1"', b'ref="' + size + b'"'),
    )
    assert read_bounded(with_value, "extract_xlsx_content") == expected


def test_pandas_leaves_a_wide_workbook_to_openpyxl(ai, log, tmp_path):
    path = make_xlsx(tmp_path / "wide.xlsx", {"S": [("a",) + (None,) * 1023 + ("b",)]})
    text, method = ai.extract_xlsx_content(str(path), 100)
    assert (text, method) == (("工作表: S\na" + " | " * 1023)[:100], "openpyxl")
    assert log.lines() == ["pandas处理XLSX失败: 工作簿中有超过 1024 列的工作表，交由 openpyxl 读取"]


def sheet_without_size(rows):
    body = "".join(f'<row r="{i}"><c r="A{i}"><v>{i}</v></c></row>' for i in range(1, rows + 1))
    return (
        '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
        '<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">'
        f"<sheetData>{body}</sheetData></worksheet>"
    ).encode()


def test_a_long_workbook_that_does_not_state_its_size(tmp_path):
    # openpyxl reads such a sheet to its end when it opens the workbook; the
    # readers get the rows that they read.
    path = make_xlsx(tmp_path / "long.xlsx", {"S": [(1,)]})
    long = with_member(path, "xl/worksheets/sheet1.xml", lambda xml: sheet_without_size(600_000))
    lines = [" 1"] + [f"{i:2d}" for i in range(2, 52)]
    assert read_bounded(long, "extract_xlsx_content") == (
        ("工作表: S\n" + "\n".join(lines), "pandas"),
        ["文件名：big_long\n\n工作表: S\n" + "\n".join(lines)],
    )


def test_a_short_workbook_that_does_not_state_its_size_is_read(ai, log, tmp_path):
    path = make_xlsx(tmp_path / "short.xlsx", {"S": [(1,)]})
    short = with_member(path, "xl/worksheets/sheet1.xml", lambda xml: sheet_without_size(80))
    text, method = ai.extract_xlsx_content(str(short))
    assert method == "pandas" and text.split("\n")[:3] == ["工作表: S", " 1", " 2"]


# ---------------------------------------------------------------------------
# Every file that a reader opened is closed when the step ends, on failure
# too, without waiting for the garbage collector.


def cut_member(path, name):
    return with_member(path, name, lambda xml: xml[: len(xml) // 2])


@pytest.mark.parametrize(
    "make, member, function",
    [
        (lambda p: make_xlsx(p / "a.xlsx", {"S": [("a", 1)]}), "xl/styles.xml", "extract_xlsx_content"),
        (lambda p: make_xlsx(p / "a.xlsx", {"S": [("a", 1)]}), "xl/worksheets/sheet1.xml", "extract_xlsx_content"),
        (lambda p: make_docx(p / "a.docx", ["正文"]), "word/document.xml", "extract_docx_content"),
        (lambda p: make_pptx(p / "a.pptx", [["标题"]]), "ppt/slides/slide1.xml", "extract_pptx_content"),
    ],
)
def test_a_damaged_package_is_closed_when_the_extractor_and_the_loader_return(
    ai, log, tmp_path, make, member, function
):
    import gc
    import os

    path = cut_member(make(tmp_path), member)

    def holding():
        fds = "/proc/self/fd"
        return [fd for fd in os.listdir(fds) if os.path.realpath(os.path.join(fds, fd)) == str(path)]

    gc.collect()
    gc.disable()
    try:
        getattr(ai, function)(str(path))
        assert holding() == []
        ai.load_document(str(path))
        assert holding() == []
    finally:
        gc.enable()


def test_a_damaged_legacy_workbook_is_closed_too(ai, log, tmp_path, monkeypatch):
    import gc
    import os

    path = tmp_path / "cut.xls"
    path.write_bytes(make_xls([("S", [(0, 0, "a")])])[:3000])
    gc.disable()
    try:
        for pandas in (True, False):
            monkeypatch.setattr(ai, "HAS_PANDAS", pandas)
            ai.extract_xls_content(str(path))
            assert not [
                fd for fd in os.listdir("/proc/self/fd") if os.path.realpath(f"/proc/self/fd/{fd}") == str(path)
            ]
    finally:
        gc.enable()


# ---------------------------------------------------------------------------
# Legacy files that olefile cannot open give what is left of their document streams.


def test_a_cut_presentation_gives_the_slides_it_still_holds(ai, log, tmp_path):
    data = LAUNCH_PPT.read_bytes()
    path = tmp_path / "cut.ppt"
    path.write_bytes(data[: len(data) * 99 // 100])
    text, method = ai.extract_ppt_content(str(path))
    assert method == "文本提取(utf-16le)"
    assert "新产品发布会 Product Launch" in text
    assert "PPT文本提取失败" not in " ".join(log.lines())


def test_a_cut_word_document_gives_the_text_it_still_holds(ai, log, tmp_path):
    data = REPORT_DOC.read_bytes()
    path = tmp_path / "cut.doc"
    path.write_bytes(data[: len(data) * 95 // 100])
    assert ai.extract_doc_content(str(path))[1].startswith("文本提取(")
    assert not any(line.startswith("基础文本提取失败") for line in log.lines())


@pytest.mark.parametrize("kind", ["doc", "ppt"])
def test_a_large_cut_file_is_read_within_the_bounds(tmp_path, kind):
    # 40 MB without its directory: the document's stream is found by its
    # start, and its tables searched, within the bytes that are read at all.
    minutes = "The committee reviewed the budget for the coming year and approved the plan.\r"
    if kind == "doc":
        data = word_file([(minutes * 520_000, True)])
        expected = minutes.replace("\r", "\n") * 65
    else:
        data = slides_file([[minutes[:-1] + f" {n}"] for n in range(120_000)])
        expected = "\n".join(minutes[:-1] + f" {n}" for n in range(70))
    assert len(data) > 40_000_000
    path = tmp_path / f"large.{kind}"
    path.write_bytes(data[: len(data) * 9 // 10])
    (text, method), docs = read_bounded(path, f"extract_{kind}_content")
    assert (text, method) == (expected[:5000], "文本提取(latin1)")
    assert docs[0].startswith("文件名：large\n\n" + expected[:2500])


def test_the_stand_in_xls_and_doc_are_what_their_readers_take(ai, tmp_path):
    path = tmp_path / "book.xls"
    path.write_bytes(make_xls([("销售", [(0, 0, "地区"), (0, 1, "金额"), (1, 0, "华东"), (1, 1, "12")])]))
    assert ai.extract_xls_content(str(path)) == ("工作表: 销售\n地区 金额\n华东 12", "pandas")
    text = "Plain memo about the quarterly budget review held on Friday in the main office."
    path = tmp_path / "memo.doc"
    path.write_bytes(make_doc(text, [(0, 30), (30, len(text) - 30)]))
    assert ai.extract_doc_content(str(path)) == (text, "文本提取(utf-16le)")


# ---------------------------------------------------------------------------
# Big honest workbooks are read as far as their readers read: the rows of
# five sheets, and of the shared strings those rows use.


def report_string(i):
    return f"{i:07d} 华东区销售明细 quarterly sales detail for the eastern region, customer account " + "x" * 36


def test_a_workbook_of_150000_rows_and_22_mb_of_shared_strings(tmp_path):
    strings = (report_string(i) for i in range(150_000))
    rows = (
        f'<row r="{i}"><c r="A{i}"><v>{i}</v></c><c r="B{i}" t="s"><v>{i - 1}</v></c>'
        f'<c r="C{i}"><v>{i * 0.5}</v></c></row>'.encode()
        for i in range(1, 150_001)
    )
    path = make_raw_xlsx(tmp_path / "sales.xlsx", rows, strings, dimension="A1:C150000")
    size = zipfile.ZipFile(path).getinfo("xl/sharedStrings.xml").file_size
    assert 21_000_000 < size < 23_000_000
    (text, method), docs = read_bounded(path, "extract_xlsx_content")
    # pandas: the first row names the columns, 50 rows follow.
    assert method == "pandas" and text.startswith("工作表: 表\n 1 " + report_string(0))
    lines = text.split("\n")[1:]
    assert len(text) == 5000 and [line.split()[:2] for line in lines[1:31]] == [
        [str(i), report_string(i - 1).split()[0]] for i in range(2, 32)
    ]
    assert (
        docs[0] == "文件名：sales\n\n" + text[:2500] + "\n\n[注：完整文档共 5000 字符，此处仅显示前 2500 字符用于分类]"
    )
    # openpyxl, the same rows.
    (text, method), _ = read_bounded(path, "extract_xlsx_content", "ai.HAS_PANDAS = False")
    expected = "".join(f"{i} | {report_string(i - 1)} | {i * 0.5}\n" for i in range(1, 51))
    assert (text, method) == (("工作表: 表\n" + expected)[:5000], "openpyxl")


def export_row(i):
    return [
        i,
        f"订单 order {i:06d}",
        i * 3,
        "已发货 shipped",
        f"客户 customer {i % 977}",
        i * 0.25 + 0.125,
        "华东区仓库 east",
        f"备注 {i}",
    ]


def test_a_write_only_export_of_60000_rows_without_its_size(tmp_path):
    import openpyxl

    workbook = openpyxl.Workbook(write_only=True)
    sheet = workbook.create_sheet("导出")
    for i in range(60_000):
        sheet.append(export_row(i))
    path = tmp_path / "export.xlsx"
    workbook.save(path)
    assert b"<dimension" not in zipfile.ZipFile(path).read("xl/worksheets/sheet1.xml")[:2000]
    assert path.stat().st_size < 5_000_000
    assert zipfile.ZipFile(path).getinfo("xl/worksheets/sheet1.xml").file_size > 16 << 20
    (text, method), docs = read_bounded(path, "extract_xlsx_content", "ai.HAS_PANDAS = False")
    expected = "".join(" | ".join(str(value) for value in export_row(i)) + "\n" for i in range(50))
    assert (text, method) == (("工作表: 导出\n" + expected)[:5000], "openpyxl")
    assert docs[0].startswith("文件名：export\n\n工作表: 导出\n" + expected[:2000])
    (text, method), _ = read_bounded(path, "extract_xlsx_content")
    assert method == "pandas" and text.split("\n")[2].split()[:4] == ["1", "订单", "order", "000001"]


def test_shared_strings_are_read_only_as_far_as_the_rows_use_them(ai, log, tmp_path):
    # Written last, the first row's strings come last in the table.
    strings = [f"string {i} " + "s" * 40 for i in range(120_000)]
    rows = [shared_row(1, [119_999, 0])] + [shared_row(i, [i]) for i in range(2, 5000)]
    path = make_raw_xlsx(tmp_path / "late.xlsx", rows, strings, dimension="A1:B4999")
    monkey = ai.HAS_PANDAS
    try:
        ai.HAS_PANDAS = False
        text, method = ai.extract_xlsx_content(str(path), 200)
    finally:
        ai.HAS_PANDAS = monkey
    assert (text, method) == (
        ("工作表: 表\n" + strings[119_999] + " | " + strings[0] + "\n" + "".join(s + " | \n" for s in strings[2:60]))[
            :200
        ],
        "openpyxl",
    )
    assert log.lines() == []


# ---------------------------------------------------------------------------
# Cells that all show one long string: each cell is cut to what the text can
# still hold before its row or its table is made.


def one_long_string_xlsx(path, columns, size=1 << 20):
    rows = [shared_row(r, [0] * columns) for r in range(1, 51)]
    last = f"{chr(64 + columns // 26) if columns > 26 else ''}{chr(65 + (columns - 1) % 26)}50"
    return make_raw_xlsx(path, rows, ["y" * size], dimension=f"A1:{last}", name="S")


@pytest.mark.parametrize("columns", [3, 40])
@pytest.mark.parametrize("pandas", [True, False])
def test_a_small_workbook_whose_cells_all_show_one_long_string(tmp_path, columns, pandas):
    path = one_long_string_xlsx(tmp_path / "one.xlsx", columns)
    assert path.stat().st_size < 20_000
    setup = "" if pandas else "ai.HAS_PANDAS = False"
    (text, method), docs = read_bounded(path, "extract_xlsx_content", setup)
    assert (text, method) == ("工作表: S\n" + "y" * 4993, "pandas" if pandas else "openpyxl")
    assert docs == ["文件名：one\n\n" + text[:2500] + "\n\n[注：完整文档共 5000 字符，此处仅显示前 2500 字符用于分类]"]


@pytest.mark.parametrize("pandas", [True, False])
def test_a_legacy_workbook_whose_cells_all_show_one_string_of_32767_characters(tmp_path, pandas):
    path = tmp_path / "one.xls"
    path.write_bytes(make_shared_string_xls("x" * 32767, 60, 256))
    assert path.stat().st_size < 300_000
    setup = "" if pandas else "ai.HAS_PANDAS = False"
    (text, method), docs = read_bounded(path, "extract_xls_content", setup)
    assert (text, method) == ("工作表: 表\n" + "x" * 4993, "pandas" if pandas else "xlrd")
    assert docs == ["文件名：one\n\n" + text[:2500] + "\n\n[注：完整文档共 5000 字符，此处仅显示前 2500 字符用于分类]"]


def test_long_cells_in_the_first_rows_are_no_wide_sheet(ai, log, tmp_path):
    # Their rows run past the first megabyte of the sheet: pandas still reads them.
    rows = [("名称 " + "长" * 10_000, r, "备注") for r in range(60)]
    path = make_xlsx(tmp_path / "long_cells.xlsx", {"长": rows})
    text, method = ai.extract_xlsx_content(str(path), 100)
    assert (text, method) == (("工作表: 长\n名称 " + "长" * 10_000)[:100], "pandas")
    assert log.lines() == []
