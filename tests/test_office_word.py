"""DOCX and DOC extraction: python-docx and docx2txt on documents they wrote,
the stored text of a DOC file saved by LibreOffice, Word through a COM
stand-in, the Moonshot step and the last resorts."""

import zipfile

import pytest

from office_support import (
    DOC_ADVICE,
    MEMO_DOC,
    MEMO_TEXT,
    REPORT_DOC,
    REPORT_TEXT,
    com,  # noqa: F401
    compressed_copy,
    local_note,
    make_docx,
    reference_word_text,
    word_file,
)

from conftest import TEST_KEY


@pytest.fixture
def moonshot(ai, monkeypatch):
    """A scripted Moonshot recogniser; records its calls."""

    class Moonshot:
        calls = []
        answer = "识别结果" * 20

        def __call__(self, *args, **kwargs):
            self.calls.append((args, kwargs))
            if isinstance(self.answer, Exception):
                raise self.answer
            return self.answer

    recogniser = Moonshot()
    monkeypatch.setattr(ai, "recognize_image_with_moonshot", recogniser)
    return recogniser


def test_python_docx_takes_paragraphs_then_table_rows(ai, log, tmp_path):
    path = make_docx(
        tmp_path / "a.docx",
        ["  Opening words  ", "", "第三段"],
        [[("左", " ", "右"), ("", "  ", "")]],
    )
    assert ai.extract_docx_content(str(path)) == ("Opening words\n第三段\n左 | 右", "python-docx")
    assert log.entries() == []


def test_a_table_before_the_paragraphs_still_comes_after_them(ai, log, tmp_path):
    import docx

    document = docx.Document()
    document.add_table(rows=1, cols=2).rows[0].cells[0].text = "表格"
    document.add_paragraph("正文")
    document.save(tmp_path / "b.docx")
    assert ai.extract_docx_content(str(tmp_path / "b.docx")) == ("正文\n表格", "python-docx")


@pytest.mark.parametrize(
    "max_chars, docx2txt_text, expected",
    [
        (3, None, ("正文内", "python-docx")),
        (0, "  docx2txt text ", ("", "docx2txt")),  # python-docx cuts before its test, docx2txt after
        (0, " \n\t", ("", "未能提取内容")),
    ],
)
def test_cut_and_test_order_of_the_two_readers(ai, log, tmp_path, monkeypatch, max_chars, docx2txt_text, expected):
    path = make_docx(tmp_path / "c.docx", ["正文内容"])
    if docx2txt_text is not None:
        monkeypatch.setattr(ai.docx2txt, "process", lambda p: docx2txt_text)
    assert ai.extract_docx_content(str(path), max_chars) == expected


def test_a_blank_document_without_docx2txt_gives_nothing(ai, log, tmp_path, monkeypatch):
    path = make_docx(tmp_path / "blank.docx", ["   ", ""], [[("", " ")]])
    monkeypatch.setattr(ai, "HAS_DOCX2TXT", False)
    assert ai.extract_docx_content(str(path)) == ("", "未能提取内容")
    assert log.entries() == []


def test_a_legacy_file_named_docx_fails_both_readers(ai, log, tmp_path):
    path = tmp_path / "old.docx"
    path.write_bytes(REPORT_DOC.read_bytes())
    assert ai.extract_docx_content(str(path)) == ("", "未能提取内容")
    assert [level for level, _ in log.entries()] == ["debug", "debug"]
    assert log.lines()[0].startswith("python-docx处理失败: ")
    assert log.lines()[1].startswith("docx2txt处理失败: ")


def test_a_package_that_unpacks_far_beyond_its_size_is_read_only_where_its_text_is(ai, log, tmp_path):
    # The member that would cost 65 MiB is never opened: the document's own
    # markup is read as a stream.
    path = make_docx(tmp_path / "bomb.docx", ["看似正常的文档 A normal looking document"])
    with zipfile.ZipFile(path, "a", zipfile.ZIP_DEFLATED) as package:
        package.writestr("word/media/padding.xml", b"\0" * (65 * 1024 * 1024))
    assert ai.extract_docx_content(str(path)) == ("看似正常的文档 A normal looking document", "python-docx")
    assert log.lines() == []


def test_a_tightly_packed_member_of_ordinary_size_is_read(ai, log, tmp_path):
    path = make_docx(tmp_path / "fine.docx", ["正常文档"])
    with zipfile.ZipFile(path, "a", zipfile.ZIP_DEFLATED) as package:
        package.writestr("word/media/padding.xml", b"\0" * (8 * 1024 * 1024))
    assert ai.extract_docx_content(str(path)) == ("正常文档", "python-docx")


@pytest.mark.parametrize(
    "function, args, name",
    [
        ("extract_docx_content", (None,), "file_path"),
        ("extract_docx_content", ("a.docx", "5000"), "max_chars"),
        ("extract_docx_content", ("a.docx", True), "max_chars"),
        ("extract_doc_content", ("a.doc", 5000, False, None), "moonshot_key"),
    ],
)
def test_arguments_of_the_wrong_type_are_refused_before_anything_runs(ai, log, function, args, name):
    with pytest.raises(TypeError, match=name):
        getattr(ai, function)(*args)
    assert log.entries() == []


# ---------------------------------------------------------------------------
# DOC


def test_a_doc_file_gives_its_stored_text_without_field_codes(ai, log):
    text, method = ai.extract_doc_content(str(REPORT_DOC))
    assert (text, method) == (REPORT_TEXT, "文本提取(utf-16le)")
    assert "HYPERLINK" not in text and "example.com" not in text
    assert text == reference_word_text(REPORT_DOC)
    assert log.entries() == [("debug", "docx2txt处理DOC失败: File is not a zip file")]


def test_text_stored_in_eight_bits_is_read_as_windows_1252(ai, log, tmp_path):
    assert ai.extract_doc_content(str(MEMO_DOC)) == (MEMO_TEXT, "文本提取(utf-16le)")
    narrow = compressed_copy(MEMO_DOC, tmp_path / "narrow.doc")
    assert ai.extract_doc_content(str(narrow)) == (MEMO_TEXT, "文本提取(latin1)")
    assert reference_word_text(narrow) == MEMO_TEXT


def test_the_stored_text_is_cut_to_max_chars(ai, log):
    assert ai.extract_doc_content(str(REPORT_DOC), 6) == (REPORT_TEXT[:6], "文本提取(utf-16le)")


ENGLISH = "The committee reviewed the budget for the coming year.\r"
CHINESE = "本季度华东区销售额同比增长百分之十八。\r"
LINK_CODE = ' HYPERLINK "https://example.com/" '

# Pieces of a document (text, stored in 8 bits), and how the text is stored:
# in 16 bits when any character of the text is, wherever it stands.
STORAGE = {
    "8 bits, then 16": ([(ENGLISH * 4, True), (CHINESE * 2, False)], "文本提取(utf-16le)"),
    "8 bits, 16 bits far on": ([(ENGLISH * 300, True), (CHINESE, False)], "文本提取(utf-16le)"),
    "16 bits, then 8": ([(CHINESE * 2, False), (ENGLISH * 4, True)], "文本提取(utf-16le)"),
    "8 bits only": ([(ENGLISH * 8, True)], "文本提取(latin1)"),
    # A field's code is no text: 16 bits there make no 16-bit text.
    "16 bits in a field code only": (
        [(ENGLISH * 4 + "\x13", True), (LINK_CODE, False), ("\x14example\x15" + ENGLISH, True)],
        "文本提取(latin1)",
    ),
}


@pytest.mark.parametrize("case", list(STORAGE))
def test_the_method_names_how_the_document_is_stored_whatever_the_cut(ai, log, tmp_path, case):
    pieces, method = STORAGE[case]
    path = tmp_path / "stored.doc"
    path.write_bytes(word_file(pieces))
    whole = ai.extract_doc_content(str(path), 10**6)[0]
    assert whole == reference_word_text(path)
    for max_chars in (1, 20, 51, 60, 200, 5000, 10**6):
        assert ai.extract_doc_content(str(path), max_chars) == (whole[:max_chars], method), max_chars


def encrypted_copy(source, target):
    """The document with the encrypted flag of its file information block set."""
    data = bytearray(source.read_bytes())
    at = data.find(b"\xec\xa5")  # the start of the WordDocument stream, in this fixture
    data[at + 0x0B] |= 0x01  # fEncrypted, bit 8 of the flags at 0x0A
    target.write_bytes(bytes(data))
    return target


@pytest.mark.parametrize(
    "is_local, key, answer, expected, moonshot_called",
    [
        (False, "", None, (DOC_ADVICE, "处理建议"), False),
        (False, "   ", None, (DOC_ADVICE, "处理建议"), False),
        (True, "ms-key", None, (local_note("DOC", "locked.doc"), "本地模型跳过"), False),
        (False, "ms-key", " " + "字" * 51 + " ", (" " + "字" * 9, "Moonshot API"), True),
        (False, "ms-key", "字" * 50, (DOC_ADVICE, "处理建议"), True),
        (False, "ms-key", RuntimeError("service down"), (DOC_ADVICE, "处理建议"), True),
    ],
)
def test_an_encrypted_doc_gives_no_text_and_goes_on_to_moonshot_or_the_last_resort(
    ai, log, tmp_path, moonshot, is_local, key, answer, expected, moonshot_called
):
    path = encrypted_copy(REPORT_DOC, tmp_path / "locked.doc")
    moonshot.answer = answer
    assert ai.extract_doc_content(str(path), 10, is_local, key) == expected
    assert moonshot.calls == ([((str(path), key), {"max_chars": 10})] if moonshot_called else [])
    lines = log.entries()[1:]
    if not moonshot_called:
        assert lines == ([("info", "📝 本地模型跳过 DOC 文件内容提取: locked.doc")] if is_local else [])
        return
    assert lines[0] == ("info", "🌙 本地方法无法读取 DOC 文件，尝试使用 Moonshot API: locked.doc")
    if isinstance(answer, Exception):
        assert lines[1:] == [("error", "❌ Moonshot API 识别 DOC 文件失败: service down")]
    elif expected[1] == "Moonshot API":
        assert lines[1:] == [("info", "✅ Moonshot API 成功识别 DOC 文件，内容长度: 53 字符")]
    else:
        assert lines[1:] == [("warning", "⚠️ Moonshot API 返回内容为空或过短")]


def test_a_doc_file_that_is_plain_text_is_scanned(ai, log, tmp_path):
    path = tmp_path / "plain.doc"
    words = ["alpha beta", "gamma delta", "epsilon zeta", "theta iota kappa"]
    path.write_bytes("\x01".join(words).encode())
    assert ai.extract_doc_content(str(path)) == (" ".join(words), "文本提取(utf-8)")


def test_a_missing_doc_fails_every_local_step_and_ends_in_the_advice(ai, log, tmp_path):
    path = tmp_path / "gone.doc"
    assert ai.extract_doc_content(str(path)) == (DOC_ADVICE, "处理建议")
    assert [line.split(":")[0] for line in log.lines()] == ["docx2txt处理DOC失败", "基础文本提取失败"]


# ---------------------------------------------------------------------------
# Word through COM


OPEN_CALLS = [
    ("CoInitialize",),
    ("DispatchEx", "Word.Application"),
    ("set", "Word", "Visible", False),
    ("set", "Word", "AutomationSecurity", 3),
    ("Open", "{path}", {"ReadOnly": True}),
]
CLOSE_CALLS = [("Close", {"SaveChanges": 0}), ("Quit",), ("CoUninitialize",)]


def calls_for(path, calls):
    return [tuple(str(path) if part == "{path}" else part for part in call) for call in calls]


@pytest.fixture
def no_docx2txt(ai, monkeypatch):
    monkeypatch.setattr(ai, "HAS_DOCX2TXT", False)


def test_word_reads_the_document_in_its_own_instance_and_leaves_nothing_open(ai, log, com, no_docx2txt, tmp_path):
    path = tmp_path / "w.doc"
    path.write_bytes(b"\0" * 600)
    com.word_text = " Word 读出的正文\r"
    for _ in range(2):
        assert ai.extract_doc_content(str(path), 8) == (" Word 读出", "win32com")
    assert com.calls == calls_for(path, OPEN_CALLS + [("Content",)] + CLOSE_CALLS) * 2
    assert com.alive_at_uninitialize == [[], []]
    assert log.entries() == []


def test_word_without_text_is_closed_and_the_chain_goes_on(ai, log, com, no_docx2txt):
    com.word_text = " \r\n "
    assert ai.extract_doc_content(str(REPORT_DOC)) == (REPORT_TEXT, "文本提取(utf-16le)")
    assert com.names()[-3:] == ["Close", "Quit", "CoUninitialize"]


@pytest.mark.parametrize(
    "failing, expected_tail",
    [
        ("Open", [("Quit",), ("CoUninitialize",)]),
        ("Content", [("Close", {"SaveChanges": 0}), ("Quit",), ("CoUninitialize",)]),
        # Quitting still follows a failed close; neither is tried twice.
        ("Close", [("Quit",), ("CoUninitialize",)]),
        ("Quit", [("CoUninitialize",)]),
    ],
)
def test_after_a_word_failure_the_document_is_closed_and_word_quit(
    ai, log, com, no_docx2txt, tmp_path, failing, expected_tail
):
    path = tmp_path / "w.doc"
    path.write_bytes(b"\0" * 600)
    com.word_text = "正文" * 40
    com.fail[failing] = OSError("COM says no")
    assert ai.extract_doc_content(str(path)) == (DOC_ADVICE, "处理建议")
    failed_at = com.names().index(failing)
    assert com.calls[failed_at + 1 :] == expected_tail
    assert com.alive_at_uninitialize == [[]]
    assert log.entries()[0] == ("debug", "win32com处理DOC失败: COM says no")


def test_no_uninitialize_without_a_successful_initialize(ai, log, com, no_docx2txt, tmp_path):
    path = tmp_path / "w.doc"
    path.write_bytes(b"\0" * 600)
    com.fail["CoInitialize"] = OSError("no apartment")
    assert ai.extract_doc_content(str(path)) == (DOC_ADVICE, "处理建议")
    assert com.calls == [("CoInitialize",)]


def test_an_error_of_the_com_probe_other_than_a_missing_import_reaches_the_caller(ai, log, monkeypatch):
    def broken_probe():
        raise RuntimeError("pywin32 is broken")

    monkeypatch.setattr(ai, "_check_win32com", broken_probe)
    with pytest.raises(RuntimeError, match="pywin32 is broken"):
        ai.extract_doc_content(str(REPORT_DOC))


def test_a_key_in_the_services_error_is_masked(ai, log, tmp_path, moonshot):
    path = encrypted_copy(REPORT_DOC, tmp_path / "locked.doc")
    moonshot.answer = RuntimeError(f"401 invalid key {TEST_KEY}")
    assert ai.extract_doc_content(str(path), 5000, False, TEST_KEY) == (DOC_ADVICE, "处理建议")
    assert log.entries()[-1] == ("error", "❌ Moonshot API 识别 DOC 文件失败: 401 invalid key ***")


def test_without_com_the_step_is_skipped_silently(ai, log, no_docx2txt, monkeypatch):
    monkeypatch.setattr(ai, "HAS_WIN32COM", False)
    assert ai.extract_doc_content(str(REPORT_DOC))[1] == "文本提取(utf-16le)"
    assert log.entries() == []


def test_a_doc_is_read_the_same_by_two_calls_at_once(ai, log):
    from concurrent.futures import ThreadPoolExecutor

    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda _: ai.extract_doc_content(str(REPORT_DOC)), range(8)))
    assert results == [(REPORT_TEXT, "文本提取(utf-16le)")] * 8
