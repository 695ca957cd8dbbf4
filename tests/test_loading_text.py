"""Text and HTML routes: reading as text, the cut, the log lines, and the
visible text of HTML pages."""

import random
import re
import textwrap

import pytest

from loading_support import (  # noqa: F401
    LANGUAGES,
    PEAK_MEMORY,
    SIMPLIFIED_LINES,
    TRADITIONAL_LINES,
    after_entry,
    body,
    content,
    private_tmp,
)

from conftest import run_host_json


def load(ai, path, **kwargs):
    return ai.load_document(str(path), **kwargs)


@pytest.mark.parametrize(
    "raw, expected",
    [
        # A byte-order mark stays; CR LF and lone CR become LF.
        (b"\xef\xbb\xbfline one\r\nline two\rline three\n", "\ufeffline one\nline two\nline three\n"),
        # Bytes that are no UTF-8 are read in the legacy encoding that fits them
        # best, here Windows-1251, which leaves no byte undefined.
        (b"caf\xe9 \x81\x8d ok", "cafй ЃЌ ok"),
        # A GBK (GB18030) file saved on Windows is read as such.
        ("会议纪要：第三季度预算\r\n".encode("gbk"), "会议纪要：第三季度预算\n"),
        ("合同编号 HT-2024 甲方乙方".encode("gb18030"), "合同编号 HT-2024 甲方乙方"),
        # UTF-8 Chinese stays UTF-8.
        ("项目计划书".encode("utf-8"), "项目计划书"),
    ],
)
def test_text_file_encodings_and_line_ends(ai, log, tmp_path, raw, expected):
    path = tmp_path / "sample.txt"
    path.write_bytes(raw)
    docs = load(ai, path)
    assert body(docs, "sample") == expected
    assert after_entry(log) == [
        ("info", f"文本文件识别完成 - 文件路径: {path}, 识别方式: 内置open函数, 识别内容: {expected}"),
    ]


def test_utf8_text_with_bad_bytes_after_the_cut_stays_utf8(ai, log, tmp_path):
    # Only the characters handed on decide the encoding.
    path = tmp_path / "mixed.txt"
    path.write_bytes("中文内容".encode("utf-8") * 10 + b"\xff\xfe")
    assert body(load(ai, path, max_chars=20), "mixed") == ("中文内容" * 5)


def test_invalid_utf8_that_gb18030_cannot_read_either_loses_only_the_bad_bytes(ai, log, tmp_path):
    path = tmp_path / "broken.txt"
    path.write_bytes("文档".encode("utf-8") + b"\xff" + "正文".encode("utf-8") + b"\x80\x80")
    assert body(load(ai, path), "broken") == "文档正文"


@pytest.mark.parametrize(
    "length, max_chars, expected_len, ellipsis",
    [
        (6000, 5000, 5000, True),
        (100, 5000, 100, False),
        (101, 5000, 101, True),
        (300, 0, 0, False),
    ],
)
def test_text_route_cut_and_preview(ai, log, tmp_path, length, max_chars, expected_len, ellipsis):
    text = "".join(chr(0x4E00 + i % 500) for i in range(length))
    path = tmp_path / "long.csv"
    path.write_text(text, encoding="utf-8")
    got = body(load(ai, path, max_chars=max_chars), "long")
    assert got == text[:expected_len]
    ((level, line),) = after_entry(log)
    assert line.endswith("识别内容: " + text[: min(100, expected_len)] + ("..." if ellipsis else ""))


def test_crlf_counts_as_one_character(ai, log, tmp_path):
    path = tmp_path / "crlf.ini"
    path.write_bytes(b"ab\r\ncd\r\nef")
    assert body(load(ai, path, max_chars=5), "crlf") == "ab\ncd"


def test_text_route_reads_raw_formats_unparsed(ai, log, tmp_path):
    path = tmp_path / "doc.rtf"
    path.write_text(r"{\rtf1\ansi Hello}", encoding="utf-8")
    assert body(load(ai, path), "doc") == r"{\rtf1\ansi Hello}"


HTML = """<!DOCTYPE html>
<html><head><title>季度报告</title>
<style>body { color: red; }</style>
<script>var secret = "do not show";</script></head>
<body>
  <h1>Quarterly  Report</h1>
  <p>第一  部分   内容</p>
  <p>single space stays</p>
  <p>tab\tstays</p>
  <p>nbsp\u00a0\u00a0stays</p>
  <script type="text/javascript">alert(1)</script>
</body></html>
"""


def test_html_drops_scripts_and_styles_and_splits_at_two_spaces(ai, log, tmp_path):
    path = tmp_path / "report.html"
    path.write_text(HTML, encoding="utf-8")
    text = body(load(ai, path), "report")
    assert text.split("\n") == [
        "季度报告",
        "Quarterly",
        "Report",
        "第一",
        "部分",
        "内容",
        "single space stays",
        "tab\tstays",
        "nbsp\u00a0\u00a0stays",
    ]
    assert "secret" not in text and "color" not in text and "alert" not in text
    assert after_entry(log) == [
        ("info", f"HTML文件识别完成 - 文件路径: {path}, 识别方式: BeautifulSoup, 识别内容: {text[:100]}"),
    ]


def test_html_with_only_script_and_style_yields_empty_text(ai, log, tmp_path):
    path = tmp_path / "empty.html"
    path.write_text("<script>x=1</script><style>p{}</style>", encoding="utf-8")
    assert body(load(ai, path), "empty") == ""


def test_html_cut_counts_after_joining(ai, log, tmp_path):
    paragraphs = "".join(f"<p>{'字' * 99}</p>\n" for _ in range(101))  # 101 lines of 99 characters
    path = tmp_path / "big.html"
    path.write_text(paragraphs, encoding="utf-8")
    text = body(load(ai, path, max_chars=5000), "big")
    assert len(text) == 5000
    assert text == "\n".join(["字" * 99] * 101)[:5000]
    assert after_entry(log)[0][1].endswith(text[:100] + "...")


def test_gbk_html_is_read_as_gb18030(ai, log, tmp_path):
    path = tmp_path / "gbk.html"
    path.write_bytes("<p>财务报表</p>".encode("gbk"))
    assert body(load(ai, path), "gbk") == "财务报表"


def test_html_failure_gives_the_failure_text(ai, log, tmp_path, monkeypatch):
    path = tmp_path / "bad.html"
    path.write_text("<p>x</p>", encoding="utf-8")

    def broken(*args, **kwargs):
        raise ValueError("parser rejected the page")

    monkeypatch.setattr(ai, "BeautifulSoup", broken)
    docs = load(ai, path)
    assert body(docs, "bad") == "无法提取HTML内容: parser rejected the page"
    assert after_entry(log) == [
        ("error", "处理HTML文件时出错: parser rejected the page"),
        ("info", f"HTML文件识别失败 - 文件路径: {path}, 识别方式: BeautifulSoup, 错误信息: parser rejected the page"),
    ]


@pytest.mark.parametrize("max_chars", [5000, 4999, 1])
def test_long_gbk_file_is_read_to_the_cut(ai, log, tmp_path, max_chars):
    text = "季度财务报告，" * 1000
    path = tmp_path / "gbk_long.txt"
    path.write_bytes(text.encode("gbk"))
    assert body(load(ai, path, max_chars=max_chars), "gbk_long") == text[:max_chars]


LEGACY_TEXTS = [
    # Western text that GB18030 would read as Chinese ("M黮ler").
    ("Müller", "cp1252"),
    ("Herr Müller zahlt 20 € für die Straße.", "cp1252"),
    ("résumé", "latin-1"),
    # Traditional Chinese, which GB18030 reads as other characters.
    ("會議記錄", "big5"),
    ("本公司第三季度財務報告顯示營業收入成長，請各部門主管查閱。", "big5"),
    # Real GB18030 is still read, even one short line.
    ("会议纪要", "gb18030"),
    ("合同编号 HT-2024 甲方乙方", "gb18030"),
]


@pytest.mark.parametrize("text, encoding", LEGACY_TEXTS)
def test_legacy_encodings_give_their_own_characters(ai, log, tmp_path, text, encoding):
    path = tmp_path / "legacy.txt"
    path.write_bytes(text.encode(encoding))
    assert body(load(ai, path), "legacy") == text


@pytest.mark.parametrize(
    "raw, expected",
    [
        # A short UTF-8 text cut inside its last character ("璐㈠姟" as GB18030).
        ("财务报告".encode("utf-8")[:-1], "财务报"),
        ("财务".encode("utf-8")[:-2], "财"),
        # UTF-8 with stray bytes stays UTF-8, less those bytes.
        (("项目计划书，" * 30).encode("utf-8") + b"\xff" + "会议".encode("utf-8"), "项目计划书，" * 30 + "会议"),
    ],
)
def test_broken_utf8_is_never_read_as_chinese_of_another_encoding(ai, log, tmp_path, raw, expected):
    path = tmp_path / "cut.txt"
    path.write_bytes(raw)
    assert body(load(ai, path), "cut") == expected


@pytest.mark.parametrize("max_chars", [5000, 4999, 7])
def test_long_big5_file_is_read_to_the_cut(ai, log, tmp_path, max_chars):
    text = "本公司第三季度財務報告顯示營業收入成長，" * 600
    path = tmp_path / "big5_long.txt"
    path.write_bytes(text.encode("big5"))
    assert body(load(ai, path, max_chars=max_chars), "big5_long") == text[:max_chars]


# Notepad's "Unicode", Excel's "Unicode text" (tab-separated) and PowerShell's
# `>` all write UTF-16 little-endian with a byte-order mark.
UTF16_TEXT = "项目\t金额\r\n第一季度\t1200\r\nQuarterly report\r\n"


@pytest.mark.parametrize("encoding, mark", [("utf-16-le", b"\xff\xfe"), ("utf-16-be", b"\xfe\xff")])
def test_utf16_with_a_byte_order_mark_is_read(ai, log, tmp_path, encoding, mark):
    path = tmp_path / "export.txt"
    path.write_bytes(mark + UTF16_TEXT.encode(encoding))
    # The mark stays, as it does for UTF-8.
    assert body(load(ai, path), "export") == "\ufeff" + UTF16_TEXT.replace("\r\n", "\n")


@pytest.mark.parametrize("max_chars", [5000, 1])
def test_long_utf16_file_is_read_to_the_cut(ai, log, tmp_path, max_chars):
    text = "\ufeff" + "第三季度财务报告 quarterly report\r\n" * 300
    path = tmp_path / "long16.log"
    path.write_bytes(text.encode("utf-16-le"))
    assert body(load(ai, path, max_chars=max_chars), "long16") == text.replace("\r\n", "\n")[:max_chars]


def test_utf16_html_page_is_read(ai, log, tmp_path):
    path = tmp_path / "saved.html"
    path.write_bytes("\ufeff<html><body><p>财务报表</p>\r\n<p>Balance  sheet</p></body></html>".encode("utf-16-le"))
    assert body(load(ai, path), "saved") == "\ufeff财务报表\nBalance\nsheet"


# ---------------------------------------------------------------------------
# Large pages: parsed in growing prefixes, with the result of the whole page


def whole_page_text(path, max_chars):
    """The HTML route's text, from the whole page parsed at once."""
    from bs4 import BeautifulSoup

    with open(path, encoding="utf-8", errors="ignore") as f:
        soup = BeautifulSoup(f.read(), "html.parser")
    for element in soup(["script", "style"]):
        element.extract()
    lines = (line.strip() for line in soup.get_text().splitlines())
    chunks = (phrase.strip() for line in lines for phrase in line.split("  "))
    return "\n".join(chunk for chunk in chunks if chunk)[:max_chars]


def paragraphs(count, start=0):
    return "".join(
        f"<p>第{n}段 paragraph {n} &amp; notes &#20013;&#25991; &lt;{n}&gt;</p>\n" for n in range(start, start + count)
    )


PICTURE = '<img alt="" src="data:image/png;base64,' + "iVBORw0KGgoAAAANSUhEUgAA" * 20000 + '">'
LARGE_PAGES = {
    "table": "<table>"
    + "".join(f"<tr><td>{n}</td><td>客户{n}  Customer</td><td>{n * 1.5}</td></tr>" for n in range(6000)),
    "script first": "<script>" + "var data = [1, 2, '<p>not text</p>'];\n" * 30000 + "</script>" + paragraphs(400),
    "pictures first": PICTURE * 3 + paragraphs(400),
    "comment first": "<!-- " + "<p>commented out</p>\n" * 20000 + " -->" + paragraphs(400),
    "markup first": "<div><span></span></div>\n" * 8000 + paragraphs(400),
    "short text in a large page": "<div class='x'></div>\n" * 8000 + paragraphs(5),
    "unclosed script at the end": paragraphs(100) + "<script>" + "x = 1;\n" * 30000,
}


@pytest.mark.parametrize("max_chars", [5000, 40000])
@pytest.mark.parametrize("page", LARGE_PAGES)
def test_large_page_gives_the_text_of_the_whole_page(ai, log, tmp_path, page, max_chars):
    path = tmp_path / "large.html"
    path.write_text("<html><body>" + LARGE_PAGES[page] + "</body></html>", encoding="utf-8")
    assert body(load(ai, path, max_chars=max_chars), "large") == whole_page_text(path, max_chars)


def test_large_page_costs_only_its_beginning(tmp_path):
    # Parsed whole, the table took three quarters of a gigabyte.
    table = tmp_path / "table.html"
    rows = "".join(f"<tr><td>{n}</td><td>客户{n}</td><td>{n * 1.5}</td></tr>\n" for n in range(10000))
    table.write_text("<html><body><table>" + rows * 25 + "</table></body></html>", encoding="utf-8")
    script = tmp_path / "script.html"
    script.write_text("<script>" + "var a = '<td>';\n" * 500000 + "</script>" + rows, encoding="utf-8")
    growth = run_host_json(
        f"""
        import json
        import lib.ai as ai
        {textwrap.indent(PEAK_MEMORY, " " * 8)}
        texts = [len(ai.load_document(p)[0].page_content) for p in {[str(table), str(script)]!r}]
        print(json.dumps([texts, peak() - before]))
        """,
        timeout=120,
    )
    assert growth[0] == [len("文件名：table\n\n") + 5000, len("文件名：script\n\n") + 5000]
    assert growth[1] < 300 << 20, growth


# ---------------------------------------------------------------------------
# Other legacy encodings: text of our own, written as users of each language write it

HAN = re.compile("[\u3400-\u9fff\uf900-\ufaff]")


@pytest.mark.parametrize(
    "language, encoding",
    [(language, encoding) for language, (_, encodings) in LANGUAGES.items() for encoding in encodings],
)
def test_text_in_other_legacy_encodings_is_read_back(ai, log, tmp_path, language, encoding):
    text, _ = LANGUAGES[language]
    path = tmp_path / "legacy.txt"
    path.write_bytes(text.replace("\n", "\r\n").encode(encoding))
    assert body(load(ai, path), "legacy") == text
    # Also to the cut, in a file that goes on beyond it.
    path.write_bytes((text * 40).encode(encoding))
    assert body(load(ai, path, max_chars=1500), "legacy") == (text * 40)[:1500]


@pytest.mark.parametrize("language", [language for language in LANGUAGES if language != "ja"])
def test_no_line_of_another_language_comes_out_as_chinese(ai, log, tmp_path, language):
    text, encodings = LANGUAGES[language]
    path = tmp_path / "line.txt"
    for encoding in encodings:
        for line in text.splitlines():
            path.write_bytes(line.encode(encoding))
            assert not HAN.search(body(load(ai, path), "line")), (encoding, line)


def test_japanese_lines_keep_their_kana(ai, log, tmp_path):
    text, encodings = LANGUAGES["ja"]
    path = tmp_path / "line.txt"
    for encoding in encodings:
        for line in text.splitlines():
            path.write_bytes(line.encode(encoding))
            got = body(load(ai, path), "line")
            assert got == line or not HAN.search(got), (encoding, line, got)


@pytest.mark.parametrize("lines, encoding", [(SIMPLIFIED_LINES, "gbk"), (TRADITIONAL_LINES, "big5")])
def test_short_chinese_lines_still_read_as_chinese(ai, log, tmp_path, lines, encoding):
    path = tmp_path / "short.txt"
    read = []
    for line in lines:
        path.write_bytes(line.encode(encoding))
        read.append(body(load(ai, path), "short"))
    assert all(HAN.search(text) for text in read)
    assert sum(text == line for text, line in zip(read, lines)) >= len(lines) - 3


# ---------------------------------------------------------------------------
# A limit of any size


@pytest.mark.parametrize("max_chars", [10**10, 2**63, 10**30])
@pytest.mark.parametrize(
    "name, raw, expected",
    [
        ("utf8.txt", "项目计划书\r\nplan\n".encode("utf-8"), "项目计划书\nplan\n"),
        ("koi8.txt", LANGUAGES["ru"][0].encode("koi8_r"), LANGUAGES["ru"][0]),
        ("gbk.log", "会议纪要：第三季度预算".encode("gbk"), "会议纪要：第三季度预算"),
        ("utf16.csv", "\ufeff项目\t金额".encode("utf-16-le"), "\ufeff项目\t金额"),
        ("damaged.txt", "文档".encode("utf-8") + b"\xff" + "正文".encode("utf-8"), "文档正文"),
        ("page.html", "<p>财务报表</p><p>Balance  sheet</p>".encode("gbk"), "财务报表Balance\nsheet"),
    ],
)
def test_a_limit_beyond_the_file_reads_the_whole_file(ai, log, tmp_path, max_chars, name, raw, expected):
    path = tmp_path / name
    path.write_bytes(raw)
    assert body(load(ai, path, max_chars=max_chars), path.stem) == expected


def test_a_large_limit_reads_a_large_legacy_file_whole(ai, log, tmp_path):
    text = LANGUAGES["ru"][0] * 30000  # 7 MB
    path = tmp_path / "large.txt"
    path.write_bytes(text.encode("cp1251"))
    assert body(load(ai, path, max_chars=10**10), "large") == text


# ---------------------------------------------------------------------------
# Windows-1252 ("ANSI"): what Notepad saved before Windows 10, and what Excel
# writes as "CSV". Latin-1 is the same but for the printer's signs (€, “ ”, – —).

NOTEPAD_LETTER = (
    "Sehr geehrter Herr Müller,\r\n"
    "anbei die Rechnung über 250 € für die Straßenreinigung – bitte bis zum 15. März überweisen.\r\n"
    "Die Temperatur im Lager lag bei 21 °C; siehe § 4.2 des Vertrags (½ der Kosten trägt der Mieter).\r\n"
    "„Vielen Dank“, schrieb Jürgen Schäfer — © 2020 Schäfer & Söhne\r\n"
)
EXCEL_CSV = (
    "Name;Stadt;Betrag\r\nJürgen;München;50 €\r\nZoë;Köln;12,50 €\r\nRenée;Zürich;7 £\r\nAnaïs;Genève;9,90 €\r\n"
)
WESTERN_TEXTS = {
    "price line": "Price: 100 € per unit, © 2020",
    "Excel CSV line": "Jürgen;München;50 €",
    "Finnish greeting": "Hyvää päivää",
    "pounds and a half": "£45 ... ½",
    "degrees": "Größe: 42 °C",
    "section": "§ 12 Abs. 3",
    "quotes and dashes": "“Quoted” text – it’s fine — really",
    "punctuation after accents": "Hyvää päivää… “Kiitos”—Åsa, café—“bon”",
    "French line": "Ça va? Très bien, naïve.",
    "Spanish line": "¿Dónde está la factura del año pasado?",
    "Notepad letter": NOTEPAD_LETTER,
    "Excel CSV": EXCEL_CSV,
    "page": (
        "The meeting is at 10 o’clock – please bring the “Q3 report” and £45 for the fee.\r\n"
        "Naïve café owners met at the Hôtel; Hyvää päivää, Åsa Öberg; señor Núñez pagó 1.200 €.\r\n" + NOTEPAD_LETTER
    )
    * 10,
}


def encodable(text, encoding):
    try:
        text.encode(encoding)
    except UnicodeEncodeError:
        return False
    return True


@pytest.mark.parametrize(
    "name, encoding",
    [
        (name, encoding)
        for encoding in ("cp1252", "latin_1")
        for name in WESTERN_TEXTS
        if encodable(WESTERN_TEXTS[name], encoding)
    ],
)
def test_western_text_reads_right(ai, log, tmp_path, name, encoding):
    text = WESTERN_TEXTS[name]
    raw = text.encode(encoding)
    path = tmp_path / "ansi.txt"
    path.write_bytes(raw)
    assert body(load(ai, path), "ansi") == text.replace("\r\n", "\n")
    # Also cut, in a file that goes on beyond the cut.
    longer = (text + "\r\n") * 20
    path.write_bytes(longer.encode(encoding))
    assert body(load(ai, path, max_chars=1500), "ansi") == longer.replace("\r\n", "\n")[:1500]


WESTERN_WORDS = (
    "Müller München Grüße Straße für über schön Köln Zürich Jürgen Ärger Öl café naïve résumé déjà à où très "
    "élève Noël Château François garçon señor año mañana niño está Núñez José ¿Dónde? ¡Hola! Hyvää päivää kiitos "
    "Åsa Öberg människor färg Søren Ærø smørrebrød coração ação informações price total invoice meeting report "
    "budget the and of for with 100 € 50€ £45 ½ ¼ ¾ 21 °C § 4.2 © ® ™ 2020 10% – — “quoted” ‘single’ it’s … • ±5 ×3"
).split()


def western_lines(count, seed):
    rng = random.Random(seed)
    lines = []
    while len(lines) < count:
        line = " ".join(rng.choice(WESTERN_WORDS) for _ in range(rng.randint(1, 12)))
        if not line.isascii():
            lines.append(line)
    return lines


def read_as_before(raw):
    """The reading among GB18030, Big5 and Windows-1252 only, else the lossy UTF-8."""
    from charset_normalizer import from_bytes

    best = from_bytes(raw, cp_isolation=["gb18030", "big5", "cp1252"]).best()
    return raw.decode(best.encoding) if best else raw.decode("utf-8", "ignore")


def test_western_lines_read_right_at_least_as_often_as_among_three_encodings(ai, log, tmp_path):
    path = tmp_path / "line.txt"
    right = right_before = 0
    for line in western_lines(200, seed=27):
        raw = line.encode("cp1252")
        path.write_bytes(raw)
        got = body(load(ai, path), "line")
        assert not HAN.search(got), (line, got)
        right += got == line
        right_before += read_as_before(raw) == line
    assert right >= right_before, (right, right_before)
