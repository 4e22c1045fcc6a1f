"""A stand-in for the OpenAI, Anthropic and Gemini APIs on a loopback port, for the proxy's tests.

It records every request it receives (method, path, query, headers, body) and
the exact bytes it answered, and answers in the shapes the real APIs use:
chat completions, responses, messages and generateContent, whole or streamed as
server-sent events, and token counts (`/v1/messages/count_tokens`, `:countTokens`).
Request headers steer it:

- `x-test-id`: a name to find the request's record by;
- `x-test-status`: answer with this status and an error body;
- `x-test-delay`: seconds to wait before answering;
- `x-test-chunks`: how many text deltas a streamed answer has (default 3);
- `x-test-pause`: seconds between streamed events;
- `x-test-hold`: after the first streamed event, wait until `release(id)` is called
  (at most 30 s);
- `x-test-break`: "midstream" cuts the connection after the first event.

`GET /gzip` answers a gzip-encoded body with `Content-Encoding: gzip`. Any other
path is answered with a small JSON echo of the method and path.
"""

from __future__ import annotations

import asyncio
import dataclasses
import gzip
import hashlib
import json
import threading
from typing import Any, Optional

from aiohttp import web

HOLD_LIMIT_SECONDS = 30.0


@dataclasses.dataclass
class Record:
    method: str
    path: str
    query: str
    headers: dict[str, str]
    body: bytes
    body_size: int = 0
    body_sha256: str = ""
    response: bytearray = dataclasses.field(default_factory=bytearray)
    events_sent: int = 0
    finished: bool = False

    def json(self) -> Any:
        return json.loads(self.body)


def _sse(data: Any, event: Optional[str] = None) -> bytes:
    head = f"event: {event}\n" if event else ""
    text = data if isinstance(data, str) else json.dumps(data, separators=(",", ":"))
    return f"{head}data: {text}\n\n".encode()


def openai_events(seq: int, model: str, chunks: int) -> list[bytes]:
    base = {
        "id": f"chatcmpl-{seq}",
        "object": "chat.completion.chunk",
        "created": 1700000000,
        "model": model,
        "system_fingerprint": "fp_test",
    }
    events = [
        _sse(
            {
                **base,
                "choices": [
                    {
                        "index": 0,
                        "delta": {"role": "assistant", "content": ""},
                        "logprobs": None,
                        "finish_reason": None,
                    }
                ],
            }
        )
    ]
    for i in range(chunks):
        events.append(
            _sse(
                {
                    **base,
                    "choices": [
                        {
                            "index": 0,
                            "delta": {"content": f"part{i} "},
                            "logprobs": None,
                            "finish_reason": None,
                        }
                    ],
                }
            )
        )
    events.append(
        _sse(
            {
                **base,
                "choices": [{"index": 0, "delta": {}, "logprobs": None, "finish_reason": "stop"}],
            }
        )
    )
    events.append(_sse("[DONE]"))
    return events


def openai_completion(seq: int, model: str, chunks: int) -> dict[str, Any]:
    return {
        "id": f"chatcmpl-{seq}",
        "object": "chat.completion",
        "created": 1700000000,
        "model": model,
        "system_fingerprint": "fp_test",
        "choices": [
            {
                "index": 0,
                "message": {
                    "role": "assistant",
                    "content": "".join(f"part{i} " for i in range(chunks)),
                    "refusal": None,
                },
                "logprobs": None,
                "finish_reason": "stop",
            }
        ],
        "usage": {"prompt_tokens": 12, "completion_tokens": chunks, "total_tokens": 12 + chunks},
    }


def anthropic_events(seq: int, model: str, chunks: int) -> list[bytes]:
    events = [
        _sse(
            {
                "type": "message_start",
                "message": {
                    "id": f"msg_{seq}",
                    "type": "message",
                    "role": "assistant",
                    "model": model,
                    "content": [],
                    "stop_reason": None,
                    "stop_sequence": None,
                    "usage": {"input_tokens": 12, "output_tokens": 1},
                },
            },
            "message_start",
        ),
        _sse(
            {
                "type": "content_block_start",
                "index": 0,
                "content_block": {"type": "text", "text": ""},
            },
            "content_block_start",
        ),
    ]
    for i in range(chunks):
        events.append(
            _sse(
                {
                    "type": "content_block_delta",
                    "index": 0,
                    "delta": {"type": "text_delta", "text": f"part{i} "},
                },
                "content_block_delta",
            )
        )
    events += [
        _sse({"type": "content_block_stop", "index": 0}, "content_block_stop"),
        _sse(
            {
                "type": "message_delta",
                "delta": {"stop_reason": "end_turn", "stop_sequence": None},
                "usage": {"output_tokens": chunks},
            },
            "message_delta",
        ),
        _sse({"type": "message_stop"}, "message_stop"),
    ]
    return events


def anthropic_message(seq: int, model: str, chunks: int) -> dict[str, Any]:
    return {
        "id": f"msg_{seq}",
        "type": "message",
        "role": "assistant",
        "model": model,
        "content": [{"type": "text", "text": "".join(f"part{i} " for i in range(chunks))}],
        "stop_reason": "end_turn",
        "stop_sequence": None,
        "usage": {"input_tokens": 12, "output_tokens": chunks},
    }


def openai_response(seq: int, model: str, chunks: int, status: str = "completed") -> dict[str, Any]:
    done = status == "completed"
    return {
        "id": f"resp_{seq}",
        "object": "response",
        "created_at": 1700000000,
        "status": status,
        "model": model,
        "output": [openai_response_message(seq, chunks)] if done else [],
        "parallel_tool_calls": True,
        "tool_choice": "auto",
        "tools": [],
        "error": None,
        "incomplete_details": None,
        "instructions": None,
        "metadata": {},
        "temperature": 1.0,
        "top_p": 1.0,
        "usage": {
            "input_tokens": 12,
            "input_tokens_details": {"cached_tokens": 0},
            "output_tokens": chunks,
            "output_tokens_details": {"reasoning_tokens": 0},
            "total_tokens": 12 + chunks,
        }
        if done
        else None,
    }


def openai_response_message(seq: int, chunks: int, text: Optional[str] = None) -> dict[str, Any]:
    text = "".join(f"part{i} " for i in range(chunks)) if text is None else text
    return {
        "type": "message",
        "id": f"msg_{seq}",
        "status": "completed" if text else "in_progress",
        "role": "assistant",
        "content": [{"type": "output_text", "text": text, "annotations": []}] if text else [],
    }


def openai_response_events(seq: int, model: str, chunks: int) -> list[bytes]:
    item_id = f"msg_{seq}"
    text = "".join(f"part{i} " for i in range(chunks))
    part = {"type": "output_text", "text": "", "annotations": []}
    where = {"item_id": item_id, "output_index": 0, "content_index": 0}
    events: list[dict[str, Any]] = [
        {"type": "response.created", "response": openai_response(seq, model, 0, "in_progress")},
        {
            "type": "response.output_item.added",
            "output_index": 0,
            "item": openai_response_message(seq, 0, ""),
        },
        {"type": "response.content_part.added", **where, "part": part},
    ]
    events += [
        {"type": "response.output_text.delta", **where, "delta": f"part{i} ", "logprobs": []}
        for i in range(chunks)
    ]
    events += [
        {"type": "response.output_text.done", **where, "text": text, "logprobs": []},
        {"type": "response.content_part.done", **where, "part": {**part, "text": text}},
        {
            "type": "response.output_item.done",
            "output_index": 0,
            "item": openai_response_message(seq, chunks),
        },
        {"type": "response.completed", "response": openai_response(seq, model, chunks)},
    ]
    return [
        _sse({**event, "sequence_number": number}, event["type"])
        for number, event in enumerate(events)
    ]


def gemini_response(seq: int, model: str, texts: list[str], last: bool = True) -> dict[str, Any]:
    candidate: dict[str, Any] = {
        "content": {"role": "model", "parts": [{"text": text} for text in texts]},
        "index": 0,
    }
    answer: dict[str, Any] = {"candidates": [candidate], "modelVersion": model}
    if last:
        candidate["finishReason"] = "STOP"
        answer["usageMetadata"] = {
            "promptTokenCount": 12,
            "candidatesTokenCount": len(texts),
            "totalTokenCount": 12 + len(texts),
        }
    answer["responseId"] = f"gemini_{seq}"
    return answer


def gemini_events(seq: int, model: str, chunks: int) -> list[bytes]:
    return [
        _sse(gemini_response(seq, model, [f"part{i} "], last=i == chunks - 1))
        for i in range(chunks)
    ]


class UpstreamServer:
    """Runs the stand-in API on its own event loop in a background thread."""

    def __init__(self, keep_bodies: bool = True) -> None:
        """`keep_bodies=False` records each body's size and SHA-256 only (for
        benchmarks that send hundreds of megabytes)."""
        self.keep_bodies = keep_bodies
        self.records: list[Record] = []
        self._lock = threading.Lock()
        self._holds: dict[str, asyncio.Event] = {}
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._thread: Optional[threading.Thread] = None
        self._runner: Optional[web.AppRunner] = None
        self.port = 0

    # -- lifecycle ----------------------------------------------------------

    def start(self) -> UpstreamServer:
        ready = threading.Event()
        self._loop = asyncio.new_event_loop()

        def serve() -> None:
            asyncio.set_event_loop(self._loop)
            self._loop.run_until_complete(self._setup())
            ready.set()
            self._loop.run_forever()

        self._thread = threading.Thread(target=serve, name="upstream-server", daemon=True)
        self._thread.start()
        if not ready.wait(30):
            raise RuntimeError("the upstream test server did not start")
        return self

    def stop(self) -> None:
        if self._loop is None:
            return
        asyncio.run_coroutine_threadsafe(self._runner.cleanup(), self._loop).result(30)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(30)
        self._loop.close()
        self._loop = None

    async def _setup(self) -> None:
        app = web.Application(client_max_size=1024**3)
        app.router.add_post("/v1/chat/completions", self._chat)
        app.router.add_post("/v1/messages", self._messages)
        app.router.add_post("/v1/messages/count_tokens", self._count_tokens)
        app.router.add_post("/v1/responses", self._responses)
        app.router.add_post("/{version}/models/{name}", self._gemini)
        app.router.add_get("/gzip", self._gzip)
        app.router.add_route("*", "/{tail:.*}", self._echo)
        self._runner = web.AppRunner(
            app, access_log=None, handler_cancellation=True, auto_decompress=False
        )
        await self._runner.setup()
        site = web.TCPSite(self._runner, "127.0.0.1", 0, backlog=1024)
        await site.start()
        self.port = site._server.sockets[0].getsockname()[1]

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    # -- what the tests look at ---------------------------------------------

    def record(self, test_id: str) -> Record:
        with self._lock:
            found = [r for r in self.records if r.headers.get("x-test-id") == test_id]
        if len(found) != 1:
            raise LookupError(f"{len(found)} requests with x-test-id {test_id!r}")
        return found[0]

    def release(self, test_id: str) -> None:
        def set_event() -> None:
            self._holds.setdefault(test_id, asyncio.Event()).set()

        self._loop.call_soon_threadsafe(set_event)

    # -- handlers -----------------------------------------------------------

    async def _begin(self, request: web.Request) -> tuple[Record, int]:
        if self.keep_bodies:
            body = await request.read()
            size, digest = len(body), hashlib.sha256(body).hexdigest()
        else:
            body, size, sha = b"", 0, hashlib.sha256()
            while chunk := await request.content.readany():
                size += len(chunk)
                sha.update(chunk)
            digest = sha.hexdigest()
        record = Record(
            method=request.method,
            path=request.rel_url.raw_path,
            query=request.rel_url.raw_query_string,
            headers={k.lower(): v for k, v in request.headers.items()},
            body=body,
            body_size=size,
            body_sha256=digest,
        )
        with self._lock:
            self.records.append(record)
            seq = len(self.records)
        delay = float(request.headers.get("x-test-delay", "0"))
        if delay:
            await asyncio.sleep(delay)
        return record, seq

    def _whole(self, record: Record, status: int, payload: Any) -> web.Response:
        data = json.dumps(payload, separators=(",", ":")).encode()
        record.response += data
        record.finished = True
        return web.Response(
            body=data,
            status=status,
            content_type="application/json",
            headers={"x-upstream": "test", "request-id": "req_test"},
        )

    def _error(self, record: Record, status: int) -> web.Response:
        return self._whole(
            record,
            status,
            {
                "type": "error",
                "error": {
                    "type": "rate_limit_error" if status == 429 else "api_error",
                    "message": f"upstream says {status}",
                    "code": None,
                    "param": None,
                },
            },
        )

    async def _stream(
        self, request: web.Request, record: Record, events: list[bytes]
    ) -> web.StreamResponse:
        response = web.StreamResponse(
            status=200,
            headers={
                "Content-Type": "text/event-stream",
                "Cache-Control": "no-cache",
                "x-upstream": "test",
            },
        )
        await response.prepare(request)
        pause = float(request.headers.get("x-test-pause", "0"))
        test_id = request.headers.get("x-test-id", "")
        for index, event in enumerate(events):
            # Recorded before the write, as the whole answers are: a client
            # can read the bytes before the write returns here.
            record.response += event
            record.events_sent += 1
            await response.write(event)
            if index == 0 and request.headers.get("x-test-break") == "midstream":
                request.transport.close()
                return response
            if index == 0 and "x-test-hold" in request.headers:
                hold = self._holds.setdefault(test_id, asyncio.Event())
                try:
                    await asyncio.wait_for(hold.wait(), HOLD_LIMIT_SECONDS)
                except asyncio.TimeoutError:
                    pass
            if pause:
                await asyncio.sleep(pause)
        record.finished = True
        await response.write_eof()
        return response

    async def _chat(self, request: web.Request) -> web.StreamResponse:
        record, seq = await self._begin(request)
        if "x-test-status" in request.headers:
            return self._error(record, int(request.headers["x-test-status"]))
        chunks = int(request.headers.get("x-test-chunks", "3"))
        try:
            body = json.loads(record.body) if self.keep_bodies else {}
        except (ValueError, RecursionError):
            return self._whole(
                record,
                400,
                {"error": {"message": "invalid JSON body", "type": "invalid_request_error"}},
            )
        model = body.get("model", "gpt-4o") if isinstance(body, dict) else "gpt-4o"
        if isinstance(body, dict) and body.get("stream"):
            return await self._stream(request, record, openai_events(seq, model, chunks))
        return self._whole(record, 200, openai_completion(seq, model, chunks))

    async def _messages(self, request: web.Request) -> web.StreamResponse:
        record, seq = await self._begin(request)
        if "x-test-status" in request.headers:
            return self._error(record, int(request.headers["x-test-status"]))
        chunks = int(request.headers.get("x-test-chunks", "3"))
        try:
            body = json.loads(record.body) if self.keep_bodies else {}
        except (ValueError, RecursionError):
            return self._whole(
                record,
                400,
                {
                    "type": "error",
                    "error": {"type": "invalid_request_error", "message": "invalid JSON body"},
                },
            )
        model = body.get("model", "claude-test") if isinstance(body, dict) else "claude-test"
        if isinstance(body, dict) and body.get("stream"):
            return await self._stream(request, record, anthropic_events(seq, model, chunks))
        return self._whole(record, 200, anthropic_message(seq, model, chunks))

    async def _responses(self, request: web.Request) -> web.StreamResponse:
        record, seq = await self._begin(request)
        if "x-test-status" in request.headers:
            return self._error(record, int(request.headers["x-test-status"]))
        chunks = int(request.headers.get("x-test-chunks", "3"))
        try:
            body = json.loads(record.body) if self.keep_bodies else {}
        except (ValueError, RecursionError):
            return self._whole(
                record,
                400,
                {"error": {"message": "invalid JSON body", "type": "invalid_request_error"}},
            )
        model = body.get("model", "gpt-4o") if isinstance(body, dict) else "gpt-4o"
        if isinstance(body, dict) and body.get("stream"):
            return await self._stream(request, record, openai_response_events(seq, model, chunks))
        return self._whole(record, 200, openai_response(seq, model, chunks))

    async def _count_tokens(self, request: web.Request) -> web.Response:
        record, _ = await self._begin(request)
        return self._whole(record, 200, {"input_tokens": 42})

    async def _gemini(self, request: web.Request) -> web.StreamResponse:
        model, _, method = request.match_info["name"].partition(":")
        if method not in ("generateContent", "streamGenerateContent", "countTokens"):
            return await self._echo(request)
        record, seq = await self._begin(request)
        if "x-test-status" in request.headers:
            return self._error(record, int(request.headers["x-test-status"]))
        if method == "countTokens":
            return self._whole(record, 200, {"totalTokens": 42})
        chunks = int(request.headers.get("x-test-chunks", "3"))
        if method == "streamGenerateContent":
            return await self._stream(request, record, gemini_events(seq, model, chunks))
        texts = ["".join(f"part{i} " for i in range(chunks))]
        return self._whole(record, 200, gemini_response(seq, model, texts))

    async def _gzip(self, request: web.Request) -> web.Response:
        record, _ = await self._begin(request)
        data = gzip.compress(b'{"compressed":"by the upstream"}' * 50, mtime=0)
        record.response += data
        record.finished = True
        return web.Response(
            body=data, headers={"Content-Encoding": "gzip", "Content-Type": "application/json"}
        )

    async def _echo(self, request: web.Request) -> web.Response:
        record, _ = await self._begin(request)
        if "x-test-status" in request.headers:
            return self._error(record, int(request.headers["x-test-status"]))
        return self._whole(
            record,
            200,
            {
                "object": "list",
                "method": request.method,
                "path": request.path,
                "query": request.query_string,
                "received_bytes": len(record.body),
            },
        )
