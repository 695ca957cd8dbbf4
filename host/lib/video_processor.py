"""Stand-in for the host's ``lib.video_processor``: ffmpeg detection and the
key-frame analysis of a video.

``ffmpeg_manager.installed`` is the answer of ``is_installed`` (``error``
makes it raise). ``video_analyzer.result`` is the mapping ``analyze_video``
answers; ``handler`` (called with the path and keywords), ``error`` and
``delay`` script it further; ``calls`` keeps (path, keywords) per call.
"""

import time


class FfmpegManager:
    def __init__(self):
        self.reset()

    def reset(self):
        self.installed = True
        self.error = None
        self.calls = 0

    def is_installed(self):
        self.calls += 1
        if self.error is not None:
            raise self.error
        return self.installed


class VideoAnalyzer:
    def __init__(self):
        self.reset()

    def reset(self):
        self.result = {"summary": "stand-in summary"}
        self.handler = None
        self.error = None
        self.delay = 0.0
        self.calls = []

    def analyze_video(self, video_path, **kwargs):
        self.calls.append((video_path, dict(kwargs)))
        if self.delay:
            time.sleep(self.delay)
        if self.error is not None:
            raise self.error
        if self.handler is not None:
            return self.handler(video_path, **kwargs)
        return self.result


ffmpeg_manager = FfmpegManager()
video_analyzer = VideoAnalyzer()


def reset():
    ffmpeg_manager.reset()
    video_analyzer.reset()
