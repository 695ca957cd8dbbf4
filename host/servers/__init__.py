"""Loopback HTTP servers that stand in for chat-model services in the tests.

Two servers, both threaded (one thread per connection), both started on a free
port of 127.0.0.1 and stopped again by the test that uses them::

    with ChatServer() as server:            # OpenAI-compatible /v1/chat/completions
        server.script(reply.json({...}), reply.status(500))
        llm = lib.ai.create_llm("custom", "m", server.url, "sk-test-...")
        ...
        server.requests[0].json["model"]

    with OllamaServer() as server:          # Ollama /api/generate (NDJSON stream)
        llm.base_url = server.base_url

The file-extraction service is in ``servers.extraction``.

Replies
-------
Every request is answered by one *reply*, made with the functions of
``reply`` (also importable from this package):

``json(obj)``              the object as JSON text in the answer's content
``fenced(obj, lead=...)``  the same inside a ```json fence, after a lead sentence
``text(s)``                prose (any text) as the content
``empty()``                an empty content
``rate_limited(retry_after=None, retry_after_ms=None, should_retry=None)``
                           429; ``retry_after`` sets ``Retry-After`` (seconds),
                           ``retry_after_ms`` sets ``retry-after-ms``,
                           ``should_retry`` sets ``x-should-retry``
``unauthorized(echo="masked")``
                           401 whose message quotes the key of the request's
                           ``Authorization`` header: ``"masked"`` as OpenAI does
                           (first 8 characters, stars, last 4), ``"full"`` whole
``server_error(headers=None)``  500
``status(code, body=None, headers=None)``  any status with a JSON body
``hang()``                 never answers; the handler waits until the client
                           closes the connection or the server stops
``slow(seconds, then)``    waits, then answers with reply ``then``
``malformed()``            200 with a body that is not JSON
``drop()``                 closes the connection without any answer

A reply for the chat server becomes a chat-completion object; for the Ollama
server a stream of ``{"response": ..., "done": false}`` lines ending with a
``"done": true`` line (or one JSON object when the request says
``"stream": false``). ``server.chunk_size`` sets how many characters go into
one stream line.

Choosing replies
----------------
* ``server.script(r1, r2, ...)`` queues replies; each request takes the next.
* ``server.default`` answers when the queue is empty (initially
  ``json({"category": "文档资料", "subcategory": "general", "confidence": 0.9})``).
* ``server.handler = fn`` (``fn(request) -> reply`` or None for "go on as
  usual") decides per request, for example by model name or by a fault mix;
  it runs before the queue.
* ``server.latency`` (seconds) is added before every answer.
* ``server.clock`` (``time.time`` unless replaced) gives the ``Date`` of every
  answer; ``None`` sends answers without a ``Date``.
* ``mix((weight, reply), ..., seed=0)`` makes a handler for a repeatable fault
  mix; ``by_model({"model-a": reply...}, otherwise=None)`` one that answers by
  model name.

Records
-------
``server.requests`` is a list (a copy) of ``Request`` records, one per request
in arrival order: ``method``, ``path``, ``headers`` (lower-case names),
``body`` (bytes), ``json`` (decoded body or None), ``client_port`` (the client
side of the connection: a new port means a new connection), ``connection``
(a number per accepted connection), ``received_at`` (``time.monotonic()``).
Helpers: ``request.messages`` (the chat messages), ``request.model``,
``request.images`` (the decoded pictures of an Ollama generate call),
``request.api_key`` (the bearer token). ``server.wait_for(n, timeout)`` waits
until at least n requests arrived; ``server.release_hanging()`` ends hanging
replies (the connection closes unanswered); ``server.reset()`` empties queue
and records and ends the release.

Any other path answers 200 with ``{"ok": true}`` (a reachability target).
"""

from __future__ import annotations

import base64
import json as _json
import random
import select
import socket
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from types import SimpleNamespace
from typing import Any, Callable, Optional

# ---------------------------------------------------------------------------
# Replies


@dataclass
class Reply:
    kind: str
    content: Optional[str] = None
    code: int = 200
    body: Any = None
    headers: dict = field(default_factory=dict)
    seconds: float = 0.0
    then: Optional["Reply"] = None
    echo: str = "masked"


def _json_reply(obj):
    return Reply("content", content=_json.dumps(obj, ensure_ascii=False))


def _fenced(obj, lead="Here is the classification:"):
    text = _json.dumps(obj, ensure_ascii=False, indent=2)
    return Reply("content", content=f"{lead}\n```json\n{text}\n```\n")


def _status(code, body=None, headers=None):
    if body is None:
        body = {"error": {"message": f"status {code}", "type": "server_error", "code": None}}
    return Reply("status", code=code, body=body, headers=dict(headers or {}))


def _rate_limited(retry_after=None, retry_after_ms=None, should_retry=None):
    headers = {}
    if retry_after is not None:
        headers["Retry-After"] = str(retry_after)
    if retry_after_ms is not None:
        headers["retry-after-ms"] = str(retry_after_ms)
    if should_retry is not None:
        headers["x-should-retry"] = "true" if should_retry else "false"
    body = {
        "error": {
            "message": "Rate limit reached for requests. Too Many Requests.",
            "type": "rate_limit_exceeded",
            "code": "rate_limit_exceeded",
        }
    }
    return Reply("status", code=429, body=body, headers=headers)


reply = SimpleNamespace(
    json=_json_reply,
    fenced=_fenced,
    text=lambda s: Reply("content", content=s),
    empty=lambda: Reply("content", content=""),
    rate_limited=_rate_limited,
    unauthorized=lambda echo="masked": Reply("unauthorized", code=401, echo=echo),
    server_error=lambda headers=None: _status(500, headers=headers),
    status=_status,
    hang=lambda: Reply("hang"),
    slow=lambda seconds, then=None: Reply("slow", seconds=seconds, then=then),
    malformed=lambda: Reply("malformed"),
    drop=lambda: Reply("drop"),
)


def mix(*weighted, seed=0):
    """A handler that answers each request with one of the replies, drawn by
    weight from a seeded generator (so a run is repeatable):
    ``server.handler = mix((8, reply.json(...)), (1, reply.hang()), (1, reply.server_error()))``."""
    rng = random.Random(seed)
    lock = threading.Lock()
    weights = [w for w, _ in weighted]
    replies = [r for _, r in weighted]

    def handler(_request):
        with lock:
            return rng.choices(replies, weights)[0]

    return handler


def by_model(mapping, otherwise=None):
    """A handler that answers by the request's model name (``otherwise`` or
    the usual choice for names not in ``mapping``)."""

    def handler(request):
        return mapping.get(request.model, otherwise)

    return handler


DEFAULT_REPLY = _json_reply({"category": "文档资料", "subcategory": "general", "confidence": 0.9})

# The discard port: nothing listens there, so a connection is refused.
NOWHERE = "http://127.0.0.1:9"


def mask_key(key: str) -> str:
    """The masked form OpenAI quotes in a 401 message."""
    if len(key) <= 12:
        return "*" * len(key)
    return key[:8] + "*" * (len(key) - 12) + key[-4:]


# ---------------------------------------------------------------------------
# Records


@dataclass
class Request:
    method: str
    path: str
    headers: dict
    body: bytes
    json: Any
    client_port: int
    connection: int
    received_at: float

    @property
    def messages(self):
        return (self.json or {}).get("messages", [])

    @property
    def model(self):
        return (self.json or {}).get("model")

    @property
    def images(self):
        return [base64.b64decode(text, validate=True) for text in (self.json or {}).get("images") or []]

    @property
    def api_key(self):
        auth = self.headers.get("authorization", "")
        return auth[7:] if auth.lower().startswith("bearer ") else None


# ---------------------------------------------------------------------------
# Servers


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body go out in separate writes; without this, Nagle's
    # algorithm and the client's delayed ACK add ~40 ms to every answer.
    disable_nagle_algorithm = True

    def log_message(self, *args):  # keep the test output clean
        pass

    def setup(self):
        super().setup()
        self.server.owner._connection_opened(self)

    def _read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def do_GET(self):
        self._dispatch("GET")

    def do_POST(self):
        self._dispatch("POST")

    def do_DELETE(self):
        self._dispatch("DELETE")

    def _dispatch(self, method):
        owner = self.server.owner
        body = self._read_body() if method == "POST" else b""
        try:
            decoded = _json.loads(body) if body else None
        except ValueError:
            decoded = None
        request = Request(
            method,
            self.path,
            {k.lower(): v for k, v in self.headers.items()},
            body,
            decoded,
            self.client_address[1],
            self.connection_number,
            time.monotonic(),
        )
        owner._record(request)
        if not owner._is_api_path(self.path):
            self._send(200, {"ok": True})
            return
        answer = owner._choose(request)
        if owner.latency:
            if not owner._wait(owner.latency, self):
                return
        self._answer(answer, request)

    def _answer(self, answer: Reply, request: Request):
        owner = self.server.owner
        if answer.kind == "slow":
            if not owner._wait(answer.seconds, self):
                return
            answer = answer.then or owner.default
        if answer.kind == "hang":
            owner._wait(None, self)
            self.close_connection = True
            return
        if answer.kind == "drop":
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        if answer.kind == "malformed":
            self._send_raw(200, b'{"id": "broken", "choices": [', "application/json")
            return
        if answer.kind == "unauthorized":
            key = request.api_key or ""
            shown = key if answer.echo == "full" else mask_key(key)
            message = (
                f"Incorrect API key provided: {shown}. You can find your API key at "
                "https://platform.openai.com/account/api-keys."
            )
            self._send(401, {"error": {"message": message, "type": "invalid_request_error", "code": "invalid_api_key"}})
            return
        if answer.kind == "status":
            self._send(answer.code, answer.body, answer.headers)
            return
        owner._send_content(self, request, answer.content or "")

    def _send(self, code, obj, headers=None):
        try:
            data = _json.dumps(obj, ensure_ascii=False).encode("utf-8")
        except UnicodeEncodeError:
            # A lone surrogate, which a model can produce: services send it as a JSON escape.
            data = _json.dumps(obj).encode("ascii")
        self._send_raw(code, data, "application/json", headers)

    def send_response(self, code, message=None):
        # As BaseHTTPRequestHandler's, but the Date is that of the server's own
        # clock, and none when it has no clock.
        self.log_request(code)
        self.send_response_only(code, message)
        self.send_header("Server", self.version_string())
        clock = self.server.owner.clock
        if clock is not None:
            self.send_header("Date", self.date_time_string(clock()))

    def _send_raw(self, code, data, content_type, headers=None):
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False
    allow_reuse_address = True


class _BaseServer:
    api_paths: tuple = ()

    def __init__(self, host="127.0.0.1", port=0):
        self._lock = threading.Lock()
        self._queue: list[Reply] = []
        self._requests: list[Request] = []
        self._connections = 0
        self._arrived = threading.Condition(self._lock)
        self._stopping = threading.Event()
        self._released = threading.Event()
        self.default: Reply = DEFAULT_REPLY
        self.handler: Optional[Callable[[Request], Optional[Reply]]] = None
        self.latency = 0.0
        self.clock = time.time  # stamps the answers' Date; None sends none
        self._httpd = _Server((host, port), _Handler)
        self._httpd.owner = self
        self.host, self.port = self._httpd.server_address[:2]
        self._thread: Optional[threading.Thread] = None

    # life cycle
    def start(self):
        self._thread = threading.Thread(
            target=self._httpd.serve_forever,
            kwargs={"poll_interval": 0.05},
            daemon=True,
            name=f"{type(self).__name__}:{self.port}",
        )
        self._thread.start()
        return self

    def stop(self):
        self._stopping.set()
        self._httpd.shutdown()
        self._httpd.server_close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def base_url(self):
        return f"http://{self.host}:{self.port}"

    # scripting
    def script(self, *replies: Reply):
        with self._lock:
            self._queue.extend(replies)
        return self

    def reset(self):
        with self._lock:
            self._queue.clear()
            self._requests.clear()
        self._released.clear()

    def release_hanging(self):
        """Ends every hanging reply (now and later, until ``reset``): the
        connection is closed without an answer."""
        self._released.set()

    @property
    def requests(self) -> list[Request]:
        with self._lock:
            return list(self._requests)

    @property
    def api_requests(self) -> list[Request]:
        return [r for r in self.requests if self._is_api_path(r.path)]

    def wait_for(self, count, timeout=10.0):
        deadline = time.monotonic() + timeout
        with self._arrived:
            while len([r for r in self._requests if self._is_api_path(r.path)]) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._arrived.wait(left)
        return True

    # handler side
    def _is_api_path(self, path):
        return path.split("?")[0].rstrip("/").endswith(self.api_paths)

    def _connection_opened(self, handler):
        with self._lock:
            self._connections += 1
            handler.connection_number = self._connections

    def _record(self, request):
        with self._arrived:
            self._requests.append(request)
            self._arrived.notify_all()

    def _choose(self, request) -> Reply:
        if self.handler is not None:
            chosen = self.handler(request)
            if chosen is not None:
                return chosen
        with self._lock:
            if self._queue:
                return self._queue.pop(0)
        return self.default

    def _wait(self, seconds, handler) -> bool:
        """Waits `seconds` (None: for ever); False when the client went away
        or the server stops first."""
        deadline = None if seconds is None else time.monotonic() + seconds
        sock = handler.connection
        while not self._stopping.is_set():
            if seconds is None and self._released.is_set():
                return False
            step = 0.05 if deadline is None else min(0.05, deadline - time.monotonic())
            if step <= 0:
                return True
            try:
                readable, _, _ = select.select([sock], [], [], step)
                if readable and sock.recv(1, socket.MSG_PEEK) == b"":
                    return False
            except (OSError, ValueError):
                return False
        return False


class ChatServer(_BaseServer):
    """OpenAI-compatible chat-completions service; ``url`` is the base URL
    (ending in /v1) to give a client."""

    api_paths = ("/chat/completions",)

    @property
    def url(self):
        return f"{self.base_url}/v1"

    def _send_content(self, handler, request, content):
        model = request.model or "test-model"
        body = {
            "id": f"chatcmpl-{len(self._requests)}",
            "object": "chat.completion",
            "created": int(time.time()),
            "model": model,
            "choices": [
                {
                    "index": 0,
                    "message": {"role": "assistant", "content": content},
                    "finish_reason": "stop",
                    "logprobs": None,
                }
            ],
            "usage": {"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15},
        }
        handler._send(200, body)


class OllamaServer(_BaseServer):
    """Ollama service: ``/api/generate`` as the community ``Ollama`` LLM calls
    it (JSON body with ``model``, ``prompt``, ``options``...; an NDJSON stream
    back). ``base_url`` is the value for the model's ``base_url``."""

    api_paths = ("/api/generate",)
    chunk_size = 8

    @property
    def url(self):
        return self.base_url

    @property
    def generate_url(self):
        """The value for ``lib.ai.OLLAMA_GENERATE_URL``."""
        return f"{self.base_url}/api/generate"

    def _send_content(self, handler, request, content):
        model = request.model or "llama2"
        if (request.json or {}).get("stream") is False:
            handler._send(200, {"model": model, "response": content, "done": True})
            return
        lines = []
        for start in range(0, len(content), self.chunk_size):
            lines.append({"model": model, "response": content[start : start + self.chunk_size], "done": False})
        lines.append({"model": model, "response": "", "done": True, "done_reason": "stop"})
        data = "".join(_json.dumps(line, ensure_ascii=False) + "\n" for line in lines).encode("utf-8")
        handler._send_raw(200, data, "application/x-ndjson")


__all__ = ["ChatServer", "OllamaServer", "Request", "Reply", "reply", "mix", "by_model", "mask_key", "DEFAULT_REPLY"]
