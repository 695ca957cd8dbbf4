"""PDF route: the text layer, the page stage (host OCR service, real local
Tesseract, the multimodal and Moonshot services), the temporary page images,
and the information and failure texts."""

import math
import os
import re
import stat
import tempfile
import uuid
from pathlib import Path

import pytest

from loading_support import (  # noqa: F401  (fixtures)
    FONT,
    HELVETICA,
    after_entry,
    block_import,
    body,
    chinese_pdf,
    glyph_number_pdf,
    hand_pdf,
    hosts,
    make_image_pdf,
    make_text_pdf,
    one_page_pdf,
    pdf_stream,
    private_tmp,
)

from conftest import run_host_json

PAGE_IMAGE = re.compile(r"pdf_page_[0-9a-f]{8}\.png")

INFO_ADVICE = (
    "\n\n🔧 无法提取内容，建议解决方案:\n1. 确保PyMuPDF已安装: pip install PyMuPDF\n2. 如果是加密PDF，请先解密\n"
    "3. 检查PDF文件是否完整且未损坏\n4. 尝试用其他PDF阅读器打开查看内容"
)
FAILURE_ADVICE = (
    "\n\n这可能是一个损坏的PDF文件或需要特殊工具处理的图片型PDF。\n\n🔧 建议解决方案:\n"
    "1. 检查PDF文件是否完整且未损坏\n2. 安装PyMuPDF: pip install PyMuPDF (推荐，无需poppler)\n"
    "3. 如果是加密PDF，请先解密\n4. 尝试用其他PDF阅读器打开查看内容"
)


@pytest.fixture(autouse=True)
def cleanup_waits(ai, monkeypatch, request):
    """Each page image costs a full collection and a 0.1 s pause before it is
    deleted; tests record both instead of paying for them, except those that
    ask for real_gc_and_pause."""
    import time
    import types

    calls = []
    if "real_gc_and_pause" in request.fixturenames:
        yield calls
        return

    def collect():
        calls.append(("collect", sorted(p.name for p in Path(tempfile.gettempdir()).iterdir())))

    monkeypatch.setattr(ai, "gc", types.SimpleNamespace(collect=collect))
    monkeypatch.setattr(ai, "time", types.SimpleNamespace(sleep=lambda s: calls.append(("sleep", s)), ctime=time.ctime))
    yield calls


@pytest.fixture
def real_gc_and_pause():
    """Asks for the real collection and pause of the page clean-up."""


def sentence(n):
    return f"Section {n}: the quarterly figures show steady growth in every region."


# ---------------------------------------------------------------------------
# Text layer


def test_text_layer_reads_the_first_five_pages(ai, log, tmp_path, hosts):
    pages = [sentence(1), sentence(2), "", sentence(4), sentence(5), "PAGE SIX IS NEVER READ"]
    path = make_text_pdf(tmp_path / "report.v2.PDF", pages)
    text = body(ai.load_document(str(path)), "report.v2")
    assert "PAGE SIX" not in text
    assert [p.strip() for p in text.split("\n\n") if p.strip()] == [sentence(n) for n in (1, 2, 4, 5)]
    assert text.endswith("\n\n")
    assert after_entry(log) == [
        ("info", f"📄 开始处理PDF文件: {path}"),
        ("info", "📖 PDF共 6 页，读取前 5 页"),
        ("info", "✅ PDF文件识别完成 - 识别方式: PyPDF2（本地提取，零token消耗）"),
        ("info", "📝 识别内容: " + text[:100] + "..."),
    ]
    assert hosts.ocr.calls == []


@pytest.mark.parametrize("count, logged", [(3, "📖 PDF共 3 页，读取前 3 页"), (12, "📖 PDF共 12 页，读取前 5 页")])
def test_page_counts(ai, log, tmp_path, count, logged):
    path = make_text_pdf(tmp_path / "n.pdf", [sentence(n) for n in range(count)])
    ai.load_document(str(path))
    assert ("info", logged) in log.entries()


@pytest.mark.parametrize("length, accepted", [(50, False), (51, True)])
def test_text_layer_threshold(ai, log, tmp_path, hosts, length, accepted):
    path = make_text_pdf(tmp_path / "short.pdf", ["x" * length])
    hosts.ocr.result = ("页面文字", "stand-in OCR")
    text = body(ai.load_document(str(path)), "short")
    if accepted:
        assert text.strip() == "x" * length
    else:
        assert text == "--- PDF第1页 ---\n页面文字"
        assert ("warning", f"⚠️ PyPDF2提取的文本内容过少（{length} 字符），这是一个图片型/扫描型PDF") in log.entries()


def test_accepted_text_is_cut_to_max_chars(ai, log, tmp_path):
    path = make_text_pdf(tmp_path / "cut.pdf", [sentence(1) * 3])
    assert len(body(ai.load_document(str(path), 60), "cut")) == 60


# ---------------------------------------------------------------------------
# Text layers of real documents

QUARTERLY = b"BT /F1 12 Tf 72 720 Td (Quarterly report of the northern region, with all figures.) Tj ET"


def test_damaged_pdfs_end(tmp_path):
    # The old PyPDF2 read both for ever, taking memory as it went; a fresh
    # interpreter with a bounded address space keeps such a loop from the suite.
    comment = tmp_path / "comment.pdf"
    comment.write_bytes(one_page_pdf(QUARTERLY + b"\n% the content ends in a comment"))
    open_array = tmp_path / "open_array.pdf"
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>",
        pdf_stream(QUARTERLY),
        b"[1 2 3",  # left open before endobj
    ]
    open_array.write_bytes(hand_pdf(objects))
    texts = run_host_json(
        f"""
        import json, resource, sys
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
        sys.modules["lib.ocr_optimizer"] = None
        import lib.ai as ai
        ai.pytesseract.image_to_string = lambda *a, **k: ""
        print(json.dumps([[d.page_content for d in ai.load_document(p)] for p in {[str(comment), str(open_array)]!r}]))
        """,
        timeout=60,
    )
    assert texts[0] == ["文件名：comment\n\nQuarterly report of the northern region, with all figures.\n\n"]
    assert len(texts[1]) == 1 and texts[1][0].startswith("文件名：open_array\n\n")


CHINESE = "第三季度财务报告：华北地区销售收入增长百分之十二，成本下降，利润创历史新高。" * 2


@pytest.mark.parametrize(
    "cmap, codec", [(b"UniGB-UCS2-H", "utf-16-be"), (b"UniGB-UTF16-H", "utf-16-be"), (b"GBK-EUC-H", "gbk")]
)
def test_chinese_in_the_standard_gb_cmaps(ai, log, tmp_path, hosts, cmap, codec):
    path = tmp_path / "report.pdf"
    path.write_bytes(chinese_pdf(CHINESE, cmap, codec))
    assert body(ai.load_document(str(path)), "report") == CHINESE + "\n\n"
    assert hosts.ocr.calls == []


@pytest.mark.parametrize("method", ["PDF_ENCRYPT_AES_256", "PDF_ENCRYPT_AES_128"])
def test_aes_pdf_that_opens_without_a_password(ai, log, tmp_path, hosts, method):
    import fitz

    plain = make_text_pdf(tmp_path / "plain.pdf", [sentence(1)])
    doc = fitz.open(str(plain))
    path = tmp_path / "aes.pdf"
    doc.save(str(path), encryption=getattr(fitz, method), owner_pw="owner", user_pw="", permissions=fitz.PDF_PERM_PRINT)
    doc.close()
    assert body(ai.load_document(str(path)), "aes").strip() == sentence(1)
    assert hosts.ocr.calls == []


GARBLED = "第三季度财务报告 Quarterly report of the northern region, with all figures and notes."


@pytest.mark.parametrize("null_map", [False, True])
def test_glyph_numbers_are_no_text(ai, log, tmp_path, hosts, null_map):
    path = glyph_number_pdf(tmp_path / "glyphs.pdf", GARBLED, null_map=null_map)
    hosts.ocr.result = ("识别出的页面文字", "svc")
    assert body(ai.load_document(str(path)), "glyphs") == "--- PDF第1页 ---\n识别出的页面文字"
    assert ("warning", "⚠️ PyPDF2提取的文本内容过少（0 字符），这是一个图片型/扫描型PDF") in log.entries()


def test_glyph_numbers_drawn_through_a_form_are_no_text(ai, log, tmp_path, hosts):
    import fitz

    source = fitz.open(str(glyph_number_pdf(tmp_path / "glyphs.pdf", GARBLED)))
    doc = fitz.open()
    doc.new_page(width=595, height=842).show_pdf_page(fitz.Rect(0, 0, 595, 842), source, 0)
    doc.save(str(tmp_path / "form.pdf"))
    hosts.ocr.result = ("识别出的页面文字", "svc")
    assert body(ai.load_document(str(tmp_path / "form.pdf")), "form") == "--- PDF第1页 ---\n识别出的页面文字"


def test_text_beside_glyph_numbers_is_kept(ai, log, tmp_path, hosts):
    import fitz

    heading = "Quarterly report of the northern region, with all figures and notes."
    path = glyph_number_pdf(tmp_path / "glyphs.pdf", GARBLED)
    doc = fitz.open(str(path))
    doc[0].insert_text((50, 820), heading, fontname="helv", fontsize=9)
    doc.save(str(tmp_path / "mixed.pdf"))
    assert body(ai.load_document(str(tmp_path / "mixed.pdf")), "mixed").strip() == heading
    assert hosts.ocr.calls == []


# ---------------------------------------------------------------------------
# Page stage with real Tesseract


def test_image_only_pdf_is_read_by_local_tesseract(
    ai, log, tmp_path, hosts, monkeypatch, private_tmp, real_gc_and_pause
):
    block_import(monkeypatch, "lib.ocr_optimizer")
    pages = [["第一页 合同 Contract"], ["第二页 发票 Invoice"], ["第三页 报告 Report"], ["第四页 不读"]]
    path = make_image_pdf(tmp_path / "scan.pdf", pages)
    text = body(ai.load_document(str(path)), "scan")
    blocks = text.split("\n\n")
    assert len(blocks) == 3
    for number, (block, lines) in enumerate(zip(blocks, pages), start=1):
        header, recognised = block.split("\n", 1)
        assert header == f"--- PDF第{number}页 ---"
        assert recognised.replace(" ", "") == lines[0].replace(" ", "")
    infos = log.lines("info")
    for n in (1, 2, 3):
        assert f"OCR优化器不可用，使用原有逻辑处理PDF第{n}页" in infos
        assert f"PDF第{n}页优先使用Tesseract OCR（用户配置）" in infos
        assert any(line.startswith(f"PDF第{n}页使用Tesseract识别成功，内容长度: ") for line in infos)
    assert infos[-1].startswith(f"PDF文件识别完成 - 文件路径: {path}, 识别方式: PyMuPDF+Tesseract OCR (用户配置), ")
    removed = [m for m in log.lines("debug") if m.startswith("成功删除临时文件: ")]
    assert len(removed) == 3
    for line in removed:
        image = line.split(": ", 1)[1]
        assert os.path.dirname(image) == str(private_tmp) and PAGE_IMAGE.fullmatch(os.path.basename(image))
    assert list(private_tmp.iterdir()) == []
    assert not ai._PIL_LOCK.locked()


# ---------------------------------------------------------------------------
# Page stage with the host services


@pytest.fixture
def scan(tmp_path):
    def make(pages=1, name="scan.pdf"):
        return make_image_pdf(tmp_path / name, [[f"第{n}页"] for n in range(1, pages + 1)])

    return make


def test_host_ocr_gets_a_private_page_image_and_a_third_of_max_chars(ai, log, scan, hosts, private_tmp):
    seen = []

    def inspect(image_path, **kwargs):
        info = os.lstat(image_path)
        seen.append((image_path, stat.S_ISREG(info.st_mode), stat.S_IMODE(info.st_mode)))
        with open(image_path, "rb") as f:
            assert f.read(8) == b"\x89PNG\r\n\x1a\n"
        return f"  文字{len(seen)}  ", "云端OCR"

    hosts.ocr.handler = inspect
    path = scan(pages=2)
    docs = ai.load_document(str(path), 1000, "", False, "tesseract", "m", "https://b", "chat", "ms-key", {"key": "d"})
    assert body(docs, "scan") == "--- PDF第1页 ---\n文字1\n\n--- PDF第2页 ---\n文字2"
    for image_path, regular, mode in seen:
        assert os.path.dirname(image_path) == str(private_tmp)
        assert PAGE_IMAGE.fullmatch(os.path.basename(image_path))
        assert regular and mode == 0o600
    assert seen[0][0] != seen[1][0]
    assert hosts.ocr.calls[0] == {
        "image_path": seen[0][0],
        "max_chars": 333,
        "api_key": "ms-key",
        "is_local": False,
        "image_recognition_method": "tesseract",
        "online_model": "m",
        "api_base": "https://b",
        "model_name": "chat",
    }
    assert ("info", "PDF第1页识别成功: 云端OCR") in log.entries()
    assert log.lines("info")[-1].startswith(
        "PDF文件识别完成 - 文件路径: " + str(path) + ", 识别方式: PyMuPDF+云端OCR, "
    )


def png_size(path):
    with open(path, "rb") as f:
        header = f.read(24)
    return int.from_bytes(header[16:20], "big"), int.from_bytes(header[20:24], "big")


@pytest.mark.parametrize("width, height", [(600, 200), (595, 842), (8000, 8000)])
def test_huge_page_is_rendered_within_fifty_million_pixels(ai, log, tmp_path, hosts, width, height):
    import fitz

    doc = fitz.open()
    doc.new_page(width=width, height=height)
    path = tmp_path / "page.pdf"
    doc.save(str(path))  # some hundred bytes
    sizes = []
    hosts.ocr.handler = lambda image_path, **kwargs: sizes.append(png_size(image_path)) or ("文字", "svc")
    ai.load_document(str(path))
    ((pixels_wide, pixels_high),) = sizes
    if width * height * 1.5**2 <= 50e6:
        # Ordinary pages keep the zoom of 1.5.
        assert (pixels_wide, pixels_high) == (math.ceil(width * 1.5), math.ceil(height * 1.5))
    else:
        assert 49e6 < pixels_wide * pixels_high <= 50e6
        assert abs(pixels_wide / pixels_high - width / height) < 0.01


def test_scanned_pdf_whose_name_is_not_unicode(ai, log, tmp_path, hosts):
    hosts.ocr.result = ("页面文字", "svc")
    made = make_image_pdf(tmp_path / "made.pdf", [["第一页"]])
    path = tmp_path / "扫描\udcff.pdf"  # a name in bytes that are not UTF-8
    os.replace(made, path)
    assert body(ai.load_document(str(path)), "扫描\udcff") == "--- PDF第1页 ---\n页面文字"
    assert len(hosts.ocr.calls) == 1


def test_ten_pages_give_three_blocks(ai, log, scan, hosts):
    hosts.ocr.result = ("text", "svc")
    assert body(ai.load_document(str(scan(pages=10))), "scan").count("--- PDF第") == 3
    assert len(hosts.ocr.calls) == 3


def test_white_space_from_the_host_counts_as_text(ai, log, scan, hosts):
    hosts.ocr.result = (" \n ", "svc")
    assert body(ai.load_document(str(scan()), 5000, "sk"), "scan") == "--- PDF第1页 ---\n"
    assert hosts.multimodal.calls == []


def test_host_ocr_error_gives_the_error_block_and_the_next_page_runs(ai, log, scan, hosts, monkeypatch):
    def first_fails(image_path, **kwargs):
        if len(hosts.ocr.calls) == 1:
            raise ValueError("bad page")
        return "第二页文字", "svc"

    hosts.ocr.handler = first_fails
    tesseract_calls = []
    monkeypatch.setattr(ai.pytesseract, "image_to_string", lambda *a, **k: tesseract_calls.append(1) or "x" * 20)
    text = body(ai.load_document(str(scan(pages=2)), 5000, "sk"), "scan")
    assert text == "--- PDF第1页 ---\n[处理页面时出错: bad page]\n\n--- PDF第2页 ---\n第二页文字"
    assert ("error", "处理PDF第1页时出错: bad page") in log.entries()
    assert tesseract_calls == [] and hosts.multimodal.calls == []


@pytest.mark.parametrize(
    "method, is_local, runs",
    [
        ("tesseract", False, True),
        ("both", False, True),
        ("llava", True, True),
        ("llava", False, False),
        ("kimi", False, False),
    ],
)
def test_local_tesseract_condition(ai, log, scan, hosts, monkeypatch, method, is_local, runs):
    block_import(monkeypatch, "lib.ocr_optimizer")
    calls = []

    def fake_ocr(image, lang):
        calls.append(lang)
        assert ai._PIL_LOCK.locked()
        return "本地识别出的文字内容"

    monkeypatch.setattr(ai.pytesseract, "image_to_string", fake_ocr)
    text = body(ai.load_document(str(scan()), 5000, "", is_local, method), "scan")
    assert calls == (["chi_sim+eng"] if runs else [])
    assert text == "--- PDF第1页 ---\n" + ("本地识别出的文字内容" if runs else "[无法识别文本内容]")
    if not runs:
        assert ("warning", "PDF第1页未能识别出任何文本") in log.entries()


@pytest.mark.parametrize("recognised, taken", [("  abcde \n", False), ("abcdef", True)])
def test_tesseract_needs_more_than_five_characters(ai, log, scan, hosts, monkeypatch, recognised, taken):
    block_import(monkeypatch, "lib.ocr_optimizer")
    monkeypatch.setattr(ai.pytesseract, "image_to_string", lambda *a, **k: recognised)
    text = body(ai.load_document(str(scan())), "scan")
    assert text == "--- PDF第1页 ---\n" + ("abcdef" if taken else "[无法识别文本内容]")
    assert (f"PDF第1页使用Tesseract识别成功，内容长度: {len(recognised)} 字符" in log.lines("info")) == taken


def test_tesseract_failure_is_a_warning(ai, log, scan, hosts, monkeypatch):
    block_import(monkeypatch, "lib.ocr_optimizer")

    def broken(*a, **k):
        raise RuntimeError("tesseract not found")

    monkeypatch.setattr(ai.pytesseract, "image_to_string", broken)
    assert body(ai.load_document(str(scan())), "scan") == "--- PDF第1页 ---\n[无法识别文本内容]"
    assert ("warning", "PDF第1页使用Tesseract失败: tesseract not found") in log.entries()
    assert not ai._PIL_LOCK.locked()


def remote_log(log):
    keep = ("多模态", "Moonshot", "🔑 使用")
    return [
        e for e in log.entries() if any(k in str(e[1]) for k in keep) and not str(e[1]).startswith("PDF文件识别完成")
    ]


@pytest.mark.parametrize(
    "setup, moonshot, expected_text, lines",
    [
        # The multimodal service reads the page.
        (
            {"result": (True, "识别到的页面文字内容共十二个字", 0.01234, "豆包")},
            None,
            "识别到的页面文字内容共十二个字",
            [
                ("info", "PDF第1页尝试使用多模态AI"),
                ("info", "PDF第1页使用多模态AI识别成功，成本: $0.0123"),
            ],
        ),
        # Ten characters are too few; Moonshot follows.
        (
            {"result": (True, " 0123456789 ", 0.0, "豆包")},
            "Moonshot 读到的页面文字内容",
            "Moonshot 读到的页面文字内容",
            [
                ("info", "PDF第1页尝试使用多模态AI"),
                ("info", "PDF第1页多模态AI识别失败或结果为空"),
                ("info", "PDF第1页尝试使用Moonshot API作为备用"),
                ("info", "🔑 使用Moonshot Key: 已提供"),
                ("info", "✅ PDF第1页使用Moonshot API识别成功，内容长度: 18 字符"),
            ],
        ),
        # A failed recognition, however long its text.
        (
            {"result": (False, "很长的一段但是失败了的文字内容", 0.0, "豆包")},
            "",
            "[无法识别文本内容]",
            [
                ("info", "PDF第1页尝试使用多模态AI"),
                ("info", "PDF第1页多模态AI识别失败或结果为空"),
                ("info", "PDF第1页尝试使用Moonshot API作为备用"),
                ("info", "🔑 使用Moonshot Key: 已提供"),
                ("warning", "⚠️ PDF第1页Moonshot API返回内容为空或过短"),
            ],
        ),
        # Not available: no line of its own.
        (
            {"available": False},
            "0123456789a",
            "0123456789a",
            [
                ("info", "PDF第1页尝试使用Moonshot API作为备用"),
                ("info", "🔑 使用Moonshot Key: 已提供"),
                ("info", "✅ PDF第1页使用Moonshot API识别成功，内容长度: 11 字符"),
            ],
        ),
        (
            {"missing": True},
            RuntimeError("quota"),
            "[无法识别文本内容]",
            [
                ("info", "PDF第1页多模态AI服务未配置"),
                ("info", "PDF第1页尝试使用Moonshot API作为备用"),
                ("info", "🔑 使用Moonshot Key: 已提供"),
                ("error", "❌ PDF第1页使用Moonshot API失败: quota"),
            ],
        ),
        # The module's own recogniser, whose host service fails.
        (
            {"error": ConnectionError("refused")},
            "real",
            "[无法识别文本内容]",
            [
                ("info", "PDF第1页尝试使用多模态AI"),
                ("warning", "PDF第1页多模态AI识别失败: refused"),
                ("info", "PDF第1页尝试使用Moonshot API作为备用"),
                ("info", "🔑 使用Moonshot Key: 已提供"),
                ("error", "❌ PDF第1页使用Moonshot API失败: 服务不可用"),
            ],
        ),
    ],
)
def test_remote_branch(ai, log, scan, hosts, monkeypatch, setup, moonshot, expected_text, lines):
    hosts.ocr.result = ("", "svc")
    if setup.get("missing"):
        block_import(monkeypatch, "lib.multimodal_ai")
    hosts.multimodal.available = setup.get("available", True)
    hosts.multimodal.result = setup.get("result", hosts.multimodal.result)
    hosts.multimodal.error = setup.get("error")
    moonshot_calls = []
    if moonshot == "real":
        hosts.api.scripts["moonshot"].error = ConnectionError("服务不可用")
    else:

        def recogniser(*args):
            moonshot_calls.append(args)
            if isinstance(moonshot, Exception):
                raise moonshot
            return moonshot

        monkeypatch.setattr(ai, "recognize_image_with_moonshot", recogniser)
    path = scan()
    text = body(ai.load_document(str(path), 300, "sk-user", False, "llava", None, None, None, "ms-key"), "scan")
    assert text == "--- PDF第1页 ---\n" + expected_text
    assert remote_log(log) == lines
    if hosts.multimodal.calls:
        assert hosts.multimodal.calls[0]["prompt"] == "请详细识别这张图片中的所有文字内容，包括中文和英文。"
        assert set(hosts.multimodal.calls[0]) == {"image_path", "prompt"}
    if moonshot is not None:  # the page reached the Moonshot step, once
        ((image_path, key, max_chars),) = hosts.api.scripts["moonshot"].calls if moonshot == "real" else moonshot_calls
        assert PAGE_IMAGE.fullmatch(os.path.basename(image_path)) and key == "ms-key" and max_chars == 100
    assert not any("ms-key" in str(m) or "sk-user" in str(m) for m in log.lines())


@pytest.mark.parametrize("api_key, moonshot_key, is_local", [("", "ms-key", False), ("sk-user", None, True)])
def test_no_remote_step_without_an_online_key_or_for_a_local_model(
    ai, log, scan, hosts, monkeypatch, api_key, moonshot_key, is_local
):
    hosts.ocr.result = ("", "svc")
    monkeypatch.setattr(ai, "recognize_image_with_moonshot", lambda *a: pytest.fail("no Moonshot"))
    ai.load_document(str(scan()), 5000, api_key, is_local, "tesseract", None, None, None, moonshot_key)
    assert hosts.multimodal.calls == []
    assert hosts.ocr.calls[0]["api_key"] == (moonshot_key or api_key)
    assert remote_log(log) == []


def test_every_page_failing_still_gives_a_document(ai, log, scan, hosts):
    hosts.ocr.error = RuntimeError("down")
    text = body(ai.load_document(str(scan(pages=2))), "scan")
    assert text == ("--- PDF第1页 ---\n[处理页面时出错: down]\n\n--- PDF第2页 ---\n[处理页面时出错: down]")
    assert (
        log.lines("info")[-1].startswith("PDF文件识别完成 - 文件路径: ")
        and ", 识别方式: PyPDF2, " in log.lines("info")[-1]
    )


def test_cut_applies_to_the_joined_blocks(ai, log, scan, hosts):
    hosts.ocr.result = ("页" * 80, "svc")
    text = body(ai.load_document(str(scan(pages=2)), 100), "scan")
    assert text == ("--- PDF第1页 ---\n" + "页" * 80 + "\n\n--- PDF第2页 ---\n" + "页" * 80)[:100]
    assert log.lines("info")[-1].endswith("识别内容: " + text)


# ---------------------------------------------------------------------------
# Temporary page images


def test_each_page_image_is_deleted_after_a_collection_and_a_pause(ai, log, scan, hosts, cleanup_waits):
    hosts.ocr.result = ("text", "svc")
    ai.load_document(str(scan(pages=2)))
    images = [os.path.basename(c["image_path"]) for c in hosts.ocr.calls]
    assert cleanup_waits == [("collect", [images[0]]), ("sleep", 0.1), ("collect", [images[1]]), ("sleep", 0.1)]


def test_existing_file_or_link_at_the_page_name_is_never_used(ai, log, scan, hosts, monkeypatch, tmp_path, private_tmp):
    fixed = uuid.UUID("deadbeef-0000-4000-8000-000000000000")
    monkeypatch.setattr(uuid, "uuid4", lambda: fixed)
    target = tmp_path / "victim.txt"
    target.write_text("keep me", encoding="utf-8")
    link = private_tmp / "pdf_page_deadbeef.png"
    link.symlink_to(target)
    hosts.ocr.result = ("text", "svc")
    try:
        text = body(ai.load_document(str(scan())), "scan")
        assert text.startswith("--- PDF第1页 ---\n[处理页面时出错: [Errno 17] File exists")
        assert target.read_text(encoding="utf-8") == "keep me"
        assert link.is_symlink()
        assert hosts.ocr.calls == []
    finally:
        link.unlink()


def test_page_image_is_removed_when_an_interrupt_passes(ai, log, scan, hosts, private_tmp):
    hosts.ocr.error = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        ai.load_document(str(scan()))
    assert list(private_tmp.iterdir()) == []


@pytest.mark.parametrize(
    "error, line",
    [
        (PermissionError(13, "Permission denied"), "无法删除临时文件 {p}，可能被其他进程占用"),
        (OSError(16, "Device or resource busy"), "清理临时文件失败: [Errno 16] Device or resource busy"),
    ],
)
def test_refused_deletion_is_a_warning_and_later_pages_go_on(
    ai, log, scan, hosts, monkeypatch, private_tmp, error, line
):
    real_remove = os.remove
    refused = []

    def remove(path, *args, **kwargs):
        if os.path.basename(str(path)).startswith("pdf_page_") and not refused:
            refused.append(str(path))
            raise error
        return real_remove(path, *args, **kwargs)

    monkeypatch.setattr(os, "remove", remove)
    hosts.ocr.result = ("text", "svc")
    try:
        text = body(ai.load_document(str(scan(pages=2))), "scan")
        assert text == "--- PDF第1页 ---\ntext\n\n--- PDF第2页 ---\ntext"
        assert ("warning", line.format(p=refused[0])) in log.entries()
        assert [p.name for p in private_tmp.iterdir()] == [os.path.basename(refused[0])]
        assert os.path.basename(hosts.ocr.calls[1]["image_path"]) != os.path.basename(refused[0])
    finally:
        real_remove(refused[0])


# ---------------------------------------------------------------------------
# Failures and fallback texts


def test_pdf_without_pages_gives_the_information_text(ai, log, tmp_path, hosts):
    import pypdf

    path = tmp_path / "zero.pdf"
    with open(path, "wb") as f:
        pypdf.PdfWriter().write(f)
    text = body(ai.load_document(str(path)), "zero")
    size = os.path.getsize(path) / 1024
    assert text.startswith(f"PDF文件基本信息:\n文件名: zero.pdf\n页数: 0\n大小: {size:.2f} KB\n创建时间: ")
    assert text.endswith(INFO_ADVICE)
    assert re.search(
        r"创建时间: \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}\n修改时间: \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}\n",
        text,
    )
    assert after_entry(log)[-2:] == [
        ("error", "使用PyMuPDF处理PDF后所有页面都未能识别出文本"),
        ("info", f"PDF文件识别失败 - 文件路径: {path}, 识别方式: 基本信息提取+安装指导"),
    ]


def test_without_pymupdf_an_image_pdf_gives_the_information_text(ai, log, tmp_path, hosts, monkeypatch):
    path = make_image_pdf(tmp_path / "Scan.PDF", [["图"]])
    block_import(monkeypatch, "fitz")
    text = body(ai.load_document(str(path)), "Scan")
    assert text.startswith("PDF文件基本信息:\n文件名: Scan.pdf\n页数: 1\n")
    assert after_entry(log)[3:] == [
        ("warning", "PyMuPDF库未安装，无法处理图片型PDF。请运行: pip install PyMuPDF"),
        ("info", "PyMuPDF是pdf2image+poppler的更好替代方案"),
        ("info", f"PDF文件识别失败 - 文件路径: {path}, 识别方式: 基本信息提取+安装指导"),
    ]


def test_corrupt_pdf_gives_the_failure_text(ai, log, tmp_path, hosts):
    path = tmp_path / "broken.pdf"
    path.write_bytes(b"%PDF-1.4\nthis is not a pdf")
    text = body(ai.load_document(str(path)), "broken")
    assert text.startswith("无法提取PDF内容：") and text.endswith(FAILURE_ADVICE)
    errors = log.lines("error")
    assert errors[0].startswith("使用PyPDF2处理PDF文件失败: ")
    assert errors[1].startswith("使用PyMuPDF处理PDF失败: ")
    error = text[len("无法提取PDF内容：") : -len(FAILURE_ADVICE)]
    assert (
        log.lines("info")[-1] == f"PDF文件识别失败 - 文件路径: {path}, 识别方式: 最终失败+错误指导, 错误信息: {error}"
    )


def test_encrypted_pdf_does_not_raise(ai, log, tmp_path, hosts):
    import fitz

    plain = make_text_pdf(tmp_path / "plain.pdf", [sentence(1)])
    doc = fitz.open(str(plain))
    path = tmp_path / "locked.pdf"
    doc.save(str(path), encryption=fitz.PDF_ENCRYPT_AES_256, user_pw="user", owner_pw="owner")
    doc.close()
    text = body(ai.load_document(str(path)), "locked")
    assert text.startswith(("无法提取PDF内容：", "PDF文件基本信息:"))
    assert sentence(1) not in text
    assert hosts.ocr.calls == []


@pytest.fixture
def pixmap_fails(monkeypatch):
    import fitz

    real = fitz.Page.get_pixmap

    def arm(on_call, error):
        count = {"n": 0}

        def get_pixmap(self, *args, **kwargs):
            count["n"] += 1
            if count["n"] == on_call:
                raise error
            return real(self, *args, **kwargs)

        monkeypatch.setattr(fitz.Page, "get_pixmap", get_pixmap)

    return arm


def test_permission_problem_after_two_pages_keeps_them(ai, log, scan, hosts, pixmap_fails):
    pixmap_fails(3, PermissionError("[WinError 5] Access is denied: 'page'"))
    hosts.ocr.results = [("第一页", "svc-a"), ("第二页", "svc-b")]
    path = scan(pages=3)
    text = body(ai.load_document(str(path)), "scan")
    assert text == "--- PDF第1页 ---\n第一页\n\n--- PDF第2页 ---\n第二页"
    assert after_entry(log)[-7:] == [
        ("error", "使用PyMuPDF处理PDF失败: [WinError 5] Access is denied: 'page'"),
        ("warning", "检测到文件权限问题，可能是临时文件清理时的权限限制"),
        ("info", "建议解决方案:"),
        ("info", "• 确保程序有足够的文件操作权限"),
        ("info", "• 关闭可能占用临时文件的其他程序"),
        ("info", "• 重新运行程序"),
        ("info", f"PDF文件识别完成 - 文件路径: {path}, 识别方式: PyMuPDF+svc-b (忽略清理错误), 识别内容: {text}"),
    ]


@pytest.mark.parametrize(
    "on_call, error",
    [
        (1, PermissionError("Permission Denied")),
        (3, ValueError("renderer crashed")),
    ],
)
def test_other_page_stage_errors_give_the_information_text(ai, log, scan, hosts, pixmap_fails, on_call, error):
    pixmap_fails(on_call, error)
    hosts.ocr.result = ("文字", "svc")
    text = body(ai.load_document(str(scan(pages=3))), "scan")
    assert text.startswith("PDF文件基本信息:\n文件名: scan.pdf\n页数: 3\n")
    assert ("error", f"使用PyMuPDF处理PDF失败: {error}") in log.entries()


@pytest.fixture
def failing_logger(ai, monkeypatch):
    """The host logger, raising once for the first message that starts with
    the given text."""
    real = ai.logger

    def arm(prefix):
        state = {"raised": False}

        class Logger:
            def __getattr__(self, level):
                method = getattr(real, level)

                def log(message):
                    method(message)
                    if not state["raised"] and str(message).startswith(prefix):
                        state["raised"] = True
                        raise RuntimeError("log window closed")

                return log

        monkeypatch.setattr(ai, "logger", Logger())

    return arm


def test_text_layer_accepted_then_failing_still_returns_its_text(ai, log, tmp_path, hosts, failing_logger):
    path = make_text_pdf(tmp_path / "ok.pdf", [sentence(1)])
    failing_logger("✅ PDF文件识别完成")
    text = body(ai.load_document(str(path)), "ok")
    assert text.strip() == sentence(1)
    assert ("error", "使用PyPDF2处理PDF文件失败: log window closed") in log.entries()
    assert hosts.ocr.calls == []


def test_page_stage_accepted_then_failing_still_returns_its_text(ai, log, scan, hosts, failing_logger):
    hosts.ocr.result = ("页面文字", "svc")
    failing_logger("PDF文件识别完成 - 文件路径")
    text = body(ai.load_document(str(scan())), "scan")
    assert text == "--- PDF第1页 ---\n页面文字"
    assert ("error", "使用PyMuPDF处理PDF失败: log window closed") in log.entries()
    assert not any(str(m).startswith("PDF文件基本信息") for m in log.lines())
