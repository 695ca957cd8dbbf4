"""A loopback stand-in for the Moonshot file-extraction service::

    with ExtractionServer() as server:
        lib.ai.MOONSHOT_BASE_URL = server.url
        server.text = "what the service reads from any file"
        ...
        server.uploads[0].data, server.stored

A request belongs to one of five stages: "upload" (POST /v1/files), "list"
(GET /v1/files), "content" (GET /v1/files/<id>/content), "delete" (DELETE
/v1/files/<id>) and "chat", which is scripted as on ``ChatServer``.
``server.replies[stage]`` replaces the usual answer of a file stage; there,
``reply.text`` and ``reply.json`` give the whole body. ``server.add(Upload(...))``
puts a file on the service as if some client had sent it (``purpose=None``: a
record without one); ``server.clock`` is the service's own clock, which stamps
``created_at`` and the ``Date`` of its answers.
"""

import email.policy
import itertools
import time
import urllib.parse
from dataclasses import dataclass

from . import ChatServer, reply


@dataclass
class Upload:
    id: str
    filename: str
    data: bytes
    created_at: int = 0  # the service's clock, in whole seconds
    purpose: str = "file-extract"

    def record(self):
        record = {
            "id": self.id,
            "object": "file",
            "bytes": len(self.data),
            "created_at": self.created_at,
            "filename": self.filename,
            "purpose": self.purpose,
            "status": "ok",
        }
        if self.purpose is None:
            del record["purpose"]
        return record


def _stage_of(request):
    if "/files" not in request.path:
        return "chat"
    if request.method == "GET" and urllib.parse.urlsplit(request.path).path.rstrip("/").endswith("/files"):
        return "list"
    return {"POST": "upload", "GET": "content", "DELETE": "delete"}[request.method]


def _form_fields(request):
    head = f"Content-Type: {request.headers['content-type']}\r\n\r\n".encode()
    form = email.message_from_bytes(head + request.body, policy=email.policy.HTTP)
    return {part.get_param("name", header="content-disposition"): part for part in form.iter_parts()}


class ExtractionServer(ChatServer):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.text = ""  # or a function of the Upload
        self.replies = {}
        self.uploads = []  # every upload, deleted or not
        self.stored = {}  # those still on the service, by id
        self._numbers = itertools.count(1)

    @property
    def stages(self):
        """The stage of each request, in arrival order."""
        return [_stage_of(request) for request in self.api_requests]

    def _is_api_path(self, path):
        return path.startswith("/v1/files") or super()._is_api_path(path)

    def _choose(self, request):
        stage = _stage_of(request)
        if stage == "chat":
            return super()._choose(request)
        if stage in self.replies:
            return self.replies[stage]
        if stage == "upload":
            return self._store(request)
        if stage == "list":
            return reply.json({"object": "list", "data": [upload.record() for upload in list(self.stored.values())]})
        upload = self.stored.get(request.path.split("/")[3])
        if upload is None:
            return reply.status(404)
        if stage == "delete":
            del self.stored[upload.id]
            return reply.json({"id": upload.id, "object": "file", "deleted": True})
        text = self.text(upload) if callable(self.text) else self.text
        return reply.json({"content": text, "filename": upload.filename, "title": "", "type": "file"})

    def _store(self, request):
        fields = _form_fields(request)
        file, purpose = fields["file"], fields["purpose"].get_payload()
        if purpose != "file-extract":
            return reply.status(400)
        upload = Upload(
            f"file-{next(self._numbers)}", file.get_filename(), file.get_payload(decode=True), int(self.stamp())
        )
        self.add(upload)
        return reply.json(upload.record())

    def stamp(self):
        """The service's clock, or the real one when its answers carry no Date."""
        return (self.clock or time.time)()

    def add(self, upload):
        """Stores an upload as if a client had sent it (another user's file, an earlier one)."""
        self.uploads.append(upload)
        self.stored[upload.id] = upload

    def _send_content(self, handler, request, content):
        if _stage_of(request) == "chat":
            super()._send_content(handler, request, content)
        else:
            handler._send_raw(200, content.encode("utf-8"), "application/json")
