"""Document classification against the loopback services: prompts and analysis
text, the three stages and their fallbacks, the request settings of a call,
the Ollama path and the custom-prompt-priority variant."""

import ast
import json
import sys

import pytest

import lib.custom_prompt_priority as priority
from conftest import TEST_KEY, make_model
from servers import reply

CLASSIFICATION = {"category": "合同", "subcategory": "采购合同", "confidence": 0.92}
PROSE = "I think this document is about contracts."


def system_and_user(request):
    messages = request.messages
    assert [m["role"] for m in messages] == ["system", "user"]
    return messages[0]["content"], messages[1]["content"]


def fields(result):
    return (result.category, result.subcategory, result.confidence)


# ---------------------------------------------------------------------------
# What the model is shown


@pytest.mark.parametrize(
    "content, filename, items, expected",
    [
        ("正文", None, None, "【文件内容】（最重要参考）\n正文\n\n"),
        (
            "正文",
            "报告",
            {"content": True, "filename": True},
            "【文件内容】（最重要参考）\n正文\n\n【辅助参考】（权重较低）\n文件名：报告\n",
        ),
        ("正文", "报告", {"content": False, "filename": True}, "【仅根据文件名分类】\n文件名：报告"),
        ("正文", None, {"content": False, "filename": True}, "正文"),
        ("", None, {"content": False, "filename": True}, "文件名：None"),
        ("正文", None, {"content": False}, "正文"),
        (
            "正文",
            "Report.PDF",
            {"type": True},
            "【文件内容】（最重要参考）\n正文\n\n【辅助参考】（权重较低）\n文件类型：.pdf\n",
        ),
        ("正文", "dir.v2/Report", {"type": True}, "【文件内容】（最重要参考）\n正文\n\n"),
        ("正文", ".env", {"type": True}, "【文件内容】（最重要参考）\n正文\n\n"),
        ("正文", "报告", {"content": True, "size": True, "date": True}, "【文件内容】（最重要参考）\n正文\n\n"),
        ("", "报告", None, "文件名：报告"),
    ],
)
def test_analysis_text(ai, chat_server, content, filename, items, expected):
    chat_server.default = reply.json(CLASSIFICATION)
    ai.classify_document(content, make_model(chat_server), None, filename, items)
    _system, user = system_and_user(chat_server.requests[0])
    assert user == "请对以下信息进行分类，创建宽泛且通用的类别，避免过度细分：\n\n" + expected


@pytest.mark.parametrize(
    "items, note",
    [
        (None, None),
        ({"content": False, "filename": True}, "\n\n注意：当前仅根据文件名进行分类"),
        ({"content": True, "filename": True}, "\n\n注意：当前同时参考文件名和文件内容进行分类"),
        ({"content": False, "filename": False}, None),
    ],
)
def test_chinese_system_text_and_its_note(ai, chat_server, items, note):
    ai.classify_document("正文", make_model(chat_server), None, None, items)
    system, _user = system_and_user(chat_server.requests[0])
    assert system.startswith("你是一个专业的文档分类专家。请仔细分析提供的信息并将其分类到最合适的类别中。")
    assert "│ 📄 文档资料 - 合同、协议、报告、方案、计划、规范、手册 │" in system
    # The format instructions reach the model with single braces.
    assert system.endswith(
        '  "confidence": 0.95\n}\n\n请确保返回完整的JSON对象，不要包含任何其他文本、代码块、反引号或解释。仅返回一个合法的JSON对象。'
    )
    assert '{\n  "category": "技术文档",' in system and "{{" not in system
    if note is None:
        assert "注意：当前" not in system
    else:
        assert note in system


def test_english_texts(ai, chat_server):
    ai.classify_document("text", make_model(chat_server), None, "cv", {"filename": True}, "English")
    system, user = system_and_user(chat_server.requests[0])
    assert system.startswith("You are a professional document classification expert. Please carefully analyze")
    assert "\n\nNote: Currently classifying based on both filename and file content:\n" in system
    assert system.endswith("Only return a valid JSON object with English category names.")
    assert user.startswith("Please classify the following information, create broad and general categories")


def test_lower_case_english_selects_chinese(ai, chat_server):
    ai.classify_document("text", make_model(chat_server), language="english")
    system, _ = system_and_user(chat_server.requests[0])
    assert system.startswith("你是一个专业的文档分类专家。")


def test_custom_prompt_with_braces_reaches_the_model_literally(ai, chat_server):
    custom = '按项目分类，输出 {"category": "项目A"} 这样的格式 {content} {{x}}'
    ai.classify_document("正文 {content} 不是变量", make_model(chat_server), custom)
    system, user = system_and_user(chat_server.requests[0])
    assert system.startswith("你是一个专业的文档分类专家。\n\n🚨🚨🚨 最高优先级 - 用户的自定义分类规则 🚨🚨🚨\n")
    assert (
        "==========================================\n" + custom + "\n=========================================="
        in system
    )
    assert "\n\n\n输出格式要求：" in system  # rules, (no note), "\n\n", format instructions
    assert user.endswith("正文 {content} 不是变量\n\n")


def test_blank_custom_prompt_counts_as_given(ai, chat_server):
    ai.classify_document("正文", make_model(chat_server), "   ")
    system, _ = system_and_user(chat_server.requests[0])
    assert "==========================================\n   \n==========================================" in system


# ---------------------------------------------------------------------------
# Stages


def test_parser_chain_success_is_one_request_without_log(ai, chat_server, log, sleeps):
    chat_server.default = reply.json(CLASSIFICATION)
    llm = make_model(chat_server, model="gpt-test")
    log.clear()
    result = ai.classify_document("合同正文", llm)
    assert type(result) is ai.FileClassification
    assert fields(result) == ("合同", "采购合同", 0.92)
    assert len(chat_server.requests) == 1 and chat_server.requests[0].model == "gpt-test"
    assert log.entries() == [] and sleeps == []
    assert llm.request_timeout is None and llm.max_retries == 2


def test_fenced_answer_passes_the_parser(ai, chat_server):
    chat_server.default = reply.fenced(CLASSIFICATION)
    assert fields(ai.classify_document("x", make_model(chat_server))) == ("合同", "采购合同", 0.92)


def test_prose_everywhere_ends_in_the_simple_stage_defaults(ai, chat_server, log, sleeps):
    chat_server.default = reply.text(PROSE)
    result = ai.classify_document("x" * 2500, make_model(chat_server))
    assert fields(result) == ("文档资料", "general", 0.5)
    assert sleeps == [1, 2]
    warnings = log.lines("warning")
    assert [w.split(":")[0] for w in warnings] == ["分类尝试 1 失败", "分类尝试 2 失败"]
    # The third stage sends the simple prompt with 1000 characters of the text.
    system, user = system_and_user(chat_server.requests[2])
    assert system.startswith("你是文档分类专家。请用JSON格式返回分类结果")
    analysis = "【文件内容】（最重要参考）\n" + "x" * 2500 + "\n\n"
    assert user == "请分类这个文档：" + analysis[:1000]


def test_errors_everywhere_end_in_the_default_classification(ai, chat_server, log, sleeps):
    chat_server.default = reply.status(400, {"error": {"message": "model not found", "type": "invalid_request"}})
    result = ai.classify_document("x", make_model(chat_server), language="English")
    assert fields(result) == ("Documents", "general", 0.3)
    assert sleeps == [1, 2]
    warnings = log.lines("warning")
    assert [w.split(":")[0] for w in warnings] == ["分类尝试 1 失败", "分类尝试 2 失败", "分类尝试 3 失败"]
    assert "model not found" in warnings[0]
    assert len(log.lines("error")) == 1 and log.lines("error")[0].startswith("分类过程出错: Error code: 400")
    assert len(chat_server.requests) == 3


def test_rate_limits_everywhere_retry_each_stage_without_stage_waits(ai, chat_server, log, sleeps):
    chat_server.default = reply.rate_limited(retry_after_ms=1)
    llm = make_model(chat_server)
    result = ai.classify_document("x", llm)
    assert fields(result) == ("文档资料", "general", 0.3)
    # Each stage is called four times by the rate-limit retry (three waits of
    # 2, 4 and 8 seconds plus jitter); under each call the client makes its own
    # four tries (max_retries 3 during the call).
    assert [int(s) for s in sleeps] == [2, 4, 8] * 3
    assert len(chat_server.requests) == 3 * 4 * 4
    warnings = log.lines("warning")
    stage_lines = [w for w in warnings if w.startswith("分类尝试")]
    assert [w.split(":")[0] for w in stage_lines] == [f"分类尝试 {n} 遇到速率限制" for n in (1, 2, 3)]
    assert log.lines("error").count("429错误重试 3 次后仍然失败，放弃处理") == 3


@pytest.mark.parametrize(
    "answer, expected, warned, requests",
    [
        # The parser refuses these; an answer that names a category is
        # repaired at once, one without is asked for again.
        ({"Category": "Finance", "Description": "bank"}, ("Finance", "general", 0.8), False, 1),
        ({"category": "Finance"}, ("Finance", "general", 0.7), True, 1),
        ({"Subcategory": "Tax", "Confidence": "0.6"}, ("文档资料", "Tax", 0.6), True, 2),
    ],
)
def test_json_stage_repairs_keys(ai, chat_server, log, sleeps, answer, expected, warned, requests):
    chat_server.default = reply.json(answer)
    assert fields(ai.classify_document("x", make_model(chat_server))) == expected
    assert len(chat_server.requests) == requests and sleeps == [1] * (requests - 1)
    missing = [w for w in log.lines("warning") if w.startswith("JSON缺少必要字段，尝试从现有字段构建: ")]
    assert bool(missing) == warned
    if warned:
        prefix = "JSON缺少必要字段，尝试从现有字段构建: "
        assert missing[0].startswith(prefix)
        written = ast.literal_eval(missing[0][len(prefix) :])
        assert written.items() >= answer.items()


def test_json_stage_reads_a_fenced_object_after_a_sentence(ai, chat_server):
    chat_server.script(reply.text(PROSE), reply.fenced({"Category": "Legal", "Description": "x"}, lead="Sure."))
    assert fields(ai.classify_document("x", make_model(chat_server))) == ("Legal", "general", 0.8)


@pytest.mark.parametrize(
    "answer",
    [
        '["not", "an", "object"]',
        '{"category": 5, "subcategory": "a", "confidence": 1}',
    ],
)
def test_json_stage_fails_on_wrong_shapes(ai, chat_server, sleeps, answer):
    chat_server.script(reply.text(answer), reply.text(answer), reply.text(PROSE))
    assert fields(ai.classify_document("x", make_model(chat_server))) == ("文档资料", "general", 0.5)


@pytest.mark.parametrize(
    "answer, expected",
    [
        ('subcategory: "B", "category": "A", confidence: 0.8', ("A", "B", 0.8)),
        ('The "Category": "Finance" and "SUBCATEGORY": "Tax"', ("Finance", "Tax", 0.5)),
        ("no fields here", ("文档资料", "general", 0.5)),
    ],
)
def test_simple_stage_reads_fields_from_text(ai, chat_server, sleeps, answer, expected):
    chat_server.script(reply.text(PROSE), reply.text(PROSE), reply.text(answer))
    assert fields(ai.classify_document("x", make_model(chat_server))) == expected


def test_malformed_and_dropped_replies_are_stage_failures(ai, chat_server, sleeps):
    chat_server.script(reply.malformed(), reply.drop(), reply.drop(), reply.drop(), reply.drop())
    chat_server.default = reply.text('"category": "Recovered"')
    result = ai.classify_document("x", make_model(chat_server))
    assert result.category == "Recovered"


# ---------------------------------------------------------------------------
# Request settings during a call


@pytest.mark.parametrize("length, timeout", [(800, "60.0"), (801, "90.0"), (1500, "90.0"), (1501, "120.0")])
def test_request_timeout_by_length_reaches_the_request(ai, chat_server, length, timeout):
    llm = make_model(chat_server)
    ai.classify_document("a" * length, llm, reference_items={"content": False})
    assert chat_server.requests[0].headers["x-stainless-read-timeout"] == timeout
    # Afterwards the model is as before, on the wire too (the HTTP client's 30 s).
    assert llm.request_timeout is None and llm.max_retries == 2
    llm.invoke("hello")
    assert chat_server.requests[-1].headers["x-stainless-read-timeout"] == "30.0"


def test_retry_count_during_a_call_reaches_the_client_and_is_restored(ai, chat_server, sleeps):
    failures = {"left": 4}

    def handler(request):
        if failures["left"]:
            failures["left"] -= 1
            return reply.server_error(headers={"retry-after-ms": "1"})
        return None

    chat_server.handler = handler
    llm = make_model(chat_server)
    assert fields(ai.classify_document("x", llm)) == ("文档资料", "general", 0.9)
    # The first stage's call makes four requests (max_retries 3) and fails;
    # after its 1-second wait the second stage is answered.
    assert len(chat_server.requests) == 5 and sleeps == [1]
    retries = [r.headers.get("x-stainless-retry-count") for r in chat_server.requests]
    assert retries == ["0", "1", "2", "3", "0"]

    failures["left"] = 10
    chat_server.reset()
    with pytest.raises(Exception):
        llm.invoke("hello")
    assert len(chat_server.requests) == 3  # back to the model's own 2 retries


def test_a_model_used_for_many_files_keeps_its_settings_on_the_wire(ai, chat_server, monkeypatch):
    chat_server.default = reply.json(CLASSIFICATION)
    llm = make_model(chat_server)
    own_view = (llm.root_client, llm.client)
    views = []
    client_class = type(llm.root_client)
    build = client_class.with_options

    def counting(self, **options):
        views.append(options["timeout"].read)
        return build(self, **options)

    monkeypatch.setattr(client_class, "with_options", counting)
    lengths = [10, 1600, 10, 900, 1600, 10]
    for length in lengths:
        assert fields(ai.classify_document("a" * length, llm, reference_items={"content": False})) == (
            "合同",
            "采购合同",
            0.92,
        )
        assert (llm.root_client, llm.client) == own_view
    timeouts = [r.headers["x-stainless-read-timeout"] for r in chat_server.requests]
    assert timeouts == ["60.0", "120.0", "60.0", "90.0", "120.0", "60.0"]
    assert {r.headers["x-stainless-retry-count"] for r in chat_server.requests} == {"0"}
    # One client view for each setting, made the first time it is needed.
    assert views == [60.0, 120.0, 90.0]

    # A time-out the host wrote without rebuilding reaches the wire once a call has put it back.
    llm.request_timeout = 7
    ai.classify_document("x", llm)
    llm.invoke("hello")
    assert chat_server.requests[-1].headers["x-stainless-read-timeout"] == "7.0"
    assert llm.root_client is not own_view[0]


def test_templates_and_parser_are_made_once_from_the_bound_classes(ai, chat_server, monkeypatch):
    chat_server.default = reply.json(CLASSIFICATION)
    llm = make_model(chat_server)
    made, parsed = [], []

    class Templates(ai.ChatPromptTemplate):
        @classmethod
        def from_messages(cls, messages):
            made.append(messages[0][1])
            return super().from_messages(messages)

    class Parser(ai.PydanticOutputParser):
        def parse(self, text):
            parsed.append(text)
            return super().parse(text)

    monkeypatch.setattr(ai, "ChatPromptTemplate", Templates)
    for language in ["Chinese", "English", "Chinese", "English"]:
        ai.classify_document("正文", llm, language=language)
    assert len(made) == 2 and made[0] != made[1]

    # A class the host binds in place of the library's is used from the next call on.
    monkeypatch.setattr(ai, "PydanticOutputParser", Parser)
    for _ in range(2):
        assert fields(ai.classify_document("正文", llm)) == ("合同", "采购合同", 0.92)
    assert len(parsed) == 2 and len(made) == 2


class StubbornModel:
    """A model that takes no request time-out above 60 seconds."""

    def __init__(self):
        self._timeout = 60
        self.max_retries = 2
        self.calls = 0

    @property
    def request_timeout(self):
        return self._timeout

    @request_timeout.setter
    def request_timeout(self, value):
        if value > 60:
            raise ValueError(f"request_timeout {value} too large")
        self._timeout = value

    def invoke(self, value):
        self.calls += 1
        raise AssertionError("never called")


def test_model_refusing_the_settings_gets_the_default(ai, log):
    model = StubbornModel()
    result = ai.classify_document("a" * 900, model, reference_items={"content": False})
    assert fields(result) == ("文档资料", "general", 0.3)
    assert log.lines("error") == ["分类过程出错: request_timeout 90 too large"]
    assert model.request_timeout == 60 and model.max_retries == 2 and model.calls == 0


def test_keys_in_service_errors_are_masked(ai, chat_server, log, sleeps):
    chat_server.default = reply.unauthorized(echo="full")
    result = ai.classify_document("x", make_model(chat_server))
    assert result.confidence == 0.3
    text = "\n".join(log.lines())
    assert TEST_KEY not in text and "Incorrect API key provided: ***." in text
    chat_server.default = reply.unauthorized(echo="masked")
    ai.classify_document("x", make_model(chat_server))
    text = "\n".join(log.lines())
    assert TEST_KEY[-4:] not in text and "****" not in text


# ---------------------------------------------------------------------------
# Argument checks


@pytest.mark.parametrize(
    "kwargs, name",
    [
        ({"content": None}, "content"),
        ({"content": b"x"}, "content"),
        ({"custom_prompt": 3}, "custom_prompt"),
        ({"filename": 1}, "filename"),
        ({"reference_items": [("content", True)]}, "reference_items"),
        ({"language": None}, "language"),
    ],
)
def test_argument_types(ai, log, kwargs, name):
    arguments = {"content": "x", "llm": object(), **kwargs}
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        ai.classify_document(**arguments)
    assert log.entries() == []


# ---------------------------------------------------------------------------
# Ollama path


def ollama_model(ai, server, name="qwen-test"):
    llm = ai.create_llm("ollama", name)
    llm.base_url = server.base_url
    return llm


def test_ollama_chain_success(ai, ollama_server, log, capsys):
    ollama_server.default = reply.json(CLASSIFICATION)
    llm = ollama_model(ai, ollama_server)
    log.clear()
    assert fields(ai.classify_document("合同正文", llm)) == ("合同", "采购合同", 0.92)
    request = ollama_server.requests[0]
    assert request.path == "/api/generate" and request.model == "qwen-test"
    assert request.json["prompt"].startswith("System: 你是一个专业的文档分类专家。")
    assert "Human: 请对以下信息进行分类" in request.json["prompt"]
    assert log.entries() == []
    # The model streams its tokens to standard output.
    assert json.loads(capsys.readouterr().out)["category"] == "合同"
    # The Ollama path leaves the model's settings alone.
    assert llm.timeout is None


def test_ollama_raw_reply_is_cleaned_and_repaired(ai, ollama_server, log):
    ollama_server.default = reply.text('<think>hmm</think>\n{"Category": "财务", "Description": "报表"}')
    llm = ollama_model(ai, ollama_server)
    log.clear()
    assert fields(ai.classify_document("x", llm)) == ("财务", "general", 0.8)
    assert [line.split(":")[0] for line in log.lines("error")] == ["Ollama完整链式调用失败，尝试直接解析模型输出"]


def test_ollama_failing_everywhere_logs_four_errors(ai, ollama_server, log):
    ollama_server.default = reply.text("这不是JSON")
    llm = ollama_model(ai, ollama_server)
    log.clear()
    assert fields(ai.classify_document("x", llm, language="English")) == ("Documents", "general", 0.3)
    errors = log.lines("error")
    assert [e.split(":")[0] for e in errors] == [
        "Ollama完整链式调用失败，尝试直接解析模型输出",
        "JSON解析失败",
        "备用解析方法也失败",
        "Ollama分类过程出错",
    ]
    assert errors[1].endswith("，原始文本: 这不是JSON")
    assert len(ollama_server.requests) == 1  # the unreadable answer is read twice, not asked for twice


def test_ollama_service_error_ends_in_default(ai, ollama_server, log):
    ollama_server.default = reply.server_error()
    llm = ollama_model(ai, ollama_server)
    assert ai.classify_document("x", llm).confidence == 0.3
    assert log.lines("error")[-1].startswith("Ollama分类过程出错: Ollama call failed with status code 500")


# ---------------------------------------------------------------------------
# Custom-prompt priority


@pytest.fixture
def priority_calls(monkeypatch):
    monkeypatch.setattr(priority, "calls", [])
    monkeypatch.setattr(priority, "error", None)
    return priority.calls


@pytest.mark.parametrize(
    "filename, file_path", [("报告.docx", "报告.docx"), ("", "unknown_file"), (None, "unknown_file")]
)
def test_priority_classifier_gets_the_file(ai, log, priority_calls, filename, file_path):
    llm = object()
    result = ai.classify_document_with_custom_prompt_priority(
        content="正文", llm=llm, custom_prompt=" 按客户分类 ", filename=filename, reference_items={"content": True}
    )
    assert result is priority.result
    assert priority_calls == [
        {
            "file_path": file_path,
            "content": "正文",
            "llm": llm,
            "custom_prompt": " 按客户分类 ",
            "reference_items": {"content": True},
            "existing_categories": None,
            "context_analysis": None,
            "language": "Chinese",
        }
    ]
    assert log.lines("info") == ["🎯 使用自定义提示词优先级分类:  按客户分类 "]


def test_blank_custom_prompt_classifies_normally(ai, chat_server, log, priority_calls):
    result = ai.classify_document_with_custom_prompt_priority(
        content="正文", llm=make_model(chat_server), custom_prompt=" \n "
    )
    assert priority_calls == [] and result.category == "文档资料"
    system, _ = system_and_user(chat_server.requests[0])
    assert "==========================================\n \n \n==========================================" in system
    assert not [line for line in log.lines() if line.startswith("🎯")]


def test_priority_errors_and_a_missing_host_module_reach_the_caller(ai, chat_server, monkeypatch, priority_calls):
    monkeypatch.setattr(priority, "error", RuntimeError("host classifier failed"))
    with pytest.raises(RuntimeError, match="host classifier failed"):
        ai.classify_document_with_custom_prompt_priority(content="x", llm=object(), custom_prompt="rule")
    monkeypatch.setitem(sys.modules, "lib.custom_prompt_priority", None)
    with pytest.raises(ImportError):
        ai.classify_document_with_custom_prompt_priority(content="x", llm=make_model(chat_server), custom_prompt="rule")
    assert chat_server.requests == []


def test_without_custom_prompt_it_is_classify_document(ai, chat_server, monkeypatch):
    seen = []
    monkeypatch.setattr(ai, "classify_document", lambda *args: seen.append(args) or "result")
    llm = object()
    assert (
        ai.classify_document_with_custom_prompt_priority(content="x", llm=llm, filename="f", language="English")
        == "result"
    )
    assert seen == [("x", llm, None, "f", None, "English")]
    with pytest.raises(TypeError, match="Argument 'content'"):
        ai.classify_document_with_custom_prompt_priority(content=None, llm=llm)
