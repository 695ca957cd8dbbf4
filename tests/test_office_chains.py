"""What the six chains share: the optional libraries missing from a fresh
interpreter, no file left open, oversized packages refused by every reader."""

import os
import zipfile

import pytest

from office_support import (
    BUDGET_XLS,
    EXTRACTORS,
    LAUNCH_PPT,
    PPTX_ADVICE,
    REPORT_DOC,
    REPORT_TEXT,
    XLS_ADVICE,
    XLSX_ADVICE,
    make_docx,
    make_pptx,
    make_xlsx,
)
from test_frame_startup import BLOCKER

from conftest import run_host_json

REFUSAL = "压缩包中压缩比超过 100:1 的成员解压后超过 64 MiB，按损坏文件处理"


def test_without_the_optional_libraries_the_chains_go_on_to_their_later_steps():
    result = run_host_json(
        BLOCKER
        + "block('pandas', 'docx2txt', 'xlrd')\n"
        + f"""
import json, lib.ai as ai
from logger import logger
logger.clear()
print(json.dumps([ai.extract_doc_content({str(REPORT_DOC)!r}), ai.extract_xls_content({str(BUDGET_XLS)!r}),
                  logger.entries()]))
"""
    )
    assert result == [[REPORT_TEXT, "文本提取(utf-16le)"], [XLS_ADVICE, "处理建议"], []]


def open_files():
    return len(os.listdir("/proc/self/fd"))


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="counts the descriptors of this process")
def test_no_reader_leaves_a_file_open(ai, log, tmp_path, monkeypatch):
    docx = make_docx(tmp_path / "a.docx", ["正文 text"])
    xlsx = make_xlsx(tmp_path / "a.xlsx", {"S": [("a", "b"), (1, 2)]})
    pptx = make_pptx(tmp_path / "a.pptx", [["标题 title"]])
    broken = tmp_path / "broken.bin"
    broken.write_bytes(b"PK\x03\x04" + bytes(3000))
    calls = [
        (ai.extract_docx_content, docx),
        (ai.extract_xlsx_content, xlsx),
        (ai.extract_pptx_content, pptx),
        (ai.extract_doc_content, REPORT_DOC),
        (ai.extract_xls_content, BUDGET_XLS),
        (ai.extract_ppt_content, LAUNCH_PPT),
    ] + [(function, broken) for function in (ai.extract_docx_content, ai.extract_xls_content, ai.extract_ppt_content)]
    before = open_files()
    for function, path in calls:
        function(str(path))
    monkeypatch.setattr(ai, "HAS_PANDAS", False)
    ai.extract_xlsx_content(str(xlsx))
    ai.extract_xls_content(str(BUDGET_XLS))
    assert open_files() == before


def with_padding(path, size):
    with zipfile.ZipFile(path, "a", zipfile.ZIP_DEFLATED) as package:
        package.writestr("docProps/padding.xml", b"\0" * size)
    return path


@pytest.mark.parametrize(
    "function, make, expected, readers",
    [
        (
            "extract_xlsx_content",
            lambda p: make_xlsx(p, {"S": [("a", "b")]}),
            (XLSX_ADVICE, "处理建议"),
            ["pandas处理XLSX失败: ", "openpyxl处理XLSX失败: "],
        ),
        (
            "extract_pptx_content",
            lambda p: make_pptx(p, [["标题"]]),
            (PPTX_ADVICE, "处理建议"),
            ["python-pptx处理失败: "],
        ),
        (
            "extract_doc_content",
            lambda p: make_docx(p, ["一份命名为 doc 的新格式文档，内容足够长以便被接受。" * 3]),
            None,
            ["docx2txt处理DOC失败: "],
        ),
    ],
)
def test_every_reader_of_a_package_refuses_one_that_unpacks_far_beyond_its_size(
    ai, log, tmp_path, function, make, expected, readers
):
    path = with_padding(make(tmp_path / f"bomb.{function.split('_')[1]}"), 65 * 1024 * 1024)
    result = getattr(ai, function)(str(path))
    if expected:
        assert result == expected
    assert [line for line in log.lines() if REFUSAL in line] == [prefix + REFUSAL for prefix in readers]


# ---------------------------------------------------------------------------
# Called directly, an extractor opens regular files only. A named pipe would
# hold every reader until a writer came, and a link to /dev/zero fed them
# until the memory ran out; each is refused at once with the format's own
# last word, and nothing is sent to the service.

SPECIAL_FILES = """
import json, os, resource, time
import lib.ai as ai
from logger import logger
room = 1 << 30
resource.setrlimit(resource.RLIMIT_AS, (room, room))
sent = []
ai.recognize_image_with_moonshot = lambda *args, **kwargs: sent.append(args[0]) or "x" * 100
os.mkfifo("pipe")
os.symlink("/dev/zero", "zero")
results = []
for path in ("pipe", "zero"):
    for name, local in {calls!r}:
        logger.clear()
        start = time.monotonic()
        extra = (local, "sk-moonshot") if name in ("extract_doc_content", "extract_xls_content") else ()
        if name in ("extract_pptx_content", "extract_ppt_content"):
            extra = ("", local, "sk-moonshot")
        result = getattr(ai, name)(path, 5000, *extra)
        results.append([path, name, local, list(result), logger.lines(), time.monotonic() - start])
print(json.dumps({{"results": results, "sent": sent}}))
"""

SPECIAL_CALLS = [
    (name, local)
    for name in EXTRACTORS
    for local in (False, True)
    if local is False or name in ("extract_doc_content", "extract_xls_content", "extract_ppt_content")
]


def test_a_named_pipe_or_a_device_is_refused_at_once_with_the_formats_last_word(tmp_path):
    from office_support import DOC_ADVICE, local_note, ppt_failure_text

    answer = run_host_json(
        f"import os\nos.chdir({str(tmp_path)!r})\n" + SPECIAL_FILES.format(calls=SPECIAL_CALLS), timeout=60
    )
    expected = {
        ("extract_docx_content", False): (["", "未能提取内容"], "python-docx处理失败: "),
        ("extract_doc_content", False): ([DOC_ADVICE, "处理建议"], "docx2txt处理DOC失败: "),
        ("extract_xlsx_content", False): ([XLSX_ADVICE, "处理建议"], "pandas处理XLSX失败: "),
        ("extract_xls_content", False): ([XLS_ADVICE, "处理建议"], "pandas处理XLS失败: "),
        ("extract_pptx_content", False): ([PPTX_ADVICE, "处理建议"], "python-pptx处理失败: "),
    }
    for path, name, local, result, lines, seconds in answer["results"]:
        assert seconds < 1, (path, name)
        if name == "extract_ppt_content" and not local:
            assert result == [ppt_failure_text(path, "0.0"), "处理建议"]
            assert lines == ["PPT文本提取失败: 不是普通文件", "⚠️  所有 PPT 识别方法都失败了"]
        elif local:
            fmt = name.split("_")[1].upper()
            assert result == [local_note(fmt, path), "本地模型跳过"]
            assert lines[1:] == [f"📝 本地模型跳过 {fmt} 文件内容提取: {path}"]
        else:
            text, prefix = expected[(name, local)]
            assert (result, lines) == (text, [prefix + "不是普通文件"])
    assert answer["sent"] == []
