"""The raw-byte scan of a DOC or PPT file that is no compound file, against the
rule written in plain Python (``re`` and Python's codecs) on a table of cases
and on mixed random bytes."""

import random

import pytest

from office_support import DOC_ADVICE, SCANNED_PREFIX, ppt_failure_text, reference_scan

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
