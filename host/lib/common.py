"""Stand-in for the host's ``lib.common``.

``Common.sanitize_filename`` turns a category name offered by a model into a
name that is safe as a single directory component: no path separators, no
drive colon, no reserved characters or control characters, never ``.`` or
``..`` and never empty.
"""

import re

_RESERVED = re.compile(r'[<>:"/\\|?*\x00-\x1f]')
_WINDOWS_DEVICES = {"CON", "PRN", "AUX", "NUL", *(f"COM{i}" for i in range(1, 10)), *(f"LPT{i}" for i in range(1, 10))}


class Common:
    @staticmethod
    def sanitize_filename(name):
        text = _RESERVED.sub("_", str(name))
        text = text.strip().strip(".").strip()
        if not text or set(text) <= {"_"} and not str(name).strip("_"):
            text = text or "未命名"
        if text in {".", ".."} or not text:
            text = "未命名"
        if text.split(".")[0].upper() in _WINDOWS_DEVICES:
            text = "_" + text
        return text[:100]
