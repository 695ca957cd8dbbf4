"""Result records: one file at a time, and in batches."""

import pathlib
import threading

import httpx
import pytest

from renaming_support import BODY, document, loaded, model, third_of_march  # noqa: F401

import lib.ai as ai
from conftest import TEST_KEY, make_model
from servers import ChatServer, reply


def single(path, llm, **options):
    return ai.rename_single_file_thread_safe(path, llm, TEST_KEY, False, **options)


def batch(paths, llm, is_local=False, api_key=TEST_KEY, **options):
    """Fails, where a direct call would hang the test run."""
    returned = []
    caller = threading.Thread(
        target=lambda: returned.append(ai.rename_files_batch(paths, llm, api_key, is_local, **options)), daemon=True
    )
    caller.start()
    caller.join(60)
    return returned[0]


def names(records):
    return [record["new_filename"] for record in records]


def raising(error):
    def fail(*args, **kwargs):
        raise error

    return fail


@pytest.fixture
def factory(monkeypatch):
    """The keywords of each call of the model factory, whose models answer "自建"."""
    calls = []
    monkeypatch.setattr(ai, "create_robust_llm", lambda **settings: calls.append(settings) or model("自建"))
    return calls


@pytest.mark.parametrize("index, total, reported", [(0, 3, [33]), (28, 100, [28]), (3, 2, [200]), (0, 0, [])])
def test_success_record_and_progress(loaded, log, index, total, reported):
    loaded(BODY)
    seen = []
    record = single(r"C:\d/e\a.txt", model("预算"), progress_callback=seen.append, file_index=index, total_files=total)
    assert list(record.items()) == [
        ("original_path", r"C:\d/e\a.txt"),
        ("original_filename", "a.txt"),
        ("new_filename", "预算.txt"),
        ("status", "success"),
        ("error", None),
    ]
    assert seen == reported
    assert log.lines()[0] == f"开始重命名文件 ({index + 1}/{total}): a.txt"
    assert log.lines()[-1] == f"文件重命名成功 ({index + 1}/{total}): a.txt -> 预算.txt"


@pytest.mark.parametrize(
    "answers, callback",
    [([OSError("坏了")], None), (["No change", OSError("坏了")], None), (["预算"], raising(OSError("坏了")))],
)
def test_a_failure_keeps_the_old_name_and_does_not_stick(document, log, answers, callback):
    record = single(document(), model(*answers), progress_callback=callback, total_files=1)
    assert list(record.values())[1:] == ["report.txt", "report.txt", "error", "重命名文件时出错: 坏了"]
    assert log.entries()[-1] == ("error", "文件重命名失败 (1/1): report.txt - 重命名文件时出错: 坏了")
    assert single(document(), model("预算"))["status"] == "success"


def test_names_that_only_look_like_failures_are_successes(document):
    assert single(document(), model("文件_03031405"))["status"] == "success"
    record = single(document("a.xyz"), model("unused"))
    assert (record["status"], record["new_filename"]) == ("success", "文件_03031405.xyz")


def test_failures_are_seen_through_a_hosts_wrapper(document, monkeypatch):
    real = ai.rename_file_by_content
    monkeypatch.setattr(ai, "rename_file_by_content", lambda **kw: [real(**kw), real(**kw)][-1].upper())
    assert single(document(), model(OSError(), "budget"))["new_filename"] == "BUDGET.TXT"
    assert single(document(), model("budget", OSError()))["status"] == "error"


def test_batch_against_a_service(document, tmp_path, chat_server, log, default_socket_timeout):
    paths = [document(f"f{i}.txt", f"{BODY} <{i}>") for i in range(8)]
    before = {path: path.read_bytes() for path in tmp_path.iterdir()}

    def answer(request):
        number = int(request.messages[1]["content"].split("<")[1][0])
        return reply.unauthorized("full") if number == 5 else reply.text(f"<think>…</think>\n纪要{number}")

    chat_server.handler = answer
    for _ in range(2):
        log.clear()
        records = batch(paths + paths[:1], make_model(chat_server), max_workers=3, api_base=chat_server.url)
        assert names(records) == ["f5.txt" if i == 5 else f"纪要{i}.txt" for i in [*range(8), 0]]
        assert "401" in records[5]["error"] and "SECRET" not in records[5]["error"]
        assert log.lines()[-1] == "批量重命名完成: 成功 8 个，失败 1 个"
    assert {request.model for request in chat_server.api_requests} == {"test-model"}
    assert {path: path.read_bytes() for path in tmp_path.iterdir()} == before


def test_order_callbacks_and_one_model_per_worker(monkeypatch, factory):
    paths = [f"{i}.txt" for i in range(9)]
    together, last_done = threading.Barrier(3), threading.Event()
    models, events = {}, {}

    def rename(file_path, llm, **settings):
        assert threading.current_thread().daemon
        models.setdefault(threading.get_ident(), set()).add(id(llm))
        if file_path in paths[:3]:
            together.wait(30)
        if file_path == paths[0]:
            last_done.wait(30)
        return "new" + file_path

    def note(*event):
        events.setdefault(threading.get_ident(), []).append(event)
        if event[0] == paths[-1]:
            last_done.set()

    monkeypatch.setattr(ai, "rename_file_by_content", rename)
    records = batch(paths, object(), max_workers=3, api_base="b", status_callback=note, progress_callback=note)
    assert names(records) == ["new" + path for path in paths]
    assert len(factory) == 3 and [len(used) for used in models.values()] == [1, 1, 1]
    for seen in events.values():
        assert [len(event) for event in seen] == [2, 1] * (len(seen) // 2)
        assert all(record is records[paths.index(path)] for path, record in seen[::2])
    assert sum(map(len, events.values())) == 18
    assert any(seen[-1] == (100,) for seen in events.values())


@pytest.mark.parametrize(
    "client, is_local, options, made",
    [
        ("public", False, {}, ("openai", "public-model", None)),
        ("public", False, {"api_base": "", "model_name": "m"}, ("openai", "m", "")),
        # A client at an address of its own: the workers' models are made from it.
        ("own address", False, {}, None),
        ("own address", False, {"api_base": "", "model_name": "m"}, None),
        ("own address", False, {"api_base": "b"}, ("custom", "test-model", "b")),
        (
            "other",
            True,
            {"api_base": "builtin://local", "model_name": ""},
            ("custom", "gpt-3.5-turbo", "builtin://local"),
        ),
        ("own address", True, {}, None),
        ("other", False, {"api_base": ""}, None),
    ],
)
def test_which_model_a_worker_uses(document, chat_server, factory, client, is_local, options, made):
    chat_server.default = reply.text("原有")
    llm = {
        "public": lambda: ai.create_llm("openai", "public-model", None, TEST_KEY),
        "own address": lambda: make_model(chat_server),
        "other": lambda: model("原有"),
    }[client]()
    assert names(batch([document()], llm, is_local, **options)) == ["自建.txt" if made else "原有.txt"]
    if made:
        kind, name, address = made
        address = chat_server.url if address == "SERVER" else address
        rest = dict(api_key=TEST_KEY, max_retries=3, timeout=120)
        assert factory == [dict(llm_type=kind, model_name=name, api_base=address, **rest)]
    else:
        assert factory == []
        # The caller's model answered, or its copies did, under its own name.
        assert {request.model for request in chat_server.api_requests} <= {"test-model"}


def test_a_failing_factory_is_tried_once_and_the_callers_model_serves(document, monkeypatch, log):
    tries = []
    monkeypatch.setattr(ai, "create_robust_llm", lambda **settings: tries.append(1) or 1 / 0)
    assert names(batch([document()] * 3, model("原有"), max_workers=1, api_base="b")) == ["原有.txt"] * 3
    assert tries == [1]
    assert not any("独立的 LLM" in line for line in log.lines())


@pytest.mark.parametrize("max_workers, started", [(0, 1), (-2, 1), (10**30, 3)])
def test_worker_count(document, log, max_workers, started):
    assert names(batch([document()] * 3, model("预算"), max_workers=max_workers)) == ["预算.txt"] * 3
    # A thread that an earlier test left running may log beside the batch.
    assert [line for line in log.lines() if "重命名" in line][:2] == [
        f"开始批量重命名 3 个文件，使用 {max_workers} 个线程",
        f"🚀 使用 {started} 线程并行重命名（用户设置: {max_workers}）",
    ]


def test_empty_list_and_wrong_types(log):
    assert batch([], None) == []
    with pytest.raises(TypeError, match="max_workers"):
        ai.rename_files_batch([], None, "", False, max_workers=True)
    assert log.lines() == []


def test_elements_that_are_no_texts_get_error_records(document):
    paths = [None, pathlib.Path("d/a.txt"), document()]
    seen = []
    records = batch(paths, model("预算"), max_workers=1, progress_callback=seen.append)
    assert [record["original_path"] for record in records] == paths
    assert names(records) == ["", "a.txt", "预算.txt"]
    assert all(record["error"].startswith("线程执行出错: ") for record in records[:2])
    assert seen == [33, 66, 100]


@pytest.mark.parametrize("error", [ValueError("停"), SystemExit("停")])
def test_failing_callbacks_cost_no_file(document, log, error):
    fail = raising(error)
    records = batch([document()] * 3, model("预算"), max_workers=1, status_callback=fail, progress_callback=fail)
    assert names(records) == ["预算.txt"] * 3
    assert log.lines("error") == ["状态回调出错: 停", "进度回调出错: 停"] * 3


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_a_worker_outlives_an_exit_and_a_failing_logger(document, log, monkeypatch):
    monkeypatch.setattr(log, "error", raising(OSError("disk full")))
    llm = model(SystemExit("停"), "预算")
    records = batch([document()] * 2, llm, max_workers=1, status_callback=raising(ValueError()))
    assert [record["error"] for record in records] == ["线程执行出错: 停", None]


def test_an_interrupted_batch_starts_no_further_file(monkeypatch):
    workers, in_flight, interrupted = [], threading.Event(), threading.Event()

    def rename(**settings):
        workers.append(threading.current_thread())
        in_flight.set()
        interrupted.wait(30)

    class InterruptedQueue(ai.Queue):
        def join(self):
            in_flight.wait(30)
            raise KeyboardInterrupt

    monkeypatch.setattr(ai, "rename_file_by_content", rename)
    monkeypatch.setattr(ai, "Queue", InterruptedQueue)
    with pytest.raises(KeyboardInterrupt):
        ai.rename_files_batch(["a", "b", "c"], None, "", True, max_workers=1)
    interrupted.set()
    workers[0].join(30)
    assert len(workers) == 1


# A local server needs no key, and the user may give none: the caller's client has one.
@pytest.mark.parametrize("given_key", [TEST_KEY, ""], ids=["key", "no key"])
def test_a_local_users_workers_overlap_at_the_callers_own_address(document, chat_server, monkeypatch, given_key):
    paths = [document(f"f{i}.txt", f"{BODY} <{i}>") for i in range(10)]
    loaded_as_local = []
    real_load = ai.load_document
    monkeypatch.setattr(
        ai,
        "load_document",
        lambda *args, **kwargs: loaded_as_local.append(kwargs["is_local"]) or real_load(*args, **kwargs),
    )
    together = threading.Condition()
    waiting, most, gave_up = 0, 0, False

    def answer(request):
        # Holds each request until five are in at once; a server that never
        # sees five gives up after a while, rather than after every file.
        nonlocal waiting, most, gave_up
        with together:
            waiting += 1
            most = max(most, waiting)
            together.notify_all()
            gave_up = not together.wait_for(lambda: most >= 5 or gave_up, 3) or gave_up
            waiting -= 1
        number = request.messages[1]["content"].split("<")[1][0]
        return reply.text(f"<think>…</think>\n纪要{number}")

    chat_server.handler = answer
    records = batch(paths, make_model(chat_server), True, given_key, max_workers=5)
    assert names(records) == [f"纪要{i}.txt" for i in range(10)]
    assert most == 5 and not gave_up
    assert loaded_as_local == [True] * 10
    assert {request.api_key for request in chat_server.api_requests} == {TEST_KEY}


LOCAL_KEY = "sk-local-9Qz7wR2vT5yU8xK4mP"
HEADER = ("X-Workspace", "docs-7")


@pytest.fixture
def local_server():
    with ChatServer() as server:
        yield server


def accepting_only(server, key, header=None):
    """The server answers requests with its own key (and header) only, as a
    real one does: a 401 that quotes the key, else reasoning and a quoted name
    from the file's number."""

    def answer(request):
        if request.api_key != key or (header and request.headers.get(header[0].lower()) != header[1]):
            return reply.unauthorized("full")
        number = request.messages[1]["content"].split("<")[1][0]
        return reply.text(f"<think>用户要一个文件名。</think>\n文件名：“纪要{number}”")

    server.handler = answer


def local_client(server, header_by, **settings):
    """The host's own client for its local server, with a key and a header of its own."""
    if header_by == "model":
        settings["default_headers"] = dict([HEADER])
    else:
        settings["http_client"] = httpx.Client(headers=dict([HEADER]))
    return ai.ChatOpenAI(model="qwen-local", api_key=LOCAL_KEY, base_url=server.url, **settings)


@pytest.mark.parametrize("header_by", ["model", "http client"])
@pytest.mark.parametrize("is_local", [False, True])
@pytest.mark.parametrize("to", ["caller's address", "api_base"])
def test_each_key_goes_only_to_its_own_service(document, chat_server, local_server, header_by, is_local, to):
    paths = [document(f"f{i}.txt", f"{BODY} <{i}>") for i in range(6)]
    online = chat_server
    accepting_only(online, TEST_KEY)
    accepting_only(local_server, LOCAL_KEY, HEADER)
    llm = local_client(local_server, header_by)
    options = {"api_base": online.url} if to == "api_base" else {}
    expected = [f"纪要{i}.txt" for i in range(6)]

    def run():
        return names(batch(paths, llm, is_local, max_workers=3, **options))

    # Twice, then two batches at once.
    assert run() == expected
    assert run() == expected
    together = []
    callers = [threading.Thread(target=lambda: together.append(run())) for _ in range(2)]
    for caller in callers:
        caller.start()
    for caller in callers:
        caller.join(60)
    assert together == [expected, expected]

    used, unused = (online, local_server) if to == "api_base" else (local_server, online)
    assert len(used.api_requests) == 24 and unused.api_requests == []
    if used is local_server:
        assert {(r.api_key, r.model, r.headers.get(HEADER[0].lower())) for r in used.api_requests} == {
            (LOCAL_KEY, "qwen-local", HEADER[1])
        }
    else:
        assert {request.api_key for request in used.api_requests} == {TEST_KEY}


def test_the_callers_own_time_out_holds_in_the_workers(document, local_server, log):
    local_server.default = reply.slow(5, reply.text("纪要"))
    llm = local_client(local_server, "model", timeout=0.2, max_retries=0)
    records = batch([document(f"f{i}.txt") for i in range(3)], llm, max_workers=3)
    assert [record["status"] for record in records] == ["error"] * 3
    assert all("timed out" in record["error"].lower() for record in records)
    assert sum("独立的 LLM" in line for line in log.lines()) == 3
