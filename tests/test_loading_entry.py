"""load_document: entry checks, the log lines of a load, the read test, the
route table and the loader's own error handling."""

import io
import os
import pathlib

import pytest

from loading_support import after_entry, block_import, body, content, hosts, private_tmp  # noqa: F401


@pytest.mark.parametrize(
    "kwargs, name, expected, got",
    [
        ({"file_path": None}, "file_path", "str", "NoneType"),
        ({"file_path": pathlib.Path("a.txt")}, "file_path", "str", "PosixPath" if os.name != "nt" else "WindowsPath"),
        ({"max_chars": None}, "max_chars", "int", "NoneType"),
        ({"max_chars": 100.0}, "max_chars", "int", "float"),
        ({"max_chars": True}, "max_chars", "int", "bool"),
        ({"api_key": None}, "api_key", "str", "NoneType"),
        ({"online_model": 1}, "online_model", "str", "int"),
        ({"api_base": b"http://x"}, "api_base", "str", "bytes"),
        ({"model_name": 3}, "model_name", "str", "int"),
        ({"moonshot_key": 1}, "moonshot_key", "str", "int"),
        ({"doubao_info": "key"}, "doubao_info", "dict", "str"),
        ({"doubao_info": []}, "doubao_info", "dict", "list"),
    ],
)
def test_wrong_argument_kinds_are_refused_before_anything_is_logged(ai, log, tmp_path, kwargs, name, expected, got):
    args = {"file_path": str(tmp_path / "a.txt")}
    args.update(kwargs)
    with pytest.raises(TypeError) as raised:
        ai.load_document(**args)
    assert str(raised.value) == f"Argument '{name}' has incorrect type (expected {expected}, got {got})"
    assert log.entries() == []


def test_unchecked_settings_and_absent_optionals_are_accepted(ai, log, tmp_path):
    path = tmp_path / "a.txt"
    path.write_text("hello", encoding="utf-8")
    docs = ai.load_document(str(path), 10, "", object(), 42, None, None, None, None, None)
    assert content(docs) == "文件名：a\n\nhello"
    assert ai.load_document.__doc__ == "根据文件扩展名加载文档的前N个字符"


@pytest.mark.parametrize(
    "moonshot_key, api_key, doubao_info, lines",
    [
        (None, "", None, ("未提供", "未提供", "未提供", "未配置")),
        ("", "sk-a", None, ("未提供", "已提供", "未提供", "api_key")),
        ("ms-1", "", {"key": "d"}, ("已提供", "未提供", "已提供", "moonshot_key")),
        ("ms-1", "sk-a", {"key": ""}, ("已提供", "已提供", "未提供", "moonshot_key")),
        (None, "sk-a", {"other": 1}, ("未提供", "已提供", "未提供", "api_key")),
        (None, "", {}, ("未提供", "未提供", "未提供", "未配置")),
    ],
)
def test_entry_lines_say_only_whether_keys_are_given(ai, log, tmp_path, moonshot_key, api_key, doubao_info, lines):
    path = tmp_path / "Notes.TXT"
    path.write_text("x", encoding="utf-8")
    ai.load_document(str(path), api_key=api_key, moonshot_key=moonshot_key, doubao_info=doubao_info)
    assert log.entries()[:5] == [
        ("info", "📄 文件: Notes.TXT"),
        ("info", "🔑 moonshot_key参数: " + lines[0]),
        ("info", "🔑 api_key参数: " + lines[1]),
        ("info", "🔥 doubao_info参数: " + lines[2]),
        ("info", "🔑 file_parse_key使用: " + lines[3]),
    ]
    logged = " ".join(str(m) for m in log.lines())
    for secret in ("sk-a", "ms-1"):
        assert secret not in logged


def test_missing_file_logs_one_error_and_gives_the_empty_list(ai, log, tmp_path):
    path = str(tmp_path / "gone.pdf")
    assert ai.load_document(path) == []
    assert len(log.entries()) == 6
    assert after_entry(log) == [("error", f"文件不存在: {path}")]


def test_directory_fails_the_read_test(ai, log, tmp_path):
    folder = tmp_path / "folder.txt"
    folder.mkdir()
    assert ai.load_document(str(folder)) == []
    (entry,) = after_entry(log)
    assert entry[0] == "error"
    assert entry[1].startswith(f"文件读取测试失败: {folder}, 错误: ")
    assert "Is a directory" in entry[1] or "Permission" in entry[1]


def load_in_thread(ai, path):
    """Loads ``path`` on a daemon thread and returns its result, or fails the
    test when the load has not returned within five seconds."""
    import threading

    result = []
    worker = threading.Thread(target=lambda: result.append(ai.load_document(str(path))), daemon=True)
    worker.start()
    worker.join(5)
    return worker, result


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="named pipes of POSIX")
def test_named_pipe_is_unreadable_and_never_waited_for(ai, log, tmp_path):
    pipe = tmp_path / "pipe.txt"
    os.mkfifo(pipe)
    worker, result = load_in_thread(ai, pipe)
    if worker.is_alive():
        # A writer that comes and goes lets the blocked reader through.
        os.close(os.open(pipe, os.O_WRONLY | os.O_NONBLOCK))
        worker.join(5)
        pytest.fail("the load waited for a writer of the named pipe")
    assert result == [[]]
    assert after_entry(log, worker) == [("error", f"文件读取测试失败: {pipe}, 错误: 不是普通文件")]


@pytest.mark.skipif(not os.path.exists("/dev/zero"), reason="devices of POSIX")
@pytest.mark.parametrize(
    "name, device", [("zero.html", "/dev/zero"), ("zero.txt", "/dev/zero"), ("null.txt", "/dev/null")]
)
def test_device_is_unreadable(ai, log, tmp_path, name, device):
    # A device of endless bytes would fill memory on the HTML route; one of
    # none would be loaded as an empty document.
    path = tmp_path / name
    path.symlink_to(device)
    worker, result = load_in_thread(ai, path)
    assert not worker.is_alive(), "the load of a device did not end"
    assert result == [[]]
    assert after_entry(log, worker) == [("error", f"文件读取测试失败: {path}, 错误: 不是普通文件")]


@pytest.fixture
def refuse_open(monkeypatch):
    """io.open refuses the n-th opening (1-based) of the given path with the
    given error; other openings go through."""
    real_open = io.open

    def arm(path, error, nth=1):
        count = {"n": 0}

        def fake(file, *args, **kwargs):
            if str(file) == str(path):
                count["n"] += 1
                if count["n"] == nth:
                    raise error
            return real_open(file, *args, **kwargs)

        monkeypatch.setattr(io, "open", fake)

    return arm


@pytest.mark.parametrize(
    "error, line",
    [
        (PermissionError(13, "Permission denied"), "没有权限读取文件: {p}"),
        (OSError(5, "Input/output error"), "文件读取测试失败: {p}, 错误: [Errno 5] Input/output error"),
    ],
)
def test_read_test_failures(ai, log, tmp_path, refuse_open, error, line):
    path = tmp_path / "locked.docx"
    path.write_bytes(b"x")
    refuse_open(path, error)
    assert ai.load_document(str(path)) == []
    assert after_entry(log) == [("error", line.format(p=path))]


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() == 0, reason="root reads any file")
def test_unreadable_file_on_disk(ai, log, tmp_path):
    path = tmp_path / "secret.txt"
    path.write_text("x")
    path.chmod(0)
    try:
        assert ai.load_document(str(path)) == []
    finally:
        path.chmod(0o600)
    assert after_entry(log) == [("error", f"没有权限读取文件: {path}")]


@pytest.mark.parametrize(
    "name, stem, suffix",
    [
        ("page.htm", "page", ".htm"),
        ("archive.tar.gz", "archive.tar", ".gz"),
        ("photo.TIF", "photo", ".tif"),
        ("README", "README", ""),
        (".env", ".env", ""),
        ("trailing.", "trailing.", ""),
        # A suffix that is not valid Unicode (bytes that are not UTF-8 in the name).
        ("notes.t\udcffx", "notes", ".t\udcffx"),
        ("scan.P\udcc4F", "scan", ".p\udcc4f"),
    ],
)
def test_unsupported_suffix_gives_three_lines_and_the_empty_list(ai, log, tmp_path, name, stem, suffix):
    path = tmp_path / name
    path.write_text("data", encoding="utf-8")
    assert ai.load_document(str(path)) == []
    message = f"不支持的文件类型: {suffix}"
    assert after_entry(log) == [
        ("info", f"文件识别失败 - 文件路径: {path}, 识别方式: 不支持的文件类型, 错误信息: {message}"),
        ("error", f"加载文件 {stem} 时出错: {message}"),
        ("info", f"文件识别异常 - 文件路径: {path}, 识别方式: 异常处理, 错误信息: {message}"),
    ]


def test_upper_case_suffix_is_routed_after_lower_casing(ai, log, tmp_path):
    path = tmp_path / "Report.HTML"
    path.write_text("<p>Quarterly report</p>", encoding="utf-8")
    assert content(ai.load_document(str(path))) == "文件名：Report\n\nQuarterly report"


def test_empty_text_file_yields_the_name_and_a_blank_line(ai, log, tmp_path):
    path = tmp_path / "empty.md"
    path.write_bytes(b"")
    assert content(ai.load_document(str(path))) == "文件名：empty\n\n"


def test_route_error_is_logged_and_ends_in_the_empty_list(ai, log, tmp_path, refuse_open):
    # The read test passes; the text route's own opening then fails.
    path = tmp_path / "vanishing.log"
    path.write_text("text", encoding="utf-8")
    refuse_open(path, FileNotFoundError(2, "No such file or directory"), nth=2)
    assert ai.load_document(str(path)) == []
    message = "[Errno 2] No such file or directory"
    assert after_entry(log) == [
        ("error", f"加载文件 vanishing 时出错: {message}"),
        ("info", f"文件识别异常 - 文件路径: {path}, 识别方式: 异常处理, 错误信息: {message}"),
    ]


GARBAGE = bytes(range(256)) * 8


@pytest.mark.parametrize(
    "suffix",
    [
        ".txt",
        ".csv",
        ".json",
        ".html",
        ".pdf",
        ".png",
        ".jpg",
        ".gif",
        ".webp",
        ".mp4",
        ".mkv",
        ".docx",
        ".doc",
        ".xlsx",
        ".xls",
        ".pptx",
        ".ppt",
        ".bin",
    ],
)
@pytest.mark.parametrize("hosts_present", [True, False])
def test_no_file_content_makes_the_loader_raise(ai, log, tmp_path, hosts, monkeypatch, suffix, hosts_present):
    if not hosts_present:
        for name in ("lib.ocr_optimizer", "lib.video_processor", "lib.multimodal_ai", "lib.api_manager"):
            block_import(monkeypatch, name)
    path = tmp_path / ("garbage" + suffix)
    path.write_bytes(GARBAGE)
    docs = ai.load_document(str(path), 5000, "sk-test", False, "tesseract", None, None, None, "ms-test", {"key": "k"})
    assert isinstance(docs, list)
    if suffix == ".bin":
        assert docs == []
    else:
        assert content(docs).startswith("文件名：garbage\n\n")
