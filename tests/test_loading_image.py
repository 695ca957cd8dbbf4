"""Image route: the host OCR service, the Pillow information text and the
default description, on PNG and JPEG files rendered with Pillow."""

import pytest

from loading_support import after_entry, block_import, body, hosts, make_png, private_tmp, text_image  # noqa: F401


def info_text(name, size, fmt, mode):
    return f"图片信息:\n- 文件名: {name}\n- 尺寸: {size[0]}x{size[1]}像素\n- 格式: {fmt}\n- 颜色模式: {mode}"


def test_host_ocr_text_is_taken_whole(ai, log, tmp_path, hosts):
    import pytesseract
    from PIL import Image

    path = make_png(tmp_path / "invoice.png", ["增值税发票", "Invoice 2024"])

    def real_ocr(image_path, **kwargs):
        with Image.open(image_path) as image:
            return pytesseract.image_to_string(image, lang="chi_sim+eng"), "tesseract"

    hosts.ocr.handler = real_ocr
    docs = ai.load_document(
        str(path), 5, "sk-user", False, "both", "gpt-4o", "https://api.example", "m1", "ms-key", {"key": "db"}
    )
    text = body(docs, "invoice")
    assert "Invoice" in text and "发票" in text.replace(" ", "")
    assert len(text) > 5  # the service got max_chars itself; the route does not cut
    assert hosts.ocr.calls == [
        {
            "image_path": str(path),
            "max_chars": 5,
            "api_key": "ms-key",
            "is_local": False,
            "image_recognition_method": "both",
            "online_model": "gpt-4o",
            "api_base": "https://api.example",
            "model_name": "m1",
            "doubao_info": {"key": "db"},
        }
    ]
    assert after_entry(log) == [
        ("info", f"开始处理图片文件: {path}"),
        ("info", "✅ OCR优化器识别成功: tesseract"),
        (
            "info",
            f"图片文件识别完成 - 文件路径: {path}, 识别方式: tesseract, 识别内容: {text[:100]}"
            + ("..." if len(text) > 100 else ""),
        ),
    ]


def test_api_key_is_the_service_key_without_a_moonshot_key(ai, log, tmp_path, hosts):
    path = make_png(tmp_path / "a.png")
    hosts.ocr.result = ("文字", "kimi")
    ai.load_document(str(path), 5000, "sk-user")
    assert hosts.ocr.calls[0]["api_key"] == "sk-user"


@pytest.mark.parametrize(
    "scenario, line",
    [
        (
            "missing",
            ("warning", "⚠️ OCR优化器导入失败: import of lib.ocr_optimizer halted; None in sys.modules，将使用降级方案"),
        ),
        ("raising", ("error", "❌ OCR优化器调用失败: model offline，将使用降级方案")),
        ("no pair", ("error", "❌ OCR优化器调用失败: cannot unpack non-iterable NoneType object，将使用降级方案")),
        ("empty", ("warning", "⚠️ OCR优化器未能识别图片，将使用降级方案")),
        ("blank", ("warning", "⚠️ OCR优化器未能识别图片，将使用降级方案")),
        ("absent", ("warning", "⚠️ OCR优化器未能识别图片，将使用降级方案")),
    ],
)
def test_fallback_to_the_image_information(ai, log, tmp_path, hosts, monkeypatch, scenario, line):
    path = tmp_path / "Photo.JPG"
    text_image(["照片 Photo"], size=(800, 600)).save(path, "JPEG")
    if scenario == "missing":
        block_import(monkeypatch, "lib.ocr_optimizer")
    elif scenario == "raising":
        hosts.ocr.error = RuntimeError("model offline")
    elif scenario == "no pair":
        hosts.ocr.result = None
    else:
        hosts.ocr.result = {"empty": "", "blank": " \n\t\u3000", "absent": None}[scenario], "ocr"
    text = body(ai.load_document(str(path)), "Photo")
    expected = info_text("Photo.jpg", (800, 600), "JPEG", "RGB")
    assert text == expected
    assert after_entry(log) == [
        ("info", f"开始处理图片文件: {path}"),
        line,
        ("info", f"图片文件识别完成 - 文件路径: {path}, 识别方式: 基本图片信息提取, 识别内容: {expected[:100]}"),
    ]


@pytest.mark.parametrize(
    "mode, fmt, suffix",
    [
        ("RGBA", "PNG", ".png"),
        ("P", "GIF", ".gif"),
        ("L", "PNG", ".png"),
        ("RGB", "WEBP", ".webp"),
        ("RGB", "BMP", ".bmp"),
        ("RGB", "TIFF", ".tiff"),
    ],
)
def test_information_text_reports_size_format_and_mode(ai, log, tmp_path, hosts, monkeypatch, mode, fmt, suffix):
    from PIL import Image

    block_import(monkeypatch, "lib.ocr_optimizer")
    path = tmp_path / ("pic" + suffix)
    Image.new(mode, (37, 21)).save(path, fmt)
    assert body(ai.load_document(str(path)), "pic") == info_text("pic" + suffix, (37, 21), fmt, mode)


def test_file_that_is_no_picture_gets_the_default_description(ai, log, tmp_path, hosts):
    path = tmp_path / "fake.png"
    path.write_text("not an image", encoding="utf-8")
    assert body(ai.load_document(str(path)), "fake") == "这是一个图片文件: fake.png"
    errors = log.lines("error")
    assert errors == [f"提取图片基本信息也失败: cannot identify image file '{path}'"]
    assert log.lines("info")[-1].startswith(f"图片文件识别完成 - 文件路径: {path}, 识别方式: 默认描述, ")
    assert ai._PIL_LOCK.acquire(blocking=False)
    ai._PIL_LOCK.release()


@pytest.mark.parametrize("max_chars", [0, 10, 40])
def test_fallback_text_is_cut_to_max_chars(ai, log, tmp_path, hosts, max_chars):
    path = make_png(tmp_path / "small.png", size=(64, 32))
    text = body(ai.load_document(str(path), max_chars), "small")
    assert text == info_text("small.png", (64, 32), "PNG", "RGB")[:max_chars]


def test_pillow_work_holds_the_shared_lock(ai, log, tmp_path, hosts, monkeypatch):
    path = make_png(tmp_path / "locked.png", size=(10, 10))
    real_open = ai.Image.open
    seen = []

    class ImageModule:
        @staticmethod
        def open(*args, **kwargs):
            seen.append(ai._PIL_LOCK.locked())
            return real_open(*args, **kwargs)

    monkeypatch.setattr(ai, "Image", ImageModule)
    ai.load_document(str(path))
    assert seen == [True]
    assert not ai._PIL_LOCK.locked()
