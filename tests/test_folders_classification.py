"""Folder classification: one folder's answer, and the run over a scanned tree."""

import json
import threading
import warnings
from types import SimpleNamespace

import pytest
from langchain_core.messages import AIMessage
from langchain_core.runnables import RunnableLambda

import lib.ai as ai
from conftest import TEST_KEY, make_model, run_host
from servers import reply

CHINESE_HEAD_END = "- 避免创建过于具体或过于宽泛的分类"
ENGLISH_HEAD_END = "- Avoid creating overly specific or overly broad classifications"


class Model:
    """A chat model that gives ``answers`` in turn, the last one for ever; an
    exception is raised, a text comes as a message (``plain``: as a text, like
    the Ollama kind). ``structured`` is what its structured form answers (an
    exception: what ``with_structured_output`` raises); without it, it has no
    structured form. ``asked`` holds the [system, user] texts of each call."""

    def __init__(self, *answers, structured=AttributeError, plain=False):
        self.answers, self.structured, self.plain = answers, structured, plain
        self.asked = []
        self.lock = threading.Lock()

    def with_structured_output(self, schema):
        if self.structured is AttributeError:
            raise AttributeError("'Model' object has no attribute 'with_structured_output'")
        if isinstance(self.structured, BaseException):
            raise self.structured
        return RunnableLambda(lambda messages: self.structured)

    def invoke(self, messages):
        with self.lock:
            self.asked.append([message.content for message in messages])
            given = self.answers[min(len(self.asked), len(self.answers)) - 1]
        if isinstance(given, BaseException):
            raise given
        return given if self.plain else AIMessage(content=given)


def classified(result):
    return (result.category, result.subcategory, result.confidence)


# ------------------------------------------------------------- the prompts


@pytest.mark.parametrize(
    "options, lines",
    [
        (
            dict(reference_items={"content": True, "filename": 1, "type": False, "custom_prompt": True}),
            ["\n\n特别注意以下参考维度：content, filename\n\n请对以下文件夹进行分类："],
        ),
        (
            dict(custom_prompt="  按项目分类 \n", relative_path=r"工作\2024"),
            ["\n\n用户自定义要求：按项目分类\n\n", "\n文件夹路径：工作\\2024"],
        ),
        (
            dict(reference_items={"custom_prompt": "x", "type": False}, custom_prompt=" \t", relative_path=""),
            ["\n\n请对以下文件夹"],
        ),
    ],
)
def test_the_prompt(options, lines):
    model = Model('{"category": "工作", "subcategory": "项目", "confidence": 0.8}')
    assert classified(ai.classify_folder("2024项目", model, **options)) == ("工作", "项目", 0.8)
    ((system, user),) = model.asked
    assert system.startswith("你是一个专业的文件夹分类助手。")
    for line in lines:
        assert line in system
    assert system.index(CHINESE_HEAD_END) + len(CHINESE_HEAD_END) == system.index(lines[0])
    tail = "\n\n请对以下文件夹进行分类：\n文件夹名称：2024项目"
    assert system.endswith(tail + (f"\n文件夹路径：{options['relative_path']}" if options.get("relative_path") else ""))
    assert user == "请对文件夹 '2024项目' 进行分类，并提供JSON格式的结果。"


@pytest.mark.parametrize("language", ["English", "chinese", "中文"])
def test_every_other_language_is_english(language):
    model = Model("no idea")
    assert classified(ai.classify_folder("x{y}", model, language=language)) == ("Other", "x{y}", 0.5)
    ((system, user),) = model.asked
    assert system.startswith("You are a professional folder classification assistant.")
    assert system.endswith(ENGLISH_HEAD_END + "\n\nPlease classify the following folder:\nFolder name: x{y}")
    assert user == "Please classify the folder 'x{y}' and provide results in JSON format."


# ------------------------------------------------------------ the answers


@pytest.mark.parametrize(
    "answer, expected",
    [
        (
            'Here:\n```json\n{"category": "技术文档", "subcategory": "项目文档", "confidence": "0.9"}\n```',
            ("技术文档", "项目文档", 0.9),
        ),
        ('{"category": "技术文档"}', ("技术文档", "名字", 0.5)),
        ("{} and nothing more", ("其他", "名字", 0.5)),
        ("category: 技术文档\nsubcategory: 项目资料", ("技术文档", "项目资料", 0.5)),
        ('Category: "Media Materials"', ("Media Materials", "名字", 0.5)),
        ("I cannot tell.", ("其他", "名字", 0.5)),
        # As real models answer: reasoning first, prose round the JSON.
        (
            '<think>category: 草稿</think>\nSure! {"category": "财务", "subcategory": "发票", "confidence": 0.7} Hope {it} helps',
            ("财务", "发票", 0.7),
        ),
        ('{"category": "财务", "subcategory": "发票", "confidence": 85}', ("财务", "发票", 85.0)),
        ('{"category": "财务", "subcategory": "发票", "confidence": "high"}', ("财务", "发票", 0.5)),
        ('{"category": "财务", "subcategory": "发票", "confidence": null}', ("财务", "发票", 0.5)),
        # A label yields its own value.
        ("subcategory: 发票\ncategory: 财务", ("财务", "发票", 0.5)),
        ("子类别：发票\n类别：财务", ("财务", "发票", 0.5)),
        ("{'category': '财务', 'subcategory': '发票'}", ("财务", "发票", 0.5)),
        ("category: 财务,\nsubcategory: 发票,", ("财务", "发票", 0.5)),
        ("主要分类：财务，详细子类别：发票", ("财务", "发票", 0.5)),
        ("The category of this folder is unclear.", ("其他", "名字", 0.5)),
    ],
)
def test_a_plain_reply_is_read(answer, expected, log):
    assert classified(ai.classify_folder("名字", Model(answer, structured=None))) == expected
    json_warnings = [line for line in log.lines("warning") if line.startswith("JSON解析失败")]
    assert len(json_warnings) == (1 if answer.startswith("{'") else 0)
    assert log.lines("error") == []


@pytest.mark.parametrize(
    "answer, expected",
    [
        ('{"category": null, "subcategory": "发票", "confidence": 0.8}', ("其他", "发票", 0.8)),
        ('{"category": "财务", "subcategory": null, "confidence": 0.8}', ("财务", "名字", 0.8)),
        ('{"category": null, "subcategory": null, "confidence": null}', ("其他", "名字", 0.5)),
        ('{"category": "", "subcategory": "", "confidence": 0.6}', ("其他", "名字", 0.6)),
        ('{"category": "  ", "subcategory": "\t", "confidence": 0.6}', ("其他", "名字", 0.6)),
    ],
)
def test_a_null_or_empty_name_is_no_answer_for_its_field(answer, expected, log):
    assert classified(ai.classify_folder("名字", Model(answer, structured=None))) == expected
    assert log.lines("warning") == [] and log.lines("error") == []


def test_an_ollama_reply_is_its_text():
    model = Model('{"category": "照片", "subcategory": "旅行", "confidence": 0.6}', structured=None, plain=True)
    assert classified(ai.classify_folder("云南", model)) == ("照片", "旅行", 0.6)


@pytest.mark.parametrize(
    "structured, warning",
    [
        (
            ValueError("Response_Format is not supported"),
            "结构化输出不支持，降级为手动解析: Response_Format is not supported",
        ),
        (RuntimeError("service unavailable"), "结构化输出不支持，降级为手动解析: service unavailable"),
        (AttributeError, "结构化输出失败，尝试降级: 'Model' object has no attribute 'with_structured_output'"),
        (None, None),
        (ai.FolderClassification(category="A", subcategory="x", confidence=7), None),
    ],
)
def test_the_structured_answer_and_its_fallbacks(structured, warning, log):
    model = Model('{"category": "A", "subcategory": "B", "confidence": 0.1}', structured=structured)
    result = ai.classify_folder("f", model)
    if isinstance(structured, ai.FolderClassification):
        assert result is structured and model.asked == []
    else:
        assert classified(result) == ("A", "B", 0.1) and len(model.asked) == 1
    assert log.lines("warning") == ([warning] if warning else [])


@pytest.mark.parametrize(
    "answer, language, expected",
    [
        (ai.FolderClassification(category="", subcategory="x", confidence=7), "Chinese", ("其他", "x", 7.0)),
        (
            ai.FolderClassification(category=" \n", subcategory="\u3000", confidence=0.4),
            "English",
            ("Other", "名字", 0.4),
        ),
        (ai.FolderClassification(category="财务", subcategory="", confidence=0.9), "Chinese", ("财务", "名字", 0.9)),
        (
            ai.FolderClassification.model_construct(category=None, subcategory="发票", confidence=0.6),
            "Chinese",
            ("其他", "发票", 0.6),
        ),
        # Any record with the two names will do; without a confidence it gets 0.5.
        (SimpleNamespace(category="财务", subcategory=None), "Chinese", ("财务", "名字", 0.5)),
    ],
)
def test_a_blank_name_in_a_structured_answer_is_no_answer_for_its_field(answer, language, expected, log):
    model = Model("never asked", structured=answer)
    assert classified(ai.classify_folder("名字", model, language=language)) == expected
    assert model.asked == [] and log.lines() == []


class ToolCalling:
    """A chat model whose structured form calls a tool, as many services' do."""

    def __init__(self, llm):
        self.llm = llm

    def with_structured_output(self, schema):
        return self.llm.with_structured_output(schema, method="function_calling")

    def invoke(self, messages):
        return self.llm.invoke(messages)


def tool_call(arguments):
    return reply.status(
        200,
        body={
            "id": "chatcmpl-tool",
            "object": "chat.completion",
            "created": 0,
            "model": "test-model",
            "choices": [
                {
                    "index": 0,
                    "finish_reason": "tool_calls",
                    "message": {
                        "role": "assistant",
                        "content": None,
                        "tool_calls": [
                            {
                                "id": "call_1",
                                "type": "function",
                                "function": {"name": "FolderClassification", "arguments": json.dumps(arguments)},
                            }
                        ],
                    },
                }
            ],
        },
    )


@pytest.mark.parametrize("by_tool", [False, True], ids=["response_format", "tools"])
@pytest.mark.parametrize(
    "answer, expected",
    [
        ({"category": "", "subcategory": "发票", "confidence": 0.9}, ("其他", "发票", 0.9)),
        ({"category": "财务", "subcategory": "   ", "confidence": 0.8}, ("财务", "报销单", 0.8)),
        ({"category": "\t", "subcategory": "", "confidence": 0.7}, ("其他", "报销单", 0.7)),
        ({"category": "财务", "subcategory": "发票", "confidence": 0.9}, ("财务", "发票", 0.9)),
    ],
)
def test_a_real_service_s_structured_answer_with_a_blank_name(chat_server, log, by_tool, answer, expected):
    chat_server.script(tool_call(answer) if by_tool else reply.json(answer))
    model = make_model(chat_server)
    assert classified(ai.classify_folder("报销单", ToolCalling(model) if by_tool else model)) == expected
    (request,) = chat_server.requests
    assert ("tools" if by_tool else "response_format") in request.json
    assert log.lines("warning") == [] and log.lines("error") == []


def test_a_run_puts_blank_structured_names_under_the_fallbacks(tmp_path, chat_server, log):
    answers = {
        "发票": {"category": "", "subcategory": "", "confidence": 0.9},
        "行程": {"category": "旅行", "subcategory": " ", "confidence": 0.8},
    }
    chat_server.handler = lambda request: reply.json(answers[request.messages[-1]["content"].split("'")[1]])
    settings = dict(llm_type="custom", api_base=chat_server.url, api_key=TEST_KEY, model_name="m")
    result = run(records("发票", "行程"), tmp_path / "out", max_workers=2, **settings)
    assert result["unclassified"] == []
    placed = {
        (category, subcategory): [entry["folder_name"] for entry in leaf["folders"]]
        for category, node in result["categories"].items()
        for subcategory, leaf in node["subcategories"].items()
    }
    assert placed == {("其他", "发票"): ["发票"], ("旅行", "行程"): ["行程"]}


# ------------------------------------------------- warnings of the libraries

PARSED_FIELD_WARNING = (
    "Pydantic serializer warnings:\n  PydanticSerializationUnexpectedValue(Expected `none` - serialized value may"
    " not be as expected [field_name='parsed', input_value={value}, input_type={kind}])"
)


def serializer_warnings(caught):
    return [str(w.message) for w in caught if "PydanticSerializationUnexpectedValue" in str(w.message)]


def test_a_structured_call_shows_no_serializer_warning_and_others_still_see_theirs(chat_server, log):
    """The module's structured call beside a host thread that makes the same
    kind of call itself: only the host's call warns."""
    host_done = threading.Event()

    def answer(request):
        if "文件夹分类助手" in request.messages[0]["content"]:
            assert host_done.wait(10)  # the module's call is in flight until the host's call is over
            return reply.json({"category": "财务", "subcategory": "发票", "confidence": 0.9})
        return reply.json({"category": "宿主", "subcategory": "自己", "confidence": 0.5})

    chat_server.handler = answer
    model, host_model = make_model(chat_server), make_model(chat_server)
    before = list(warnings.filters)
    host_results = []

    def host_call():
        chat_server.wait_for(1)
        structured = host_model.with_structured_output(ai.FolderClassification)
        host_results.append(structured.invoke("host"))
        host_done.set()

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        host = threading.Thread(target=host_call)
        host.start()
        result = ai.classify_folder("发票", model)
        host.join(10)
    assert classified(result) == ("财务", "发票", 0.9)
    assert [classified(r) for r in host_results] == [("宿主", "自己", 0.5)]
    (shown,) = serializer_warnings(caught)
    assert "自己', confidence=0.5" in shown and "input_type=FolderClassification" in shown
    assert [id(entry) for entry in warnings.filters] == [id(entry) for entry in before]


@pytest.mark.parametrize(
    "message, shown",
    [
        (
            PARSED_FIELD_WARNING.format(
                value="FolderClassification(cate...='x', confidence=0.9)", kind="FolderClassification"
            ),
            False,
        ),
        (
            PARSED_FIELD_WARNING.format(
                value="FileClassification(categ...='x', confidence=0.9)", kind="FileClassification"
            ),
            True,
        ),
        (
            PARSED_FIELD_WARNING.format(
                value="FolderClassification(cate...='x', confidence=0.9)", kind="FolderClassification"
            )
            + "\n  PydanticSerializationUnexpectedValue(Expected `str` - serialized value may not be as expected)",
            True,
        ),
        ("the service is deprecated", True),
    ],
)
def test_only_that_warning_is_held_back(message, shown, log):
    def structured(messages):
        warnings.warn(message, UserWarning, stacklevel=1)
        return ai.FolderClassification(category="A", subcategory="B", confidence=0.5)

    model = Model(structured=None)
    model.with_structured_output = lambda schema: RunnableLambda(structured)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert classified(ai.classify_folder("f", model)) == ("A", "B", 0.5)
        warnings.warn(message, UserWarning, stacklevel=1)  # outside the call, every warning shows
    assert [str(w.message) for w in caught] == [message] * (2 if shown else 1)


def test_a_host_thread_s_catch_warnings_beside_a_call_leaves_nothing_that_acts(log):
    """A host thread copies the filters while a structured call runs and puts
    its copy back after the call: what came back with it holds nothing back,
    and the next call takes it out."""
    in_call, copied, call_over = threading.Event(), threading.Event(), threading.Event()
    text = PARSED_FIELD_WARNING.format(
        value="FolderClassification(cate...='x', confidence=0.9)", kind="FolderClassification"
    )

    def structured(messages):
        in_call.set()
        copied.wait(10)
        return ai.FolderClassification(category="A", subcategory="B", confidence=0.5)

    model = Model(structured=None)
    model.with_structured_output = lambda schema: RunnableLambda(structured)
    before = [id(entry) for entry in warnings.filters]
    shown = []

    def host():
        in_call.wait(10)
        with warnings.catch_warnings():
            copied.set()
            call_over.wait(10)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            warnings.warn(text, UserWarning, stacklevel=1)
        shown.extend(str(w.message) for w in caught)

    thread = threading.Thread(target=host)
    thread.start()
    assert classified(ai.classify_folder("f", model)) == ("A", "B", 0.5)
    call_over.set()
    thread.join(10)
    assert shown == [text]
    copied.set()
    assert classified(ai.classify_folder("f", model)) == ("A", "B", 0.5)
    assert [id(entry) for entry in warnings.filters] == before


CONSOLE_RUN = r"""
import json, sys, warnings
import lib.ai as ai
from servers import ChatServer, reply

names = [f"文件夹{i:02}" for i in range(12)]
with ChatServer() as server:
    server.handler = lambda request: reply.json(
        {"category": "资料", "subcategory": (request.messages[-1]["content"].split("'") + ["宿主"])[1], "confidence": 0.8})
    filters = list(warnings.filters)
    sys.stderr.write("--- run\n")
    result = ai.process_folder_classification(
        [{"folder_path": f"/data/{n}", "folder_name": n, "relative_path": n} for n in names], OUTPUT,
        llm_type="custom", model_name="m", api_base=server.url, api_key="sk-test-console-1234567890", max_workers=3)
    sys.stderr.write("--- host\n")
    same = [id(f) for f in warnings.filters] == [id(f) for f in filters]
    model = ai.create_llm("custom", "m", server.url, "sk-test-console-1234567890")
    model.with_structured_output(ai.FolderClassification).invoke("host")
    sys.stderr.flush()
print(json.dumps({"same filters": same, "placed": sorted(result["categories"]["资料"]["subcategories"]),
                  "unclassified": result["unclassified"]}, ensure_ascii=False))
"""


def test_the_host_console_stays_clean_through_a_run(tmp_path):
    rc, out, err = run_host(CONSOLE_RUN.replace("OUTPUT", repr(str(tmp_path / "out"))))
    assert rc == 0, err
    result = json.loads(out.strip().splitlines()[-1])
    assert result == {"same filters": True, "placed": sorted(f"文件夹{i:02}" for i in range(12)), "unclassified": []}
    during_run, after_run = err.split("--- run\n")[1].split("--- host\n")
    assert "PydanticSerializationUnexpectedValue" not in during_run
    assert "PydanticSerializationUnexpectedValue" in after_run  # the host's own call is not silenced


def test_a_failed_call_gives_the_low_fallback_and_no_key(chat_server, log):
    chat_server.default = reply.unauthorized(echo="full")
    result = ai.classify_folder("报表", make_model(chat_server))
    assert classified(result) == ("其他", "报表", 0.3)
    (line,) = log.lines("error")
    assert line.startswith("文件夹分类失败 报表: Error code: 401") and TEST_KEY not in line
    assert len(chat_server.requests) == 2  # one structured, one direct


def test_a_real_service_answers_structured_or_in_prose(chat_server, log):
    chat_server.script(reply.json({"category": "财务", "subcategory": "发票", "confidence": 0.9}))
    assert classified(ai.classify_folder("发票", make_model(chat_server))) == ("财务", "发票", 0.9)
    assert len(chat_server.requests) == 1 and "response_format" in chat_server.requests[0].json
    prose = reply.text(
        '<think>Let me see.</think>Here it is: {"category": "旅行", "subcategory": "行程", "confidence": 0.8}.'
    )
    chat_server.script(prose, prose)
    assert classified(ai.classify_folder("云南", make_model(chat_server))) == ("旅行", "行程", 0.8)
    assert len(chat_server.requests) == 3


def test_rate_limits_of_the_structured_call_are_waited_out(sleeps, log):
    answers = [
        RuntimeError("Error code: 429 - Too Many Requests"),
        ai.FolderClassification(category="A", subcategory="B", confidence=0.5),
    ]

    def structured(messages):
        given = answers.pop(0)
        if isinstance(given, BaseException):
            raise given
        return given

    model = Model(structured=None)
    model.with_structured_output = lambda schema: RunnableLambda(structured)
    assert classified(ai.classify_folder("f", model)) == ("A", "B", 0.5)
    assert len(sleeps) == 1 and 2 <= sleeps[0] <= 3 and model.asked == []


@pytest.mark.parametrize(
    "arguments",
    [
        dict(folder_name=None),
        dict(language=None),
        dict(custom_prompt=1),
        dict(relative_path=b"x"),
        dict(reference_items=[]),
    ],
)
def test_folder_arguments_of_the_wrong_type_are_refused(arguments):
    given = dict(folder_name="f", llm=Model("x")) | arguments
    for function in (ai.classify_folder, ai.safe_classify_folder):
        with pytest.raises(TypeError):
            function(**given)
    with pytest.raises(TypeError):
        ai.classify_folder("f", Model("x"), reference_items={1: True})


def test_the_guard_of_600_seconds(monkeypatch, log):
    assert ai.safe_classify_folder.timeout_seconds == 600
    assert ai.safe_classify_folder.__doc__ == "安全的文件夹分类函数，带有超时保护"
    model = Model("category: A", structured=None)
    assert classified(ai.safe_classify_folder("f", model, None, None, None, "English")) == ("A", "f", 0.5)
    released = threading.Event()
    monkeypatch.setattr(ai.safe_classify_folder, "timeout_seconds", 0.2)
    hanging = Model(structured=None)
    hanging.invoke = lambda messages: released.wait(30) and AIMessage(content="late")
    with pytest.raises(TimeoutError, match=r"^函数执行超时 \(0.2秒\)$"):
        ai.safe_classify_folder("f", hanging)
    released.set()
    assert log.lines("error") == ["函数 safe_classify_folder 执行超时 (0.2秒)"]


# ------------------------------------------------------------------ the run


@pytest.fixture
def factory(monkeypatch):
    """Each model the run makes answers by the folder's name; ``calls`` holds
    the factory's keywords."""

    class Factory:
        calls = []
        answer = staticmethod(
            lambda name: json.dumps({"category": f"C-{name[0]}", "subcategory": name, "confidence": 0.8})
        )
        fail_on = ()

        def __call__(self, **settings):
            self.calls.append(settings)
            if settings["model_name"] in self.fail_on:
                raise ValueError("no such model")
            model = Model(structured=None)
            model.invoke = lambda messages: AIMessage(content=self.answer(messages[1].content.split("'")[1]))
            return model

    made = Factory()
    monkeypatch.setattr(ai, "create_robust_llm", made)
    return made


def records(*names, root="/data"):
    return [
        {"folder_path": f"{root}/{name}", "folder_name": name, "relative_path": name, "parent_path": root}
        for name in names
    ]


def run(folders, output, **options):
    return ai.process_folder_classification(folders, str(output), **options)


def test_an_empty_list_and_a_failed_model_check(tmp_path, factory, log):
    seen = []
    assert run([], tmp_path / "out", progress_callback=seen.append) == {"categories": {}, "unclassified": []}
    assert log.entries() == [("warning", "没有文件夹需要处理")] and factory.calls == [] and seen == []
    factory.fail_on = ("bad",)
    result = run(records("a", "b", "c"), tmp_path / "out", model_name="bad", api_key=TEST_KEY)
    assert result == {
        "categories": {},
        "unclassified": [
            {"original_path": f"/data/{name}", "folder_name": name, "error": "LLM初始化失败: no such model"}
            for name in "abc"
        ],
    }
    assert not (tmp_path / "out").exists() and log.lines("error") == ["LLM初始化失败: no such model"]
    assert factory.calls[0] == {
        "llm_type": "openai",
        "model_name": "bad",
        "api_base": None,
        "api_key": TEST_KEY,
        "max_retries": 3,
        "timeout": 120,
    }


@pytest.mark.parametrize(
    "count, workers, batches",
    [(7, 4, [1] * 7), (8, 4, [2] * 4), (19, 8, [4, 4, 4, 4, 3]), (21, 2, [5, 5, 5, 5, 1]), (12, 8, [3] * 4)],
)
def test_batches_and_how_many_run_at_once(tmp_path, factory, sleeps, log, count, workers, batches):
    in_flight, most = [0], [0]
    lock, gate = threading.Lock(), threading.Event()
    answer = factory.answer

    def slow_answer(name):
        with lock:
            in_flight[0] += 1
            most[0] = max(most[0], in_flight[0])
        gate.wait(0.02)
        with lock:
            in_flight[0] -= 1
        return answer(name)

    factory.answer = slow_answer
    seen = []
    names = [f"f{i:02}" for i in range(count)]
    result = run(records(*names), tmp_path / "out", max_workers=workers, progress_callback=seen.append)
    assert seen == list(range(1, count + 1)) and result["unclassified"] == []
    assert (
        sorted(
            e["folder_name"]
            for node in result["categories"].values()
            for leaf in node["subcategories"].values()
            for e in leaf["folders"]
        )
        == names
    )
    info = log.lines("info")
    assert info[1:3] == [f"使用批处理模式，批次大小: {batches[0]}", f"🚀 使用 {workers} 线程并行处理文件夹分类"]
    assert [line for line in info if line.startswith("完成批次")] == [
        f"完成批次 {n}/{len(batches)}" for n in range(1, len(batches) + 1)
    ]
    assert most[0] <= min(batches[0], workers) and info[-1] == f"文件夹分类完成，处理了 {count} 个文件夹"
    assert sleeps.count(0.05) == len(batches) and sleeps.count(0.01) == count
    assert (tmp_path / "out").is_dir()


def test_the_tree_the_progress_and_the_failures(tmp_path, factory, log, monkeypatch):
    factory.answer = lambda name: json.dumps(
        {"category": "财/务" if name != "x" else "其他", "subcategory": name, "confidence": 0.5}
    )
    folders = records("a", "b") + [
        {"folder_path": "/data/nameless"},
        type("Record", (dict,), {})(folder_path="/data/odd", folder_name="odd"),
    ]
    folders.append({"folder_path": "/data/c", "folder_name": "c"})
    seen = []
    result = run(
        folders, tmp_path / "out", max_workers=1, progress_callback=lambda n: seen.append(n) or (n == 2 and 1 / 0)
    )
    assert list(result["categories"]) == ["财_务"]
    placed = result["categories"]["财_务"]["subcategories"]
    assert placed["a"]["folders"] == [
        {"original_path": "/data/a", "folder_name": "a", "relative_path": "a", "confidence": 0.5}
    ]
    assert placed["c"]["folders"][0]["relative_path"] == ""
    assert result["unclassified"][0] == {"original_path": "/data/nameless", "folder_name": "", "error": "'folder_name'"}
    assert result["unclassified"][1]["folder_name"] == "odd" and "folder_info" in result["unclassified"][1]["error"]
    assert seen == [1, 2, 3, 4, 5]
    errors = log.lines("error")
    assert "处理文件夹 未知 时出错: 'folder_name'" in errors and "更新进度时出错: division by zero" in errors
    assert any(line.startswith("文件夹 odd 处理异常: ") for line in errors)
    assert "文件夹分类进度: 1/5 (20%)" in log.lines("info")


def test_a_time_out_costs_one_folder_and_the_thread_takes_a_new_model(tmp_path, factory, monkeypatch, log):
    monkeypatch.setattr(ai.safe_classify_folder, "timeout_seconds", 0.3)
    released = threading.Event()
    answer = factory.answer
    factory.answer = lambda name: (released.wait(30) if name == "slow" else None) or answer(name)
    result = run(records("slow", "quick"), tmp_path / "out", max_workers=1)
    released.set()
    assert result["unclassified"] == [
        {"original_path": "/data/slow", "folder_name": "slow", "error": "函数执行超时 (0.3秒)"}
    ]
    assert list(result["categories"]) == ["C-q"]
    assert len(factory.calls) == 3  # the check, then one model before and one after the time-out


def test_no_answer_leaves_the_folder_unclassified(tmp_path, chat_server, log):
    chat_server.default = reply.unauthorized(echo="full")
    settings = dict(llm_type="custom", api_base=chat_server.url, api_key=TEST_KEY, model_name="m")
    result = run(records("发票", "行程"), tmp_path / "out", **settings)
    assert result["categories"] == {}
    assert [entry["folder_name"] for entry in result["unclassified"]] == ["发票", "行程"]
    assert all(
        entry["error"].startswith("Error code: 401") and TEST_KEY not in entry["error"]
        for entry in result["unclassified"]
    )
    # The same run with a service that answers: nothing of the first run sticks.
    chat_server.default = reply.text('{"category": "财务", "subcategory": "发票", "confidence": 0.9}')
    again = run(records("发票", "行程"), tmp_path / "out", **settings)
    assert again["unclassified"] == [] and list(again["categories"]["财务"]["subcategories"]) == ["发票"]


@pytest.mark.parametrize(
    "arguments",
    [
        dict(folders_to_process=None),
        dict(output_base_dir=None),
        dict(model_name=None),
        dict(language=1),
        dict(custom_prompt=1),
        dict(api_base=b"x"),
        dict(api_key=1),
        dict(reference_items=[]),
        dict(max_workers="4"),
    ],
)
def test_run_arguments_of_the_wrong_type_are_refused(tmp_path, factory, log, arguments):
    with pytest.raises(TypeError):
        ai.process_folder_classification(
            **(dict(folders_to_process=records("a"), output_base_dir=str(tmp_path)) | arguments)
        )
    assert log.lines() == [] and factory.calls == []
