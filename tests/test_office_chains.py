"""What the six chains share: the optional libraries missing from a fresh
interpreter, no file left open, oversized packages refused by every reader."""

import os
import zipfile

import pytest

from office_support import (
    BUDGET_XLS,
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
