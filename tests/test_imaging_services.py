"""The recognisers that ask a service: Moonshot, the user's vision model and the
local LLaVA, through the host's service module and against loopback servers."""

import base64
import io
import os
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest
from PIL import Image

from loading_support import block_import, body, hosts, make_image_pdf, make_png, private_tmp  # noqa: F401

from conftest import OTHER_TEST_KEY, TEST_KEY, run_host_json
from servers import NOWHERE, reply
from servers.extraction import Upload

NO_HOST = ("warning", "⚠️ api_manager 导入失败，使用备用方案")
EXTRACTED = "  增值税专用发票 No. 20240117\n"


def refusal(code, message):
    """An error status that the client does not retry."""
    return reply.status(code, {"error": {"message": message}}, {"x-should-retry": "false"})


def lines_above_debug(log):
    return [entry for entry in log.entries() if entry[0] != "debug"]


@pytest.fixture
def picture(tmp_path):
    return make_png(tmp_path / "发票 {1}.png", size=(2000, 300))


def test_default_addresses():
    code = "import json, lib.ai as ai; print(json.dumps([ai.MOONSHOT_BASE_URL, ai.OLLAMA_GENERATE_URL]))"
    assert run_host_json(code) == ["https://api.moonshot.cn/v1", "http://127.0.0.1:11434/api/generate"]


@pytest.mark.parametrize(
    "name, arguments, refused",
    [
        ("_get_thread_local_client", (TEST_KEY, None), "api_base"),
        ("recognize_image_with_moonshot", ("a.png", None), "api_key"),
        ("recognize_image_with_online_model", ("a.png", TEST_KEY, NOWHERE, None), "model_name"),
        ("recognize_image_with_llava", ("a.png", True), "max_chars"),
        ("compress_image_for_api", ("a.png", 1024.0), "max_size"),
        ("recognize_image_with_basic_ocr", (None,), "image_path"),
    ],
)
def test_wrong_argument_is_refused_before_any_work(ai, log, name, arguments, refused):
    with pytest.raises(TypeError, match=refused):
        getattr(ai, name)(*arguments)
    assert log.entries() == []


@pytest.mark.parametrize(
    "service, name, arguments",
    [
        ("moonshot", "recognize_image_with_moonshot", ("a.png", TEST_KEY)),
        ("online", "recognize_image_with_online_model", ("a.png", TEST_KEY, NOWHERE, "vision")),
    ],
)
class TestHostService:
    def test_its_result_or_error_passes_unchanged(self, ai, log, hosts, service, name, arguments):
        script, recognise = hosts.api.scripts[service], getattr(ai, name)
        for script.result in ("longer than three", "", None):
            assert recognise(*arguments, max_chars=3) == script.result
        assert script.calls == [(*arguments, 3)] * 3
        script.result = ["no text"]
        with pytest.raises(TypeError):
            recognise(*arguments)
        script.error = RuntimeError("quota")
        with pytest.raises(RuntimeError, match="quota"):
            recognise(*arguments)
        assert log.entries() == []

    def test_every_import_error_leads_to_the_fallback(self, ai, log, hosts, monkeypatch, service, name, arguments):
        monkeypatch.setattr(ai, f"_{name}_fallback", lambda *given: given)
        hosts.api.scripts[service].error = ImportError("inside the host")
        results = [getattr(ai, name)(*arguments)]
        monkeypatch.setitem(sys.modules, "lib.api_manager", type(sys)("without the function"))
        results.append(getattr(ai, name)(*arguments))
        block_import(monkeypatch, "lib.api_manager")
        results.append(getattr(ai, name)(*arguments))
        assert results == [(*arguments, 5000)] * 3
        assert log.entries() == [NO_HOST] * 3


def test_one_client_for_each_thread_key_and_address(ai, log):
    def clients():
        pairs = [(TEST_KEY, NOWHERE), (TEST_KEY, NOWHERE), (OTHER_TEST_KEY, NOWHERE), (TEST_KEY, NOWHERE + "/v1")]
        return [ai._get_thread_local_client(*pair) for pair in pairs]

    made = []
    for name in "ab":
        with ThreadPoolExecutor(1, name) as pool:
            made += pool.submit(clients).result()
    assert made[0] is made[1]
    assert len({id(client._client) for client in made}) == 6
    assert (made[0].max_retries, made[0].timeout.read, made[0].timeout.connect) == (1, 60, 10)
    assert log.entries() == [("debug", f"🔧 为线程 {name}_0 创建新的 OpenAI 客户端") for name in "aaabbb"]


def test_a_client_that_cannot_be_made_is_not_kept(ai, log, monkeypatch):
    def twice():
        with monkeypatch.context() as patch:
            block_import(patch, "openai")
            with pytest.raises(ImportError):
                ai._get_thread_local_client(TEST_KEY, NOWHERE)
        return ai._get_thread_local_client(TEST_KEY, NOWHERE)

    with ThreadPoolExecutor(1, "c") as pool:
        assert pool.submit(twice).result().api_key == TEST_KEY
    assert log.entries() == [("debug", "🔧 为线程 c_0 创建新的 OpenAI 客户端")]


# ---------------------------------------------------------------------------
# Moonshot


def test_moonshot_uploads_reads_and_deletes(ai, log, moonshot_server, picture):
    moonshot_server.text = EXTRACTED
    assert ai.recognize_image_with_moonshot(str(picture), TEST_KEY) == EXTRACTED
    assert ai.recognize_image_with_moonshot(str(picture), TEST_KEY, 3) == "  增"
    assert moonshot_server.stages == ["upload", "content", "delete"] * 2
    assert {(u.filename, u.data) for u in moonshot_server.uploads} == {(picture.name, picture.read_bytes())}
    assert {(r.api_key, r.connection) for r in moonshot_server.requests} == {(TEST_KEY, 1)}
    assert moonshot_server.stored == {}
    assert lines_above_debug(log) == 2 * [
        NO_HOST,
        ("info", "🌙 [备用模式] 开始使用Moonshot API识别图片: 发票 {1}.png"),
        ("info", f"✅ Moonshot API 识别成功，内容长度: {len(EXTRACTED)} 字符"),
    ]


@pytest.mark.parametrize(
    "content, expected",
    [
        (reply.json({"content": "123456"}), "123456"),
        (reply.json({"content": " 12345 "}), "a guess"),
        (reply.json({"content": None}), "a guess"),
        (reply.json({}), "a guess"),
        (reply.text(" not JSON 11 "), "not JSON 11"),
        (reply.text(" no JSON 10 "), "a guess"),
    ],
)
def test_moonshot_guesses_from_the_name_when_too_little_is_read(ai, log, moonshot_server, picture, content, expected):
    moonshot_server.replies["content"] = content
    moonshot_server.default = reply.text("a guess, cut")
    assert ai.recognize_image_with_moonshot(str(picture), TEST_KEY, max(len(expected), 7)) == expected
    success = ("info", f"✅ Moonshot API 识别成功，内容长度: {len(expected)} 字符")
    assert lines_above_debug(log)[2:] == [success] * (expected != "a guess")
    if expected == "a guess":
        prompt = "图片文件 发票 {1}.png 无法直接提取文字。请简要描述：1.可能的图片类型 2.建议的分类。限50字内。"
        assert moonshot_server.stages == ["upload", "content", "delete", "chat"]
        assert moonshot_server.requests[-1].json == {
            "model": "moonshot-v1-8k",
            "messages": [{"role": "user", "content": prompt}],
            "max_tokens": 100,
            "temperature": 0.1,
        }


UNREADABLE = ("warning", "⚠️ Moonshot API无法解析此图片内容")
FAILED = ("error", "❌ Moonshot API识别失败")


@pytest.mark.parametrize(
    "stage, answer, line",
    [
        ("upload", refusal(400, "bad file"), UNREADABLE),
        ("upload", reply.unauthorized("full"), FAILED),
        ("content", refusal(500, "text extract error"), UNREADABLE),
        ("content", refusal(422, "没有解析出内容"), UNREADABLE),
        ("content", reply.drop(), FAILED),
        ("content", reply.json(["no object"]), FAILED),
        ("content", reply.json({"content": 0}), FAILED),
        ("chat", reply.status(200, {"choices": [{"message": {"content": None}}]}), FAILED),
    ],
)
def test_moonshot_failure_gives_no_text_and_leaves_no_upload(ai, log, moonshot_server, picture, stage, answer, line):
    moonshot_server.replies[stage] = moonshot_server.default = answer
    assert ai.recognize_image_with_moonshot(str(picture), TEST_KEY) == ""
    assert [(level, text.split(": ")[0]) for level, text in lines_above_debug(log)[2:]] == [line]
    assert len(moonshot_server.uploads) == (stage != "upload")
    assert moonshot_server.stored == {}
    # An error status says that nothing was stored: no search for it.
    assert "list" not in moonshot_server.stages


def test_an_interrupt_passes_and_leaves_no_upload(ai, moonshot_server, picture, monkeypatch):
    def interrupt(**_):
        raise KeyboardInterrupt

    monkeypatch.setattr(ai._get_thread_local_client(TEST_KEY, moonshot_server.url).files, "content", interrupt)
    with pytest.raises(KeyboardInterrupt):
        ai.recognize_image_with_moonshot(str(picture), TEST_KEY)
    assert moonshot_server.stages == ["upload", "delete"]


def test_a_key_that_the_service_quotes_is_not_logged(ai, log, moonshot_server, picture):
    moonshot_server.replies["upload"] = reply.unauthorized("full")
    # Not shaped like a key, so it is masked only because the call made it known.
    assert ai.recognize_image_with_moonshot(str(picture), "plainSECRETofthefileservice") == ""
    (line,) = log.lines("error")
    assert line.startswith("❌ Moonshot API识别失败: ") and "***" in line


def test_a_failing_deletion_changes_nothing(ai, log, moonshot_server, picture):
    moonshot_server.text = EXTRACTED
    moonshot_server.replies["delete"] = refusal(500, "busy")
    assert ai.recognize_image_with_moonshot(str(picture), TEST_KEY) == EXTRACTED
    assert log.lines("warning") + log.lines("error") == [NO_HOST[1]]


@pytest.mark.skipif(sys.platform != "linux", reason="needs a file name of arbitrary bytes")
def test_a_name_that_is_not_unicode_is_still_sent(ai, moonshot_server, picture):
    path = picture.rename(picture.with_name(os.fsdecode(b"scan\xff.png")))
    moonshot_server.default = reply.text("a guess")
    assert ai.recognize_image_with_moonshot(str(path), TEST_KEY) == "a guess"
    assert [(u.filename, u.data) for u in moonshot_server.uploads] == [("scan\ufffd.png", path.read_bytes())]


def test_a_scanned_pdf_reaches_the_service_page_by_page(ai, hosts, moonshot_server, tmp_path, private_tmp):
    hosts.ocr.result = ("", "none")
    moonshot_server.text = lambda upload: f"the words on {upload.id}"
    path = make_image_pdf(tmp_path / "scan.pdf", [["one"], ["two"]])
    assert body(ai.load_document(str(path), 5000, TEST_KEY), "scan") == (
        "--- PDF第1页 ---\nthe words on file-1\n\n--- PDF第2页 ---\nthe words on file-2"
    )
    assert [Image.open(io.BytesIO(upload.data)).format for upload in moonshot_server.uploads] == ["PNG"] * 2
    assert moonshot_server.stored == {}


def test_an_unreadable_office_file_reaches_the_service_whole(ai, moonshot_server, tmp_path):
    path = tmp_path / "broken.docx"
    path.write_bytes(b"\x00\x01\r\n" * 10)
    moonshot_server.text = "合同条款" * 20
    assert body(ai.load_document(str(path), 5000, TEST_KEY), "broken") == moonshot_server.text
    assert [upload.data for upload in moonshot_server.uploads] == [path.read_bytes()]


# ---------------------------------------------------------------------------
# The user's vision model


@pytest.fixture
def ask_vision_model(ai, chat_server, monkeypatch):
    block_import(monkeypatch, "lib.api_manager")

    def ask(path, *rest, key=TEST_KEY):
        return ai.recognize_image_with_online_model(str(path), key, chat_server.url, "vision", *rest)

    return ask


def test_vision_model_gets_the_compressed_picture(ai, log, chat_server, ask_vision_model, picture):
    chat_server.default = reply.text(" 一张发票" * 60)
    assert ask_vision_model(picture, 7) == " 一张发票 一"
    entries = lines_above_debug(log)
    assert entries[:2] == [NO_HOST, ("info", "🤖 [备用模式] 开始使用在线模型识别图片: vision, 图片: 发票 {1}.png")]
    assert entries[-1] == ("info", "🤖 在线模型 vision 识别成功，内容长度: 300 字符")
    jpeg = base64.b64encode(ai.compress_image_for_api(str(picture), 1024, 70)).decode()
    parts = [
        {"type": "text", "text": "简要描述图片：1.文字内容 2.类型 3.主题（限50字）"},
        {"type": "image_url", "image_url": {"url": f"data:image/jpeg;base64,{jpeg}"}},
    ]
    assert [request.json for request in chat_server.requests] == [
        {"model": "vision", "messages": [{"role": "user", "content": parts}], "max_tokens": 200}
    ]


@pytest.mark.parametrize(
    "answer",
    [
        reply.unauthorized("full"),
        reply.malformed(),
        reply.status(200, {"choices": []}),
        reply.status(200, {"choices": [{"message": {"content": None}}]}),
    ],
)
def test_vision_model_failure_gives_no_text(log, chat_server, ask_vision_model, picture, answer):
    chat_server.default = answer
    # Not shaped like a key, so it is masked only because the call made it known.
    assert ask_vision_model(picture, key="plainSECRETofthevisionmodel") == ""
    (line,) = log.lines("error")
    assert line.startswith("❌ 在线模型 vision 识别失败: ")


def test_requests_of_several_threads_overlap(ai, chat_server, moonshot_server, ask_vision_model, picture):
    all_in_flight = threading.Barrier(4, timeout=30)

    def answer(_):
        all_in_flight.wait()
        return "together"

    moonshot_server.text = answer
    chat_server.handler = lambda request: reply.text(answer(request))
    with ThreadPoolExecutor(4) as pool:
        calls = [pool.submit(ask_vision_model, picture) for _ in range(2)]
        calls += [pool.submit(ai.recognize_image_with_moonshot, str(picture), TEST_KEY) for _ in range(2)]
    assert [call.result() for call in calls] == ["together"] * 4


# ---------------------------------------------------------------------------
# LLaVA


@pytest.fixture
def llava(ai, ollama_server, monkeypatch):
    monkeypatch.setattr(ai, "OLLAMA_GENERATE_URL", ollama_server.generate_url)
    return ollama_server


def test_llava_gets_the_whole_picture_and_no_proxy_does(ai, log, llava, chat_server, proxy_env, picture):
    for variable in ("http_proxy", "all_proxy"):
        proxy_env.setenv(variable, chat_server.base_url)
    llava.script(reply.text("图" * 8000), reply.status(200, {"done": True}))
    assert ai.recognize_image_with_llava(str(picture)) == "图" * 5000
    assert ai.recognize_image_with_llava(str(picture)) == ""
    request = llava.requests[0]
    assert request.images == [picture.read_bytes()]
    assert list((request.json | {"images": None}).items()) == [
        ("model", "llava"),
        ("prompt", "请详细描述这张图片的内容，包括文字、场景、物体等所有可见信息。将返回的结果控制在100个文字以内"),
        ("images", None),
        ("stream", False),
    ]
    assert chat_server.requests == [] and log.entries() == []


@pytest.mark.parametrize(
    "answer",
    [
        reply.status(500, {"response": "no success"}),
        reply.status(200, {"response": None}),
        reply.status(200, {"response": ["no text"]}),
        reply.malformed(),
        reply.drop(),
    ],
)
def test_llava_failure_gives_no_text_and_is_not_retried(ai, log, llava, picture, answer):
    llava.script(answer)
    assert ai.recognize_image_with_llava(str(picture)) == ""
    assert [(level, text.split(": ")[0]) for level, text in log.entries()] == [("error", "使用LLaVA模型识别图片失败")]
    assert len(llava.requests) == 1


def test_a_missing_file_is_reported_and_nothing_is_sent(ai, log, llava, moonshot_server, ask_vision_model, chat_server):
    assert ai.recognize_image_with_llava("missing.png") == ""
    assert ai.recognize_image_with_moonshot("missing.png", TEST_KEY) == ""
    assert ask_vision_model("missing.png") == ""
    assert ["missing.png" in line for line in log.lines("error")] == [True] * 3
    assert llava.requests + moonshot_server.requests + chat_server.requests == []
    with pytest.raises(FileNotFoundError):
        ai.encode_image_to_base64("missing.png")


# ---------------------------------------------------------------------------
# Services that answer late


def stored_then(server, *faults):
    """Every upload is stored; the first ones are answered with `faults` in turn
    (None: as usual), the later ones as usual. Gives the uploads so answered."""
    store, answered = server._choose, []

    def choose(request):
        answer = store(request)
        if request.method == "POST" and "/files" in request.path and len(answered) < len(faults):
            answered.append(server.uploads[-1])
            return faults[len(answered) - 1] or answer
        return answer

    server._choose = choose
    return answered


def with_short_time_out(ai, server, seconds=0.3):
    import httpx

    # The client of this thread, as every call of the thread gets it.
    ai._get_thread_local_client(TEST_KEY, server.url).timeout = httpx.Timeout(seconds)


def test_an_upload_that_is_answered_after_the_time_out_is_not_sent_again(ai, log, moonshot_server, picture):
    moonshot_server.text = EXTRACTED
    # The first upload is stored, and answered after the client has given up on it.
    late = stored_then(moonshot_server, reply.slow(1.0, reply.json({"id": "too late"})))
    with_short_time_out(ai, moonshot_server)
    assert ai.recognize_image_with_moonshot(str(picture), TEST_KEY) == ""
    # One upload, and no success reported: a retry sent a second copy, and only
    # that one was deleted. The one copy is found on the service and deleted,
    # although its id never came.
    assert moonshot_server.stages == ["upload", "list", "delete"] and len(moonshot_server.uploads) == 1
    assert moonshot_server.requests[-1].path == f"/v1/files/{late[0].id}"
    assert moonshot_server.stored == {} and ai._moonshot_uploads_in_use == set()
    assert [(level, text.split(": ")[0]) for level, text in lines_above_debug(log)] == [
        ("warning", NO_HOST[1]),
        ("info", "🌙 [备用模式] 开始使用Moonshot API识别图片"),
        ("error", "❌ Moonshot API识别失败"),
    ]
    # Content, deletion and chat are still retried once, as before.
    assert ai.recognize_image_with_moonshot(str(picture), TEST_KEY) == EXTRACTED
    assert moonshot_server.stored == {}


@pytest.mark.parametrize(
    "fault",
    [reply.drop(), reply.malformed(), reply.json({"object": "file", "status": "ok"})],
    ids=["dropped", "not JSON", "no id"],
)
def test_an_upload_stored_without_a_usable_answer_is_deleted(ai, log, moonshot_server, picture, fault):
    stored_then(moonshot_server, fault)
    assert ai.recognize_image_with_moonshot(str(picture), TEST_KEY) == ""
    assert moonshot_server.stages == ["upload", "list", "delete"]
    assert moonshot_server.stored == {} and len(moonshot_server.uploads) == 1
    assert [level for level, _ in lines_above_debug(log)] == ["warning", "info", "error"]


@pytest.mark.parametrize("ahead", [-3600, -3, 0, 3600], ids=["an hour behind", "behind", "same", "an hour ahead"])
def test_only_what_may_be_the_lost_upload_is_deleted(ai, moonshot_server, picture, ahead):
    import time

    data = picture.read_bytes()
    # The service's clock runs `ahead` seconds ahead of ours; it stamps both
    # `created_at` and the Date of its answers.
    moonshot_server.clock = lambda: time.time() + ahead
    now = int(moonshot_server.clock())
    others = [
        Upload("other size", picture.name, data[:-1], now),
        Upload("other name", "发票 {2}.png", data, now),
        Upload("half an hour before", picture.name, data, now - 1800),
        Upload("a minute before", picture.name, data, now - 60),
        Upload("other purpose", picture.name, data, now, "batch"),
        Upload("no purpose", picture.name, data, now, None),
    ]
    for upload in others:
        moonshot_server.add(upload)
    late = stored_then(moonshot_server, reply.slow(1.0))
    with_short_time_out(ai, moonshot_server)
    assert ai.recognize_image_with_moonshot(str(picture), TEST_KEY) == ""
    assert list(moonshot_server.stored.values()) == others
    assert [r.path for r in moonshot_server.requests if r.method == "DELETE"] == [f"/v1/files/{late[0].id}"]


def test_without_the_service_s_clock_nothing_is_deleted(ai, moonshot_server, picture):
    # Answers without a Date: when the service stored what is unknown.
    moonshot_server.clock = None
    late = stored_then(moonshot_server, reply.drop())
    assert ai.recognize_image_with_moonshot(str(picture), TEST_KEY) == ""
    assert moonshot_server.stages == ["upload", "list"]
    assert list(moonshot_server.stored) == [late[0].id]


@pytest.mark.parametrize("code", [502, 503, 504])
def test_an_upload_that_a_gateway_gave_up_on_is_deleted(ai, log, moonshot_server, picture, code):
    # The gateway handed the upload on, and answered for the service that stored it.
    stored_then(moonshot_server, refusal(code, "upstream timed out"))
    assert ai.recognize_image_with_moonshot(str(picture), TEST_KEY) == ""
    assert moonshot_server.stages == ["upload", "list", "delete"]
    assert moonshot_server.stored == {} and ai._moonshot_uploads_in_use == set()
    assert [level for level, _ in lines_above_debug(log)] == ["warning", "info", "error"]
    assert str(code) in log.lines("error")[0]


@pytest.mark.parametrize("code", [400, 413, 429, 500])
def test_other_error_statuses_of_an_upload_are_not_searched_for(ai, moonshot_server, picture, code):
    stored_then(moonshot_server, refusal(code, "refused"))
    assert ai.recognize_image_with_moonshot(str(picture), TEST_KEY) == ""
    assert moonshot_server.stages == ["upload"]


def file_requests(server):
    """(method, id) of every request about a stored file."""
    return [(r.method, r.path.split("/")[3]) for r in server.requests if r.path.count("/") >= 3]


@pytest.mark.parametrize("answered_in_time", [True, False], ids=["answered", "not answered in time"])
def test_a_search_never_deletes_an_upload_that_another_call_is_sending(
    ai, log, moonshot_server, picture, monkeypatch, answered_in_time
):
    # Two calls upload the same picture at once. The other call's upload is
    # stored first, and its answer is on its way while this call's answer is
    # lost and this call searches the service's list, which holds both.
    moonshot_server.text = EXTRACTED
    choose, other_stored, release = moonshot_server._choose, threading.Event(), threading.Event()
    if not answered_in_time:
        monkeypatch.setattr(ai, "_MOONSHOT_SEARCH_WAIT", 0.2)

    def script(request):
        if request.method == "DELETE":
            # A deletion ends the wait: this is what the other call's answer would find.
            release.set()
        answer = choose(request)
        if request.method == "POST" and "/files" in request.path:
            if not other_stored.is_set():
                other_stored.set()
                release.wait(30)
                return answer
            return reply.drop()
        if request.method == "GET" and request.path.endswith("/files") and answered_in_time:
            # The other call's answer comes a little after the list.
            threading.Timer(0.3, release.set).start()
        return answer

    moonshot_server._choose = script
    with ThreadPoolExecutor(1, "other") as pool:
        try:
            other = pool.submit(ai.recognize_image_with_moonshot, str(picture), TEST_KEY)
            assert other_stored.wait(30)
            assert ai.recognize_image_with_moonshot(str(picture), TEST_KEY) == ""
        finally:
            release.set()
        assert other.result() == EXTRACTED
    first, second = (upload.id for upload in moonshot_server.uploads)
    # The other call read its upload and deleted it itself. This call's upload
    # is deleted once the other's answer has shown whose is whose; without that
    # answer it stays.
    searched = [("DELETE", second)] if answered_in_time else []
    assert sorted(file_requests(moonshot_server)) == sorted([("GET", first), ("DELETE", first)] + searched)
    assert list(moonshot_server.stored) == ([] if answered_in_time else [second])
    assert ai._moonshot_uploads_in_use == set() and ai._moonshot_uploads_sending == {}


def test_an_upload_that_another_call_is_using_is_kept(ai, log, moonshot_server, picture):
    moonshot_server.text = EXTRACTED
    # The other call's upload, of the same name and size, is answered as usual;
    # this call's is late.
    uploads = stored_then(moonshot_server, None, reply.slow(1.0))
    choose, reading, release = moonshot_server._choose, threading.Event(), threading.Event()

    # The other call's content read waits until this call has cleaned up.
    def hold_the_read(request):
        if request.path.endswith("/content") and not reading.is_set():
            reading.set()
            release.wait(30)
        return choose(request)

    moonshot_server._choose = hold_the_read
    with ThreadPoolExecutor(1, "other") as pool:
        try:
            other = pool.submit(ai.recognize_image_with_moonshot, str(picture), TEST_KEY)
            assert reading.wait(30)
            assert ai._moonshot_uploads_in_use == {uploads[0].id}
            with_short_time_out(ai, moonshot_server)
            assert ai.recognize_image_with_moonshot(str(picture), TEST_KEY) == ""
            assert list(moonshot_server.stored) == [uploads[0].id]
            assert [r.path for r in moonshot_server.requests if r.method == "DELETE"] == [f"/v1/files/{uploads[1].id}"]
        finally:
            release.set()
        assert other.result() == EXTRACTED
    assert moonshot_server.stored == {} and ai._moonshot_uploads_in_use == set()


@pytest.mark.parametrize(
    "stage, answer",
    [("list", refusal(500, "busy")), ("list", reply.drop()), ("list", reply.text("no list")), ("delete", reply.drop())],
)
def test_a_failing_search_for_the_lost_upload_changes_nothing(ai, log, moonshot_server, picture, stage, answer):
    moonshot_server.replies[stage] = answer
    stored_then(moonshot_server, reply.drop())
    assert ai.recognize_image_with_moonshot(str(picture), TEST_KEY) == ""
    # Asked once, never again, and the call fails with the upload's own error.
    assert moonshot_server.stages == ["upload", "list"] + ["delete"] * (stage == "delete")
    (line,) = log.lines("error")
    assert line.startswith("❌ Moonshot API识别失败: Connection error")
    assert [level for level, _ in lines_above_debug(log)] == ["warning", "info", "error"]


class Trickle:
    """A loopback server that answers one byte every `pause` seconds, until it
    gives up after `lasting` seconds and closes. `framing` is what it sends:
    "head", an endless head; "length", a body of the length its head states;
    "close", the same with `Connection: close`; "unframed", a body without a
    length, which ends with the connection; "held", a whole JSON body without a
    length, and then blanks, which JSON allows after it."""

    HEAD = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
    FIRST = {
        "head": HEAD + b"X-Padding: ",
        "length": HEAD + b"Content-Length: 100000\r\n\r\n{",
        "close": HEAD + b"Connection: close\r\nContent-Length: 100000\r\n\r\n{",
        "unframed": HEAD + b"\r\n{",
        "held": HEAD + b'\r\n{"response": "a whole answer"}',
    }

    def __init__(self, framing, pause=0.05, lasting=5.0):
        import socket

        self.framing, self.pause, self.lasting = framing, pause, lasting
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}/api/generate"
        self.stopped = threading.Event()
        self.served = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while not self.stopped.is_set():
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.served.append(connection)
            threading.Thread(target=self.trickle, args=(connection,), daemon=True).start()

    def trickle(self, connection):
        import time

        given_up = time.monotonic() + self.lasting
        try:
            connection.sendall(self.FIRST[self.framing])
            while time.monotonic() < given_up and not self.stopped.wait(self.pause):
                connection.sendall(b"x" if self.framing == "head" else b" ")
        except OSError:
            pass
        connection.close()

    def stop(self):
        self.stopped.set()
        self.listener.close()


@pytest.mark.parametrize("framing", list(Trickle.FIRST))
def test_a_trickling_answer_ends_within_the_time_out(ai, log, picture, monkeypatch, framing):
    import time

    server = Trickle(framing)
    try:
        monkeypatch.setattr(ai, "OLLAMA_GENERATE_URL", server.url)
        monkeypatch.setattr(ai, "OLLAMA_GENERATE_TIMEOUT", 0.5)
        started = time.monotonic()
        assert ai.recognize_image_with_llava(str(picture)) == ""
        assert time.monotonic() - started < 3
        assert log.entries() == [("error", "使用LLaVA模型识别图片失败: LLaVA请求超时 (0.5秒)")]
        assert len(server.served) == 1
        assert [thread.name for thread in threading.enumerate() if "Timer" in type(thread).__name__] == []
    finally:
        server.stop()


def test_an_answer_within_the_time_out_is_read_as_before(ai, log, llava, picture, monkeypatch):
    monkeypatch.setattr(ai, "OLLAMA_GENERATE_TIMEOUT", 5)
    llava.script(reply.slow(0.3, reply.text("一张发票")))
    assert ai.recognize_image_with_llava(str(picture)) == "一张发票"
    assert log.entries() == []
