"""Keys stay out of log lines and returned error texts, whichever way they came in."""

import itertools
import threading

import pytest

from pipeline_support import make_files

from lib import custom_prompt_priority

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


@pytest.mark.parametrize("unit", ["a", "a*", "a.", "a..", "sk-", "://", "api_key=", "?a=", ": ", "bearer ", " "])
def test_masking_gets_through_any_long_text(ai, unit):
    # Anything quadratic would take hours here.
    assert ai._mask_secrets(unit * 500_000 + " sk-abc123def456").endswith("***")
