"""Directory runs against chatty and reasoning models, on a loopback service:
a reply that holds no answer is a failed request, a folder's name in everyday
dress is that folder, and fields written as plain text are read. The host's
cache is looked at after every run."""

import threading

import pytest

from pipeline_support import clock, make_files, tree_names  # noqa: F401  (fixture)

from conftest import TEST_KEY
from lib.async_scanner import cache_manager, thread_manager
from servers import ChatServer, reply

# A reasoning model that reached its token limit while still thinking.
CUT_OFF = "<think>这份文件提到预算和报表，应该归到财务。不过也可能是" + "工作文件、" * 400
NO_ANSWER = ["", "   \n", CUT_OFF, "<THINK>Let me see: budget, so Finance", "<think>想好了。</think>"]
FINANCE = {"category": "财务", "subcategory": "报表", "confidence": 0.9}


@pytest.fixture
def host():
    cache_manager.clear()
    thread_manager.workers, thread_manager.error = 2, None
    yield
    cache_manager.clear()


def by_prompt(classify, match=None, similar=lambda a, b: "0"):
    """A handler that answers classification, matching and similarity
    requests each in its own way; each answer may depend on the request's text."""

    def handler(request):
        text = str(request.messages[-1]["content"])
        if text.startswith("类别1: "):
            first, second = (line.split(": ", 1)[1] for line in text.splitlines()[:2])
            return reply.text(similar(first, second))
        chosen = match if "可选的分类列表" in text or "Available classification list" in text else classify
        answer = chosen(text) if callable(chosen) else chosen
        return answer if not isinstance(answer, str) else reply.text(answer)

    return handler


def organise(ai, server, records, out, **kwargs):
    kwargs.setdefault("enable_aggregation", False)
    return ai.process_directory(
        records, str(out), llm_type="custom", api_base=server.url, api_key=TEST_KEY, model_name="m", **kwargs
    )


def cached_categories(records):
    """{file: cached category} of the records that the host's cache holds."""
    cached = {}
    for record in records:
        entry = cache_manager.store.get(f"key::{record['file_path']}")
        if entry is not None:
            cached[record["file"]] = entry["classification"]["category"]
    return cached


def statistics(log):
    lines = [str(m) for m in log.lines("info")]
    return [m for m in lines if m.startswith(("成功处理: ", "处理失败: "))]


def budget_files(directory, count=4):
    return make_files(directory, [(f"预算{i}.txt", f"预算 报表 {i}") for i in range(count)])


@pytest.mark.parametrize("answer", NO_ANSWER, ids=["empty", "blank", "cut-off", "cut-off-upper", "only-reasoning"])
def test_a_reply_without_an_answer_fails_the_file_and_is_not_cached(
    ai, chat_server, host, tmp_path, log, clock, answer
):
    records = budget_files(tmp_path / "in")
    chat_server.handler = by_prompt(answer)
    tree = organise(ai, chat_server, records, tmp_path / "out")
    assert tree["categories"] == {}
    assert {e["filename"]: e["error"] for e in tree["unclassified"]} == {r["file"]: "LLM的回答为空" for r in records}
    assert statistics(log) == ["成功处理: 0", "处理失败: 4"]
    # Each stage asked once, as after any failed request.
    assert len(chat_server.api_requests) == 3 * len(records)
    assert "分类尝试 1 失败: LLM的回答为空" in log.lines("warning")
    assert cache_manager.store == {}

    # Once the model answers, the next run asks again and gets the answer.
    chat_server.reset()
    chat_server.handler = by_prompt(reply.json(FINANCE))
    log.clear()
    tree = organise(ai, chat_server, records, tmp_path / "out")
    assert tree_names(tree) == {"财务": {"报表": [r["file"] for r in records]}}
    assert len(chat_server.api_requests) == len(records)
    assert statistics(log) == ["成功处理: 4", "处理失败: 0"]
    assert cached_categories(records) == {r["file"]: "财务" for r in records}


def test_two_runs_at_once_one_of_them_cut_off(ai, host, tmp_path, log, clock):
    good_records = budget_files(tmp_path / "good", 3)
    cut_records = make_files(tmp_path / "cut", [(f"纪要{i}.txt", f"会议纪要 {i}") for i in range(3)])
    trees = {}
    with ChatServer() as good, ChatServer() as cut:
        good.handler = by_prompt(reply.json(FINANCE))
        cut.handler = by_prompt(CUT_OFF)

        def run(name, server, records):
            trees[name] = organise(ai, server, records, tmp_path / f"out-{name}")

        threads = [
            threading.Thread(target=run, args=("good", good, good_records)),
            threading.Thread(target=run, args=("cut", cut, cut_records)),
        ]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(120)
    assert tree_names(trees["good"]) == {"财务": {"报表": [r["file"] for r in good_records]}}
    assert trees["cut"]["categories"] == {}
    assert [e["error"] for e in trees["cut"]["unclassified"]] == ["LLM的回答为空"] * 3
    assert cached_categories(good_records + cut_records) == {r["file"]: "财务" for r in good_records}


@pytest.mark.parametrize("match_answer", ["", CUT_OFF, "**"], ids=["empty", "cut-off", "emphasis-only"])
@pytest.mark.parametrize(
    "classify_answer, placed",
    [
        (reply.json({"category": "工作文件", "subcategory": "预算", "confidence": 0.8}), {"工作文件": "预算"}),
        ("", None),
        (CUT_OFF, None),
    ],
    ids=["classifier-answers", "classifier-empty", "classifier-cut-off"],
)
def test_matching_without_an_answer_is_no_match(
    ai, chat_server, host, tmp_path, log, clock, match_answer, classify_answer, placed
):
    records = budget_files(tmp_path / "in", 2)
    (tmp_path / "out" / "财务").mkdir(parents=True)
    chat_server.handler = by_prompt(classify_answer, match=match_answer)
    tree = organise(ai, chat_server, records, tmp_path / "out", match_existing=True)
    assert "匹配分类时出错: LLM的回答为空" in log.lines("error")
    names = [r["file"] for r in records]
    if placed:
        # The classifier decides, as after a failed match.
        ((category, subcategory),) = placed.items()
        assert tree_names(tree) == {category: {subcategory: names}}
        assert cached_categories(records) == {n: category for n in names}
    else:
        assert tree["categories"] == {}
        assert [e["error"] for e in tree["unclassified"]] == ["LLM的回答为空"] * 2
        assert statistics(log) == ["成功处理: 0", "处理失败: 2"]
        assert cache_manager.store == {}


def bare(name):
    return name.strip(" 「」“”\"'。.").lower()


@pytest.mark.parametrize(
    "language, folders, answers, expected",
    [
        (
            "Chinese",
            ["财务", "02.发票", "Q1 Sales"],
            {"a": "财务。", "b": "「02.发票」", "c": "q1 sales", "d": "财务", "e": " “Q1 SALES”。 "},
            {"财务": ["a", "d"], "02.发票": ["b"], "Q1 Sales": ["c", "e"]},
        ),
        (
            "English",
            ["Reports", "Invoices"],
            {"a": "reports.", "b": '"INVOICES"', "c": "**Reports**"},
            {"Reports": ["a", "c"], "Invoices": ["b"]},
        ),
    ],
    ids=["chinese", "english"],
)
def test_a_dressed_name_is_the_existing_folder(
    ai, chat_server, host, tmp_path, log, clock, language, folders, answers, expected
):
    for folder in folders:
        (tmp_path / "out" / folder).mkdir(parents=True)
    records = make_files(tmp_path / "in", [(f"{k}.txt", f"文件 {k}") for k in answers])

    def match(text):
        (key,) = [k for k in answers if f"文件 {k}" in text]
        return answers[key]

    thread_manager.workers = 1
    chat_server.handler = by_prompt(
        reply.json({"category": "新类别", "subcategory": "x", "confidence": 0.5}),
        match=match,
        similar=lambda a, b: "1" if bare(a) == bare(b) else "0",
    )
    tree = organise(ai, chat_server, records, tmp_path / "out", match_existing=True, language=language)
    # Under the folders' own names, matched at 1.0; nothing merged away.
    assert {c: sorted(node["general"]) for c, node in tree_names(tree).items()} == {
        name: sorted(f"{k}.txt" for k in keys) for name, keys in expected.items()
    }
    confidences = {e["confidence"] for c in tree["categories"].values() for e in c["subcategories"]["general"]["files"]}
    assert confidences == {1.0}
    assert cached_categories(records) == {f"{k}.txt": name for name, keys in expected.items() for k in keys}


@pytest.mark.parametrize(
    "answer, category, confidence",
    [
        ("category: 财务\nconfidence: 0.9", "财务", 0.9),
        ("分类：财务", "财务", 0.5),
        ("**分类**：财务\n**置信度**：0.85", "财务", 0.85),
        ("<think>看起来是预算。</think>\n类别：「财务」。\n置信度：90%", "财务", 0.9),
        ("Category: Finance, Subcategory: Budget, Confidence: 0.7", "Finance", 0.7),
    ],
)
def test_plain_text_fields_are_read_in_a_run(ai, chat_server, host, tmp_path, log, clock, answer, category, confidence):
    records = budget_files(tmp_path / "in", 2)
    chat_server.handler = by_prompt(answer)
    tree = organise(ai, chat_server, records, tmp_path / "out")
    assert list(tree["categories"]) == [category]
    (node,) = tree["categories"][category]["subcategories"].values()
    assert {e["confidence"] for e in node["files"]} == {confidence}
    assert cached_categories(records) == {r["file"]: category for r in records}
