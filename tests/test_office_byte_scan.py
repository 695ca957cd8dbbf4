"""The raw-byte scan of a DOC or PPT file that is no compound file, against the
rule written in plain Python (``re`` and Python's codecs) on a table of cases
and on mixed random bytes; and what is left of a compound file cut short."""

import random

import pytest

from office_support import (
    CLASS_NAMES,
    DOC_ADVICE,
    LAUNCH_PPT,
    LAUNCH_TEXT,
    MEMO_DOC,
    MEMO_TEXT,
    REPORT_DOC,
    REPORT_TEXT,
    SCANNED_PREFIX,
    SUMMARY,
    ppt_failure_text,
    reference_scan,
    slides_file,
    word_file,
)
from test_office_word import moonshot  # noqa: F401

ENGLISH = "The quarterly report shows steady growth in every region, with strong demand."
CHINESE = "本季度报告显示各地区销售稳定增长，市场需求强劲，客户满意度持续提升。"
PUNCTUATED = '会议纪要：（第一次）讨论了预算、人员和“计划”？是的！"引号" (括号) 内容继续写下去直到足够长。'


def words(count, sep=" "):
    return sep.join(f"word{index}abc" for index in range(count))


CASES = {
    "ascii runs": ("\x00".join([ENGLISH] * 5)).encode(),
    "three runs only": ("\x00".join([ENGLISH] * 3)).encode(),
    "four runs of exactly 51 characters": ("\x00".join(["abcdefghijkl"] * 4) + "xxx").encode(),
    "four runs of exactly 50 characters": ("\x00".join(["abcdefghijkl"] * 4) + "xx").encode(),
    "twenty-five runs": "\x00".join(f"run number {i} here" for i in range(25)).encode(),
    "gbk text": ("\x01".join([CHINESE] * 6)).encode("gbk"),
    "utf-16 text": ("\x01".join([CHINESE, ENGLISH] * 4)).encode("utf-16le"),
    "utf-16 punctuation": ("\x01".join([PUNCTUATED] * 6)).encode("utf-16le"),
    "utf-8 chinese": ("\x02".join([CHINESE] * 5)).encode(),
    "latin1 only": bytes(range(0x80, 0x100)).join([b"Ol\xe9 caf\xe9 na\xefve r\xe9sum\xe9 fa\xe7ade"] * 6),
    "runs start after digits and marks": ("\x00".join(["123 ... abc de fgh ijk lmn opq rst"] * 6)).encode(),
    "white space runs": ("\x00".join(["alpha\t\t beta\u3000gamma\n\ndelta epsilon zeta eta"] * 6)).encode(),
    "surrogates and odd length": b"\x00\xd8A\x00" + ENGLISH.encode("utf-16le") * 5 + b"\x00\xdc\x00",
    "truncated utf-8 and gbk leads": b"\xe4\xb8"
    + ENGLISH.encode()
    + b"\xf0\x9f"
    + b"\x81"
    + ENGLISH.encode() * 4
    + b"\xe4",
    "empty": b"",
    "no text": bytes(1000),
}


def expected(ai, data, kind, name, max_chars):
    found = reference_scan(data, kind, max_chars)
    if found:
        return found
    if kind == "doc":
        return DOC_ADVICE, "处理建议"
    return ppt_failure_text(name, f"{len(data) / 1024:.1f}"), "处理建议"


def extract(ai, path, kind, max_chars):
    function = ai.extract_doc_content if kind == "doc" else ai.extract_ppt_content
    return function(str(path), max_chars)


@pytest.mark.parametrize("kind", ["doc", "ppt"])
@pytest.mark.parametrize("case", list(CASES))
def test_the_scan_agrees_with_the_rule(ai, log, tmp_path, kind, case):
    path = tmp_path / f"f.{kind}"
    path.write_bytes(CASES[case])
    assert extract(ai, path, kind, 5000) == expected(ai, CASES[case], kind, path.name, 5000)


def random_document(rng):
    """Noise with pieces of text in each encoding, so that every decoder and its
    handling of bytes that do not decode takes part."""
    pieces = []
    for _ in range(rng.randrange(3, 30)):
        choice = rng.random()
        text = rng.choice([ENGLISH, CHINESE, PUNCTUATED, words(6)])[: rng.randrange(4, 60)]
        if choice < 0.3:
            pieces.append(rng.randbytes(rng.randrange(0, 40)))
        elif choice < 0.5:
            pieces.append(text.encode("utf-16le")[rng.randrange(0, 2) :])
        elif choice < 0.7:
            pieces.append(text.encode("gbk", errors="ignore"))
        elif choice < 0.85:
            pieces.append(text.encode())
        else:
            pieces.append(text.encode("latin1", errors="ignore") + bytes([rng.randrange(0x80, 0x100)]))
    return b"".join(pieces)


@pytest.mark.parametrize("kind", ["doc", "ppt"])
def test_the_scan_agrees_with_the_rule_on_random_documents(ai, log, tmp_path, kind):
    rng = random.Random(20241229)
    methods = set()
    for round_ in range(150):
        data = random_document(rng)
        path = tmp_path / f"r{round_}.{kind}"
        path.write_bytes(data)
        max_chars = rng.choice([5000, 40, 0])
        got = extract(ai, path, kind, max_chars)
        assert got == expected(ai, data, kind, path.name, max_chars), round_
        methods.add(got[1])
    assert len(methods) >= 3  # several decoders won at least once


def test_only_the_first_32_mib_are_scanned(ai, log, tmp_path):
    path = tmp_path / "big.doc"
    with open(path, "wb") as file:
        file.truncate(SCANNED_PREFIX)
        file.seek(SCANNED_PREFIX)
        file.write(("\x00".join([ENGLISH] * 5)).encode())
    assert ai.extract_doc_content(str(path)) == (DOC_ADVICE, "处理建议")


# ---------------------------------------------------------------------------
# A compound file cut short: what is left of the document's own streams is its
# text; the container's directory, class names and properties are not.

REPORT = "季度销售报告 本季度华东区销售额同比增长百分之十八。Revenue grew by eighteen percent in the east.\r"
MINUTES = "The committee reviewed the budget for the coming year and approved the plan.\r"
LINK = '\x13 HYPERLINK "https://example.com/" \x14公司官网 company website\x15\r'
ROWS = "区域 Region\x07销售额 Sales\x07\x07华东 East\x071,280,000\x07\x07\r"


def readable(text):
    """The stored text as the reader gives it: field codes dropped, marks as line breaks."""
    import re

    return re.sub("[\x00-\x08\x0b-\x1f]", "\n", re.sub("\x13[^\x14]*\x14|\x15", "", text))


SLIDES = [
    ["新产品发布会 Product Launch", "智能手表第二代正式发布，续航提升至十四天，支持血氧监测。"],
    ["Market plan for the first quarter", "Online channels in Shanghai, Beijing and Shenzhen"],
    ["团队分工 Team Roles", "研发部负责固件升级，市场部负责发布会筹备与媒体沟通。"],
] + [[f"Slide {n} of the quarterly review", f"Figures and remarks for region number {n}"] for n in range(4, 30)]

# name: (maker of the file, how its last text is stored, the method)
WIDE, NARROW = "文本提取(utf-16le)", "文本提取(latin1)"
CUT_DOCUMENTS = {
    "doc, 16 bits": (lambda d: word_file([((REPORT + LINK + ROWS + MINUTES) * 40, False)], d), "utf-16-le", WIDE),
    "doc, 8 bits": (lambda d: word_file([(MINUTES * 90, True)], d), "cp1252", NARROW),
    "doc, one paragraph": (lambda d: word_file([(REPORT, False)], d), "utf-16-le", WIDE),
    # Slides of Latin-1 text are stored in 8 bits, the others in 16.
    "ppt": (lambda d: slides_file(SLIDES, d), "latin1", WIDE),
    "ppt, three slides": (lambda d: slides_file(SLIDES[:3], d), "utf-16-le", WIDE),
}
WHOLE = {
    "doc, 16 bits": readable((REPORT + LINK + ROWS + MINUTES) * 40),
    "doc, 8 bits": readable(MINUTES * 90),
    "doc, one paragraph": readable(REPORT),
    "ppt": "\n".join(text for slide in SLIDES for text in slide),
    "ppt, three slides": "\n".join(text for slide in SLIDES[:3] for text in slide),
}
# What the container itself holds: none of it is text of the document.
CONTAINER = [*CLASS_NAMES["doc"], *CLASS_NAMES["ppt"], *SUMMARY.values(), "Root Entry", "WordDocument"]
CONTAINER += ["SummaryInformation", "PowerPoint Document", "Current User", "python", "Times New Roman", "Normal"]
CONTAINER += ["Click to edit Master", "Speaker notes"]
FRACTIONS = [3, 10, 25, 40, 50, 60, 75, 90, 97, 99]


def text_end(data, whole, encoding):
    """Where the last of the document's text ends in the file."""
    tail = whole.splitlines()[-1][-12:].encode(encoding)
    return data.rfind(tail) + len(tail)


@pytest.mark.parametrize("directory_first", [False, True], ids=["directory last", "directory first"])
@pytest.mark.parametrize("name", list(CUT_DOCUMENTS))
def test_a_cut_compound_file_gives_the_text_it_still_holds_and_nothing_of_its_container(
    ai, log, tmp_path, name, directory_first
):
    make, encoding, whole_method = CUT_DOCUMENTS[name]
    data, whole = make(directory_first), WHOLE[name]
    kind = "ppt" if name.startswith("ppt") else "doc"
    end = text_end(data, whole, encoding)
    assert end > len(whole) // 2  # the text is in the file, where its stream puts it
    found = 0
    for fraction in FRACTIONS:
        size = len(data) * fraction // 100
        path = tmp_path / f"cut{fraction}.{kind}"
        path.write_bytes(data[:size])
        text, method = extract(ai, path, kind, 10**6)
        if size >= end:
            # All of the text is there: all of it is found, exactly as a whole file gives it.
            assert (text, method) == (whole, whole_method)
        if method.startswith("文本提取("):
            found += 1
            assert whole.startswith(text), (fraction, text[:80])
            assert not [junk for junk in CONTAINER if junk in text]
        else:
            assert method == "处理建议"
    assert found > 0


@pytest.mark.parametrize(
    "source, whole, tail",
    [
        (REPORT_DOC, REPORT_TEXT, "1,280,000"),
        (MEMO_DOC, MEMO_TEXT, "quotes"),
        (LAUNCH_PPT, LAUNCH_TEXT, "媒体沟通"),
    ],
    ids=["report.doc", "memo.doc", "launch.ppt"],
)
def test_files_that_libreoffice_wrote_cut_at_any_length_give_their_text_or_none(ai, log, tmp_path, source, whole, tail):
    # Small streams sit in the mini stream, the directory at the very end:
    # every cut loses the directory, and the text is found by its stream's start.
    data = source.read_bytes()
    end = data.rfind(tail.encode("utf-16-le")) + 2 * len(tail)
    kind = source.suffix[1:]
    results = set()
    for fraction in range(2, 100, 3):
        size = len(data) * fraction // 100
        path = tmp_path / f"cut{fraction}.{kind}"
        path.write_bytes(data[:size])
        text, method = extract(ai, path, kind, 5000)
        if size >= end:
            assert (text, method) == (whole, "文本提取(utf-16le)"), fraction
        if method.startswith("文本提取("):
            assert whole.startswith(text), (fraction, text[:80])
        else:
            assert method == "处理建议"
        results.add(method)
    assert results == {"文本提取(utf-16le)", "处理建议"}


@pytest.mark.parametrize("source, fraction", [(REPORT_DOC, 50), (LAUNCH_PPT, 2)], ids=["doc", "ppt"])
def test_a_cut_file_whose_text_is_gone_goes_on_to_moonshot(ai, log, tmp_path, moonshot, source, fraction):
    # What is left holds the style names or the master's text, and the directory's names.
    data = source.read_bytes()
    path = tmp_path / f"cut{source.suffix}"
    path.write_bytes(data[: len(data) * fraction // 100])
    function = ai.extract_doc_content if source.suffix == ".doc" else ai.extract_ppt_content
    text, method = function(str(path), 5000, moonshot_key="ms-key")
    assert (text, method) == (moonshot.answer, "Moonshot API")
    assert not [line for line in log.lines() if line.startswith("✅ 文本提取成功")]


def test_a_cut_presentation_logs_the_fragments_it_found(ai, log, tmp_path):
    data = slides_file(SLIDES[:3])
    path = tmp_path / "cut.ppt"
    path.write_bytes(data[: len(data) * 97 // 100])
    assert ai.extract_ppt_content(str(path)) == (WHOLE["ppt, three slides"], "文本提取(utf-16le)")
    assert log.entries() == [
        ("info", "📝 尝试使用文本提取方法识别 PPT 内容"),
        ("info", "✅ 文本提取成功，提取了 6 个文本片段"),
    ]


def test_a_damaged_directory_is_no_text_either(ai, log, tmp_path):
    # Not cut, but with its directory overwritten: the text is still found
    # by where its stream begins, and the rest of the file gives nothing.
    for kind, data, whole in [
        ("doc", word_file([(MINUTES * 5, False)]), readable(MINUTES * 5)),
        ("ppt", slides_file(SLIDES[:3]), WHOLE["ppt, three slides"]),
    ]:
        damaged = bytearray(data)
        import struct

        directory = (struct.unpack_from("<I", data, 0x30)[0] + 1) * 512
        damaged[directory : directory + 512] = bytes(range(256)) * 2
        path = tmp_path / f"damaged.{kind}"
        path.write_bytes(bytes(damaged))
        assert extract(ai, path, kind, 5000) == (whole, "文本提取(utf-16le)")


def test_a_cut_document_is_read_from_its_own_stream_not_an_embedded_ones(ai, log, tmp_path):
    import struct

    from office_support import office_compound

    embedded = word_file([(MINUTES * 3, False)])
    own = word_file([(REPORT * 3, False)])

    def stream(data, name):
        import io

        import olefile

        with olefile.OleFileIO(io.BytesIO(data)) as ole:
            return ole.openstream(name).read()

    # The embedded document's stream comes first in the directory, inside a
    # storage (an entry of kind 1) that takes the place of "Object".
    data = bytearray(
        office_compound(
            {
                "Object": b"",
                "WordDocument": stream(embedded, "WordDocument"),
                "Own": stream(own, "WordDocument"),
                "1Table": stream(own, "1Table"),
            },
            directory_first=True,
        )
    )
    directory = (struct.unpack_from("<I", data, 0x30)[0] + 1) * 512
    storage, inner, mine = (directory + 128 * n for n in (1, 2, 3))
    data[storage + 0x42] = 1
    struct.pack_into("<II", data, storage + 0x48, 3, 2)  # right sibling: the document's own; child: the embedded
    struct.pack_into("<I", data, inner + 0x48, 0xFFFFFFFF)
    name = "WordDocument".encode("utf-16-le") + b"\0\0"
    data[mine : mine + 64] = name.ljust(64, b"\0")
    struct.pack_into("<H", data, mine + 0x40, len(name))
    path = tmp_path / "whole.doc"
    path.write_bytes(bytes(data))
    whole = readable(REPORT * 3)
    assert ai.extract_doc_content(str(path)) == (whole, "文本提取(utf-16le)")
    path.write_bytes(bytes(data[:-600]))  # the table stream, last, is cut short
    assert ai.extract_doc_content(str(path)) == (whole, "文本提取(utf-16le)")
