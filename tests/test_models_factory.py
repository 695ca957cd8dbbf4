"""The chat-model factory and its HTTP client, the robust factory and the
reachability probe, and the settings test."""

import os
import socket
import sys
import time

import httpx
import pytest

import lib.local_model as local_model
from conftest import OTHER_TEST_KEY, TEST_KEY, make_model
from servers import reply

HTTP_LINE = "[HTTP] 创建新的线程安全 HTTP 客户端"

# Probes change the process-wide socket time-out; every test here puts it back.
pytestmark = pytest.mark.usefixtures("default_socket_timeout")


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def short_http_client(ai, monkeypatch):
    """Model HTTP clients built as the module builds them, but with a 1-second
    time-out, so a hanging service is given up on quickly."""
    built = []
    original = ai._create_thread_safe_http_client

    def build():
        client = original()
        client.timeout = httpx.Timeout(1.0, connect=1.0)
        built.append(client)
        return client

    monkeypatch.setattr(ai, "_create_thread_safe_http_client", build)
    return built


@pytest.fixture
def builtin_model(monkeypatch):
    monkeypatch.setattr(local_model, "model", object())
    monkeypatch.setattr(local_model, "created", [])
    return local_model


# ---------------------------------------------------------------------------
# The HTTP client


def test_http_client_settings(ai, log):
    client = ai._create_thread_safe_http_client()
    assert log.entries() == [("info", HTTP_LINE)]
    assert isinstance(client, httpx.Client)
    assert client.timeout == httpx.Timeout(30.0, connect=8.0)
    pool = client._transport._pool
    assert isinstance(client._transport, httpx.HTTPTransport)
    assert (pool._max_connections, pool._max_keepalive_connections, pool._retries, pool._http2) == (1, 0, 0, False)
    assert client._mounts == {}  # no proxy from the environment
    assert ai._create_thread_safe_http_client() is not client


def test_every_request_of_a_model_opens_a_fresh_connection(ai, chat_server):
    llm = make_model(chat_server)
    llm.invoke("one")
    llm.invoke("two")
    first, second = chat_server.requests
    assert first.connection != second.connection and first.client_port != second.client_port


def test_models_never_share_a_client(ai, chat_server, log):
    a = make_model(chat_server, model="model-a")
    b = make_model(chat_server, model="model-b", key=OTHER_TEST_KEY)
    assert log.lines().count(HTTP_LINE) == 2
    assert a.http_client is not b.http_client
    assert a.root_client._client is a.http_client and b.root_client._client is b.http_client
    a.invoke("x")
    b.invoke("y")
    assert [(r.model, r.api_key) for r in chat_server.requests] == [("model-a", TEST_KEY), ("model-b", OTHER_TEST_KEY)]


# ---------------------------------------------------------------------------
# create_llm


def test_openai_kind_ignores_the_base_url(ai, log, monkeypatch):
    monkeypatch.delenv("OPENAI_BASE_URL", raising=False)
    monkeypatch.delenv("OPENAI_API_BASE", raising=False)
    llm = ai.create_llm("openai", "gpt-4o-mini", "http://127.0.0.1:9/v1", TEST_KEY, 1)
    assert type(llm) is ai.ChatOpenAI
    assert str(llm.root_client.base_url) == "https://api.openai.com/v1/"
    assert (llm.model_name, llm.temperature, llm.max_retries) == ("gpt-4o-mini", 1.0, 2)
    assert isinstance(llm.temperature, float)
    assert llm.openai_api_key.get_secret_value() == TEST_KEY
    assert log.lines() == [HTTP_LINE]


def test_custom_kind_talks_to_its_base_url(ai, chat_server, log):
    chat_server.default = reply.text("hi")
    llm = ai.create_llm("custom", "qwen-plus", chat_server.url, TEST_KEY, 0.5)
    assert llm.invoke("hello").content == "hi"
    request = chat_server.requests[0]
    assert request.path == "/v1/chat/completions" and request.model == "qwen-plus"
    assert request.json["temperature"] == 0.5 and request.api_key == TEST_KEY
    assert request.messages == [{"role": "user", "content": "hello"}]
    assert llm.max_retries == 2 and log.lines() == [HTTP_LINE]


def test_the_http_clients_time_out_bounds_a_request(ai, chat_server, short_http_client):
    # Without a request time-out of its own the OpenAI client would send every
    # request with no time-out at all; the model's HTTP client time-out holds.
    llm = make_model(chat_server)
    assert llm.root_client.timeout == short_http_client[0].timeout
    chat_server.default = reply.hang()
    started = time.monotonic()
    with pytest.raises(Exception, match="timed out"):
        llm.invoke("hello")
    assert time.monotonic() - started < 20
    assert len(chat_server.requests) == 3  # the model's own 2 retries, no more


def test_a_normally_made_model_carries_the_http_clients_time_outs(ai, chat_server):
    llm = make_model(chat_server)
    assert llm.root_client.timeout == httpx.Timeout(30.0, connect=8.0)
    llm.invoke("x")
    assert chat_server.requests[0].headers["x-stainless-read-timeout"] == "30.0"


@pytest.mark.parametrize("api_base", [None, ""])
def test_custom_kind_needs_a_base_url(ai, log, api_base):
    with pytest.raises(ValueError, match="^使用custom类型时必须提供api_base$"):
        ai.create_llm("custom", "m", api_base, TEST_KEY)
    assert log.entries() == []


def test_custom_kind_with_the_builtin_marker_makes_the_host_model(ai, log, builtin_model):
    llm = ai.create_llm("custom", "m", "builtin://local", None, 0.2)
    assert llm is builtin_model.model and builtin_model.created == [0.2]
    assert log.lines() == ["🤖 检测到内置本地模型标识，自动切换到 builtin 模式"]


def test_builtin_kind(ai, log, builtin_model):
    assert ai.create_llm("builtin", temperature=1) is builtin_model.model
    assert builtin_model.created == [1.0] and log.lines() == ["🤖 使用内置本地模型 (llama-cpp-python)"]


def test_builtin_model_that_cannot_be_made(ai, log, monkeypatch):
    monkeypatch.setattr(local_model, "model", None)
    with pytest.raises(ValueError, match="^内置本地模型未加载或不可用: 内置模型未加载$"):
        ai.create_llm("builtin")
    assert log.lines("error") == ["内置本地模型创建失败: 内置模型未加载"]
    monkeypatch.setitem(sys.modules, "lib.local_model", None)
    with pytest.raises(ValueError, match="^内置本地模型未加载或不可用: import of lib.local_model halted"):
        ai.create_llm("custom", "m", "builtin://local")


@pytest.mark.parametrize("kind", ["OpenAI", "", "azure", 5])
def test_unsupported_kinds(ai, kind):
    with pytest.raises(ValueError) as caught:
        ai.create_llm(kind)
    assert str(caught.value) == f"不支持的LLM类型: {kind}"


@pytest.mark.parametrize(
    "kwargs, name",
    [
        ({"model_name": None}, "model_name"),
        ({"api_base": 3}, "api_base"),
        ({"api_key": b"k"}, "api_key"),
    ],
)
def test_argument_types(ai, log, kwargs, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        ai.create_llm("openai", **kwargs)
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        ai.create_robust_llm("openai", **kwargs)
    with pytest.raises(TypeError):
        ai.create_llm("openai", temperature="warm")
    assert log.entries() == []


def test_ollama_kind(ai, log, ollama_server, capsys):
    llm = ai.create_llm("ollama", "qwen2:7b", "http://ignored", TEST_KEY, 0.3)
    assert type(llm).__name__ == "Ollama" and type(llm) is ai.Ollama
    assert (llm.model, llm.temperature) == ("qwen2:7b", 0.3)
    # LangChain keeps the callback manager under its current name.
    assert isinstance(llm.callbacks, ai.CallbackManager)
    handlers = llm.callbacks.handlers
    assert len(handlers) == 1 and isinstance(handlers[0], ai.StreamingStdOutCallbackHandler)
    assert log.lines() == ["使用Ollama本地模型"]
    ollama_server.default = reply.text("流式输出的回答")
    llm.base_url = ollama_server.base_url
    assert llm.invoke("你好") == "流式输出的回答"
    assert capsys.readouterr().out == "流式输出的回答"
    assert ollama_server.requests[0].json["options"]["temperature"] == 0.3


# ---------------------------------------------------------------------------
# A local endpoint on the Ollama port is reached directly


@pytest.mark.parametrize("base", ["http://localhost:11434/v1", "http://127.0.0.1:11434/v1"])
def test_local_ollama_endpoint_goes_into_no_proxy(ai, proxy_env, base):
    proxy_env.setenv("no_proxy", "corp.example")
    proxy_env.setenv("https_proxy", "http://proxy.corp.example:3128")
    llm = ai.create_llm("custom", "qwen", base, "ollama")
    assert str(llm.root_client.base_url).startswith(base)
    assert os.environ["no_proxy"] == "corp.example,localhost,127.0.0.1"
    assert os.environ["NO_PROXY"].split(",")[-2:] == ["localhost", "127.0.0.1"]
    assert os.environ["https_proxy"] == "http://proxy.corp.example:3128"
    assert "http_proxy" not in os.environ
    ai.create_llm("custom", "qwen", base, "ollama")
    assert os.environ["no_proxy"] == "corp.example,localhost,127.0.0.1"  # added once


def test_endpoint_text_without_a_scheme_changes_nothing(ai, proxy_env):
    ai.create_llm("custom", "qwen", "localhost:11434/v1", "ollama")
    assert not {"no_proxy", "NO_PROXY", "http_proxy", "https_proxy"} & set(os.environ)


# ---------------------------------------------------------------------------
# check_network_connectivity


class RecordingSocket:
    connects = []

    def __init__(self, family=None, kind=None):
        self.family, self.kind = family, kind

    def connect(self, address):
        RecordingSocket.connects.append((self.family, address))

    def close(self):
        pass


@pytest.mark.parametrize(
    "base, address",
    [
        ("https://api.example.com/v1", ("api.example.com", 443)),
        ("http://api.example.com/v1", ("api.example.com", 80)),
        ("ftp://files.example.com", ("files.example.com", 80)),
        ("HTTPS://api.example.com", ("api.example.com", 443)),  # the parsed scheme is lower case
        ("http://user:pw@127.0.0.1:11434/v1", ("127.0.0.1", 11434)),
        ("https://api.example.com:8443", ("api.example.com", 8443)),
    ],
)
def test_probe_target(ai, log, monkeypatch, default_socket_timeout, base, address):
    RecordingSocket.connects = []
    monkeypatch.setattr(socket, "socket", RecordingSocket)
    assert ai.check_network_connectivity(base, 3) is True
    assert RecordingSocket.connects == [(socket.AF_INET, address)]
    assert socket.getdefaulttimeout() == 3
    assert log.lines() == [f"API服务器连接正常: {address[0]}"]


def test_probe_of_a_live_and_a_dead_port(ai, log, chat_server, default_socket_timeout):
    assert ai.check_network_connectivity(chat_server.url) is True
    assert socket.getdefaulttimeout() == 10
    port = closed_port()
    assert ai.check_network_connectivity(f"http://127.0.0.1:{port}/v1") is False
    warning = log.lines("warning")[0]
    assert warning.startswith("API服务器连接失败: 127.0.0.1, 错误: ") and "refused" in warning


def test_probe_of_a_bad_url(ai, log, default_socket_timeout):
    assert ai.check_network_connectivity("http://[::1") is False
    assert log.lines("warning") == ["网络连接检查失败: Invalid IPv6 URL"]
    assert ai.check_network_connectivity("http://127.0.0.1:99999") is False
    assert log.lines("warning")[1].startswith("API服务器连接失败: 127.0.0.1, 错误: Port out of range")


def test_without_a_base_url_a_web_site_is_fetched(ai, log, chat_server, monkeypatch):
    monkeypatch.setattr(ai, "_CONNECTIVITY_CHECK_URL", chat_server.base_url + "/")
    assert ai.check_network_connectivity() is True
    assert [(r.method, r.path) for r in chat_server.requests] == [("GET", "/")]
    assert log.lines() == ["网络连接正常"]
    monkeypatch.setattr(ai, "_CONNECTIVITY_CHECK_URL", f"http://127.0.0.1:{closed_port()}/")
    assert ai.check_network_connectivity("", 2) is False
    assert log.lines("warning")[0].startswith("网络连接检查失败: ")


@pytest.mark.parametrize("timeout", [2.5, None, True])
def test_probe_timeout_must_be_whole(ai, timeout):
    with pytest.raises(TypeError, match="Argument 'timeout' has incorrect type"):
        ai.check_network_connectivity("http://x", timeout)


# ---------------------------------------------------------------------------
# create_robust_llm


def test_robust_model_without_base_url(ai, log, chat_server, monkeypatch):
    probes = []
    monkeypatch.setattr(ai, "check_network_connectivity", lambda *a: probes.append(a) or True)
    llm = ai.create_robust_llm("openai", api_key=TEST_KEY)
    assert probes == [] and log.lines() == [HTTP_LINE]
    assert (llm.request_timeout, llm.max_retries) == (120, 3)
    assert llm.root_client.max_retries == 3 and llm.root_client.timeout.read == 120


def test_robust_model_settings_reach_the_requests(ai, chat_server):
    llm = ai.create_robust_llm("custom", "m", chat_server.url, TEST_KEY, 0.0, 1, 1)
    assert chat_server.requests == []  # the probe only connects
    chat_server.default = reply.hang()
    started = time.monotonic()
    with pytest.raises(Exception, match="timed out"):
        llm.invoke("hello")
    assert time.monotonic() - started < 15
    assert len(chat_server.requests) == 2
    assert chat_server.requests[0].headers["x-stainless-read-timeout"] == "1.0"


def test_robust_model_with_an_unreachable_service(ai, log, default_socket_timeout):
    base = f"http://127.0.0.1:{closed_port()}/v1"
    llm = ai.create_robust_llm("custom", "m", base, TEST_KEY)
    assert type(llm) is ai.ChatOpenAI
    warnings = log.lines("warning")
    assert warnings[0].startswith("API服务器连接失败: 127.0.0.1, 错误: ")
    assert warnings[1] == "API服务器连接异常，可能会影响处理效果"


def test_robust_model_probes_before_refusing_a_kind(ai, log, chat_server, default_socket_timeout):
    with pytest.raises(ValueError, match="不支持的LLM类型: nope"):
        ai.create_robust_llm("nope", "m", chat_server.url)
    assert log.lines() == ["API服务器连接正常: 127.0.0.1"]


def test_robust_builtin_model_keeps_what_it_lacks(ai, builtin_model, monkeypatch):
    monkeypatch.setattr(ai, "check_network_connectivity", lambda *a: False)
    model = ai.create_robust_llm("builtin")
    assert model is builtin_model.model and not hasattr(model, "request_timeout")


@pytest.mark.parametrize("kwargs", [{"max_retries": 3.0}, {"timeout": "120"}, {"temperature": "0"}])
def test_robust_argument_types(ai, kwargs):
    with pytest.raises(TypeError):
        ai.create_robust_llm("openai", **kwargs)


# ---------------------------------------------------------------------------
# test_custom_api


def test_settings_test_success(ai, log, chat_server):
    chat_server.default = reply.text("你好！有什么可以帮你？")
    assert ai.test_custom_api(chat_server.url, TEST_KEY, "deepseek-chat") == (True, "连接测试成功")
    lines = log.lines()
    assert lines[:5] == [
        "正在测试API连接...",
        f"API基础URL: {chat_server.url}",
        "模型名称: deepseek-chat",
        HTTP_LINE,
        "发送测试请求...",
    ]
    assert lines[5].startswith("测试请求响应: content='你好！有什么可以帮你？'")
    assert lines[6:] == ["API响应成功！", "响应内容: 你好！有什么可以帮你？"]
    assert {level for level, _ in log.entries()} == {"info"}
    request = chat_server.requests[0]
    assert request.messages == [{"role": "system", "content": "你是一个AI助手。"}, {"role": "user", "content": "你好"}]
    assert request.model == "deepseek-chat" and request.json["temperature"] == 0


def test_settings_test_empty_answer(ai, log, chat_server):
    chat_server.default = reply.empty()
    assert ai.test_custom_api(chat_server.url, TEST_KEY) == (False, "API响应为空")
    assert log.lines("warning") == ["API响应为空"]
    assert chat_server.requests[0].model == "gpt-3.5-turbo"


@pytest.mark.parametrize("echo", ["masked", "full"])
def test_settings_test_wrong_key_never_shows_the_key(ai, log, chat_server, echo):
    chat_server.default = reply.unauthorized(echo=echo)
    ok, message = ai.test_custom_api(chat_server.url, TEST_KEY, "m")
    assert ok is False
    assert message.startswith("Error code: 401") and "Incorrect API key provided: ***." in message
    assert TEST_KEY not in message and TEST_KEY[-4:] not in message
    assert log.lines("error") == ["API测试失败: " + message]


def test_settings_test_masks_credentials_of_the_base_url(ai, log, chat_server):
    base = chat_server.url.replace("http://", "http://admin:hunter2pass@")
    ai.test_custom_api(base, TEST_KEY, "m")
    assert f"API基础URL: {chat_server.url.replace('http://', 'http://***@')}" in log.lines()
    assert not [line for line in log.lines() if "hunter2pass" in line]


def test_settings_test_hanging_service_ends(ai, log, chat_server, short_http_client):
    chat_server.default = reply.hang()
    started = time.monotonic()
    assert ai.test_custom_api(chat_server.url, TEST_KEY, "m") == (False, "Request timed out.")
    assert time.monotonic() - started < 20
    assert len(chat_server.requests) == 3


def test_settings_test_of_the_builtin_model(ai, log, chat_server, monkeypatch):
    monkeypatch.setattr(local_model, "test_result", (False, "模型文件缺失"))
    assert ai.test_custom_api("builtin://local", "", "local") == (False, "模型文件缺失")
    assert log.lines()[-1] == "🤖 检测到内置本地模型，使用内置测试"
    monkeypatch.setitem(sys.modules, "lib.local_model", None)
    ok, message = ai.test_custom_api("builtin://local", "", "local")
    assert ok is False and "lib.local_model" in message
    assert log.lines("error") == ["API测试失败: " + message]


def test_settings_test_of_a_local_ollama_endpoint(ai, log, proxy_env):
    ok, message = ai.test_custom_api("http://localhost:11434/v1", "", "qwen")
    assert ok is False
    # No proxy named, so nothing to bypass: the environment stays as it was.
    assert not {"no_proxy", "NO_PROXY", "http_proxy", "https_proxy"} & set(os.environ)


@pytest.mark.parametrize("args", [(None, "k"), ("http://x", None), ("http://x", "k", None), ("http://x", 1)])
def test_settings_test_argument_types(ai, log, args):
    with pytest.raises(TypeError, match="has incorrect type"):
        ai.test_custom_api(*args)
    assert log.entries() == []


# ---------------------------------------------------------------------------
# The process environment: proxies that the model's clients never use


@pytest.mark.parametrize(
    "environment",
    [
        {"ALL_PROXY": "socks5://127.0.0.1:1"},
        {"all_proxy": "socks5h://127.0.0.1:1", "no_proxy": "localhost"},
        {"https_proxy": "http://127.0.0.1:9", "no_proxy": "[::1],localhost"},
    ],
)
def test_proxy_settings_that_no_model_client_uses_break_nothing(ai, log, chat_server, proxy_env, environment):
    for name, value in environment.items():
        proxy_env.setenv(name, value)
    chat_server.default = reply.text("你好")
    assert make_model(chat_server).invoke("你好").content == "你好"
    assert ai.test_custom_api(chat_server.url, TEST_KEY, "m") == (True, "连接测试成功")


def test_ollama_kind_reaches_loopback_directly(ai, log, chat_server, ollama_server, proxy_env, capsys):
    # A stand-in proxy on loopback: whatever reaches it is the document's text.
    proxy_env.setenv("http_proxy", chat_server.base_url)
    llm = ai.create_llm("ollama", "qwen")
    llm.base_url = ollama_server.base_url
    ollama_server.default = reply.text("财务")
    assert llm.invoke("机密的文档正文") == "财务"
    assert chat_server.requests == [] and len(ollama_server.requests) == 1


PROXY = "http://proxy.corp.example:3128"


@pytest.mark.parametrize(
    "before, after",
    [
        ({"https_proxy": PROXY, "NO_PROXY": "intranet"}, ("intranet,localhost,127.0.0.1",) * 2),
        ({"HTTPS_PROXY": PROXY, "no_proxy": "a", "NO_PROXY": "b,a"}, ("a,b,localhost,127.0.0.1",) * 2),
        ({"https_proxy": PROXY, "no_proxy": "*"}, ("*", None)),
        ({"ALL_PROXY": PROXY, "no_proxy": "127.0.0.1, localhost"}, ("127.0.0.1, localhost", None)),
        ({"no_proxy": "intranet"}, ("intranet", None)),
        ({}, (None, None)),
    ],
)
@pytest.mark.parametrize("kind", ["custom", "ollama"])
def test_loopback_joins_the_existing_exemptions_only_under_a_proxy(ai, log, proxy_env, before, after, kind):
    for name, value in before.items():
        proxy_env.setenv(name, value)
    ai.create_llm(kind, "qwen", "http://localhost:11434/v1", "k")
    assert (os.environ.get("no_proxy"), os.environ.get("NO_PROXY")) == after
    assert {k: v for k, v in os.environ.items() if k.lower() != "no_proxy" and k in before} == {
        k: v for k, v in before.items() if k.lower() != "no_proxy"
    }


def test_reachability_check_waits_for_the_head_only(ai, log, monkeypatch):
    """A page whose body never comes: the check needs only the status line."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    done = []

    def serve():
        connection, _ = listener.accept()
        connection.recv(65536)
        connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\nstart")
        connection.settimeout(20)
        try:
            connection.recv(1)  # until the client closes
        except OSError:
            pass
        connection.close()
        done.append(True)

    import threading

    server = threading.Thread(target=serve, daemon=True)
    server.start()
    monkeypatch.setattr(ai, "_CONNECTIVITY_CHECK_URL", f"http://127.0.0.1:{listener.getsockname()[1]}/")
    started = time.monotonic()
    try:
        assert ai.check_network_connectivity(None, 3) is True
        assert time.monotonic() - started < 2.5
        server.join(5)
        assert done  # the connection was given up at once
    finally:
        listener.close()


def test_self_test_in_a_windowed_host_without_standard_output(ai, monkeypatch):
    monkeypatch.setattr(sys, "stdout", None)
    assert ai.test_reference_items_functionality() is None
