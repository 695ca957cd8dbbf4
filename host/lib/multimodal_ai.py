"""Stand-in for the host's ``lib.multimodal_ai``: a vision-model service
that reads text from an image.

``multimodal_service.available`` answers ``is_available`` (``availability_error``
makes it raise); ``result`` is the (success, text, cost, provider) answer of
``recognize_image_smart``, with ``handler``, ``error`` and ``delay`` to script
it further. ``calls`` keeps each recognition call's keywords.
"""

import time


class MultimodalService:
    def __init__(self):
        self.reset()

    def reset(self):
        self.available = True
        self.availability_error = None
        self.result = (False, "", 0.0, "stand-in")
        self.handler = None
        self.error = None
        self.delay = 0.0
        self.calls = []

    def is_available(self):
        if self.availability_error is not None:
            raise self.availability_error
        return self.available

    def recognize_image_smart(self, **kwargs):
        self.calls.append(dict(kwargs))
        if self.delay:
            time.sleep(self.delay)
        if self.error is not None:
            raise self.error
        if self.handler is not None:
            return self.handler(**kwargs)
        return self.result


multimodal_service = MultimodalService()
