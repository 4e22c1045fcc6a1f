"""A scripted stand-in model on a loopback port, for the proxy's recall loop.

It speaks OpenAI Chat Completions (`POST /v1/chat/completions`), the OpenAI
Responses API (`POST /v1/responses`), Anthropic Messages (`POST /v1/messages`)
and Gemini (`POST /v1beta/models/{model}:generateContent`, and
`:streamGenerateContent?alt=sse`; /v1/ and /v1alpha/ too), whole or streamed
as the request asks, and follows one script:

1. a request that offers the `quillmere_retrieve` tool and shows a stub's
   handle ("quillmere_retrieve handle: qm:...") is answered with a call of the
   tool for the first such handle (with `x-test-mixed: 1`, also with a call of
   the client's own tool `run`);
2. a request that ends with the results of its retrieval calls is checked:
   each result must hold exactly the original that the test registered for
   the handle (`expect`); the verdict ("exact", "mismatch", "error" for an
   error result) is recorded, and the answer is the text
   "recalled <handle>: <verdict>" (with `x-test-loop: 1`, another call
   instead, for ever);
3. anything else is answered with the text "nothing to recall".

Every answer carries a usage of its own: the request's length in bytes over
ten as its input tokens and 7 output tokens, so a test can add them up.
`x-test-id` names a conversation's requests; `x-test-pause` waits that many
seconds between streamed events; `x-test-garbage: 1` answers with bytes that
are no answer of the API (`GARBAGE`, as JSON or as one event).
"""

from __future__ import annotations

import asyncio
import dataclasses
import json
import re
import threading
from typing import Any, Optional

from aiohttp import web

TOOL = "quillmere_retrieve"
HANDLE = re.compile(r"quillmere_retrieve handle: (qm:[0-9]{15})")
OUTPUT_TOKENS = 7
GARBAGE = b'["not an answer", {"output": 1, "candidates": 2}]'


@dataclasses.dataclass
class Round:
    test_id: str
    api: str
    stream: bool
    body: dict
    input_tokens: int
    headers: dict[str, str]
    verdicts: list[str] = dataclasses.field(default_factory=list)
    answer: str = ""  # "call", "text"


def _sse(data: Any, event: Optional[str] = None) -> bytes:
    head = f"event: {event}\n" if event else ""
    text = data if isinstance(data, str) else json.dumps(data, separators=(",", ":"))
    return f"{head}data: {text}\n\n".encode()


def _offers_tool(body: dict) -> bool:
    for tool in body.get("tools") or []:
        if tool.get("name") == TOOL or (tool.get("function") or {}).get("name") == TOOL:
            return True
        if any(d.get("name") == TOOL for d in tool.get("functionDeclarations") or []):
            return True
    return False


def _responses_results(body: dict) -> Optional[list[tuple[str, str, bool]]]:
    items = body.get("input")
    if not isinstance(items, list):
        return None
    i = len(items)
    while i > 0 and items[i - 1].get("type") == "function_call_output":
        i -= 1
    asked = {
        item["call_id"]: json.loads(item["arguments"]).get("handle")
        for item in items[:i]
        if item.get("type") == "function_call" and item.get("name") == TOOL
    }
    results = []
    for item in items[i:]:
        if item.get("call_id") in asked:
            text = item.get("output") or ""
            results.append((asked[item["call_id"]], text, text.startswith("error:")))
    return results or None


def _gemini_results(body: dict) -> Optional[list[tuple[str, str, bool]]]:
    contents = body.get("contents") or []
    if len(contents) < 2 or contents[-1].get("role") != "user":
        return None
    if contents[-2].get("role") != "model":
        return None
    # Gemini's calls carry no id: answers pair with calls in order.
    asked = [
        p["functionCall"].get("args", {}).get("handle")
        for p in contents[-2].get("parts") or []
        if (p.get("functionCall") or {}).get("name") == TOOL
    ]
    answers = [
        p["functionResponse"].get("response") or {}
        for p in contents[-1].get("parts") or []
        if (p.get("functionResponse") or {}).get("name") == TOOL
    ]
    if not asked or len(answers) != len(asked):
        return None
    return [
        (handle, answer.get("content", answer.get("error", "")), "error" in answer)
        for handle, answer in zip(asked, answers)
    ]


def _retrieval_results(api: str, body: dict) -> Optional[list[tuple[str, str, bool]]]:
    """(handle asked for, result text, is error) for each retrieval call the request
    answers at its end; None when it does not end with such results."""
    if api == "responses":
        return _responses_results(body)
    if api == "gemini":
        return _gemini_results(body)
    messages = body.get("messages") or []
    if api == "openai":
        results = []
        i = len(messages)
        while i > 0 and messages[i - 1].get("role") == "tool":
            i -= 1
        if i == len(messages) or i == 0 or messages[i - 1].get("role") != "assistant":
            return None
        asked = {
            c["id"]: json.loads(c["function"]["arguments"]).get("handle")
            for c in messages[i - 1].get("tool_calls") or []
            if c["function"]["name"] == TOOL
        }
        for message in messages[i:]:
            if message.get("tool_call_id") in asked:
                text = message.get("content") or ""
                results.append((asked[message["tool_call_id"]], text, text.startswith("error:")))
        return results or None
    if len(messages) < 2 or messages[-1].get("role") != "user":
        return None
    content = messages[-1].get("content")
    previous = messages[-2].get("content")
    if not isinstance(content, list) or not isinstance(previous, list):
        return None
    asked = {
        b["id"]: (b.get("input") or {}).get("handle")
        for b in previous
        if b.get("type") == "tool_use" and b.get("name") == TOOL
    }
    results = []
    for block in content:
        if block.get("type") == "tool_result" and block.get("tool_use_id") in asked:
            text = block.get("content")
            if isinstance(text, list):
                text = "".join(p.get("text", "") for p in text)
            results.append((asked[block["tool_use_id"]], text, bool(block.get("is_error"))))
    return results or None


class ScriptedModel:
    """Runs the scripted model on its own event loop in a background thread."""

    def __init__(self) -> None:
        self.rounds: list[Round] = []
        self.originals: dict[str, str] = {}
        self._lock = threading.Lock()
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._thread: Optional[threading.Thread] = None
        self._runner: Optional[web.AppRunner] = None
        self._calls = 0
        self.port = 0

    def expect(self, handle: str, original: str) -> None:
        with self._lock:
            self.originals[handle] = original

    def conversation(self, test_id: str) -> list[Round]:
        with self._lock:
            return [r for r in self.rounds if r.test_id == test_id]

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def start(self) -> ScriptedModel:
        ready = threading.Event()
        self._loop = asyncio.new_event_loop()

        def serve() -> None:
            asyncio.set_event_loop(self._loop)
            self._loop.run_until_complete(self._setup())
            ready.set()
            self._loop.run_forever()

        self._thread = threading.Thread(target=serve, name="scripted-model", daemon=True)
        self._thread.start()
        if not ready.wait(30):
            raise RuntimeError("the scripted model did not start")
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
        app.router.add_post("/v1/chat/completions", self._openai)
        app.router.add_post("/v1/messages", self._anthropic)
        app.router.add_post("/v1/responses", self._responses)
        for version in ("v1", "v1beta", "v1alpha"):
            app.router.add_post(f"/{version}/models/{{model_method}}", self._gemini)
        self._runner = web.AppRunner(app, access_log=None, handler_cancellation=True)
        await self._runner.setup()
        site = web.TCPSite(self._runner, "127.0.0.1", 0)
        await site.start()
        self.port = site._server.sockets[0].getsockname()[1]

    # -- the script -----------------------------------------------------------

    def _decide(self, request: web.Request, api: str, raw: bytes) -> tuple[Round, Optional[str]]:
        """The round's record, and the handle to call the tool for (None: answer in text)."""
        body = json.loads(raw)
        stream = bool(body.get("stream"))
        if api == "gemini":
            stream = request.match_info["model_method"].endswith(":streamGenerateContent")
        record = Round(
            test_id=request.headers.get("x-test-id", ""),
            api=api,
            stream=stream,
            body=body,
            input_tokens=len(raw) // 10,
            headers={k.lower(): v for k, v in request.headers.items()},
        )
        with self._lock:
            self.rounds.append(record)
            self._calls += 1
        results = _retrieval_results(api, body)
        if results is not None:
            for handle, text, is_error in results:
                if is_error:
                    record.verdicts.append("error")
                elif self.originals.get(handle) == text:
                    record.verdicts.append("exact")
                else:
                    record.verdicts.append("mismatch")
            if request.headers.get("x-test-loop") == "1":
                return record, results[0][0]
            return record, None
        if _offers_tool(body):
            shown = {k: v for k, v in body.items() if k != "tools"}
            found = HANDLE.search(json.dumps(shown, ensure_ascii=False))
            if found:
                return record, found.group(1)
        return record, None

    @staticmethod
    def _text(record: Round) -> str:
        if record.verdicts:
            return "recalled: " + ", ".join(record.verdicts)
        return "nothing to recall"

    async def _pause(self, request: web.Request) -> None:
        pause = float(request.headers.get("x-test-pause", "0"))
        if pause:
            await asyncio.sleep(pause)

    async def _stream(self, request: web.Request, events: list[bytes]) -> web.StreamResponse:
        response = web.StreamResponse(
            status=200, headers={"Content-Type": "text/event-stream", "Cache-Control": "no-cache"}
        )
        await response.prepare(request)
        for event in events:
            await response.write(event)
            await self._pause(request)
        await response.write_eof()
        return response

    # -- OpenAI Chat Completions ----------------------------------------------

    async def _openai(self, request: web.Request) -> web.StreamResponse:
        raw = await request.read()
        record, handle = self._decide(request, "openai", raw)
        mixed = request.headers.get("x-test-mixed") == "1"
        seq = len(self.rounds)
        usage = {
            "prompt_tokens": record.input_tokens,
            "completion_tokens": OUTPUT_TOKENS,
            "total_tokens": record.input_tokens + OUTPUT_TOKENS,
        }
        calls = []
        if handle is not None:
            record.answer = "call"
            calls.append(
                {
                    "id": f"call_r{seq}",
                    "type": "function",
                    "function": {"name": TOOL, "arguments": json.dumps({"handle": handle})},
                }
            )
            if mixed:
                calls.append(
                    {
                        "id": f"call_c{seq}",
                        "type": "function",
                        "function": {"name": "run", "arguments": json.dumps({"n": 1})},
                    }
                )
        else:
            record.answer = "text"
        text = None if calls else self._text(record)
        if not record.stream:
            message: dict[str, Any] = {"role": "assistant", "content": text, "refusal": None}
            if calls:
                message["tool_calls"] = calls
            return web.json_response(
                {
                    "id": f"chatcmpl-{seq}",
                    "object": "chat.completion",
                    "created": 1700000000 + seq,
                    "model": record.body.get("model", "gpt-4o"),
                    "choices": [
                        {
                            "index": 0,
                            "message": message,
                            "logprobs": None,
                            "finish_reason": "tool_calls" if calls else "stop",
                        }
                    ],
                    "usage": usage,
                }
            )
        base = {
            "id": f"chatcmpl-{seq}",
            "object": "chat.completion.chunk",
            "created": 1700000000 + seq,
            "model": record.body.get("model", "gpt-4o"),
        }

        def chunk(delta: dict, finish: Optional[str] = None) -> bytes:
            choice = {"index": 0, "delta": delta, "logprobs": None, "finish_reason": finish}
            return _sse({**base, "choices": [choice]})

        events = [chunk({"role": "assistant", "content": ""})]
        if text is not None:
            events += [chunk({"content": part}) for part in re.findall(r".{1,8}", text)]
        for index, call in enumerate(calls):
            events.append(
                chunk(
                    {
                        "tool_calls": [
                            {
                                "index": index,
                                "id": call["id"],
                                "type": "function",
                                "function": {"name": call["function"]["name"], "arguments": ""},
                            }
                        ]
                    }
                )
            )
            arguments = call["function"]["arguments"]
            for part in re.findall(r".{1,6}", arguments):
                events.append(
                    chunk({"tool_calls": [{"index": index, "function": {"arguments": part}}]})
                )
        events.append(chunk({}, "tool_calls" if calls else "stop"))
        if (record.body.get("stream_options") or {}).get("include_usage"):
            events.append(_sse({**base, "choices": [], "usage": usage}))
        events.append(_sse("[DONE]"))
        return await self._stream(request, events)

    # -- Anthropic Messages ---------------------------------------------------

    async def _anthropic(self, request: web.Request) -> web.StreamResponse:
        raw = await request.read()
        record, handle = self._decide(request, "anthropic", raw)
        mixed = request.headers.get("x-test-mixed") == "1"
        seq = len(self.rounds)
        blocks: list[dict] = []
        if handle is not None:
            record.answer = "call"
            blocks.append({"type": "text", "text": "Let me look at that again."})
            blocks.append(
                {
                    "type": "tool_use",
                    "id": f"toolu_r{seq}",
                    "name": TOOL,
                    "input": {"handle": handle},
                }
            )
            if mixed:
                blocks.append(
                    {"type": "tool_use", "id": f"toolu_c{seq}", "name": "run", "input": {"n": 1}}
                )
        else:
            record.answer = "text"
            blocks.append({"type": "text", "text": self._text(record)})
        stop = "tool_use" if handle is not None else "end_turn"
        model = record.body.get("model", "claude-test")
        if not record.stream:
            return web.json_response(
                {
                    "id": f"msg_{seq}",
                    "type": "message",
                    "role": "assistant",
                    "model": model,
                    "content": blocks,
                    "stop_reason": stop,
                    "stop_sequence": None,
                    "usage": {"input_tokens": record.input_tokens, "output_tokens": OUTPUT_TOKENS},
                }
            )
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
                        "usage": {"input_tokens": record.input_tokens, "output_tokens": 1},
                    },
                },
                "message_start",
            ),
            _sse({"type": "ping"}, "ping"),
        ]
        for index, block in enumerate(blocks):
            if block["type"] == "text":
                start = {"type": "text", "text": ""}
                deltas = [
                    {"type": "text_delta", "text": part}
                    for part in re.findall(r".{1,8}", block["text"])
                ]
            else:
                start = {"type": "tool_use", "id": block["id"], "name": block["name"], "input": {}}
                deltas = [
                    {"type": "input_json_delta", "partial_json": part}
                    for part in re.findall(r".{1,6}", json.dumps(block["input"]))
                ]
            events.append(
                _sse(
                    {"type": "content_block_start", "index": index, "content_block": start},
                    "content_block_start",
                )
            )
            for delta in deltas:
                events.append(
                    _sse(
                        {"type": "content_block_delta", "index": index, "delta": delta},
                        "content_block_delta",
                    )
                )
            events.append(
                _sse({"type": "content_block_stop", "index": index}, "content_block_stop")
            )
        events += [
            _sse(
                {
                    "type": "message_delta",
                    "delta": {"stop_reason": stop, "stop_sequence": None},
                    "usage": {"output_tokens": OUTPUT_TOKENS},
                },
                "message_delta",
            ),
            _sse({"type": "message_stop"}, "message_stop"),
        ]
        return await self._stream(request, events)

    # -- OpenAI Responses -------------------------------------------------------

    async def _garbage(self, request: web.Request, stream: bool) -> Optional[web.StreamResponse]:
        if request.headers.get("x-test-garbage") != "1":
            return None
        if stream:
            return await self._stream(request, [b"data: " + GARBAGE + b"\n\n"])
        return web.Response(body=GARBAGE, content_type="application/json")

    def _responses_output(self, record: Round, handle: Optional[str], mixed: bool) -> list[dict]:
        seq = len(self.rounds)
        if handle is None:
            record.answer = "text"
            return [_responses_message(f"msg_{seq}", self._text(record))]
        record.answer = "call"
        output = [
            {"type": "reasoning", "id": f"rs_{seq}", "summary": []},
            _responses_message(f"msg_{seq}", "Let me look at that again."),
            _responses_call(f"fc_r{seq}", f"call_r{seq}", TOOL, {"handle": handle}),
        ]
        if mixed:
            output.append(_responses_call(f"fc_c{seq}", f"call_c{seq}", "run", {"n": 1}))
        return output

    async def _responses(self, request: web.Request) -> web.StreamResponse:
        raw = await request.read()
        record, handle = self._decide(request, "responses", raw)
        garbage = await self._garbage(request, record.stream)
        if garbage is not None:
            return garbage
        seq = len(self.rounds)
        output = self._responses_output(record, handle, request.headers.get("x-test-mixed") == "1")
        response = {
            "id": f"resp_{seq}",
            "object": "response",
            "created_at": 1700000000 + seq,
            "status": "completed",
            "model": record.body.get("model", "gpt-4o"),
            "output": output,
            "parallel_tool_calls": True,
            "tool_choice": "auto",
            "tools": record.body.get("tools") or [],
            "usage": {
                "input_tokens": record.input_tokens,
                "input_tokens_details": {"cached_tokens": 0},
                "output_tokens": OUTPUT_TOKENS,
                "output_tokens_details": {"reasoning_tokens": 0},
                "total_tokens": record.input_tokens + OUTPUT_TOKENS,
            },
        }
        if not record.stream:
            return web.json_response(response)
        numbered: list[dict] = []

        def event(kind: str, **fields: Any) -> None:
            numbered.append({"type": kind, "sequence_number": len(numbered), **fields})

        opening = {**response, "status": "in_progress", "output": [], "usage": None}
        event("response.created", response=opening)
        event("response.in_progress", response=opening)
        for index, item in enumerate(output):
            at = {"output_index": index}
            if item["type"] == "message":
                text = item["content"][0]["text"]
                part = {"type": "output_text", "text": "", "annotations": []}
                event(
                    "response.output_item.added",
                    item={**item, "status": "in_progress", "content": []},
                    **at,
                )
                ids = {"item_id": item["id"], "content_index": 0, **at}
                event("response.content_part.added", part=part, **ids)
                for piece in re.findall(r".{1,8}", text):
                    event("response.output_text.delta", delta=piece, logprobs=[], **ids)
                event("response.output_text.done", text=text, logprobs=[], **ids)
                event("response.content_part.done", part={**part, "text": text}, **ids)
            elif item["type"] == "function_call":
                event(
                    "response.output_item.added",
                    item={**item, "status": "in_progress", "arguments": ""},
                    **at,
                )
                for piece in re.findall(r".{1,6}", item["arguments"]):
                    event(
                        "response.function_call_arguments.delta",
                        item_id=item["id"],
                        delta=piece,
                        **at,
                    )
                event(
                    "response.function_call_arguments.done",
                    item_id=item["id"],
                    arguments=item["arguments"],
                    **at,
                )
            else:
                event("response.output_item.added", item=item, **at)
            event("response.output_item.done", item=item, **at)
        event("response.completed", response=response)
        return await self._stream(request, [_sse(e, e["type"]) for e in numbered])

    # -- Gemini -----------------------------------------------------------------

    async def _gemini(self, request: web.Request) -> web.StreamResponse:
        raw = await request.read()
        record, handle = self._decide(request, "gemini", raw)
        garbage = await self._garbage(request, record.stream)
        if garbage is not None:
            return garbage
        seq = len(self.rounds)
        parts: list[dict] = []
        if handle is not None:
            record.answer = "call"
            parts.append({"text": "Let me look at that again."})
            parts.append({"functionCall": {"name": TOOL, "args": {"handle": handle}}})
            if request.headers.get("x-test-mixed") == "1":
                parts.append({"functionCall": {"name": "run", "args": {"n": 1}}})
        else:
            record.answer = "text"
            parts.append({"text": self._text(record)})
        usage = {
            "promptTokenCount": record.input_tokens,
            "candidatesTokenCount": OUTPUT_TOKENS,
            "totalTokenCount": record.input_tokens + OUTPUT_TOKENS,
        }
        model = request.match_info["model_method"].split(":")[0]

        def chunk(chunk_parts: list[dict], last: bool) -> dict:
            candidate: dict[str, Any] = {
                "content": {"role": "model", "parts": chunk_parts},
                "index": 0,
            }
            if last:
                candidate["finishReason"] = "STOP"
            return {
                "candidates": [candidate],
                "usageMetadata": usage
                if last
                else {
                    "promptTokenCount": record.input_tokens,
                    "totalTokenCount": record.input_tokens,
                },
                "modelVersion": model,
                "responseId": f"gemini-{seq}",
            }

        if not record.stream:
            return web.json_response(chunk(parts, True))
        # Text in pieces; the calls, if any, come whole in the last chunk with the finish.
        pieces = [{"text": p} for p in re.findall(r".{1,8}", parts[0]["text"])]
        calls = parts[1:]
        chunks = [[p] for p in pieces[:-1]] + ([[pieces[-1]], calls] if calls else [[pieces[-1]]])
        events = [
            f"data: {json.dumps(chunk(c, i == len(chunks) - 1))}\r\n\r\n".encode()
            for i, c in enumerate(chunks)
        ]
        return await self._stream(request, events)


def _responses_message(item_id: str, text: str) -> dict:
    return {
        "type": "message",
        "id": item_id,
        "status": "completed",
        "role": "assistant",
        "content": [{"type": "output_text", "text": text, "annotations": []}],
    }


def _responses_call(item_id: str, call_id: str, name: str, arguments: dict) -> dict:
    return {
        "type": "function_call",
        "id": item_id,
        "call_id": call_id,
        "name": name,
        "arguments": json.dumps(arguments),
        "status": "completed",
    }
