"""Stand-in for the host's ``lib.api_manager``: its Moonshot file-extraction
and online vision-model recognisers.

Each function is scripted through its entry in ``scripts`` ("moonshot",
"online"): ``result`` (the text answered), ``handler`` (called with the
positional arguments instead), ``error`` and ``delay``; ``calls`` keeps the
arguments of every call. ``reset()`` restores the defaults.
"""

import time


class Script:
    def __init__(self):
        self.reset()

    def reset(self):
        self.result = ""
        self.handler = None
        self.error = None
        self.delay = 0.0
        self.calls = []

    def run(self, *args):
        self.calls.append(args)
        if self.delay:
            time.sleep(self.delay)
        if self.error is not None:
            raise self.error
        if self.handler is not None:
            return self.handler(*args)
        return self.result


scripts = {"moonshot": Script(), "online": Script()}


def reset():
    for script in scripts.values():
        script.reset()


def safe_moonshot_recognize(image_path, api_key, max_chars):
    return scripts["moonshot"].run(image_path, api_key, max_chars)


def safe_online_model_recognize(image_path, api_key, api_base, model_name, max_chars):
    return scripts["online"].run(image_path, api_key, api_base, model_name, max_chars)
