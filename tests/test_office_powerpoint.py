"""PPTX and PPT extraction: python-pptx on presentations it wrote, the stored
text of a PPT saved by LibreOffice, PowerPoint through a COM stand-in, the
failure text; and the loader on each legacy format."""

import pytest

from office_support import (
    LAUNCH_PPT,
    LAUNCH_TEXT,
    PPTX_ADVICE,
    REPORT_DOC,
    REPORT_TEXT,
    com,  # noqa: F401
    local_note,
    make_pptx,
    ppt_container,
    ppt_failure_text,
    ppt_record,
    reference_slide_text,
    shape_texts,
    slide_record,
    slides_file,
)
from test_office_word import moonshot  # noqa: F401


def test_python_pptx_reads_twenty_slides_in_blocks_numbered_by_position(ai, log, tmp_path):
    slides = [[f"第{i}页 slide {i}"] for i in range(1, 26)]
    slides[1] = []
    slides[2] = ["  Plan  ", [["a", "", "b"], ["", " ", ""]], " \n "]
    path = make_pptx(tmp_path / "deck.pptx", slides)
    text, method = ai.extract_pptx_content(str(path), 100000, "sk-unused", True, "ms-unused")
    blocks = text.split("\n\n")
    assert method == "python-pptx"
    assert blocks[:2] == ["幻灯片 1:\n第1页 slide 1", "幻灯片 3:\nPlan\na | b"]
    assert blocks[-1] == "幻灯片 20:\n第20页 slide 20" and len(blocks) == 19
    assert log.entries() == [
        ("info", "📊 PPTX 共 25 页，准备提取前 20 页"),
        ("info", "✅ python-pptx 成功提取 PPTX 内容，共 19 页"),
    ]
    assert ai.extract_pptx_content(str(path), 12) == ("幻灯片 1:\n第1页 s", "python-pptx")


def test_a_presentation_without_slides_or_text_gives_the_advice(ai, log, tmp_path):
    path = make_pptx(tmp_path / "empty.pptx", [])
    assert ai.extract_pptx_content(str(path), 5) == (PPTX_ADVICE, "处理建议")
    assert log.entries() == [("info", "📊 PPTX 共 0 页，准备提取前 0 页")]
    log.clear()
    broken = tmp_path / "broken.pptx"
    broken.write_bytes(b"no presentation")
    assert ai.extract_pptx_content(str(broken)) == (PPTX_ADVICE, "处理建议")
    assert log.lines()[0].startswith("python-pptx处理失败: ")


# ---------------------------------------------------------------------------
# PPT


def test_a_ppt_gives_the_text_of_its_slides_without_masters_or_notes(ai, log):
    assert ai.extract_ppt_content(str(LAUNCH_PPT)) == (LAUNCH_TEXT, "文本提取(utf-16le)")
    assert LAUNCH_TEXT == reference_slide_text(LAUNCH_PPT)
    assert log.entries() == [
        ("info", "📝 尝试使用文本提取方法识别 PPT 内容"),
        ("info", "✅ 文本提取成功，提取了 6 个文本片段"),
    ]


FIRST = ["Quarterly review for the eastern region", "Revenue grew by eighteen percent year on year"]
SECOND = ["市场计划 Market Plan", "第一季度：上海、北京和深圳的线上渠道与零售伙伴。"]
THIRD = ["Team roles and responsibilities for the launch", "Firmware upgrades and the press conference"]
SLIDE_ATOM = ppt_record(0x03EF, b"\0" * 24, 0x0002)


def claiming(record, size):
    """``record`` with its header's length replaced by ``size``."""
    return record[:4] + size.to_bytes(4, "little") + record[8:]


# The second slide, with one record that claims more than the slide holds.
SECOND_SLIDES = {
    "an atom after its text": (
        ppt_container(0x03EE, SLIDE_ATOM, shape_texts(SECOND), claiming(ppt_record(0x0FBA, b"x" * 8), 1 << 30)),
        FIRST + SECOND + THIRD,
    ),
    "an atom before its text": (
        ppt_container(0x03EE, SLIDE_ATOM, claiming(ppt_record(0x0FBA, b"x" * 8), 1 << 30), shape_texts(SECOND)),
        FIRST + THIRD,
    ),
    "an atom claiming all of the stream": (
        ppt_container(0x03EE, SLIDE_ATOM, shape_texts(SECOND), claiming(ppt_record(0x0FBA, b"x" * 8), 0xFFFFFFFF)),
        FIRST + SECOND + THIRD,
    ),
    "a container round its text": (
        ppt_container(0x03EE, SLIDE_ATOM, claiming(ppt_container(0x1388), 1 << 30), shape_texts(SECOND)),
        FIRST + SECOND + THIRD,
    ),
    "its text": (
        ppt_container(0x03EE, SLIDE_ATOM, shape_texts([SECOND[0]]), claiming(ppt_record(0x0FA8, b"tail"), 1 << 20)),
        None,
    ),
}


@pytest.mark.parametrize("case", list(SECOND_SLIDES))
def test_a_record_that_claims_more_than_its_container_costs_only_that_container(ai, log, tmp_path, case):
    second, lines = SECOND_SLIDES[case]
    path = tmp_path / "claims.ppt"
    path.write_bytes(slides_file([slide_record(FIRST), second, slide_record(THIRD)]))
    text, method = ai.extract_ppt_content(str(path))
    # Latin-1 text is stored in 8 bits: only the Chinese slide is stored in 16.
    assert method == ("文本提取(utf-16le)" if SECOND[0] in text else "文本提取(latin1)")
    if lines is None:
        # A text that claims more ends with its slide: what else the slide holds is cut with it.
        head, tail = text.split("tail")
        assert head == "\n".join(FIRST + [SECOND[0]]) + "\n"
        assert tail.endswith("\n" + "\n".join(THIRD))
    else:
        assert text == "\n".join(lines)
    assert text == reference_slide_text(path)


def test_every_ppt_method_failing_gives_the_failure_text_with_the_size(ai, log, tmp_path, moonshot):
    path = tmp_path / "blank.ppt"
    path.write_bytes(b"\0" * 1536)
    failure = ppt_failure_text("blank.ppt", "1.5")
    assert ai.extract_ppt_content(str(path), 5, "sk-unused") == (failure, "处理建议")
    assert failure.count("\n") == 26
    assert log.entries() == [
        ("info", "📝 尝试使用文本提取方法识别 PPT 内容"),
        ("warning", "⚠️  所有 PPT 识别方法都失败了"),
    ]
    assert moonshot.calls == []


def test_a_ppt_whose_size_cannot_be_read_says_so_rather_than_raising(ai, log, tmp_path):
    path = tmp_path / "vanished.ppt"
    text, method = ai.extract_ppt_content(str(path))
    assert method == "处理建议"
    assert text == ppt_failure_text("vanished.ppt", "未知").replace("未知 KB", "未知")
    assert log.lines()[1].startswith("PPT文本提取失败: ")


def test_a_local_model_gets_the_note_and_moonshot_is_not_asked(ai, log, tmp_path, moonshot):
    path = tmp_path / "blank.ppt"
    path.write_bytes(b"\0" * 100)
    assert ai.extract_ppt_content(str(path), 5000, "", True, "ms-key") == (
        local_note("PPT", "blank.ppt"),
        "本地模型跳过",
    )
    assert moonshot.calls == []
    assert log.entries()[-1] == ("info", "📝 本地模型跳过 PPT 文件内容提取: blank.ppt")
    assert ai.extract_ppt_content(str(path), 5000, "", False, "ms-key")[1] == "Moonshot API"
    assert moonshot.calls == [((str(path), "ms-key"), {"max_chars": 5000})]


def test_randomly_damaged_legacy_files_give_a_result(ai, log, tmp_path):
    import random

    rng = random.Random(11)
    for source, function in [(LAUNCH_PPT, ai.extract_ppt_content), (REPORT_DOC, ai.extract_doc_content)]:
        original = source.read_bytes()
        for round_ in range(60):
            data = bytearray(original)
            for _ in range(rng.choice([1, 8, 200])):
                at = rng.randrange(len(data))
                data[at] = rng.choice([0x00, 0xFF, 0x7F, rng.randrange(256)])
            path = tmp_path / f"m{round_}{source.suffix}"
            path.write_bytes(bytes(data))
            text, method = function(str(path))
            assert isinstance(text, str) and isinstance(method, str)


@pytest.mark.parametrize("cut", [0, 1, 100, 600, 3000])
def test_damaged_copies_of_the_legacy_files_give_a_result(ai, log, tmp_path, cut):
    for source, function in [(LAUNCH_PPT, ai.extract_ppt_content), (REPORT_DOC, ai.extract_doc_content)]:
        data = bytearray(source.read_bytes())
        truncated = tmp_path / f"cut{source.suffix}"
        truncated.write_bytes(bytes(data[: len(data) * cut // 3000]))
        assert isinstance(function(str(truncated))[0], str)
        for at in range(cut * 7 % 512, len(data), 97):
            data[at] ^= 0x5A
        scrambled = tmp_path / f"scrambled{source.suffix}"
        scrambled.write_bytes(bytes(data))
        assert isinstance(function(str(scrambled))[0], str)


# ---------------------------------------------------------------------------
# PowerPoint through COM


def pptx_file(tmp_path):
    path = tmp_path / "p.pptx"
    path.write_bytes(b"no presentation")
    return path


PPT_OPEN = [
    ("CoInitialize",),
    ("Dispatch", "PowerPoint.Application"),
    ("set", "PowerPoint", "AutomationSecurity", 3),
    ("Open", "{path}", {"ReadOnly": True, "Untitled": True, "WithWindow": False}),
]


def test_powerpoint_reads_text_frames_and_quits_when_nothing_else_is_open(ai, log, com, tmp_path):
    path = tmp_path / "deck.ppt"
    path.write_bytes(b"\0" * 100)
    com.slides = [["  标题  ", None, "", "正文"], [None], OSError("slide broken")] + [["more"]] * 27
    text, method = ai.extract_ppt_content(str(path), 100000)
    assert method == "win32com"
    assert text.split("\n\n")[:2] == ["幻灯片 1:\n标题\n正文", "幻灯片 4:\nmore"]
    assert text.count("幻灯片") == 18
    opened = [tuple(str(path) if part == "{path}" else part for part in call) for call in PPT_OPEN]
    assert com.calls[:4] == opened
    assert [call for call in com.calls if call[0] == "item"] == [("item", i) for i in range(1, 21)]
    assert com.calls[-3:] == [("Close",), ("Quit",), ("CoUninitialize",)]
    assert com.alive_at_uninitialize == [[]]
    assert ("info", "📊 PPT 共 30 页，准备提取前 20 页") in log.entries()
    assert ("debug", "提取幻灯片 3 失败: slide broken") in log.entries()
    assert log.entries()[-1] == ("info", "✅ win32com 成功提取 PPT 内容，共 18 页")


def test_the_users_powerpoint_stays_with_its_setting(ai, log, com, tmp_path):
    com.other_presentations = 1
    com.security = 2
    com.slides = [["用户的 PowerPoint 里的幻灯片"]]
    assert ai.extract_pptx_content(str(pptx_file(tmp_path)))[1] == "win32com"
    assert com.calls[-3:] == [("Close",), ("set", "PowerPoint", "AutomationSecurity", 2), ("CoUninitialize",)]
    assert com.security == 2


@pytest.mark.parametrize("failing", ["Presentations.Count", "Quit"])
def test_a_powerpoint_that_stays_open_gets_the_users_setting_back(ai, log, com, tmp_path, failing):
    # The count cannot be read, or PowerPoint will not quit: it may be the
    # user's, and it stays, with the user's macro setting.
    com.security = 2
    com.slides = [["幻灯片里的文字"]]
    com.fail[failing] = OSError("RPC server unavailable")
    ai.extract_pptx_content(str(pptx_file(tmp_path)))
    assert com.security == 2
    assert com.calls[-2:] == [("set", "PowerPoint", "AutomationSecurity", 2), ("CoUninitialize",)]
    assert com.alive_at_uninitialize == [[]]


@pytest.mark.parametrize(
    "function, failing, line",
    [
        ("extract_pptx_content", "Open", ("debug", "win32com处理PPTX失败: cannot open")),
        ("extract_ppt_content", "Open", ("info", "⚠️  win32com 处理 PPT 失败: cannot open")),
        ("extract_ppt_content", "Close", ("info", "⚠️  win32com 处理 PPT 失败: cannot open")),
    ],
)
def test_after_a_powerpoint_failure_it_is_quit_as_far_as_it_was_made(ai, log, com, tmp_path, function, failing, line):
    path = tmp_path / "p.ppt"
    path.write_bytes(b"\0" * 100)
    com.slides = [["text"]]
    com.fail[failing] = OSError("cannot open")
    getattr(ai, function)(str(path))
    after = com.names()[com.names().index(failing) + 1 :]
    assert after == ["Quit", "CoUninitialize"]
    assert com.alive_at_uninitialize == [[]]
    assert line in log.entries()


def test_a_presentation_powerpoint_finds_empty_is_passed_on(ai, log, com, tmp_path):
    com.slides = [[None, ""]]
    path = tmp_path / "e.ppt"
    path.write_bytes(b"\0" * 100)
    assert ai.extract_ppt_content(str(path), 5000, "", True)[1] == "本地模型跳过"
    assert log.entries()[:2] == [
        ("info", "📊 PPT 共 1 页，准备提取前 1 页"),
        ("warning", "⚠️  win32com 未能提取到有效内容"),
    ]
    assert ai.extract_pptx_content(str(pptx_file(tmp_path)))[1] == "处理建议"


# ---------------------------------------------------------------------------
# The loader


@pytest.mark.parametrize(
    "source, stem, text",
    [(REPORT_DOC, "report", REPORT_TEXT), (LAUNCH_PPT, "launch", LAUNCH_TEXT)],
)
def test_load_document_gives_the_text_of_a_legacy_file(ai, log, source, stem, text):
    docs = ai.load_document(str(source))
    assert docs[0].page_content == f"文件名：{stem}\n\n{text}"


def test_load_document_reads_a_workbook_and_a_document_made_by_the_libraries(ai, log, tmp_path):
    from office_support import make_docx, make_xlsx

    make_docx(
        tmp_path / "memo.docx",
        ["会议纪要 Meeting notes：讨论了下一季度的预算、办公室搬迁和人员安排，决定在研发部增加两名工程师。"],
    )
    docs = ai.load_document(str(tmp_path / "memo.docx"))
    assert docs[0].page_content.endswith("决定在研发部增加两名工程师。")
    make_xlsx(tmp_path / "costs.xlsx", {"费用": [("项目", "金额"), ("服务器租赁 server lease", 12000), ("带宽", 3000)]})
    docs = ai.load_document(str(tmp_path / "costs.xlsx"))
    assert "服务器租赁 server lease" in docs[0].page_content
