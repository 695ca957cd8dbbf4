"""Fixtures and file builders shared by the loader tests.

Every document is made at test time by the real libraries: DOCX with
python-docx, XLSX with openpyxl, PDFs with PyMuPDF (a text layer, or page
images rendered with Pillow and the WenQuanYi font for OCR), PNGs with
rendered Chinese and English text.
"""

import io
import sys
import tempfile
import threading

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


def after_entry(log, thread=None):
    """The log entries after the loader's five entry lines, as the loading
    thread (by default this one) logged them: a call that an earlier test
    abandoned at its guard may still be writing its own."""
    return log.entries(thread=(thread or threading.current_thread()).ident)[5:]


# ---------------------------------------------------------------------------
# Builders


# For code run in a fresh interpreter: `peak() - before` is how much memory the
# code after it took at its peak, less what the imports took and gave back.
PEAK_MEMORY = """
def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) << 10 for line in f if line.startswith(field + ":"))
def peak():
    return status("VmHWM")
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = status("VmRSS")
"""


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


def hand_pdf(objects):
    """A PDF written byte by byte: ``objects`` are the bodies of objects 1, 2,
    ...; object 1 is the catalogue. The cross-reference table is right, so
    readers meet exactly the damage the bodies hold."""
    out = bytearray(b"%PDF-1.7\n")
    offsets = []
    for number, content in enumerate(objects, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + content + b"\nendobj\n"
    table = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % offset for offset in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, table)
    return bytes(out)


def pdf_stream(data):
    return b"<< /Length %d >>\nstream\n" % len(data) + data + b"\nendstream"


HELVETICA = b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"


def one_page_pdf(content, font=HELVETICA, more=(), page=b"/MediaBox [0 0 612 792]"):
    """One page drawing ``content`` with font /F1 (object 5); ``more`` are
    objects 6, 7, ..."""
    return hand_pdf(
        [
            b"<< /Type /Catalog /Pages 2 0 R >>",
            b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            b"<< /Type /Page /Parent 2 0 R " + page + b" /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>",
            pdf_stream(content),
            font,
            *more,
        ]
    )


def chinese_pdf(text, cmap, codec):
    """One line of Chinese in the unembedded STSong-Light, through one of the
    standard GB CMaps; the text's codes are ``text.encode(codec)``."""
    font = (
        b"<< /Type /Font /Subtype /Type0 /BaseFont /STSong-Light /Encoding /" + cmap + b" /DescendantFonts [6 0 R] >>"
    )
    cid_font = (
        b"<< /Type /Font /Subtype /CIDFontType0 /BaseFont /STSong-Light"
        b" /CIDSystemInfo << /Registry (Adobe) /Ordering (GB1) /Supplement 4 >> /FontDescriptor 7 0 R >>"
    )
    descriptor = (
        b"<< /Type /FontDescriptor /FontName /STSong-Light /Flags 6 /FontBBox [0 -200 1000 900]"
        b" /ItalicAngle 0 /Ascent 880 /Descent -120 /CapHeight 880 /StemV 93 >>"
    )
    content = b"BT /F1 12 Tf 72 720 Td <" + text.encode(codec).hex().encode() + b"> Tj ET"
    return one_page_pdf(content, font, [cid_font, descriptor])


def glyph_number_pdf(path, text, *, null_map=False):
    """A page whose text is drawn in an embedded TrueType font with the
    identity encoding and without a ToUnicode map (the key left out, or null):
    its codes are glyph numbers."""
    import fitz
    import pypdf

    doc = fitz.open()
    page = doc.new_page(width=595, height=842)
    page.insert_font(fontname="wq", fontfile=FONT)
    page.insert_textbox(fitz.Rect(50, 50, 545, 800), text, fontname="wq", fontsize=11)
    buffer = io.BytesIO(doc.tobytes())
    doc.close()
    writer = pypdf.PdfWriter(clone_from=pypdf.PdfReader(buffer))
    font = writer.pages[0]["/Resources"]["/Font"]["/wq"].get_object()
    if null_map:
        font[pypdf.generic.NameObject("/ToUnicode")] = pypdf.generic.NullObject()
    else:
        del font["/ToUnicode"]
    with open(path, "wb") as f:
        writer.write(f)
    return path


# ---------------------------------------------------------------------------
# Legacy text of our own, for the text route's tests and benchmark

# Each text, with the encodings that its language's Windows and Unix users write.
LANGUAGES = {
    "ja": (
        "来週の月曜日に営業会議を開きます。\n"
        "議題は第三四半期の売上報告と新しい製品の計画です。\n"
        "資料は金曜日までに共有フォルダへ保存してください。\n"
        "ご不明な点があれば、総務部の田中までご連絡ください。\n",
        ["shift_jis", "euc_jp", "cp932"],
    ),
    "ko": (
        "다음 주 월요일에 영업 회의를 엽니다.\n"
        "안건은 삼분기 매출 보고와 새 제품 계획입니다.\n"
        "자료는 금요일까지 공유 폴더에 저장해 주십시오.\n"
        "궁금한 점이 있으면 총무부 김민수에게 연락하십시오.\n",
        ["euc_kr", "cp949"],
    ),
    "ru": (
        "В понедельник состоится совещание отдела продаж.\n"
        "На повестке дня отчёт о продажах за третий квартал и план нового продукта.\n"
        "Пожалуйста, сохраните материалы в общей папке до пятницы.\n"
        "По всем вопросам обращайтесь к Ивану Петрову из административного отдела.\n",
        ["koi8_r", "cp1251", "iso8859_5", "cp866"],
    ),
    "uk": (
        "У понеділок відбудеться нарада відділу продажів.\n"
        "На порядку денному звіт про продажі за третій квартал і план нового продукту.\n"
        "Будь ласка, збережіть матеріали у спільній теці до п'ятниці.\n"
        "З усіх питань звертайтеся до Олени Шевченко з адміністративного відділу.\n",
        ["cp1251", "koi8_u", "iso8859_5"],
    ),
    "el": (
        "Τη Δευτέρα θα πραγματοποιηθεί η σύσκεψη του τμήματος πωλήσεων.\n"
        "Στην ημερήσια διάταξη είναι η αναφορά πωλήσεων του τρίτου τριμήνου και το σχέδιο του νέου προϊόντος.\n"
        "Παρακαλούμε αποθηκεύστε το υλικό στον κοινόχρηστο φάκελο μέχρι την Παρασκευή.\n",
        ["iso8859_7", "cp1253"],
    ),
    "he": (
        "ביום שני תתקיים ישיבה של מחלקת המכירות.\n"
        "על סדר היום דוח המכירות של הרבעון השלישי ותוכנית המוצר החדש.\n"
        "נא לשמור את החומרים בתיקייה המשותפת עד יום שישי.\n",
        ["cp1255", "iso8859_8"],
    ),
    "tr": (
        "Pazartesi günü satış departmanının toplantısı yapılacak.\n"
        "Gündemde üçüncü çeyrek satış raporu ve yeni ürünün planı var.\n"
        "Lütfen belgeleri cuma gününe kadar ortak klasöre kaydedin.\n"
        "Sorularınız için idari işlerden Ayşe Yılmaz'a başvurun.\n",
        ["cp1254", "iso8859_9"],
    ),
    "pl": (
        "W poniedziałek odbędzie się spotkanie działu sprzedaży.\n"
        "W porządku obrad jest raport sprzedaży za trzeci kwartał i plan nowego produktu.\n"
        "Proszę zapisać materiały w folderze współdzielonym do piątku.\n"
        "W razie pytań proszę się zwracać do Małgorzaty Wiśniewskiej z działu administracji.\n",
        ["iso8859_2", "cp1250"],
    ),
    "cs": (
        "V pondělí se koná porada obchodního oddělení.\n"
        "Na programu je zpráva o prodeji za třetí čtvrtletí a plán nového výrobku.\n"
        "Prosím uložte podklady do sdílené složky do pátku.\n"
        "S dotazy se obracejte na Jiřího Dvořáka z administrativního oddělení.\n",
        ["iso8859_2", "cp1250"],
    ),
}

# Short Chinese lines, which read as good Korean, Japanese or Cyrillic too.
SIMPLIFIED_LINES = [
    "会议纪要",
    "财务报表",
    "发票",
    "项目计划书",
    "客户名单 2024",
    "工资表",
    "合同编号 HT-2024 甲方乙方",
    "季度销售分析报告",
    "员工培训计划（第二期）",
    "采购订单明细",
    "年度预算：研发部",
    "请各部门于周五前提交总结。",
    "差旅费报销单",
    "产品说明书 V2.1",
    "会议时间：下午三点",
    "北京分公司 人事通知",
    "质量检验记录",
    "库存盘点表",
    "董事会决议",
    "市场调研问卷",
]
TRADITIONAL_LINES = [
    "會議記錄",
    "報價單",
    "員工名冊",
    "財務報表",
    "本公司第三季度財務報告顯示營業收入成長，請各部門主管查閱。",
    "請假申請書",
    "產品目錄",
    "客戶資料",
    "年度預算",
    "臺北辦公室通知",
    "採購單",
    "專案進度報告",
]
