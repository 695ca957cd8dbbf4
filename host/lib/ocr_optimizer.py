"""Stand-in for the host's ``lib.ocr_optimizer``: the image recognition
service the loader asks for image files and rendered PDF pages.

Tests script ``ocr_optimizer``: ``result`` is the (text, method) pair it
answers, ``results`` a list of answers used one per call before ``result``,
``handler`` a callable that gets the call's keywords and answers instead,
``error`` an exception to raise and ``delay`` seconds to wait first. Every
call's keywords are kept in ``calls``. To make the module missing, block its
import (``monkeypatch.setitem(sys.modules, "lib.ocr_optimizer", None)``).
"""

import threading
import time


class OcrOptimizer:
    def __init__(self):
        self._lock = threading.Lock()
        self.reset()

    def reset(self):
        self.result = ("", "stand-in OCR")
        self.results = []
        self.handler = None
        self.error = None
        self.delay = 0.0
        self.calls = []

    # Keywords only, as the host's service is called.
    def recognize_image_with_priority(self, **kwargs):
        with self._lock:
            self.calls.append(dict(kwargs))
            queued = self.results.pop(0) if self.results else None
        if self.delay:
            time.sleep(self.delay)
        if self.error is not None:
            raise self.error
        if self.handler is not None:
            return self.handler(**kwargs)
        return queued if queued is not None else self.result


ocr_optimizer = OcrOptimizer()
