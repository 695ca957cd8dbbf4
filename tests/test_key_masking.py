"""Keys stay out of log lines and returned error texts, whichever way they came in."""

import inspect
import itertools
import json
import re
import threading
import urllib.parse

import pytest

from pipeline_support import make_files

from conftest import make_model
from lib import custom_prompt_priority
from servers import reply

_numbers = itertools.count(1000)


@pytest.fixture
def key():
    """A key that the module has never seen, and that does not look like one."""
    return f"q{next(_numbers)}Zr7hush.w4t"


def logged(ai, log, text):
    ai._debug_log_llm(text)
    return log.lines()[-1].split("] ", 1)[1]


@pytest.mark.parametrize(
    "known, text, shown",
    [
        (None, "Incorrect API key provided: sk-...X9wv.", "Incorrect API key provided: ***."),
        (None, "令牌sk-HID***X9wv已过期", "令牌***已过期"),
        (None, "key 0a1b2c***X9wv refused", "key *** refused"),
        (None, "Your api key: ****X9wv is invalid", "Your api key: *** is invalid"),
        (None, "http://admin:p@ss@word@host/v1 failed", "http://***@host/v1 failed"),
        (None, "GET https://host/v1?alt=json&key=AIzaSy0&x=1", "GET https://host/v1?alt=json&key=***&x=1"),
        ("k9x8c7v", "密钥k9x8c7v无效", "密钥***无效"),
        ("qwzrtpx", "bad key qwzrtpx.", "bad key ***."),
        ("7d1e55aa90bc42f0Qm3z", "key 7d1e…Qm3z, or ...Qm3z", "key ***, or ***"),
        ("c0ffee11deadbeef22ab", "cut short: c0ffee11deadbe", "cut short: ***"),
        ("pasted-77aa88\n", r"Illegal header value b'pasted-77aa88\n'", r"Illegal header value b'***\n'"),
    ],
)
def test_masked(ai, log, known, text, shown):
    if known:
        ai.load_document("absent.txt", api_key=known)
    assert logged(ai, log, text) == shown


def test_placeholder_keys_and_ordinary_text_stay_whole(ai, log):
    for placeholder in ("x", "ollama", "none", "EMPTY", "lm-studio"):
        ai.load_document("absent.txt", api_key=placeholder)
    text = (
        "index.xlsx ollama none EMPTY lm-studio sk-learn-notes.pdf **bold** ***note*** ******** wait... "
        "bearer bonds, Authorization: granted, http://host/a?page=2 me@example.com 报告\udcff.txt"
    )
    assert logged(ai, log, text) == text


@pytest.mark.parametrize("way", ["api_key", "moonshot_key", "doubao_info", "api_base", "llm"])
def test_every_way_in_makes_a_key_known(ai, log, key, way):
    if way == "llm":
        model = ai.ChatOpenAI(api_key=key, base_url="http://127.0.0.1:9/v1")
        ai.match_existing_categories("", [], model)
    else:
        value = {"doubao_info": {"key": key}, "api_base": f"http://user:{key}@host/v1"}.get(way, key)
        ai.load_document("absent.txt", **{way: value})
    assert logged(ai, log, f"refused {key}!") == "refused ***!"


def test_load_guard_masks_the_late_error_and_the_loaded_text(ai, log, key, monkeypatch, tmp_path):
    settings = tmp_path / "settings.ini"
    settings.write_text(f"secret is {key}")
    assert key in ai.load_document_with_timeout(str(settings), moonshot_key=key)[0].page_content

    def late_failure(*args):
        while not log.lines("warning"):
            threading.Event().wait(0.01)
        raise RuntimeError(f"refused {key}")

    monkeypatch.setattr(ai, "load_document", late_failure)
    with pytest.raises(ai.FileLoadTimeoutException):
        ai.load_document_with_timeout("a.txt", timeout=0, use_dynamic_timeout=False)
    assert log.lines("error") == ["等待文件 a.txt 加载时发生异常: refused ***"]
    assert key not in str(log.lines())


def test_priority_run_masks_its_lines_and_its_entries(ai, log, key, chat_server, monkeypatch, tmp_path):
    monkeypatch.setattr(custom_prompt_priority, "error", RuntimeError(f"401 for {key}"))
    tree = ai.process_directory_with_custom_prompt_priority(
        make_files(tmp_path, [("a.txt", "text")]),
        str(tmp_path / "out"),
        custom_prompt="by client",
        llm_type="custom",
        api_base=chat_server.url.replace("://", "://me:hunter2@x@"),
        api_key=key,
    )
    assert [entry["error"] for entry in tree["unclassified"]] == ["401 for ***"]
    assert key not in str(log.lines()) and "hunter2" not in str(log.lines())


@pytest.mark.parametrize(
    "unit",
    [
        "a",
        "a*",
        "a.",
        "a..",
        "sk-",
        "://",
        "api_key=",
        "?a=",
        ": ",
        "bearer ",
        " ",
        "\\",
        "%e4",
        "\\xe4",
        "\\ud800",
        "+",
    ],
)
def test_masking_gets_through_any_long_text(ai, unit):
    # Anything quadratic would take hours here.
    # A known key has the text read in each of its spellings, too.
    assert ai._mask_secrets(unit * 500_000 + " sk-abc123def456", "kn\\own-Key-42").endswith("***")


# Every shape a user's key can have, each written afresh for each test.
KEY_SHAPES = {
    "backslash": "Zq4\\w9-loc\\k{n}",
    "double quote": 'pa"ss7-Kq9z-{n}',
    "both quotes": "it's\"k3y-9Qz-{n}",
    "not ASCII": "clé-sécrète-ÀB{n}",
    "URL characters": "a/b+c=d?e&f%9Zq-{n}",
    "a percent escape of its own": "%41%2F-plain-{n}",
    "mixed case": "AbCdEfGh-XyZ-{n}",
}


@pytest.fixture(params=KEY_SHAPES, ids=str)
def shaped_key(request):
    return KEY_SHAPES[request.param].format(n=next(_numbers))


def spellings(key):
    """Each way a text can spell the key: as a service, a library or a log quotes it back."""
    quoted = urllib.parse.quote(key, safe="")
    return [
        key,
        repr(key),
        json.dumps(key),
        json.dumps(key, ensure_ascii=False),
        repr(repr(key)),
        repr(key.encode()),
        quoted,
        quoted.lower(),
        urllib.parse.quote(key),
        urllib.parse.quote_plus(key),
        key.upper(),
        key.lower(),
        key.swapcase(),
    ]


def shows(key, text):
    """Whether any word of three or more characters of the key is left in the text."""
    words = [word for word in re.findall(r"\w{3,}", key.lower()) if word != "plain"]
    return any(word in text.lower() for word in words)


# One call of each entry point that takes a key, with the key in it and nothing to do.
ENTRY_POINTS = {
    "create_llm": lambda ai, key, url: ai.create_llm("custom", "m", url, key),
    "create_robust_llm": lambda ai, key, url: ai.create_robust_llm("custom", "m", url, key),
    "extract_doc_content": lambda ai, key, url: ai.extract_doc_content("absent.doc", moonshot_key=key),
    "extract_ppt_content": lambda ai, key, url: ai.extract_ppt_content("absent.ppt", api_key=key),
    "extract_pptx_content": lambda ai, key, url: ai.extract_pptx_content("absent.pptx", moonshot_key=key),
    "extract_xls_content": lambda ai, key, url: ai.extract_xls_content("absent.xls", moonshot_key=key),
    "load_document": lambda ai, key, url: ai.load_document("absent.txt", api_key=key),
    "load_document_with_timeout": lambda ai, key, url: ai.load_document_with_timeout(
        "absent.txt", doubao_info={"key": key}
    ),
    "process_directory": lambda ai, key, url: ai.process_directory([], "out", api_key=key),
    "process_directory_with_custom_prompt_priority": lambda ai, key, url: (
        ai.process_directory_with_custom_prompt_priority([], "out", moonshot_key=key)
    ),
    "process_folder_classification": lambda ai, key, url: ai.process_folder_classification([], "out", api_key=key),
    "process_single_file": lambda ai, key, url: ai.process_single_file(
        {"file_path": "absent.txt", "file": "absent.txt"},
        None,
        key,
        False,
        False,
        [],
        "",
        "tesseract",
        set(),
        threading.Lock(),
    ),
    "recognize_image_with_moonshot": lambda ai, key, url: ai.recognize_image_with_moonshot("absent.png", key),
    "recognize_image_with_online_model": lambda ai, key, url: ai.recognize_image_with_online_model(
        "absent.png", key, url, "m"
    ),
    "rename_file_by_content": lambda ai, key, url: ai.rename_file_by_content("absent.txt", None, key, False),
    "rename_files_batch": lambda ai, key, url: ai.rename_files_batch([], None, key, False),
    "rename_single_file_thread_safe": lambda ai, key, url: ai.rename_single_file_thread_safe(
        "absent.txt", None, key, False
    ),
    "test_custom_api": lambda ai, key, url: ai.test_custom_api(url, key),
}


EMPTY_TREE = {"categories": {}, "unclassified": []}


def with_hosts_model(call):
    """An entry point's call with a model that the host made itself, with the key in it."""
    return lambda ai, key, url: call(ai, ai.ChatOpenAI(model="test-model", api_key=key, base_url=url, max_retries=0))


ENTRY_POINTS.update(
    {
        name: with_hosts_model(call)
        for name, call in {
            "are_categories_similar": lambda ai, llm: ai.are_categories_similar("报告", "报表", llm),
            "classify_document": lambda ai, llm: ai.classify_document("预算会议纪要", llm),
            "classify_document_with_custom_prompt_priority": lambda ai, llm: (
                ai.classify_document_with_custom_prompt_priority("预算会议纪要", llm)
            ),
            "classify_folder": lambda ai, llm: ai.classify_folder("2024 预算", llm),
            "intelligent_aggregate_categories": lambda ai, llm: ai.intelligent_aggregate_categories(EMPTY_TREE, llm),
            "match_existing_categories": lambda ai, llm: ai.match_existing_categories("预算", [], llm),
            "merge_similar_categories": lambda ai, llm: ai.merge_similar_categories(EMPTY_TREE, llm=llm),
            "safe_classify_document": lambda ai, llm: ai.safe_classify_document("预算会议纪要", llm),
            "safe_classify_folder": lambda ai, llm: ai.safe_classify_folder("2024 预算", llm),
            "safe_match_existing_categories": lambda ai, llm: ai.safe_match_existing_categories("预算", [], llm),
        }.items()
    }
)


def test_the_table_holds_every_entry_point_that_takes_a_key(ai):
    def takes_a_key(function):
        try:
            parameters = inspect.signature(function).parameters
        except (TypeError, ValueError):
            return False
        return any(name.endswith("_key") or name in ("doubao_info", "llm") for name in parameters)

    # The library classes bound at start-up (ChatOpenAI, OpenAI) are no entry points.
    public = {name for name in dir(ai) if not name.startswith("_") and inspect.isroutine(getattr(ai, name))}
    assert {name for name in public if takes_a_key(getattr(ai, name))} == set(ENTRY_POINTS)


@pytest.mark.parametrize("entry_point", ENTRY_POINTS)
def test_each_key_shape_is_masked_in_every_spelling_after_any_entry_point(
    ai, log, chat_server, shaped_key, entry_point
):
    ENTRY_POINTS[entry_point](ai, shaped_key, chat_server.url)
    for spelling in spellings(shaped_key):
        line = logged(ai, log, f"refused {spelling}!")
        assert "***" in line and not shows(shaped_key, line), (spelling, line)


@pytest.mark.parametrize("shape", ["backslash", "both quotes", "mixed case"])
def test_a_key_that_the_service_quotes_back_is_masked_in_the_log_and_the_returned_texts(
    ai, log, chat_server, tmp_path, shape
):
    key = KEY_SHAPES[shape].format(n=next(_numbers))
    notes = tmp_path / "notes.txt"
    notes.write_text("第三季度 预算会议 纪要", encoding="utf-8")
    # The service quotes the key whole; the client's error shows the body as a repr.
    chat_server.default = reply.unauthorized("full")
    success, message = ai.test_custom_api(chat_server.url, key)
    record = ai.rename_single_file_thread_safe(str(notes), make_model(chat_server, key), key, False)
    assert not success and "401" in message and "***" in message
    assert record["status"] == "error" and "401" in record["error"]
    for text in [message, record["error"], *log.lines()]:
        assert not shows(key, text), text


def test_an_error_that_quotes_an_argument_masks_a_known_key(ai, key):
    ai.load_document("absent.txt", api_key=key)
    for given in (key, key.upper(), repr(key)):
        with pytest.raises(ValueError) as raised:
            ai.create_llm(given, "m", None, key)
        assert str(raised.value) == "不支持的LLM类型: " + ("'***'" if given.startswith("'") else "***")


# Placeholders and passwords that users give as keys: short enough to turn up
# inside ordinary words and numbers.
SHORT_KEYS = ["sk-1234", "98765432", "password", "token-abc123", "k9Xq-2b"]


@pytest.mark.parametrize(
    "key, text",
    [
        ("sk-1234", "TASK-1234_周报.txt"),
        ("sk-1234", "sk-12345 和 ask-1234"),
        ("sk-1234", r"D:\docs\TASK-1234.txt"),
        ("sk-1234", repr("C:\\TASK-1234\n")),
        ("98765432", "电话 13898765432，单号 98765432100"),
        ("password", "mypassword123 passwords_2024"),
        ("token-abc123", "xtoken-abc123y token-abc1234"),
        ("k9Xq-2b", "K9XQ-2B7 ak9xq-2b"),
    ],
)
def test_a_short_key_inside_a_longer_word_or_number_is_ordinary_text(ai, log, key, text):
    ai.load_document("absent.txt", api_key=key)
    assert logged(ai, log, text) == text
    assert ai._mask_secrets(text) == text


@pytest.mark.parametrize("key", SHORT_KEYS)
@pytest.mark.parametrize(
    "context",
    [
        "refused {}!",
        "密钥{}无效",
        "{}",
        "D:\\docs\\{}\\a.txt",
        "key={}&x=1",
        "_{}_周报",
    ],
)
def test_a_short_key_that_stands_on_its_own_is_masked_in_every_spelling(ai, log, key, context):
    ai.load_document("absent.txt", api_key=key)
    for spelling in [*spellings(key), repr(f"line\n{key}\tend")]:
        line = logged(ai, log, context.format(spelling))
        assert "***" in line and not shows(key, line), (spelling, line)


# What services issue: long, and never part of an ordinary word.
REAL_KEYS = [
    "sk-proj-Ab3dEf6hIj9kLm2nOp5qRs8t",
    "sk-ant-api03-Zx8Yw7Vu6Ts5Rq4P",
    "sk-9f8e7d6c5b4a39281716",
    "AIzaSyD4f8-Qm2xw9ZkLp0",
    "0123456789abcdef0123",
]


@pytest.mark.parametrize("key", REAL_KEYS)
def test_a_long_key_is_masked_even_inside_a_word(ai, log, key):
    ai.load_document("absent.txt", api_key=key)
    for spelling in spellings(key):
        for context in ("TASK{}x", "138{}99", "refused {}!", "{}.txt"):
            line = logged(ai, log, context.format(spelling))
            assert "***" in line and not shows(key, line), (spelling, line)
        assert ai._mask_secrets(f"w{spelling}w") != f"w{spelling}w"
