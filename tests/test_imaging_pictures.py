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
