"""Office route: extractor dispatch, acceptance, the 2500-character cut, the
Moonshot step and the filename-only text, on files made by python-docx and
openpyxl."""

import pytest

import office_support
from loading_support import (
    after_entry,
    body,
    content,
    docx_text,
    make_docx,
    make_xlsx,
    private_tmp,  # noqa: F401
    xlsx_text,
)
from office_support import EXTRACTORS


@pytest.fixture
def office(ai, monkeypatch):
    """Installs scripted extractors and a scripted Moonshot recogniser as the
    module's attributes; records their calls."""

    class Office:
        calls = []
        moonshot_calls = []

        def extractor(self, name, fn):
            def recorded(*args, **kwargs):
                self.calls.append((name, args, kwargs))
                return fn(*args, **kwargs)

            monkeypatch.setattr(ai, name, recorded)

        def all_extractors(self, fn):
            for name in EXTRACTORS:
                self.extractor(name, fn)

        def moonshot(self, fn):
            def recorded(*args, **kwargs):
                self.moonshot_calls.append((args, kwargs))
                return fn(*args, **kwargs)

            monkeypatch.setattr(ai, "recognize_image_with_moonshot", recorded)

    def unscripted(name):
        def fail(*args, **kwargs):
            # Not an ordinary error: the route's handlers let it through.
            pytest.fail(f"{name} was called but not scripted")

        return fail

    for name in EXTRACTORS + ["recognize_image_with_moonshot"]:
        monkeypatch.setattr(ai, name, unscripted(name), raising=False)
    return Office()


def basic_info(stem, suffix):
    return (
        f"【Office文件】\n文件名: {stem}{suffix}\n文件类型: {suffix[1:].upper()} 文件\n\n"
        "由于无法提取文件内容，请根据文件名进行合理分类。\n建议分类依据：\n- 文件名中的关键词\n"
        "- 文件类型（文档/表格/演示文稿）"
    )


def test_docx_made_by_python_docx_is_read_through_its_extractor(ai, log, tmp_path, office):
    paragraphs = ["年度工作总结", "本年度完成了三个重点项目的交付，客户满意度显著提升。", "Next year: expand the team."]
    path = make_docx(tmp_path / "总结.docx", paragraphs)
    office.extractor("extract_docx_content", lambda p, m: (docx_text(p, m), "python-docx"))
    docs = ai.load_document(str(path))
    expected = "\n".join(paragraphs)
    assert body(docs, "总结") == expected
    assert after_entry(log) == [
        ("info", "📄 检测到 Office 文件 .docx，优先使用本地库提取文本"),
        ("info", "✅ 本地库成功提取 .docx 文件文本，方法: python-docx"),
        ("info", f"📝 提取内容长度: {len(expected)} 字符"),
        ("info", f"📝 内容预览: {expected}"),
    ]


def test_long_xlsx_is_cut_at_2500_with_a_length_note(ai, log, tmp_path, office):
    rows = [("编号", "名称", "金额")] + [(i, f"采购项目{i}", i * 10.5) for i in range(400)]
    path = make_xlsx(tmp_path / "Budget.XLSX", rows)
    office.extractor("extract_xlsx_content", lambda p, m: (xlsx_text(p, 100000), "openpyxl"))
    full = xlsx_text(path, 100000)
    assert len(full) > 2500
    text = body(ai.load_document(str(path)), "Budget")
    assert text == full[:2500] + f"\n\n[注：完整文档共 {len(full)} 字符，此处仅显示前 2500 字符用于分类]"
    assert ("info", "📝 内容预览: " + full[:100] + "...") in log.entries()


@pytest.mark.parametrize(
    "suffix, expected_args",
    [
        (".docx", ("{p}", 5000)),
        (".doc", ("{p}", 5000, True, "sk-user")),
        (".pptx", ("{p}", 5000, "sk-user", True, "sk-user")),
        (".ppt", ("{p}", 5000, "sk-user", True, "sk-user")),
        (".xlsx", ("{p}", 5000)),
        (".xls", ("{p}", 5000, True, "sk-user")),
    ],
)
def test_extractor_dispatch_and_arguments(ai, log, tmp_path, office, suffix, expected_args):
    path = tmp_path / ("file" + suffix.upper())
    path.write_bytes(b"office bytes")
    office.all_extractors(lambda *a: ("正文" * 30, "scripted"))
    ai.load_document(str(path), 5000, "sk-user", True)
    ((name, args, kwargs),) = office.calls
    assert name == "extract_" + suffix[1:] + "_content"
    assert args == tuple(str(path) if a == "{p}" else a for a in expected_args)
    assert kwargs == {}


def test_moonshot_key_takes_the_key_argument_of_the_extractors(ai, log, tmp_path, office):
    path = tmp_path / "deck.pptx"
    path.write_bytes(b"x")
    office.all_extractors(lambda *a: ("x" * 60, "python-pptx"))
    ai.load_document(str(path), 3000, "sk-user", False, "tesseract", None, None, None, "ms-key")
    assert office.calls[0][1] == (str(path), 3000, "sk-user", False, "ms-key")


@pytest.mark.parametrize(
    "text, accepted",
    [
        (" " * 10 + "a" * 50 + "\n\u3000", False),
        (" " * 10 + "a" * 51 + "\n\u3000", True),
        ("", False),
        (None, False),
    ],
)
def test_acceptance_threshold_strips_but_the_content_keeps_white_space(ai, log, tmp_path, office, text, accepted):
    path = tmp_path / "memo.docx"
    path.write_bytes(b"x")
    office.extractor("extract_docx_content", lambda p, m: (text, "docx2txt"))
    got = body(ai.load_document(str(path)), "memo")
    assert got == (text if accepted else basic_info("memo", ".docx"))


@pytest.mark.parametrize("length, note", [(2500, False), (2501, True)])
def test_cut_boundary(ai, log, tmp_path, office, length, note):
    path = tmp_path / "long.docx"
    path.write_bytes(b"x")
    text = "".join(chr(0x4E00 + i % 700) for i in range(length))
    office.extractor("extract_docx_content", lambda p, m: (text, "python-docx"))
    got = body(ai.load_document(str(path)), "long")
    expected = text[:2500] + (f"\n\n[注：完整文档共 {length} 字符，此处仅显示前 2500 字符用于分类]" if note else "")
    assert got == expected


@pytest.mark.parametrize("length, shown", [(100, "x" * 100), (101, "x" * 100 + "...")])
def test_preview_boundary(ai, log, tmp_path, office, length, shown):
    path = tmp_path / "p.docx"
    path.write_bytes(b"x")
    office.extractor("extract_docx_content", lambda p, m: ("x" * length, "python-docx"))
    ai.load_document(str(path))
    assert ("info", "📝 内容预览: " + shown) in log.entries()


ADVICE = (
    "无法读取此文件。建议：1. 安装 Microsoft Office；2. 安装 pandas、xlrd 等读取库；3. 将文件另存为新格式后重试。" * 2
)


MONTHLY = "月度销售报表：华东区 120 万，华南区 98 万，华北区 87 万，合计 305 万元，同比增长百分之十二。" * 2


def test_advice_text_of_an_extractor_is_not_the_document_and_sends_nothing(ai, log, tmp_path, office):
    # The extractor has tried every way it had (the Moonshot service too, where
    # that was allowed): the file goes nowhere else.
    path = tmp_path / "old.xls"
    path.write_bytes(b"x")
    office.all_extractors(lambda *a: (ADVICE, "处理建议"))
    office.moonshot(lambda *a, **k: MONTHLY)
    assert body(ai.load_document(str(path), 5000, "sk-user"), "old") == basic_info("old", ".xls")
    assert office.moonshot_calls == []
    assert after_entry(log)[-1] == ("warning", "⚠️ 无法提取 .xls 文件内容，将使用文件名进行分类")
    assert not any("Moonshot" in str(m) for m in log.lines())


def test_an_empty_docx_result_still_goes_to_moonshot(ai, log, tmp_path, office):
    path = tmp_path / "old.docx"
    path.write_bytes(b"x")
    office.all_extractors(lambda *a: (ADVICE, "未能提取内容"))
    office.moonshot(lambda *a, **k: MONTHLY)
    text = body(ai.load_document(str(path), 5000, "sk-user"), "old")
    assert text.startswith("月度销售报表")
    assert office.moonshot_calls == [((str(path), "sk-user"), {"max_chars": 10000})]
    # Without a key the result gives way to the filename-only text.
    log.clear()
    assert body(ai.load_document(str(path)), "old") == basic_info("old", ".docx")


def test_local_model_note_is_accepted(ai, log, tmp_path, office):
    path = tmp_path / "legacy.doc"
    path.write_bytes(b"x")
    note = "这是一个 DOC 文件: legacy.doc\n（本地模型无法读取老式 Office 文件内容，将使用文件名进行分类）"
    office.all_extractors(lambda *a: (note, "本地模型跳过"))
    office.moonshot(lambda *a, **k: pytest.fail("Moonshot must not run"))
    assert body(ai.load_document(str(path), 5000, "sk-user", True), "legacy") == note


@pytest.mark.parametrize(
    "moonshot_key, api_key, is_local, used",
    [
        ("ms-key", "", False, "ms-key"),
        (None, "sk-user", False, "sk-user"),
        ("", "sk-user", True, "sk-user"),
        ("ms-key", "sk-user", True, "ms-key"),
    ],
)
def test_moonshot_step_reads_the_whole_file(ai, log, tmp_path, office, moonshot_key, api_key, is_local, used):
    path = tmp_path / "scan.docx"
    path.write_bytes(b"x")
    office.extractor("extract_docx_content", lambda p, m: ("", "未能提取内容"))
    full = "合同正文" * 1000
    office.moonshot(lambda *a, **k: full)
    docs = ai.load_document(str(path), 5000, api_key, is_local, "tesseract", None, None, None, moonshot_key)
    assert body(docs, "scan") == full[:2500] + "\n\n[注：完整文档共 4000 字符，此处仅显示前 2500 字符用于分类]"
    assert office.moonshot_calls == [((str(path), used), {"max_chars": 10000})]
    assert after_entry(log)[1:] == [
        ("info", "⚠️ 本地库提取文本失败或内容过少，尝试使用 Moonshot API 识别"),
        ("info", f"📋 参数检查 - is_local: {is_local}, file_parse_key: 已配置"),
        ("info", "🔄 尝试截取 .docx 文件的前10页进行识别..."),
        ("info", "✅ Moonshot API 成功识别 .docx 文件，内容长度: 4000 字符"),
    ]
    assert not any(used in str(m) for m in log.lines())


@pytest.mark.parametrize("answer", ["", None, "  短  ", "x" * 50])
def test_moonshot_answer_too_short(ai, log, tmp_path, office, answer):
    path = tmp_path / "a.xlsx"
    path.write_bytes(b"x")
    office.extractor("extract_xlsx_content", lambda p, m: ("工作表: S\n", "openpyxl"))
    office.moonshot(lambda *a, **k: answer)
    assert body(ai.load_document(str(path), 5000, "sk"), "a") == basic_info("a", ".xlsx")
    assert after_entry(log)[-2:] == [
        ("warning", "⚠️ Moonshot API 返回内容为空或过短，将使用文件名进行分类"),
        ("warning", "⚠️ 无法提取 .xlsx 文件内容，将使用文件名进行分类"),
    ]
    # No page-cut line for workbooks.
    assert not any("前10页" in str(m) for m in log.lines())


@pytest.mark.parametrize(
    "behaviour, message",
    [
        ("raise", "service unavailable"),
        ("not text", "'int' object has no attribute 'strip'"),
    ],
)
def test_moonshot_failure_logs_message_and_traceback(ai, log, tmp_path, office, behaviour, message):
    path = tmp_path / "b.ppt"
    path.write_bytes(b"x")
    office.all_extractors(lambda *a: ("幻灯片 1:\n标题", "文本提取(utf-16le)"))

    def recogniser(*args, **kwargs):
        if behaviour == "raise":
            raise ConnectionError("service unavailable")
        return 12345

    office.moonshot(recogniser)
    assert body(ai.load_document(str(path), 5000, "sk"), "b") == basic_info("b", ".ppt")
    errors = log.lines("error")
    assert errors[0] == f"⚠️ Moonshot API 识别 Office 文件失败: {message}"
    assert errors[1].startswith("详细错误：")
    assert errors[1].rstrip().endswith(message)
    if behaviour == "raise":
        assert "Traceback (most recent call last):" in errors[1] and "in recogniser" in errors[1]


def test_when_the_extractor_and_the_recogniser_both_fail_the_filename_text_stands(ai, log, tmp_path, office):
    path = tmp_path / "Report.PPTX"
    path.write_bytes(b"x")

    def unreadable(*args):
        raise ValueError("File is not a zip file")

    def unreachable(*args, **kwargs):
        raise ConnectionError("服务不可用")

    office.extractor("extract_pptx_content", unreadable)
    office.moonshot(unreachable)
    docs = ai.load_document(str(path), 5000, "sk-user")
    assert content(docs) == "文件名：Report\n\n" + basic_info("Report", ".pptx")
    levels = [level for level, _ in after_entry(log)]
    assert levels == ["info", "warning", "info", "info", "info", "error", "error", "warning"]
    assert log.lines("warning")[0] == "⚠️ 本地库提取文本出错: File is not a zip file"
    assert log.lines("error")[0] == "⚠️ Moonshot API 识别 Office 文件失败: 服务不可用"


def test_no_key_skips_the_moonshot_lines(ai, log, tmp_path, office):
    path = tmp_path / "empty.docx"
    make_docx(path, [])
    office.extractor("extract_docx_content", lambda p, m: (docx_text(p, m), "python-docx"))
    assert body(ai.load_document(str(path)), "empty") == basic_info("empty", ".docx")
    assert after_entry(log) == [
        ("info", "📄 检测到 Office 文件 .docx，优先使用本地库提取文本"),
        ("warning", "⚠️ 无法提取 .docx 文件内容，将使用文件名进行分类"),
    ]


@pytest.mark.parametrize(
    "returned, message",
    [
        (None, "cannot unpack non-iterable NoneType object"),
        (("only",), "not enough values to unpack (expected 2, got 1)"),
        (("a", "b", "c"), "too many values to unpack (expected 2)"),
    ],
)
def test_extractor_result_that_is_no_pair(ai, log, tmp_path, office, returned, message):
    path = tmp_path / "c.docx"
    path.write_bytes(b"x")
    office.extractor("extract_docx_content", lambda p, m: returned)
    assert body(ai.load_document(str(path)), "c") == basic_info("c", ".docx")
    assert log.lines("warning")[0] == f"⚠️ 本地库提取文本出错: {message}"


def test_extractor_error_is_only_a_warning(ai, log, tmp_path, office):
    path = tmp_path / "d.doc"
    path.write_bytes(b"x")

    def boom(*args):
        raise RuntimeError("COM failed")

    office.extractor("extract_doc_content", boom)
    assert body(ai.load_document(str(path)), "d") == basic_info("d", ".doc")
    assert log.lines("warning")[0] == "⚠️ 本地库提取文本出错: COM failed"


def test_unhandled_error_of_the_office_route_reaches_the_caller(ai, log, tmp_path, office):
    path = tmp_path / "e.docx"
    path.write_bytes(b"x")
    office.extractor("extract_docx_content", lambda p, m: (12345, "python-docx"))
    with pytest.raises(AttributeError):
        ai.load_document(str(path))


def moonshot_recorder(ai, monkeypatch, answer):
    calls = []

    def recorded(*args, **kwargs):
        calls.append((args, kwargs))
        return answer

    monkeypatch.setattr(ai, "recognize_image_with_moonshot", recorded)
    return calls


@pytest.mark.parametrize("suffix", [".xlsx", ".pptx"])
@pytest.mark.parametrize("is_local", [False, True])
def test_a_package_that_no_reader_opens_stays_on_the_machine(ai, log, tmp_path, monkeypatch, suffix, is_local):
    # Its chain has no Moonshot step and ends in its advice.
    path = tmp_path / f"broken{suffix}"
    path.write_bytes(b"PK\x03\x04" + bytes(3000))
    calls = moonshot_recorder(ai, monkeypatch, MONTHLY)
    assert body(ai.load_document(str(path), 5000, "sk-user", is_local), "broken") == basic_info("broken", suffix)
    assert calls == []


@pytest.mark.parametrize("suffix", [".doc", ".xls", ".ppt"])
def test_a_legacy_file_whose_chain_asked_moonshot_is_sent_once(ai, log, tmp_path, monkeypatch, suffix):
    path = tmp_path / f"broken{suffix}"
    path.write_bytes(bytes(3000))
    calls = moonshot_recorder(ai, monkeypatch, "太短")
    assert body(ai.load_document(str(path), 5000, "sk-user"), "broken") == basic_info("broken", suffix)
    assert calls == [((str(path), "sk-user"), {"max_chars": 5000})]


def costly_package(tmp_path, suffix):
    """A package that its readers find too costly to read: markup of empty
    paragraphs, 72 MiB unpacked, that never gives a line."""
    import zipfile

    made = {
        ".docx": lambda p: office_support.make_docx(p, ["季度报告"]),
        ".xlsx": lambda p: office_support.make_xlsx(p, {"S": [("a",)]}),
        ".pptx": lambda p: office_support.make_pptx(p, [["标题"]]),
    }[suffix](tmp_path / f"source{suffix}")
    path = tmp_path / f"costly{suffix}"
    with zipfile.ZipFile(made) as source, zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as target:
        for info in source.infolist():
            data = source.read(info.filename)
            if info.filename == "word/document.xml":
                at = data.index(b"<w:body>") + len(b"<w:body>")
                data = data[:at] + b"<w:p/>" * (12 << 20) + data[at:]
            target.writestr(info.filename, data)
        if suffix != ".docx":
            target.writestr("xl/styles2.xml" if suffix == ".xlsx" else "ppt/notes.xml", b"<a/>" * (18 << 20))
    return path


@pytest.mark.parametrize("suffix", [".docx", ".xlsx", ".pptx"])
def test_a_file_too_costly_to_read_here_stays_on_the_machine_for_a_local_model(ai, log, tmp_path, monkeypatch, suffix):
    path = costly_package(tmp_path, suffix)
    calls = moonshot_recorder(ai, monkeypatch, MONTHLY)
    assert body(ai.load_document(str(path), 5000, "sk-user", True), "costly") == basic_info("costly", suffix)
    assert calls == []
    assert not any("Moonshot" in line for line in log.lines())


def test_a_file_too_costly_to_read_here_still_goes_to_moonshot_for_a_remote_model(ai, log, tmp_path, monkeypatch):
    path = costly_package(tmp_path, ".docx")
    calls = moonshot_recorder(ai, monkeypatch, MONTHLY)
    assert body(ai.load_document(str(path), 5000, "sk-user", False), "costly").startswith("月度销售报表")
    assert calls == [((str(path), "sk-user"), {"max_chars": 10000})]
    # The word of one load does not reach the next: an empty document of a
    # local model still goes to the service, as before.
    calls.clear()
    empty = tmp_path / "empty.docx"
    make_docx(empty, [])
    assert body(ai.load_document(str(empty), 5000, "sk-user", True), "empty").startswith("月度销售报表")
    assert calls == [((str(empty), "sk-user"), {"max_chars": 10000})]
