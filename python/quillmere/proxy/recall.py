"""The proxy's own recall loop for session compaction (`quillmere proxy --compaction`).

Every chat request goes upstream compacted: old tool results are stubs that name
a handle, and the request offers the `quillmere_retrieve` tool. When the model's
answer calls that tool, the proxy answers the call itself from the retrieval
store, sends the follow-up request upstream and gives the client the final
answer, so that an agent that knows nothing of quillmere works unchanged:

- a whole answer is read, and while it calls only `quillmere_retrieve`, the
  proxy adds the model's message and the tool's results to the request and asks
  again, at most `max_rounds` times; the client gets the last answer, with the
  `usage` of every round added up;
- a streamed answer is relayed as it comes; the events of a retrieval call are
  held back, and when the round ends with only retrieval calls, the follow-up's
  stream continues the same answer (its opening events dropped, its content
  blocks, output items or tool calls numbered on), so the client reads one
  well-formed answer without the call and with the usage of every round;
- a retrieval call mixed with the client's own tool calls is removed from what
  the client receives, and the client's calls go to the client;
- when the rounds run out, the retrieval calls are removed and the answer ends
  as it stands.

It reads Chat Completions, Anthropic Messages, the Responses API and Gemini's
generateContent / streamGenerateContent. A Responses follow-up sends the whole
input again with every output item of the answer (reasoning included), even
when the request names a `previous_response_id`: it stands on its own, as in
the other APIs. Gemini's calls may carry no id: its results follow the calls'
order, as the API pairs them.

The client never sees the tool. Nothing of a payload is logged.
"""

from __future__ import annotations

import asyncio
import copy
import json
import logging
from typing import Any, Optional

import aiohttp
from aiohttp import web
from prometheus_client import Counter

from quillmere.retrieval_tool import TOOL_NAME, handle_retrieval_call, retrieval_tool

from .config import CompactionSettings

log = logging.getLogger("quillmere.proxy")

# A whole answer larger than this is relayed as it is, never read for calls.
MAX_ANSWER_BYTES = 64 * 1024 * 1024

_APIS = {
    "openai_json": "openai",
    "anthropic_json": "anthropic",
    "openai_responses_json": "openai_responses",
    "gemini_json": "gemini",
}

# Output items of the Responses API that the client answers (the others are the
# API's own tools, done by the time the answer comes).
_CLIENT_ITEMS = frozenset(
    (
        "function_call",
        "custom_tool_call",
        "computer_call",
        "local_shell_call",
        "shell_call",
        "apply_patch_call",
        "mcp_approval_request",
    )
)


class RecallStats:
    """Counters of compaction and recall, in the proxy's own registry and stats."""

    def __init__(self, registry: Any) -> None:
        self.elided_results = 0
        self.elided_tokens = 0
        self.recall_calls = 0
        self.recall_rounds = 0
        self.recall_failures = 0
        self.bytes_served = 0
        self.round_limits = 0
        self._m_elided = Counter(
            "quillmere_proxy_elided_results",
            "Tool results that compaction replaced by stubs",
            registry=registry,
        )
        self._m_elided_tokens = Counter(
            "quillmere_proxy_elided_tokens",
            "Tokens that compaction saved by replacing tool results",
            registry=registry,
        )
        self._m_calls = Counter(
            "quillmere_proxy_recall_calls",
            "Calls of quillmere_retrieve that the proxy answered, by outcome",
            ["outcome"],
            registry=registry,
        )
        self._m_rounds = Counter(
            "quillmere_proxy_recall_rounds",
            "Follow-up requests the proxy sent upstream to answer retrieval calls",
            registry=registry,
        )
        self._m_bytes = Counter(
            "quillmere_proxy_recall_bytes",
            "Bytes of originals served from the retrieval store",
            registry=registry,
        )
        self._m_limits = Counter(
            "quillmere_proxy_recall_round_limits",
            "Answers that still called quillmere_retrieve when the rounds ran out",
            registry=registry,
        )
        for outcome in ("served", "failed"):
            self._m_calls.labels(outcome)

    def compacted(self, report: Any) -> None:
        for entry in report.raw.get("transforms", ()):
            if entry.get("id") != "session_compaction" or not entry.get("details"):
                continue
            details = entry["details"]
            elided = details.get("elided", 0) + details.get("deduplicated", 0)
            self.elided_results += elided
            self.elided_tokens += details.get("tokens_saved", 0)
            self._m_elided.inc(elided)
            self._m_elided_tokens.inc(details.get("tokens_saved", 0))

    def served(self, served_bytes: int, failed: bool) -> None:
        self.recall_calls += 1
        if failed:
            self.recall_failures += 1
        else:
            self.bytes_served += served_bytes
            self._m_bytes.inc(served_bytes)
        self._m_calls.labels("failed" if failed else "served").inc()

    def round(self) -> None:
        self.recall_rounds += 1
        self._m_rounds.inc()

    def limit(self) -> None:
        self.round_limits += 1
        self._m_limits.inc()

    def snapshot(self) -> dict[str, Any]:
        return {
            "elided_results": self.elided_results,
            "elided_tokens": self.elided_tokens,
            "recall_calls": self.recall_calls,
            "recall_failures": self.recall_failures,
            "recall_rounds": self.recall_rounds,
            "recall_round_limits": self.round_limits,
            "recall_bytes_served": self.bytes_served,
        }


# --- usage --------------------------------------------------------------------


def add_usage(total: Any, more: Any) -> Any:
    """The sum of two usage records: numbers added, nested records added field by field."""
    if not isinstance(more, dict):
        return total if total is not None else more
    if not isinstance(total, dict):
        return copy.deepcopy(more)
    out = dict(total)
    for key, value in more.items():
        if isinstance(value, bool):
            out.setdefault(key, value)
        elif isinstance(value, (int, float)) and isinstance(out.get(key), (int, float)):
            out[key] = out[key] + value
        elif isinstance(value, dict):
            out[key] = add_usage(out.get(key), value)
        elif key not in out or out[key] is None:
            out[key] = value
    return out


# --- the APIs' shapes ---------------------------------------------------------------


def _is_retrieval_name(name: Any) -> bool:
    return name == TOOL_NAME


class _OpenAiShape:
    api = "openai"
    usage_key = "usage"

    @staticmethod
    def calls(answer: dict) -> tuple[list[dict], list[dict]]:
        """The retrieval calls and the client's own calls of a whole answer."""
        message = _first_message(answer)
        calls = message.get("tool_calls") or [] if message else []
        mine = [c for c in calls if _is_retrieval_name((c.get("function") or {}).get("name"))]
        theirs = [c for c in calls if c not in mine]
        return mine, theirs

    @staticmethod
    def strip(answer: dict) -> dict:
        out = copy.deepcopy(answer)
        for choice in out.get("choices") or []:
            message = choice.get("message") or {}
            calls = [
                c
                for c in message.get("tool_calls") or []
                if not _is_retrieval_name((c.get("function") or {}).get("name"))
            ]
            if calls:
                message["tool_calls"] = calls
            else:
                message.pop("tool_calls", None)
                if message.get("content") is None:
                    message["content"] = ""
                if choice.get("finish_reason") == "tool_calls":
                    choice["finish_reason"] = "stop"
        return out

    @staticmethod
    def follow_up(body: dict, message: dict, results: list[dict]) -> dict:
        calls = [
            {
                "id": c.get("id"),
                "type": "function",
                "function": {
                    "name": (c.get("function") or {}).get("name"),
                    "arguments": (c.get("function") or {}).get("arguments", ""),
                },
            }
            for c in message.get("tool_calls") or []
        ]
        assistant = {"role": "assistant", "content": message.get("content"), "tool_calls": calls}
        out = dict(body)
        out["messages"] = list(body.get("messages") or []) + [assistant] + results
        return out

    @staticmethod
    def next_request(body: dict, answer: dict, results: list[dict]) -> dict:
        return _OpenAiShape.follow_up(body, _first_message(answer) or {}, results)


class _AnthropicShape:
    api = "anthropic"
    usage_key = "usage"

    @staticmethod
    def calls(answer: dict) -> tuple[list[dict], list[dict]]:
        blocks = [b for b in answer.get("content") or [] if isinstance(b, dict)]
        uses = [b for b in blocks if b.get("type") == "tool_use"]
        mine = [b for b in uses if _is_retrieval_name(b.get("name"))]
        theirs = [b for b in uses if b not in mine]
        return mine, theirs

    @staticmethod
    def strip(answer: dict) -> dict:
        out = copy.deepcopy(answer)
        blocks = [
            b
            for b in out.get("content") or []
            if not (
                isinstance(b, dict)
                and b.get("type") == "tool_use"
                and _is_retrieval_name(b.get("name"))
            )
        ]
        out["content"] = blocks
        if out.get("stop_reason") == "tool_use" and not any(
            isinstance(b, dict) and b.get("type") == "tool_use" for b in blocks
        ):
            out["stop_reason"] = "end_turn"
        return out

    @staticmethod
    def follow_up(body: dict, content: list[dict], results: list[dict]) -> dict:
        out = dict(body)
        out["messages"] = list(body.get("messages") or []) + [
            {"role": "assistant", "content": content},
            {"role": "user", "content": results},
        ]
        return out

    @staticmethod
    def next_request(body: dict, answer: dict, results: list[dict]) -> dict:
        return _AnthropicShape.follow_up(body, answer.get("content") or [], results)


def _is_retrieval_item(item: Any) -> bool:
    return (
        isinstance(item, dict)
        and item.get("type") == "function_call"
        and _is_retrieval_name(item.get("name"))
    )


class _ResponsesShape:
    """The Responses API: calls are `function_call` items of `output`."""

    api = "openai_responses"
    usage_key = "usage"

    @staticmethod
    def calls(answer: dict) -> tuple[list[dict], list[dict]]:
        output = answer.get("output")
        items = [i for i in output if isinstance(i, dict)] if isinstance(output, list) else []
        mine = [i for i in items if _is_retrieval_item(i)]
        theirs = [i for i in items if i.get("type") in _CLIENT_ITEMS and not _is_retrieval_item(i)]
        return mine, theirs

    @staticmethod
    def strip(answer: dict) -> dict:
        # The SDKs compute `output_text` from the message items, which stay.
        out = copy.deepcopy(answer)
        if isinstance(out.get("output"), list):
            out["output"] = [i for i in out["output"] if not _is_retrieval_item(i)]
        return out

    @staticmethod
    def follow_up(body: dict, items: list[dict], results: list[dict]) -> dict:
        # The whole conversation goes again, whatever `previous_response_id` or
        # `store` say: the follow-up then stands on its own, as in the other APIs.
        given = body.get("input")
        if isinstance(given, str):
            given = [{"role": "user", "content": given}]
        out = dict(body)
        out["input"] = (list(given) if isinstance(given, list) else []) + list(items) + results
        return out

    @staticmethod
    def next_request(body: dict, answer: dict, results: list[dict]) -> dict:
        # Every item of the answer goes back (reasoning items must precede their calls).
        output = answer.get("output")
        items = [i for i in output if isinstance(i, dict)] if isinstance(output, list) else []
        return _ResponsesShape.follow_up(body, items, results)


def _is_retrieval_part(part: Any) -> bool:
    if not isinstance(part, dict):
        return False
    call = part.get("functionCall")
    return isinstance(call, dict) and _is_retrieval_name(call.get("name"))


def _gemini_parts(answer: dict) -> list[Any]:
    candidates = answer.get("candidates")
    if not isinstance(candidates, list) or not candidates or not isinstance(candidates[0], dict):
        return []
    content = candidates[0].get("content")
    parts = content.get("parts") if isinstance(content, dict) else None
    return parts if isinstance(parts, list) else []


class _GeminiShape:
    """Gemini's generateContent: calls are `functionCall` parts of the first candidate."""

    api = "gemini"
    usage_key = "usageMetadata"

    @staticmethod
    def calls(answer: dict) -> tuple[list[dict], list[dict]]:
        parts = [p for p in _gemini_parts(answer) if isinstance(p, dict)]
        mine = [p for p in parts if _is_retrieval_part(p)]
        theirs = [p for p in parts if "functionCall" in p and not _is_retrieval_part(p)]
        return mine, theirs

    @staticmethod
    def strip(answer: dict) -> dict:
        out = copy.deepcopy(answer)
        for candidate in out.get("candidates") or []:
            content = candidate.get("content") if isinstance(candidate, dict) else None
            if not isinstance(content, dict) or not isinstance(content.get("parts"), list):
                continue
            # A candidate keeps one part at least, so that the SDKs read it.
            parts = [p for p in content["parts"] if not _is_retrieval_part(p)]
            content["parts"] = parts or [{"text": ""}]
        return out

    @staticmethod
    def follow_up(body: dict, content: dict, results: list[dict]) -> dict:
        out = dict(body)
        contents = body.get("contents")
        out["contents"] = (list(contents) if isinstance(contents, list) else []) + [
            {**content, "role": "model"},
            {"role": "user", "parts": results},
        ]
        return out

    @staticmethod
    def next_request(body: dict, answer: dict, results: list[dict]) -> dict:
        content = answer["candidates"][0].get("content") or {}
        return _GeminiShape.follow_up(body, content, results)


# Each API's shape of answers and follow-ups (the same methods on each).
_SHAPES: dict[str, Any] = {
    "openai_json": _OpenAiShape,
    "anthropic_json": _AnthropicShape,
    "openai_responses_json": _ResponsesShape,
    "gemini_json": _GeminiShape,
}
# The request formats whose answers the proxy reads for retrieval calls.
RECALL_FORMATS = frozenset(_SHAPES)


def _client_offers_the_tool(body: dict, fmt: str) -> bool:
    """Whether the request offers a quillmere_retrieve of the client's own (one that
    compaction did not add): its calls are then the client's to answer."""
    ours = retrieval_tool(api=_APIS[fmt])
    tools = body.get("tools")
    for tool in tools if isinstance(tools, list) else []:
        if not isinstance(tool, dict) or tool == ours:
            continue
        function = tool.get("function")
        names = [tool.get("name"), function.get("name") if isinstance(function, dict) else None]
        # Gemini: a tool is a list of declarations.
        for key in ("functionDeclarations", "function_declarations"):
            declarations = tool.get(key)
            if isinstance(declarations, list):
                names += [d.get("name") for d in declarations if isinstance(d, dict)]
        if TOOL_NAME in names:
            return True
    return False


def _first_message(answer: dict) -> Optional[dict]:
    choices = answer.get("choices")
    if isinstance(choices, list) and choices and isinstance(choices[0], dict):
        message = choices[0].get("message")
        return message if isinstance(message, dict) else None
    return None


# --- server-sent events ---------------------------------------------------------------


class _EventReader:
    """Splits a byte stream into server-sent events (the bytes of each, blank line included)."""

    def __init__(self) -> None:
        self._buffer = b""

    def feed(self, chunk: bytes) -> list[bytes]:
        self._buffer += chunk.replace(b"\r\n", b"\n")
        events: list[bytes] = []
        while True:
            end = self._buffer.find(b"\n\n")
            if end < 0:
                return events
            events.append(self._buffer[: end + 2])
            self._buffer = self._buffer[end + 2 :]

    def rest(self) -> bytes:
        rest, self._buffer = self._buffer, b""
        return rest


def _event_fields(event: bytes) -> tuple[Optional[str], Optional[str]]:
    name = None
    data_lines = []
    for line in event.decode("utf-8", errors="replace").split("\n"):
        if line.startswith("event:"):
            name = line[6:].strip()
        elif line.startswith("data:"):
            data_lines.append(line[5:].lstrip(" "))
    return name, ("\n".join(data_lines) if data_lines else None)


def _event_object(event: bytes) -> tuple[Optional[str], Optional[dict]]:
    """An event's name, and its data when that is a JSON object (else None)."""
    name, data = _event_fields(event)
    if data is None:
        return name, None
    try:
        value = json.loads(data)
    except ValueError:
        return name, None
    return name, value if isinstance(value, dict) else None


def _sse(data: Any, event: Optional[str] = None) -> bytes:
    head = f"event: {event}\n" if event else ""
    text = data if isinstance(data, str) else json.dumps(data, separators=(",", ":"))
    return f"{head}data: {text}\n\n".encode()


class _OpenAiStream:
    """One streamed answer of Chat Completions, over any number of rounds."""

    def __init__(self) -> None:
        self.id: Optional[str] = None
        self.created: Any = None
        self.next_index = 0  # the client's tool calls, numbered across rounds
        self.usage: Any = None
        self.held_finish: Optional[dict] = None
        self.usage_template: Optional[dict] = None
        self.new_round()

    def new_round(self) -> None:
        self.round_index_map: dict[int, Optional[int]] = {}  # upstream index -> client index
        self.retrieval: dict[int, dict] = {}  # upstream index -> call being assembled
        self.client_calls = 0
        self.content: list[str] = []
        self.first_of_round = True

    def take(self, event: bytes, first_round: bool) -> list[bytes]:
        """The events to send the client for one upstream event; holds the ending."""
        _, data = _event_fields(event)
        if data is not None and data.strip() == "[DONE]":
            return []
        _, chunk = _event_object(event)
        if chunk is None:
            return [event]
        if self.id is None:
            self.id, self.created = chunk.get("id"), chunk.get("created")
        elif chunk.get("id") is not None:
            chunk["id"], chunk["created"] = self.id, self.created
        if isinstance(chunk.get("usage"), dict):
            self.usage = add_usage(self.usage, chunk["usage"])
        choices = chunk.get("choices")
        if not choices:
            # The usage chunk, sent last: held, and sent once with the sum.
            if chunk.get("usage") is not None:
                self.usage_template = chunk
                return []
            return [_sse(chunk)]
        choice = choices[0] if isinstance(choices[0], dict) else {}
        delta = choice.get("delta") or {}
        if isinstance(delta.get("content"), str):
            self.content.append(delta["content"])
        if isinstance(delta.get("tool_calls"), list):
            kept = []
            for call in delta["tool_calls"]:
                index = call.get("index", 0)
                name = (call.get("function") or {}).get("name")
                if index not in self.round_index_map:
                    if _is_retrieval_name(name):
                        self.round_index_map[index] = None
                        self.retrieval[index] = {"id": call.get("id"), "arguments": ""}
                    else:
                        self.round_index_map[index] = self.next_index
                        self.next_index += 1
                        self.client_calls += 1
                mapped = self.round_index_map[index]
                if mapped is None:
                    arguments = (call.get("function") or {}).get("arguments")
                    if isinstance(arguments, str):
                        self.retrieval[index]["arguments"] += arguments
                    continue
                kept.append({**call, "index": mapped})
            if kept:
                delta["tool_calls"] = kept
            else:
                delta.pop("tool_calls")
        if choice.get("finish_reason") is not None:
            self.held_finish = chunk
            return []
        if not first_round and self.first_of_round and set(delta) <= {"role", "content"}:
            # The follow-up's opening: the client has had one already.
            self.first_of_round = False
            if not delta.get("content"):
                return []
            delta.pop("role", None)
        self.first_of_round = False
        if not delta and choice.get("finish_reason") is None and "usage" not in chunk:
            return []
        return [_sse(chunk)]

    def retrieval_calls(self) -> list[dict]:
        return [
            {
                "id": call["id"] or f"call_{index}",
                "type": "function",
                "function": {"name": TOOL_NAME, "arguments": call["arguments"]},
            }
            for index, call in sorted(self.retrieval.items())
        ]

    def next_request(self, body: dict, calls: list[dict], results: list[dict]) -> dict:
        message = {"content": "".join(self.content) or None, "tool_calls": calls}
        return _OpenAiShape.follow_up(body, message, results)

    def ending(self, stripped_all: bool) -> list[bytes]:
        out = []
        finish = self.held_finish or {
            "id": self.id,
            "object": "chat.completion.chunk",
            "created": self.created,
            "choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}],
        }
        if stripped_all and finish.get("choices"):
            choice = finish["choices"][0]
            if choice.get("finish_reason") == "tool_calls":
                choice["finish_reason"] = "stop"
        out.append(_sse(finish))
        if self.usage_template is not None:
            template = dict(self.usage_template)
            template["usage"] = self.usage
            if self.id is not None:
                template["id"] = self.id
            out.append(_sse(template))
        out.append(_sse("[DONE]"))
        return out


class _AnthropicStream:
    """One streamed answer of the Messages API, over any number of rounds."""

    def __init__(self) -> None:
        self.next_block = 0  # the client's content blocks, numbered across rounds
        self.usage: Any = None  # of the rounds before this one
        self.round_usage: Any = None
        self.held_delta: Optional[dict] = None
        self.new_round()

    def new_round(self) -> None:
        # message_start gives a round's first usage, message_delta its final
        # counts, which replace the first ones: the round's usage is added once.
        self.usage = add_usage(self.usage, self.round_usage)
        self.round_usage = None
        self.block_map: dict[int, Optional[int]] = {}
        self.retrieval: dict[int, dict] = {}
        self.client_calls = 0
        self.blocks: dict[int, dict] = {}  # every block of the round, for the follow-up

    def take(self, event: bytes, first_round: bool) -> list[bytes]:
        name, payload = _event_object(event)
        if payload is None:
            return [event]
        kind = payload.get("type", name)
        if kind == "message_start":
            message = payload.get("message") or {}
            if isinstance(message.get("usage"), dict):
                self.round_usage = dict(message["usage"])
            return [event] if first_round else []
        if kind == "content_block_start":
            index = payload.get("index", 0)
            block = payload.get("content_block") or {}
            self.blocks[index] = copy.deepcopy(block)
            if block.get("type") == "tool_use" and _is_retrieval_name(block.get("name")):
                self.block_map[index] = None
                self.retrieval[index] = {"id": block.get("id"), "json": ""}
                return []
            if block.get("type") == "tool_use":
                self.client_calls += 1
            self.block_map[index] = self.next_block
            self.next_block += 1
            return [_sse({**payload, "index": self.block_map[index]}, name)]
        if kind in ("content_block_delta", "content_block_stop"):
            index = payload.get("index", 0)
            delta = payload.get("delta") or {}
            block = self.blocks.get(index)
            if block is not None and kind == "content_block_delta":
                if delta.get("type") == "text_delta":
                    block["text"] = block.get("text", "") + delta.get("text", "")
                elif delta.get("type") == "input_json_delta":
                    block["partial"] = block.get("partial", "") + delta.get("partial_json", "")
            mapped = self.block_map.get(index)
            if mapped is None:
                if index in self.retrieval and delta.get("type") == "input_json_delta":
                    self.retrieval[index]["json"] += delta.get("partial_json", "")
                return []
            return [_sse({**payload, "index": mapped}, name)]
        if kind == "message_delta":
            if isinstance(payload.get("usage"), dict):
                self.round_usage = {**(self.round_usage or {}), **payload["usage"]}
            self.held_delta = payload
            return []
        if kind == "message_stop":
            return []
        return [event]

    def round_content(self) -> list[dict]:
        """The assistant's content blocks of this round, as the follow-up sends them."""
        out = []
        for index in sorted(self.blocks):
            block = dict(self.blocks[index])
            partial = block.pop("partial", None)
            if block.get("type") == "tool_use":
                try:
                    block["input"] = json.loads(partial) if partial else block.get("input") or {}
                except ValueError:
                    block["input"] = {}
            out.append(block)
        return out

    def next_request(self, body: dict, calls: list[dict], results: list[dict]) -> dict:
        return _AnthropicShape.follow_up(body, self.round_content(), results)

    def retrieval_calls(self) -> list[dict]:
        calls = []
        for index, call in sorted(self.retrieval.items()):
            try:
                arguments = json.loads(call["json"]) if call["json"] else {}
            except ValueError:
                arguments = call["json"]
            calls.append(
                {
                    "type": "tool_use",
                    "id": call["id"] or f"toolu_{index}",
                    "name": TOOL_NAME,
                    "input": arguments,
                }
            )
        return calls

    def ending(self, stripped_all: bool) -> list[bytes]:
        delta = copy.deepcopy(self.held_delta) or {
            "type": "message_delta",
            "delta": {"stop_reason": "end_turn", "stop_sequence": None},
        }
        inner = delta.setdefault("delta", {})
        if stripped_all and inner.get("stop_reason") == "tool_use":
            inner["stop_reason"] = "end_turn"
        usage = add_usage(self.usage, self.round_usage)
        if usage is not None:
            delta["usage"] = usage
        return [_sse(delta, "message_delta"), _sse({"type": "message_stop"}, "message_stop")]


class _ResponsesStream:
    """One streamed answer of the Responses API, over any number of rounds.

    Output items are numbered on across rounds and every event's
    `sequence_number` counts on, so that the client reads one response: the
    first round's `response.created`, every item but the retrieval calls, and
    one `response.completed` that lists those items with the summed usage
    (under the first round's id, the one the client saw created).
    """

    _LIFECYCLE = ("response.created", "response.in_progress", "response.queued")
    _ENDINGS = ("response.completed", "response.incomplete", "response.failed")

    def __init__(self) -> None:
        self.sequence = 0
        self.next_index = 0  # the client's output items, numbered across rounds
        self.usage: Any = None  # of the rounds before this one
        self.round_usage: Any = None
        self.response: Optional[dict] = None  # as the first round created it
        self.items: dict[int, dict] = {}  # the client's items, by its index
        self.dropped = 0  # retrieval calls taken out, over all rounds
        self.held: Optional[tuple[Optional[str], dict]] = None  # the last round's ending
        self.new_round()

    def new_round(self) -> None:
        self.usage = add_usage(self.usage, self.round_usage)
        self.round_usage = None
        self.round_output: Optional[list] = None
        self.index_map: dict[int, Optional[int]] = {}  # upstream index -> client index
        self.retrieval: dict[int, dict] = {}  # upstream index -> call being assembled
        self.round_items: dict[int, dict] = {}  # every finished item of the round
        self.client_calls = 0

    def _send(self, payload: dict, name: Optional[str]) -> list[bytes]:
        if "sequence_number" in payload:
            payload["sequence_number"] = self.sequence
            self.sequence += 1
        return [_sse(payload, name)]

    def take(self, event: bytes, first_round: bool) -> list[bytes]:
        name, payload = _event_object(event)
        if payload is None:
            return [event]
        kind = payload.get("type", name)
        response = payload.get("response")
        if kind in self._LIFECYCLE:
            if self.response is None and isinstance(response, dict):
                self.response = copy.deepcopy(response)
            return self._send(payload, name) if first_round else []
        if kind in self._ENDINGS:
            if isinstance(response, dict):
                if isinstance(response.get("usage"), dict):
                    self.round_usage = response["usage"]
                if isinstance(response.get("output"), list):
                    self.round_output = response["output"]
            self.held = (name, payload)
            return []
        index = payload.get("output_index")
        if not isinstance(index, int) or isinstance(index, bool):
            return self._send(payload, name) if "sequence_number" in payload else [event]
        item = payload.get("item")
        if index not in self.index_map:
            if (
                kind == "response.output_item.added"
                and isinstance(item, dict)
                and _is_retrieval_item(item)
            ):
                self.index_map[index] = None
                self.retrieval[index] = {**item, "arguments": item.get("arguments") or ""}
                self.dropped += 1
                return []
            if isinstance(item, dict) and item.get("type") in _CLIENT_ITEMS:
                self.client_calls += 1
            if isinstance(item, dict):
                # As it opened; replaced by the finished item when that comes.
                self.items[self.next_index] = item
            self.index_map[index] = self.next_index
            self.next_index += 1
        mapped = self.index_map[index]
        if kind == "response.output_item.done" and isinstance(item, dict):
            self.round_items[index] = item
            if mapped is None:
                self.retrieval[index] = dict(item)
            else:
                self.items[mapped] = item
        if mapped is None:
            call = self.retrieval[index]
            if kind == "response.function_call_arguments.delta":
                call["arguments"] = str(call.get("arguments") or "") + str(payload.get("delta", ""))
            elif kind == "response.function_call_arguments.done" and "arguments" in payload:
                call["arguments"] = payload["arguments"]
            return []
        payload["output_index"] = mapped
        return self._send(payload, name)

    def retrieval_calls(self) -> list[dict]:
        calls = []
        for index, call in sorted(self.retrieval.items()):
            arguments = call.get("arguments")
            calls.append(
                {
                    **call,
                    "type": "function_call",
                    "call_id": call.get("call_id") or f"call_{index}",
                    "name": TOOL_NAME,
                    "arguments": arguments if isinstance(arguments, str) else "",
                }
            )
        return calls

    def next_request(self, body: dict, calls: list[dict], results: list[dict]) -> dict:
        if self.round_output:
            items = [i for i in self.round_output if isinstance(i, dict)]
        else:
            by_call = {c.get("call_id"): c for c in calls}
            items = []
            for index in sorted(self.index_map):
                item = self.round_items.get(index) or self.retrieval.get(index)
                if isinstance(item, dict) and _is_retrieval_item(item):
                    item = by_call.get(item.get("call_id"), item)
                if item is not None:
                    items.append(item)
        return _ResponsesShape.follow_up(body, items, results)

    def ending(self, stripped_all: bool) -> list[bytes]:
        if self.held is None:
            # The upstream never ended a round: nothing is made up for it.
            return []
        name, payload = self.held[0], copy.deepcopy(self.held[1])
        response = payload.get("response")
        if not isinstance(response, dict):
            response = copy.deepcopy(self.response) or {}
            response.setdefault("status", "completed")
            payload["response"] = response
        if self.response is not None and "id" in self.response:
            response["id"] = self.response["id"]
        if self.dropped or not isinstance(response.get("output"), list):
            # What the client received: every item but the retrieval calls.
            response["output"] = [self.items[i] for i in sorted(self.items)]
        usage = add_usage(self.usage, self.round_usage)
        if usage is not None:
            response["usage"] = usage
        return self._send(payload, name)


class _GeminiStream:
    """One streamed answer of Gemini (`alt=sse`), over any number of rounds.

    Every event is a whole response chunk: retrieval calls are taken out of
    the chunks (a chunk left with nothing is not sent), usage is counted on
    across rounds, and a round's finish waits while the round may go on.
    """

    def __init__(self) -> None:
        self.usage: Any = None  # of the rounds before this one
        self.round_usage: Any = None
        self.held: Optional[dict] = None  # a finishing chunk, sent at the end
        self.new_round()

    def new_round(self) -> None:
        self.usage = add_usage(self.usage, self.round_usage)
        self.round_usage = None
        self.parts: list[dict] = []  # every part of the round, for the follow-up
        self.role = "model"
        self.retrieval: list[dict] = []
        self.client_calls = 0

    def take(self, event: bytes, first_round: bool) -> list[bytes]:
        _, chunk = _event_object(event)
        if chunk is None:
            return [event]
        changed = False
        if isinstance(chunk.get("usageMetadata"), dict):
            # Each chunk counts the round so far; earlier rounds are added on.
            self.round_usage = chunk["usageMetadata"]
            if self.usage is not None:
                chunk["usageMetadata"] = add_usage(self.usage, self.round_usage)
                changed = True
        candidates = chunk.get("candidates")
        if (
            not isinstance(candidates, list)
            or not candidates
            or not isinstance(candidates[0], dict)
        ):
            return [_sse(chunk)] if changed else [event]
        candidate = candidates[0]
        content = candidate.get("content")
        parts = content.get("parts") if isinstance(content, dict) else None
        kept: list[Any] = []
        if isinstance(content, dict) and isinstance(parts, list):
            if isinstance(content.get("role"), str):
                self.role = content["role"]
            for part in parts:
                if _is_retrieval_part(part):
                    self.retrieval.append(part)
                    continue
                if isinstance(part, dict):
                    self.parts.append(part)
                    if "functionCall" in part:
                        self.client_calls += 1
                kept.append(part)
            if len(kept) != len(parts):
                content["parts"] = kept
                changed = True
        if candidate.get("finishReason") is not None and self.retrieval and not self.client_calls:
            # The round may go on in a follow-up: its finish waits for the end.
            held = copy.deepcopy(chunk)
            held_content = held["candidates"][0].get("content")
            if isinstance(held_content, dict):
                held_content["parts"] = []
            self.held = held
            candidate.pop("finishReason")
            chunk.pop("usageMetadata", None)
            return [_sse(chunk)] if kept else []
        if candidate.get("finishReason") is not None:
            self.held = None
        if isinstance(parts, list) and parts and not kept:
            return []
        return [_sse(chunk)] if changed else [event]

    def retrieval_calls(self) -> list[dict]:
        return list(self.retrieval)

    def next_request(self, body: dict, calls: list[dict], results: list[dict]) -> dict:
        parts: list[dict] = []
        for part in self.parts + calls:
            if (
                set(part) == {"text"}
                and parts
                and set(parts[-1]) == {"text"}
                and isinstance(part["text"], str)
                and isinstance(parts[-1]["text"], str)
            ):
                parts[-1] = {"text": parts[-1]["text"] + part["text"]}
            else:
                parts.append(part)
        return _GeminiShape.follow_up(body, {"role": self.role, "parts": parts}, results)

    def ending(self, stripped_all: bool) -> list[bytes]:
        if self.held is None:
            return []
        chunk, self.held = self.held, None
        content = chunk["candidates"][0].get("content")
        if isinstance(content, dict) and not content.get("parts"):
            content["parts"] = [{"text": ""}]
        usage = add_usage(self.usage, self.round_usage)
        if usage is not None:
            chunk["usageMetadata"] = usage
        return [_sse(chunk)]


_STREAMS: dict[str, Any] = {
    "openai_json": _OpenAiStream,
    "anthropic_json": _AnthropicStream,
    "openai_responses_json": _ResponsesStream,
    "gemini_json": _GeminiStream,
}


# --- the loop ------------------------------------------------------------------------


def _result_text(result: dict) -> str:
    """The text of a tool result of any API."""
    answer = result.get("functionResponse")
    if isinstance(answer, dict):
        response = answer.get("response") or {}
        text = response.get("content", response.get("error", ""))
    else:
        text = result.get("content", result.get("output", ""))
    return text if isinstance(text, str) else ""


class _Disconnected(Exception):
    """The client went away."""


class Recall:
    """Answers the model's retrieval calls for one proxy."""

    def __init__(self, settings: CompactionSettings, stats: RecallStats) -> None:
        self.settings = settings
        self.stats = stats

    def _answer_calls(self, fmt: str, calls: list[dict]) -> list[dict]:
        api = _APIS[fmt]
        results = []
        for call in calls:
            result = handle_retrieval_call(
                call,
                retrieval_store=self.settings.retrieval_store,
                api=api,
                namespace=self.settings.retrieval_namespace,
            )
            text = _result_text(result)
            failed = text.startswith("error:")
            self.stats.served(len(text.encode("utf-8", errors="replace")), failed)
            results.append(result)
        return results

    async def relay(
        self,
        proxy: Any,
        request: web.Request,
        upstream: aiohttp.ClientResponse,
        target: Any,
        headers: Any,
        sent: bytes,
        fmt: str,
    ) -> web.StreamResponse:
        """The answer to a compacted chat request, with the proxy's recall done."""
        try:
            body = json.loads(sent)
        except ValueError:
            body = None
        content_type = upstream.headers.get("Content-Type", "")
        if (
            upstream.status != 200
            or not isinstance(body, dict)
            or fmt not in _SHAPES
            or _client_offers_the_tool(body, fmt)
        ):
            return await proxy._relay(request, upstream, target)
        if content_type.startswith("text/event-stream"):
            return await self._relay_stream(proxy, request, upstream, target, headers, body, fmt)
        if content_type.startswith("application/json"):
            return await self._relay_whole(proxy, request, upstream, target, headers, body, fmt)
        return await proxy._relay(request, upstream, target)

    async def _post(
        self, proxy: Any, target: Any, headers: Any, body: dict
    ) -> aiohttp.ClientResponse:
        data = json.dumps(body, separators=(",", ":"), ensure_ascii=False).encode()
        self.stats.round()
        return await proxy._session.request(
            "POST",
            target,
            headers=headers,
            data=data,
            allow_redirects=False,
            compress=None,
            auto_decompress=False,
        )

    async def _relay_whole(
        self, proxy, request, upstream, target, headers, body, fmt
    ) -> web.StreamResponse:
        shape = _SHAPES[fmt]
        declared = upstream.content_length
        encoded = upstream.headers.get("Content-Encoding", "identity").strip().lower() not in (
            "",
            "identity",
        )
        if encoded or (declared is not None and declared > MAX_ANSWER_BYTES):
            return await proxy._relay(request, upstream, target)
        raw = await upstream.content.read(MAX_ANSWER_BYTES + 1)
        if len(raw) > MAX_ANSWER_BYTES:
            return await _relay_read(proxy, request, upstream, raw)
        try:
            answer = json.loads(raw)
        except ValueError:
            answer = None
        status, response_headers = upstream.status, upstream.headers
        usage = None
        rounds = 0
        changed = False
        while isinstance(answer, dict):
            usage = add_usage(usage, answer.get(shape.usage_key))
            mine, theirs = shape.calls(answer)
            if not mine:
                break
            if theirs or rounds >= self.settings.max_rounds:
                if not theirs:
                    self.stats.limit()
                answer = shape.strip(answer)
                changed = True
                break
            results = self._answer_calls(fmt, mine)
            body = shape.next_request(body, answer, results)
            rounds += 1
            try:
                follow = await self._post(proxy, target, headers, body)
            except (aiohttp.ClientError, asyncio.TimeoutError, OSError) as error:
                log.warning("recall follow-up failed (%s)", type(error).__name__)
                proxy.stats.upstream_error(
                    "timeout" if isinstance(error, asyncio.TimeoutError) else "unreachable"
                )
                return _error(502, "a recall follow-up could not be sent upstream")
            try:
                raw = await follow.content.read(MAX_ANSWER_BYTES + 1)
                status, response_headers = follow.status, follow.headers
            except (aiohttp.ClientError, asyncio.TimeoutError) as error:
                log.warning("recall follow-up broke off (%s)", type(error).__name__)
                return _error(502, "a recall follow-up broke off")
            finally:
                follow.release()
            if status != 200 or len(raw) > MAX_ANSWER_BYTES:
                # The follow-up's own error goes to the client as it came.
                answer = None
                break
            try:
                answer = json.loads(raw)
            except ValueError:
                answer = None
        if isinstance(answer, dict) and (changed or rounds > 0):
            if rounds > 0 and usage is not None:
                answer[shape.usage_key] = usage
            raw = json.dumps(answer, separators=(",", ":"), ensure_ascii=False).encode()
        out_headers = _answer_headers(response_headers)
        if rounds:
            out_headers["x-quillmere-recall-rounds"] = str(rounds)
        try:
            return web.Response(body=raw, status=status, headers=out_headers)
        except ValueError:
            return web.Response(body=raw, status=status)

    async def _relay_stream(
        self, proxy, request, upstream, target, headers, body, fmt
    ) -> web.StreamResponse:
        response = web.StreamResponse(status=upstream.status, reason=upstream.reason)
        response.headers.update(_answer_headers(upstream.headers))
        try:
            await response.prepare(request)
        except (ConnectionError, RuntimeError):
            proxy.stats.client_disconnect()
            upstream.close()
            return response
        stream = _STREAMS[fmt]()
        current = upstream
        rounds = 0
        try:
            while True:
                try:
                    await self._relay_round(current, stream, response, rounds == 0)
                except (asyncio.TimeoutError, aiohttp.ClientError) as error:
                    proxy.stats.upstream_error(
                        "timeout" if isinstance(error, asyncio.TimeoutError) else "broken"
                    )
                    log.warning("upstream broke off mid-answer (%s)", type(error).__name__)
                    if request.transport is not None:
                        request.transport.close()
                    return response
                finally:
                    if current is not upstream:
                        current.release()
                mine = stream.retrieval_calls()
                if not mine or stream.client_calls or rounds >= self.settings.max_rounds:
                    if mine and not stream.client_calls:
                        self.stats.limit()
                    await _write(response, stream.ending(bool(mine) and not stream.client_calls))
                    break
                results = self._answer_calls(fmt, mine)
                body = stream.next_request(body, mine, results)
                rounds += 1
                stream.new_round()
                try:
                    current = await self._post(proxy, target, headers, body)
                except (aiohttp.ClientError, asyncio.TimeoutError, OSError) as error:
                    proxy.stats.upstream_error(
                        "timeout" if isinstance(error, asyncio.TimeoutError) else "unreachable"
                    )
                    log.warning("recall follow-up failed (%s)", type(error).__name__)
                    if request.transport is not None:
                        request.transport.close()
                    return response
                if current.status != 200:
                    # Nothing better can be said mid-stream: the answer ends here.
                    current.release()
                    await _write(response, stream.ending(True))
                    break
            await response.write_eof()
        except _Disconnected:
            proxy.stats.client_disconnect()
            upstream.close()
        return response

    async def _relay_round(self, upstream, stream, response, first_round: bool) -> None:
        reader = _EventReader()
        while True:
            chunk = await upstream.content.readany()
            if not chunk:
                break
            for event in reader.feed(chunk):
                await _write(response, stream.take(event, first_round))
        rest = reader.rest()
        if rest.strip():
            await _write(response, stream.take(rest + b"\n\n", first_round))


def _error(status: int, message: str) -> web.Response:
    body = {
        "type": "error",
        "error": {"type": "upstream_unreachable", "message": f"quillmere proxy: {message}"},
    }
    return web.json_response(body, status=status)


async def _relay_read(proxy, request, upstream, head: bytes) -> web.StreamResponse:
    """Relays an answer too large to read whole: what was read, then the rest as it comes."""
    response = web.StreamResponse(status=upstream.status, reason=upstream.reason)
    response.headers.update(_answer_headers(upstream.headers))
    try:
        await response.prepare(request)
        await response.write(head)
        while True:
            chunk = await upstream.content.readany()
            if not chunk:
                break
            await response.write(chunk)
        await response.write_eof()
    except ConnectionError:
        proxy.stats.client_disconnect()
        upstream.close()
    except (asyncio.TimeoutError, aiohttp.ClientError):
        proxy.stats.upstream_error("broken")
        upstream.close()
        if request.transport is not None:
            request.transport.close()
    return response


async def _write(response: web.StreamResponse, events: list[bytes]) -> None:
    try:
        for event in events:
            await response.write(event)
    except ConnectionError:
        raise _Disconnected() from None


_DROPPED_ANSWER_HEADERS = frozenset(
    (
        "content-length",
        "content-encoding",
        "transfer-encoding",
        "connection",
        "keep-alive",
    )
)


def _answer_headers(headers: Any) -> dict[str, str]:
    out: dict[str, str] = {}
    for name, value in headers.items():
        if name.lower() not in _DROPPED_ANSWER_HEADERS:
            out[name] = value
    return out
