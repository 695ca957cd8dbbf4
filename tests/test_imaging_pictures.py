"""Compression, OCR pre-processing and OCR, with the real Pillow, OpenCV and Tesseract."""

import io
import os
import re
import threading
import uuid
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from unittest.mock import Mock

import numpy as np
import pytest
from PIL import Image, ImageDraw

from imaging_support import noise, plain_compress, plain_enhance
from loading_support import private_tmp, text_image  # noqa: F401

from conftest import run_host_json


@pytest.fixture
def save(tmp_path):
    def saved(image, name="图片.png", **options):
        image.save(tmp_path / name, **options)
        return str(tmp_path / name)

    return saved


def pixels(path):
    with Image.open(path) as image:
        return image.format, image.mode, image.tobytes()


def headings(log, level):
    return [line.split(": ")[0] for line in log.lines(level)]


# ---------------------------------------------------------------------------
# Compression


@pytest.mark.parametrize(
    "size, expected",
    [((1920, 1080), (1024, 576)), ((300, 2048), (150, 1024)), ((1122, 800), (1023, 730)), ((1024, 1024), (1024, 1024))],
)
def test_compressed_size_and_its_log_lines(ai, log, save, size, expected):
    path = save(Image.new("RGB", size, "teal"))
    jpeg = ai.compress_image_for_api(path)
    assert Image.open(io.BytesIO(jpeg)).size == expected
    before, after = os.path.getsize(path), len(jpeg)
    assert log.lines("info") == [f"🗜️ 图片压缩: {size} -> {expected}"] * (size != expected) + [
        f"🗜️ 图片压缩完成: {before / 1024:.1f}KB -> {after / 1024:.1f}KB (节省 {(1 - after / before) * 100:.1f}%)"
    ]


@pytest.mark.parametrize("mode", ["RGB", "RGBA"])
def test_compression_gives_the_bytes_of_plain_pillow(ai, save, mode):
    path = save(noise((1100, 60), mode))
    assert ai.compress_image_for_api(path) == plain_compress(path)


@pytest.mark.parametrize(
    "mode, background, ink, name, options",
    [
        ("RGBA", (0, 0, 0, 0), (0, 0, 0, 255), "a.png", {}),
        ("LA", (0, 0), (0, 255), "a.png", {}),
        ("L", 1, 0, "a.png", {"transparency": 1}),
        ("RGB", (1, 1, 1), (0, 0, 0), "a.png", {"transparency": (1, 1, 1)}),
        ("P", (1, 1, 1), (0, 0, 0), "a.png", {"transparency": 0}),
        ("P", (255, 255, 255), (0, 0, 0), "a.gif", {}),
        ("L", 255, 0, "a.png", {}),
        ("CMYK", (0, 0, 0, 0), (0, 0, 0, 255), "a.tif", {}),
    ],
)
def test_every_mode_becomes_black_on_white(ai, save, mode, background, ink, name, options):
    image = Image.new(mode, (64, 32), background)
    ImageDraw.Draw(image).rectangle((32, 0, 64, 32), ink)
    result = Image.open(io.BytesIO(ai.compress_image_for_api(save(image, name, **options))))
    assert (result.format, result.mode) == ("JPEG", "RGB")
    assert (result.getpixel((8, 16)), result.getpixel((56, 16))) == ((255, 255, 255), (0, 0, 0))


def test_what_cannot_be_compressed_comes_back_as_it_is(ai, log, save, tmp_path):
    (tmp_path / "notes.txt").write_text("no picture")
    for path in (save(Image.new("RGB", (1025, 1))), str(tmp_path / "notes.txt")):
        assert ai.compress_image_for_api(path) == Path(path).read_bytes()
    with pytest.raises(FileNotFoundError):
        ai.compress_image_for_api(str(tmp_path / "missing.png"))
    assert headings(log, None) == ["⚠️ 图片压缩失败，使用原始图片"] * 3
    assert not ai._PIL_LOCK.locked()


# ---------------------------------------------------------------------------
# Pre-processing


@pytest.mark.parametrize("mode, opencv", [("RGB", True), ("RGBA", True), ("L", False)])
def test_the_enhanced_copy(ai, log, save, tmp_path, private_tmp, monkeypatch, mode, opencv):
    monkeypatch.setattr(ai, "HAS_OPENCV", opencv)
    path = save(noise((80, 60), mode))
    copy = Path(ai.preprocess_image_for_ocr(path))
    assert copy.parent == private_tmp and re.fullmatch(r"enhanced_[0-9a-f]{8}\.png", copy.name)
    assert os.name == "nt" or copy.stat().st_mode & 0o777 == 0o600
    assert pixels(copy) == pixels(plain_enhance(path, tmp_path / "plain.png", opencv=opencv))
    assert log.lines() == [f"OpenCV高级预处理完成: {path}"] * opencv + [f"图片预处理完成: {path} -> {copy}"]
    copy.unlink()


@pytest.mark.parametrize(
    "step, fault, warnings",
    [
        ("GaussianBlur", {"side_effect": MemoryError("full")}, ["OpenCV处理失败，使用PIL结果: full"]),
        ("imdecode", {"return_value": None}, []),
    ],
)
def test_the_colour_copy_stays_when_opencv_fails(ai, log, save, tmp_path, monkeypatch, step, fault, warnings):
    monkeypatch.setattr(ai.cv2, step, Mock(**fault))
    path = save(noise((80, 60)))
    copy = ai.preprocess_image_for_ocr(path)
    assert pixels(copy) == pixels(plain_enhance(path, tmp_path / "plain.png", opencv=False))
    assert (log.lines("warning"), headings(log, "info")) == (warnings, ["图片预处理完成"])
    os.remove(copy)


def test_a_failure_after_writing_removes_the_copy(ai, log, save, private_tmp, monkeypatch):
    monkeypatch.setattr(log, "info", Mock(side_effect=OSError("log is full")))
    path = save(noise((20, 20)))
    assert ai.preprocess_image_for_ocr(path) == path
    assert log.lines("warning") == ["图片预处理失败，使用原始图片: log is full"]
    assert list(private_tmp.iterdir()) == []


def test_pillow_work_holds_the_lock_and_opencv_does_not(ai, save, monkeypatch):
    path = save(noise((20, 20)))
    held, caller = [], threading.get_ident()

    def watched(name, real):
        def call(*args, **kwargs):
            if threading.get_ident() == caller:
                held.append((name, ai._PIL_LOCK.locked()))
            return real(*args, **kwargs)

        return call

    monkeypatch.setattr(Image.Image, "save", watched("save", Image.Image.save))
    monkeypatch.setattr(ai.cv2, "GaussianBlur", watched("blur", ai.cv2.GaussianBlur))
    ai.compress_image_for_api(path)
    os.remove(ai.preprocess_image_for_ocr(path))
    assert held == [("save", True), ("save", True), ("blur", False)]


# ---------------------------------------------------------------------------
# OCR


@pytest.fixture
def engine(ai, monkeypatch):
    """Tesseract, scripted through ``side_effect``."""
    monkeypatch.setattr(ai.pytesseract, "image_to_string", Mock())
    return ai.pytesseract.image_to_string


def test_real_ocr_from_several_threads(ai, save, private_tmp, monkeypatch):
    # Tesseract's own threads spin, which takes minutes on a busy machine.
    monkeypatch.setenv("OMP_THREAD_LIMIT", "1")
    page = text_image(["采购合同", "Invoice 2024"], size=(500, 220))
    transparent = Image.merge("LA", [Image.new("L", page.size), page.convert("L").point(lambda value: 255 - value)])
    camera = save(page, "camera.jpg", format="MPO", save_all=True, append_images=[page.resize((50, 22))])
    assert pixels(camera)[0] == "MPO"
    paths = [save(page), camera, save(transparent, "transparent.tga")]
    with ThreadPoolExecutor(3) as pool:
        for text in pool.map(ai.recognize_image_with_basic_ocr, paths):
            assert "采购合同" in text.replace(" ", "") and "Invoice 2024" in text
    assert list(private_tmp.iterdir()) == []


def test_real_ocr_takes_the_enhanced_reading_of_an_unevenly_lit_page(ai, log, save, private_tmp, monkeypatch):
    monkeypatch.setenv("OMP_THREAD_LIMIT", "1")
    # Light falls from the right: no one threshold parts the ink from the paper
    # everywhere, so Tesseract reads nothing of the page as it is.
    ink = np.array(text_image(["采购合同 第一条", "Invoice 2024"], size=(900, 220)).convert("L")) < 128
    light = np.tile(np.linspace(70, 250, 900), (220, 1))
    page = Image.fromarray(np.clip(light - 50 * ink, 0, 255).astype(np.uint8)).convert("RGB")
    text = ai.recognize_image_with_basic_ocr(save(page))
    assert "采购合同第一条" in text.replace(" ", "") and "Invoice 2024" in text
    assert log.lines("info")[-1] == f"增强版OCR识别效果更好，内容长度: {len(text)} 字符"
    assert list(private_tmp.iterdir()) == []


@pytest.mark.parametrize(
    "original, enhanced, max_chars, expected, lines",
    [
        ("ab", " 一二三四五\n", 4, " 一二三", ["增强版OCR识别效果更好，内容长度: 7 字符"]),
        ("\f", "a", 4, "a", ["增强版OCR识别效果更好，内容长度: 1 字符"]),
        ("ab\n", "  cd \u3000\n", 4, "ab\n", ["原始OCR识别效果更好，内容长度: 3 字符"]),
        ("", " \n\f", 4, "", ["OCR识别有限，内容长度: 3 字符", "OCR未提取到有效文本"]),
        ("ab", "", 0, "", ["原始OCR识别效果更好，内容长度: 2 字符"]),
    ],
)
def test_the_fuller_reading_is_chosen_and_cut(ai, log, save, engine, original, enhanced, max_chars, expected, lines):
    def read(image, lang):
        assert ai._PIL_LOCK.locked() and lang == "chi_sim+eng"
        # The picture is opened from its own file, which Pillow does not name.
        return original if image.fp.name == path else enhanced

    engine.side_effect = read
    path = save(noise((20, 20)))
    assert ai.recognize_image_with_basic_ocr(path, max_chars) == expected
    assert (log.lines()[0], log.lines()[3:]) == ("使用增强版OCR方法处理图片", lines)


def test_failing_ocr_leaves_no_copy_and_no_held_lock(ai, log, save, engine, private_tmp):
    engine.side_effect = [OSError("no engine"), ImportError(), KeyboardInterrupt()]
    path = save(noise((20, 20)))
    assert [ai.recognize_image_with_basic_ocr(path) for _ in range(2)] == ["", ""]
    with pytest.raises(KeyboardInterrupt):
        ai.recognize_image_with_basic_ocr(path)
    assert log.lines("warning") == ["OCR识别失败: no engine", "pytesseract 未安装，无法使用OCR"]
    assert list(private_tmp.iterdir()) == [] and not ai._PIL_LOCK.locked()


def test_a_file_that_is_no_picture_is_left_alone(ai, log, tmp_path):
    path = tmp_path / "notes.png"
    path.write_text("no picture")
    assert ai.recognize_image_with_basic_ocr(str(path)) == ""
    assert headings(log, "warning") == ["图片预处理失败，使用原始图片", "OCR识别失败"]
    assert path.exists()


def test_a_file_with_the_name_of_the_copy_is_left_alone(ai, log, save, engine, private_tmp, monkeypatch):
    monkeypatch.setattr(uuid, "uuid4", lambda: uuid.UUID(int=0))
    taken = private_tmp / "enhanced_00000000.png"
    taken.write_text("someone else's")
    engine.return_value = "text"
    path = save(noise((20, 20)))
    assert ai.recognize_image_with_basic_ocr(path) == "text"
    assert headings(log, "warning") == ["图片预处理失败，使用原始图片"]
    assert taken.read_text() == "someone else's" and os.path.exists(path)
    taken.unlink()


def test_the_result_stands_when_the_copy_cannot_be_removed(ai, log, save, engine, private_tmp, monkeypatch):
    engine.return_value = "text"
    with monkeypatch.context() as patch:
        patch.setattr(os, "remove", Mock(side_effect=PermissionError("in use")))
        assert ai.recognize_image_with_basic_ocr(save(noise((20, 20)))) == "text"
    assert log.lines("warning") == ["清理临时文件失败: in use"]
    next(private_tmp.iterdir()).unlink()


def test_an_error_before_the_reading_gives_no_text(ai, log, monkeypatch):
    monkeypatch.setattr(ai, "preprocess_image_for_ocr", Mock(side_effect=RuntimeError("broken")))
    assert ai.recognize_image_with_basic_ocr("a.png") == ""
    assert log.lines("error") == ["增强版OCR方法失败: broken"]


# ---------------------------------------------------------------------------
# Pictures of more than 8 bits a channel


def deep_page(top, mode="I;16"):
    """A page of a scanner that writes more than 8 bits a channel: paper at
    nine tenths of `top`, a band of ink at a twentieth of it."""
    values = np.full((60, 200), 0.9 * top)
    values[20:40, 50:150] = 0.05 * top
    if mode == "F":
        return Image.fromarray(values.astype(np.float32))
    image = Image.fromarray(values.astype(np.uint16))
    return image if mode == "I;16" else image.convert(mode)


DEEP_PAGES = {
    "16-bit PNG": (deep_page(65535), "png"),
    "12-bit PNG": (deep_page(4095), "png"),
    "16-bit TIFF, opened as I": (deep_page(65535, "I"), "tiff"),
    "floating-point TIFF": (deep_page(65535, "F"), "tiff"),
}


def ink_and_paper(grey):
    """Mean brightness of the ink band and of the paper around it."""
    values = np.asarray(grey.convert("L"), dtype=float)
    return values[25:35, 60:140].mean(), values[:10].mean()


@pytest.mark.parametrize("page", DEEP_PAGES)
def test_a_picture_of_more_than_8_bits_shows_in_the_jpeg_and_the_copy(ai, log, save, page, private_tmp):
    image, suffix = DEEP_PAGES[page]
    path = save(image, f"scan.{suffix}")
    with Image.open(path) as opened:
        assert opened.mode in ("I;16", "I", "F")
    # Pillow's own conversion clips at 255: the page came out white.
    jpeg = Image.open(io.BytesIO(ai.compress_image_for_api(path)))
    ink, paper = ink_and_paper(jpeg)
    assert jpeg.format == "JPEG" and jpeg.mode == "RGB"
    assert ink < 40 and 200 < paper < 250
    copy = ai.preprocess_image_for_ocr(path)
    assert copy != path
    with Image.open(copy) as enhanced:
        # The black-and-white copy keeps the band's edges, which a white page has not.
        assert enhanced.getextrema() == (0, 255)
    os.remove(copy)


def test_a_12_bit_page_is_read_by_the_ocr(ai, log, save, private_tmp, monkeypatch):
    monkeypatch.setenv("OMP_THREAD_LIMIT", "1")
    ink = np.array(text_image(["采购合同 第一条", "Invoice 2024"], size=(900, 220)).convert("L")) < 128
    # Values up to 4095 in a 16-bit file: read by their high byte, the page is black.
    page = Image.fromarray(np.where(ink, 200, 3900).astype(np.uint16))
    text = ai.recognize_image_with_basic_ocr(save(page, "scan.png"))
    assert "Invoice 2024" in text
    assert list(private_tmp.iterdir()) == []


def test_a_transparent_colour_of_a_16_bit_picture_is_scaled_too(ai, save):
    image = deep_page(65535)
    image.info["transparency"] = int(0.9 * 65535)
    path = save(image, "keyed.png", transparency=int(0.9 * 65535))
    with Image.open(path) as opened:
        assert opened.mode == "I;16" and "transparency" in opened.info
    ink, paper = ink_and_paper(Image.open(io.BytesIO(ai.compress_image_for_api(path))))
    # The paper is the transparent colour: white on white, and the ink stays.
    assert ink < 40 and paper > 250


# ---------------------------------------------------------------------------
# Named pipes and devices

SPECIAL_FILES = r"""
import io, json, os, sys, threading
import lib.ai as ai
from logger import logger
from PIL import Image

directory = sys.argv[1]
pipe = os.path.join(directory, "picture.png")
os.mkfifo(pipe)
picture = os.path.join(directory, "real.png")
Image.new("RGB", (40, 30), "navy").save(picture)
sys.modules["lib.api_manager"] = None
ai.MOONSHOT_BASE_URL = ai.OLLAMA_GENERATE_URL = "http://127.0.0.1:9/never"

def outcome(call, path):
    try:
        return ["returned", call(path)]
    except Exception as error:
        return ["raised", type(error).__name__, str(error)]

calls = {
    "compress_image_for_api": ai.compress_image_for_api,
    "preprocess_image_for_ocr": ai.preprocess_image_for_ocr,
    "recognize_image_with_basic_ocr": ai.recognize_image_with_basic_ocr,
    "encode_image_to_base64": ai.encode_image_to_base64,
    "recognize_image_with_llava": ai.recognize_image_with_llava,
    "recognize_image_with_moonshot": lambda path: ai.recognize_image_with_moonshot(path, "sk-x"),
    "recognize_image_with_online_model": lambda path: ai.recognize_image_with_online_model(path, "sk-x", "http://127.0.0.1:9/v1", "m"),
}
results = {}
for device in (pipe, "/dev/zero"):
    for name, call in calls.items():
        logger.clear()
        done = []
        worker = threading.Thread(target=lambda: done.append(outcome(call, device)), daemon=True)
        worker.start()
        worker.join(20)
        results[f"{name} {os.path.basename(device)}"] = [done[0] if done else "hangs", logger.lines()]
# Another thread's picture work goes on.
logger.clear()
worker = threading.Thread(target=lambda: results.setdefault("after", len(ai.compress_image_for_api(picture)) > 0), daemon=True)
worker.start()
worker.join(20)
print(json.dumps(results, ensure_ascii=False))
os._exit(0)
"""


def test_a_named_pipe_or_a_device_is_refused_at_once(tmp_path):
    results = run_host_json(SPECIAL_FILES.replace("sys.argv[1]", repr(str(tmp_path))), timeout=300)
    assert results.pop("after") is True
    refused = "不是普通文件"
    for device in ("picture.png", "zero"):
        path = str(tmp_path / device) if device != "zero" else "/dev/zero"
        expected = {
            "compress_image_for_api": (["raised", "OSError", refused], [f"⚠️ 图片压缩失败，使用原始图片: {refused}"]),
            "preprocess_image_for_ocr": (["returned", path], [f"图片预处理失败，使用原始图片: {refused}"]),
            "recognize_image_with_basic_ocr": (
                ["returned", ""],
                ["使用增强版OCR方法处理图片", f"图片预处理失败，使用原始图片: {refused}", f"OCR识别失败: {refused}"],
            ),
            "encode_image_to_base64": (["raised", "OSError", refused], []),
            "recognize_image_with_llava": (["returned", ""], [f"使用LLaVA模型识别图片失败: {refused}"]),
            "recognize_image_with_moonshot": (
                ["returned", ""],
                [
                    "⚠️ api_manager 导入失败，使用备用方案",
                    f"🌙 [备用模式] 开始使用Moonshot API识别图片: {os.path.basename(path)}",
                    f"❌ Moonshot API识别失败: {refused}",
                ],
            ),
            "recognize_image_with_online_model": (
                ["returned", ""],
                [
                    "⚠️ api_manager 导入失败，使用备用方案",
                    f"🤖 [备用模式] 开始使用在线模型识别图片: m, 图片: {os.path.basename(path)}",
                    f"⚠️ 图片压缩失败，使用原始图片: {refused}",
                    f"❌ 在线模型 m 识别失败: {refused}",
                ],
            ),
        }
        for name, (result, lines) in expected.items():
            got, logged = results[f"{name} {os.path.basename(path)}"]
            assert (name, got, [line for line in logged if "创建新的" not in line]) == (name, result, lines)
