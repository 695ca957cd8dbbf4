"""Importing lib.ai: optional-library flags and their log lines, the crash-log
hooks, the antiword probe, required libraries and the process-wide objects.

Every scenario runs in a fresh interpreter, because start-up runs once per
process."""

import stat
import textwrap

import pytest

from conftest import run_host, run_host_json

OPTIONAL_LOADED = [
    ("info", "pandas 导入成功 - 支持高质量Excel文件处理"),
    ("info", "docx2txt 导入成功 - 支持跨平台DOC文件处理"),
    ("info", "xlrd 导入成功 - 支持旧版XLS文件处理"),
    ("info", "extract-msg 导入成功 - 支持Outlook MSG文件处理"),
    ("info", "odfpy 导入成功 - 支持OpenDocument格式"),
    ("info", "python-calamine 导入成功 - 高性能Excel处理"),
    ("info", "OpenCV 导入成功 - 支持高级图片预处理"),
]
FLAGS = ["HAS_PANDAS", "HAS_DOCX2TXT", "HAS_XLRD", "HAS_EXTRACT_MSG", "HAS_ODFPY", "HAS_CALAMINE", "HAS_OPENCV"]

# Blocks the named top-level modules the way a missing install does.
BLOCKER = """
import sys, importlib.abc
class _Block(importlib.abc.MetaPathFinder):
    def __init__(self, names): self.names = set(names)
    def find_spec(self, name, path=None, target=None):
        if name.split('.')[0] in self.names:
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
        return None
def block(*names): sys.meta_path.insert(0, _Block(names))
"""

REPORT = """
import json, sys, lib.ai as ai
from logger import logger
print(json.dumps({"log": logger.entries(),
                  "flags": {n: getattr(ai, n) for n in %r}}))
""" % (FLAGS,)


def stub_module(tmp_path, name, body="x = 1\n"):
    (tmp_path / f"{name}.py").write_text(textwrap.dedent(body), encoding="utf-8")


def test_every_optional_library_present(tmp_path):
    # The library behind HAS_ODFPY is imported under the name `odfpy`.
    stub_module(tmp_path, "odfpy")
    out = run_host_json(
        """
        import threading
        before = threading.active_count()
        import json, lib.ai as ai
        from logger import logger
        print(json.dumps({"log": logger.entries(),
                          "flags": {n: getattr(ai, n) for n in %r},
                          "threads_started": threading.active_count() - before,
                          "win32com": ai.HAS_WIN32COM, "processed": ai.processed_count,
                          "lock_kind": type(ai._PIL_LOCK) is type(threading.Lock()),
                          "local_kind": type(ai._thread_local) is threading.local}))
        """
        % (FLAGS,),
        extra_paths=[tmp_path],
    )
    assert out["log"] == [list(line) for line in OPTIONAL_LOADED]
    assert all(out["flags"].values())
    assert out["threads_started"] == 0
    assert out["win32com"] is None and out["processed"] == 0
    assert out["lock_kind"] and out["local_kind"]


def test_no_optional_library_present():
    out = run_host_json(
        BLOCKER + "block('pandas','docx2txt','xlrd','extract_msg','odfpy','python_calamine','cv2')" + REPORT
    )
    assert out["log"] == [
        ["warning", "pandas 未安装，Excel文件处理将使用基础方案"],
        ["warning", "docx2txt 未安装，DOC文件处理能力受限"],
        ["warning", "xlrd 未安装，旧版XLS文件处理能力受限"],
        ["info", "OpenCV 未安装，将使用基础图片处理功能"],
    ]
    assert not any(out["flags"].values())


def test_opencv_without_numpy(tmp_path):
    stub_module(tmp_path, "cv2")
    out = run_host_json(
        "import sys, pandas  # loaded first: it needs the real NumPy\nsys.modules['numpy'] = None\n" + REPORT,
        extra_paths=[tmp_path],
    )
    assert out["flags"]["HAS_OPENCV"] is False
    assert out["log"][-1] == ["info", "OpenCV 未安装，将使用基础图片处理功能"]


@pytest.mark.parametrize(
    "crash_handler, expected",
    [
        ("full", True),
        ("write_crash_log only", False),
        ("missing", False),
    ],
)
def test_crash_log_hooks(crash_handler, expected):
    setup = {
        "full": "",
        "write_crash_log only": """
            import sys, types
            m = types.ModuleType("lib.crash_handler")
            m.write_crash_log = lambda *a, **k: "host"
            sys.modules["lib.crash_handler"] = m
        """,
        "missing": "import sys; sys.modules['lib.crash_handler'] = None",
    }[crash_handler]
    out = run_host_json(
        textwrap.dedent(setup)
        + """
import json, sys, lib.ai as ai
host = sys.modules.get("lib.crash_handler")
host_hooks = (getattr(host, "write_crash_log", None), getattr(host, "log_operation", None)) if host else (None, None)
print(json.dumps({
    "flag": ai.HAS_CRASH_HANDLER,
    "host_functions": ai.write_crash_log is host_hooks[0] and ai.log_operation is host_hooks[1],
    "results": [ai.write_crash_log("crash", detail=1), ai.log_operation("op", 1, key="v")],
}))
"""
    )
    assert out["flag"] is expected
    assert out["host_functions"] is expected
    if not expected:
        assert out["results"] == [None, None]


def _fake_which(directory, status):
    script = directory / "which"
    script.write_text(f"#!/bin/sh\necho /usr/bin/antiword\nexit {status}\n")
    script.chmod(script.stat().st_mode | stat.S_IXUSR)


@pytest.mark.parametrize("which, expected", [("exit 0", True), ("exit 1", False), ("no which", False)])
def test_antiword_probe(tmp_path, which, expected):
    if which != "no which":
        _fake_which(tmp_path, 0 if which == "exit 0" else 1)
    out = run_host_json("import json, lib.ai as ai; print(json.dumps(ai.HAS_ANTIWORD))", env={"PATH": str(tmp_path)})
    assert out is expected


def test_missing_required_library_fails_start_up_after_the_probe_lines():
    rc, out, err = run_host(
        BLOCKER
        + """
block('langchain_openai')
from logger import logger
try:
    import lib.ai
except ImportError as e:
    print("IMPORT-ERROR", e)
logger.dump()
"""
    )
    assert rc == 0, err
    assert "IMPORT-ERROR" in out and "langchain_openai" in out
    # The optional probes ran before the model libraries are bound; the
    # OpenCV probe comes after them and never ran.
    assert "python-calamine 导入成功" in out
    assert "OpenCV" not in out


def test_broken_optional_library_fails_start_up(tmp_path):
    stub_module(tmp_path, "xlrd", "raise RuntimeError('broken xlrd build')\n")
    rc, out, err = run_host(
        """
from logger import logger
try:
    import lib.ai
except RuntimeError as e:
    print("RUNTIME-ERROR", e)
logger.dump()
""",
        extra_paths=[tmp_path],
    )
    assert rc == 0, err
    assert "RUNTIME-ERROR broken xlrd build" in out
    assert "docx2txt 导入成功" in out and "xlrd 导入成功" not in out


def test_host_logger_is_required():
    rc, out, err = run_host("""
import sys; sys.modules['logger'] = None
try:
    import lib.ai
except ImportError as e:
    print("IMPORT-ERROR", e)
""")
    assert "IMPORT-ERROR" in out


def test_module_is_importable_as_lib_ai_and_once_per_process():
    out = run_host_json("""
import json, sys, lib.ai, importlib
first = lib.ai
from lib import ai
again = importlib.import_module("lib.ai")
print(json.dumps({"same": first is ai is again, "name": first.__name__,
                  "file": first.__file__.endswith(".so") or first.__file__.endswith(".pyd")}))
""")
    assert out == {"same": True, "name": "lib.ai", "file": True}


def test_noop_lock_never_blocks(ai):
    import threading

    lock = ai._LLM_GLOBAL_LOCK
    assert isinstance(lock, ai._NoOpLock)
    assert ai._NoOpLock.__doc__ == "空操作锁 - 保持接口兼容但不阻塞"
    assert lock.acquire() is True
    results = []
    t = threading.Thread(target=lambda: results.append(lock.acquire(timeout=0.01)))
    t.start()
    t.join(5)
    assert results == [True]
    assert lock.release() is None and lock.release() is None
    with pytest.raises(ValueError, match="inside"):
        with lock as entered:
            assert entered is lock
            raise ValueError("inside")


def test_type_names_and_library_bindings(ai):
    import typing

    assert typing.get_args(ai.ImageRecognitionMethod) == ("tesseract", "llava", "both", "kimi", "deepseek")
    assert typing.get_args(ai.LLMType) == ("openai", "ollama")
    import PIL.Image
    from langchain_openai import ChatOpenAI
    from pydantic import BaseModel

    assert ai.ChatOpenAI is ChatOpenAI and ai.BaseModel is BaseModel and ai.Image is PIL.Image
    assert ai.TimeoutError is TimeoutError
