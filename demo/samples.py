"""The demo's sample documents and folders, with the place where each belongs.

The documents' names say nothing, so a result can only come from their content.
"""

import io
import shutil
from pathlib import Path
from typing import NamedTuple

import docx
import fitz
import openpyxl
import pptx
from PIL import Image, ImageDraw, ImageFont

FONT = "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc"
LEGACY = Path(__file__).parent / "legacy"


class Sample(NamedTuple):
    name: str
    place: str  # where `organise` should put it, after consolidation
    new_name: str  # what `rename` should propose
    text: str = ""  # none for the old Office formats, which are kept in legacy/


MINUTES = (
    "项目周会会议纪要\n参会人：张三、李四、王五\n议题：接口联调的进度与风险\n结论：下周五之前完成联调，由李四跟进。"
)

DOCUMENTS = [
    Sample("doc1.doc", "文档资料/合同协议", "房屋租赁合同.doc"),
    Sample(
        "doc2.docx",
        "文档资料/合同协议",
        "设备采购合同.docx",
        "设备采购合同\n甲方：远山科技有限公司\n乙方：长河电子设备厂\n"
        "甲方向乙方采购服务器二十台，乙方应在签约后三十日内交货，货到验收合格后付清全款。",
    ),
    Sample("book1.xls", "文档资料/财务资料", "差旅报销明细.xls"),
    Sample(
        "book2.xlsx",
        "文档资料/财务资料",
        "部门年度预算.xlsx",
        "部门 年度预算 已使用\n研发部 1200000 640000\n市场部 800000 515000\n行政部 300000 120000",
    ),
    Sample("deck1.ppt", "学习资料/培训课件", "新员工入职培训.ppt"),
    Sample(
        "deck2.pptx",
        "学习资料/培训课件",
        "消防安全培训.pptx",
        "消防安全培训\n认识灭火器与疏散通道\n发现火情先报警，再组织同事有序撤离\n每季度演练一次，各楼层指定一名安全员负责检查",
    ),
    Sample(
        "download.pdf",
        "学习资料/学术论文",
        "文档分类研究论文.pdf",
        "Classifying Documents with Language Models\nAbstract: this research compares five methods\n"
        "on a corpus of ten thousand office documents.",
    ),
    Sample("scan_0017.pdf", "人事档案/简历", "个人简历.pdf", "个人简历\n工作经历 五年软件开发\n教育背景 计算机本科"),
    Sample("scan_0042.png", "文档资料/财务资料", "增值税发票.png", "增值税发票\n价税合计 1200 元"),
    Sample("page.html", "文档资料/旅行计划", "云南旅行行程.html", "云南五日行程\n第一天抵达昆明\n第二天乘火车前往大理"),
    Sample("new1.txt", "工作文件/会议记录", "项目周会纪要.txt", MINUTES),
    Sample("new2.txt", "duplicate", "项目周会纪要.txt", MINUTES),
]

# Folders are classified by name: name, and where `folders` should copy it.
FOLDERS = {
    "2025发票": "财务票据/发票",
    "差旅报销": "财务资料/报销",
    "租赁文件": "合同协议/租赁",
    "云南行程": "旅行计划/行程",
}


def picture(lines):
    image = Image.new("RGB", (900, 60 + 90 * len(lines)), "white")
    for row, line in enumerate(lines):
        ImageDraw.Draw(image).text((40, 40 + 90 * row), line, fill="black", font=ImageFont.truetype(FONT, 52))
    data = io.BytesIO()
    image.save(data, "PNG")
    return data.getvalue()


def write_docx(path, lines):
    document = docx.Document()
    for line in lines:
        document.add_paragraph(line)
    document.save(path)


def write_xlsx(path, lines):
    workbook = openpyxl.Workbook()
    for line in lines:
        workbook.active.append(line.split())
    workbook.save(path)


def write_pptx(path, lines):
    deck = pptx.Presentation()
    slide = deck.slides.add_slide(deck.slide_layouts[1])
    slide.shapes.title.text = lines[0]
    slide.placeholders[1].text = "\n".join(lines[1:])
    deck.save(path)


def write_pdf(path, lines):
    with fitz.open() as pdf:
        page = pdf.new_page()
        if path.name.startswith("scan"):
            page.insert_image(fitz.Rect(50, 50, 545, 250), stream=picture(lines))
        else:
            page.insert_text((72, 72), lines)
        pdf.save(path, deflate=True)


WRITERS = {
    ".docx": write_docx,
    ".xlsx": write_xlsx,
    ".pptx": write_pptx,
    ".pdf": write_pdf,
    ".png": lambda path, lines: path.write_bytes(picture(lines)),
    ".html": lambda path, lines: path.write_text("".join(f"<p>{line}</p>\n" for line in lines), encoding="utf-8"),
    ".txt": lambda path, lines: path.write_text("\n".join(lines), encoding="utf-8"),
}


def write_documents(directory):
    for sample in DOCUMENTS:
        path = directory / sample.name
        if sample.text:
            WRITERS[path.suffix](path, sample.text.splitlines())
        else:
            shutil.copyfile(LEGACY / sample.name, path)


def write_folders(directory):
    for name in FOLDERS:
        (directory / name).mkdir()
        (directory / name / "note.txt").write_text(name, encoding="utf-8")
