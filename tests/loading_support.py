"""Fixtures and file builders shared by the loader tests.

Every document is made at test time by the real libraries: DOCX with
python-docx, XLSX with openpyxl, PDFs with PyMuPDF (a text layer, or page
images rendered with Pillow and the WenQuanYi font for OCR), PNGs with
rendered Chinese and English text.
"""

import io
import sys
import tempfile

import pytest

FONT = "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc"
LEFTOVER_PREFIXES = ("pdf_page_", "enhanced_")


@pytest.fixture(autouse=True)
def private_tmp(tmp_path_factory, monkeypatch):
    """Points the system temporary directory at an empty one of this test and
    fails the test when a page image or OCR copy is left in it."""
    directory = tmp_path_factory.mktemp("systemp")
    monkeypatch.setattr(tempfile, "tempdir", str(directory))
    yield directory
    leftovers = sorted(p.name for p in directory.iterdir() if p.name.startswith(LEFTOVER_PREFIXES))
    assert leftovers == [], f"temporary files left behind: {leftovers}"


@pytest.fixture
def hosts():
    """The scriptable host services, reset before and after the test."""
    from lib import api_manager, multimodal_ai, ocr_optimizer, video_processor

    def reset():
        ocr_optimizer.ocr_optimizer.reset()
        video_processor.reset()
        multimodal_ai.multimodal_service.reset()
        api_manager.reset()

    reset()
    yield type(
        "Hosts",
        (),
        {
            "ocr": ocr_optimizer.ocr_optimizer,
            "ffmpeg": video_processor.ffmpeg_manager,
            "video": video_processor.video_analyzer,
            "multimodal": multimodal_ai.multimodal_service,
            "api": api_manager,
        },
    )
    reset()


def block_import(monkeypatch, name):
    """Makes ``import name`` fail with ModuleNotFoundError for this test."""
    monkeypatch.setitem(sys.modules, name, None)


def content(docs):
    assert isinstance(docs, list) and len(docs) == 1, docs
    return docs[0].page_content


def body(docs, stem):
    """The route's text: the page content after "文件名：<stem>\\n\\n"."""
    text = content(docs)
    prefix = "文件名：" + stem + "\n\n"
    assert text.startswith(prefix), text[:80]
    return text[len(prefix) :]


def after_entry(log):
    """The log entries after the loader's five entry lines."""
    return log.entries()[5:]


# ---------------------------------------------------------------------------
# Builders


def font(size):
    from PIL import ImageFont

    return ImageFont.truetype(FONT, size)


def text_image(lines, *, size=(1000, 300), font_size=48):
    """A white picture with black lines of text, as a Pillow image."""
    from PIL import Image, ImageDraw

    image = Image.new("RGB", size, "white")
    draw = ImageDraw.Draw(image)
    y = 30
    for line in lines:
        draw.text((30, y), line, fill="black", font=font(font_size))
        y += int(font_size * 1.6)
    return image


def make_png(path, lines=("发票 Invoice",), **kwargs):
    text_image(lines, **kwargs).save(path, "PNG")
    return path


def make_text_pdf(path, page_texts):
    """A PDF with a text layer, one entry of ``page_texts`` per page (an empty
    text gives a blank page)."""
    import fitz

    doc = fitz.open()
    for text in page_texts:
        page = doc.new_page(width=595, height=842)
        if text:
            page.insert_textbox(fitz.Rect(50, 50, 545, 800), text, fontsize=11)
    doc.save(str(path))
    doc.close()
    return path


def make_image_pdf(path, pages):
    """An image-only PDF: each page one picture of the given lines of text."""
    import fitz

    doc = fitz.open()
    for lines in pages:
        buffer = io.BytesIO()
        text_image(lines, size=(900, 300), font_size=56).save(buffer, "PNG")
        page = doc.new_page(width=600, height=200)
        page.insert_image(page.rect, stream=buffer.getvalue())
    doc.save(str(path))
    doc.close()
    return path


def make_docx(path, paragraphs):
    import docx

    document = docx.Document()
    for paragraph in paragraphs:
        document.add_paragraph(paragraph)
    document.save(str(path))
    return path


def make_xlsx(path, rows):
    import openpyxl

    workbook = openpyxl.Workbook()
    sheet = workbook.active
    for row in rows:
        sheet.append(list(row))
    workbook.save(str(path))
    return path


def docx_text(path, max_chars=5000):
    """Plain python-docx reading of a DOCX file, as an extractor would do it."""
    import docx

    document = docx.Document(str(path))
    return "\n".join(p.text for p in document.paragraphs)[:max_chars]


def xlsx_text(path, max_chars=5000):
    import openpyxl

    workbook = openpyxl.load_workbook(str(path), read_only=True, data_only=True)
    lines = []
    for sheet in workbook.worksheets:
        for row in sheet.iter_rows(values_only=True):
            lines.append(" | ".join("" if v is None else str(v) for v in row))
    workbook.close()
    return "\n".join(lines)[:max_chars]
