"""Makes the legacy Office fixtures of this folder: DOCX, XLSX and PPTX written by
the real libraries, then saved by LibreOffice as DOC, XLS and PPT.

Run once, from the repository root, on a machine with LibreOffice
(libreoffice-writer, -calc, -impress): .venv/bin/python tests/documents/make_legacy.py
"""

import datetime
import shutil
import subprocess
import tempfile
from pathlib import Path

import docx
import openpyxl
import pptx
from docx.oxml import parse_xml
from docx.oxml.ns import nsdecls

HERE = Path(__file__).resolve().parent

REPORT_PARAGRAPHS = [
    "季度销售报告 Quarterly Sales Report",
    "本季度华东区销售额同比增长百分之十八，新客户数量达到一百二十家。",
    "Revenue in the eastern region grew by eighteen percent over the same quarter last year.",
]
LINK_TEXT = "公司官网 company website"
SLIDES = [
    ("新产品发布会 Product Launch", "智能手表第二代正式发布，续航提升至十四天，支持血氧监测。"),
    ("市场计划 Market Plan", "First quarter: online channels in Shanghai, Beijing and Shenzhen, with retail partners."),
    ("团队分工 Team Roles", "研发部负责固件升级，市场部负责发布会筹备与媒体沟通。"),
]
NOTE = "演讲者备注 speaker notes that stay out of the text"
MEMO = "Plain English memo about the budget review on Friday: caf\u00e9 notes \u2013 and \u201cquotes\u201d."


def report_docx(path):
    document = docx.Document()
    for text in REPORT_PARAGRAPHS:
        document.add_paragraph(text)
    # A hyperlink field: its code (HYPERLINK "...") is no text, its result is.
    paragraph = document.add_paragraph()
    paragraph._p.append(
        parse_xml(
            f"<w:fldSimple {nsdecls('w')} w:instr=' HYPERLINK \"https://example.com/\" '>"
            f"<w:r><w:t>{LINK_TEXT}</w:t></w:r></w:fldSimple>"
        )
    )
    table = document.add_table(rows=2, cols=2)
    for row, cells in zip(table.rows, [("区域 Region", "销售额 Sales"), ("华东 East", "1,280,000")]):
        for cell, text in zip(row.cells, cells):
            cell.text = text
    document.save(path)


def memo_docx(path):
    document = docx.Document()
    document.add_paragraph(MEMO)
    document.save(path)


def budget_xlsx(path):
    workbook = openpyxl.Workbook()
    sheet = workbook.active
    sheet.title = "预算 Budget"
    sheet.append(["项目 Item", "金额 Amount", "日期 Date"])
    sheet.append(["办公用品 Office supplies", 1250.5, datetime.date(2024, 3, 7)])
    sheet.append(["差旅 Travel", 8800, datetime.date(2024, 11, 20)])
    second = workbook.create_sheet("说明 Notes")
    second.append(["本预算由财务部编制 Prepared by finance"])
    workbook.save(path)


def launch_pptx(path):
    presentation = pptx.Presentation()
    for title, body in SLIDES:
        slide = presentation.slides.add_slide(presentation.slide_layouts[1])
        slide.shapes.title.text = title
        slide.placeholders[1].text = body
        slide.notes_slide.notes_text_frame.text = NOTE
    presentation.save(path)


def convert(source, suffix, target):
    with tempfile.TemporaryDirectory() as out:
        subprocess.run(
            ["soffice", "--headless", "--convert-to", suffix, "--outdir", out, str(source)],
            check=True,
            capture_output=True,
        )
        shutil.move(str(Path(out) / (source.stem + "." + suffix)), target)


def main():
    with tempfile.TemporaryDirectory() as work:
        work = Path(work)
        for make, name, suffix in [
            (report_docx, "report", "doc"),
            (memo_docx, "memo", "doc"),
            (budget_xlsx, "budget", "xls"),
            (launch_pptx, "launch", "ppt"),
        ]:
            modern = work / f"{name}.{suffix}x"
            make(modern)
            convert(modern, suffix, HERE / f"{name}.{suffix}")


if __name__ == "__main__":
    main()
