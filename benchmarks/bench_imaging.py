"""Compression and OCR of one picture, each against the same library calls made
from plain Python.

Run: .venv/bin/python benchmarks/bench_imaging.py
"""

import os
import tempfile
from functools import partial
from pathlib import Path

from common import best_times, report

# isort: split
import pytesseract
from PIL import Image

from imaging_support import noise, plain_compress, plain_enhance
from loading_support import make_png

import lib.ai as ai


def plain_ocr(path):
    copy = plain_enhance(path, Path(path).with_name("copy.png"))
    readings = []
    for source in (path, copy):
        with Image.open(source) as image:
            readings.append(pytesseract.image_to_string(image, lang="chi_sim+eng"))
    copy.unlink()
    return max(readings, key=lambda text: len(text.strip()))


def compare(name, ours, plain, path, rounds):
    jobs = partial(ours, str(path)), partial(plain, str(path))
    assert jobs[0]() == jobs[1](), f"{name}: the results differ"
    our_time, plain_time = best_times(*jobs, rounds=rounds)
    detail = f"{our_time * 1000:.0f} ms against {plain_time * 1000:.0f} ms"
    report(name, our_time / plain_time, at_most=1.05, detail=detail)


def main():
    # Tesseract's own threads spin, so on a busy machine they would decide the result.
    os.environ["OMP_THREAD_LIMIT"] = "1"
    with tempfile.TemporaryDirectory() as directory:
        photo, cutout, page = (Path(directory, name) for name in ("photo.jpg", "cutout.png", "page.png"))
        noise((400, 300)).resize((4000, 3000)).save(photo)
        noise((192, 108), "RGBA").resize((1920, 1080)).save(cutout)
        make_png(page, ["采购合同 第一条", "Invoice 2024"])
        compare("compression, 12-megapixel JPEG", ai.compress_image_for_api, plain_compress, photo, 15)
        compare("compression, transparent PNG", ai.compress_image_for_api, plain_compress, cutout, 15)
        compare("OCR, Chinese and English", ai.recognize_image_with_basic_ocr, plain_ocr, page, 21)


if __name__ == "__main__":
    main()
