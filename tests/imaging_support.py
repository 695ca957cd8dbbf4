"""The picture work in plain Python, for the tests and the benchmark to compare with."""

import io

import cv2
import numpy as np
from PIL import Image, ImageEnhance


def plain_compress(path):
    """For an RGB or RGBA picture larger than the default bound."""
    with Image.open(path) as image:
        if image.mode == "RGBA":
            paper = Image.new("RGB", image.size, (255, 255, 255))
            paper.paste(image, mask=image.split()[-1])
            image = paper
        ratio = 1024 / max(image.size)
        image = image.resize((int(image.width * ratio), int(image.height * ratio)), Image.Resampling.LANCZOS)
        buffer = io.BytesIO()
        image.save(buffer, format="JPEG", quality=75, optimize=True)
        return buffer.getvalue()


def plain_enhance(path, copy, *, opencv=True):
    with Image.open(path) as image:
        if image.mode != "RGB":
            image = image.convert("RGB")
        image = ImageEnhance.Contrast(image).enhance(1.5)
        image = ImageEnhance.Sharpness(image).enhance(1.2)
        ImageEnhance.Brightness(image).enhance(1.1).save(copy, "PNG")
    if opencv:
        grey = cv2.GaussianBlur(cv2.cvtColor(cv2.imread(str(copy)), cv2.COLOR_BGR2GRAY), (3, 3), 0)
        binary = cv2.adaptiveThreshold(grey, 255, cv2.ADAPTIVE_THRESH_GAUSSIAN_C, cv2.THRESH_BINARY, 11, 2)
        cv2.imwrite(str(copy), cv2.morphologyEx(binary, cv2.MORPH_CLOSE, np.ones((2, 2), np.uint8)))
    return copy


def noise(size, mode="RGB"):
    """A repeatable picture in which every filter setting shows."""
    return Image.frombytes(mode, size, np.random.default_rng(1).bytes(size[0] * size[1] * len(mode)))
