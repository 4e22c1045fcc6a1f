"""`--format detect`: the command line's guess of a payload's kind.

The rules, in order, on the first bytes and, for JSON, the parsed document:

1. bytes NUL in the first 8 KiB: binary, refused (as git and ripgrep judge it);
2. a JSON object with a "messages" array is a chat request: Anthropic's
   ("anthropic_json") when it has a top-level "system" key, a tool with an
   "input_schema", or a message content block of type "tool_use",
   "tool_result" or "thinking"; otherwise OpenAI's ("openai_json");
3. a JSON object whose "input" is an array holding an object with a "type"
   is an OpenAI Responses request ("openai_responses_json");
4. a JSON object whose "contents" is an array holding an object with
   "parts" is a Gemini request ("gemini_json");
5. any other JSON document: "json";
6. text whose first line starts with "diff --git ", or that has a "--- "
   line followed by a "+++ " line and a "@@ " hunk header: "git_diff";
7. anything else: "command_output".

The library's own `auto` format keeps its meaning; only the command line
detects.
"""

from __future__ import annotations

import json
import re

BINARY_PROBE = 8192
ANTHROPIC_BLOCKS = frozenset({"tool_use", "tool_result", "thinking"})
_DIFF_HEADER = re.compile(rb"^--- .*\n\+\+\+ .*\n@@ ", re.MULTILINE)


class BinaryInput(ValueError):
    """The payload holds NUL bytes: it is no text or JSON."""


def is_binary(data: bytes) -> bool:
    return b"\x00" in data[:BINARY_PROBE]


def detect_format(data: bytes) -> str:
    """The InputFormat name (lower case) for `data`; BinaryInput for binary."""
    if is_binary(data):
        raise BinaryInput("binary input (it holds NUL bytes); quillmere reads text and JSON")
    head = data[:64].lstrip()
    if head[:1] in (b"{", b"[", b'"') or head[:1].isdigit() or head[:4] in (b"true", b"null"):
        try:
            document = json.loads(data)
        except ValueError:
            pass
        else:
            if isinstance(document, dict):
                if isinstance(document.get("messages"), list):
                    return "anthropic_json" if _is_anthropic(document) else "openai_json"
                if _holds_object_with(document.get("input"), "type"):
                    return "openai_responses_json"
                if _holds_object_with(document.get("contents"), "parts"):
                    return "gemini_json"
            return "json"
    if data.startswith(b"diff --git ") or _DIFF_HEADER.search(data):
        return "git_diff"
    return "command_output"


def _holds_object_with(items: object, key: str) -> bool:
    return isinstance(items, list) and any(isinstance(i, dict) and key in i for i in items)


def _is_anthropic(request: dict) -> bool:
    if "system" in request:
        return True
    tools = request.get("tools")
    if isinstance(tools, list) and any(isinstance(t, dict) and "input_schema" in t for t in tools):
        return True
    for message in request["messages"]:
        content = message.get("content") if isinstance(message, dict) else None
        if isinstance(content, list):
            for block in content:
                if isinstance(block, dict) and block.get("type") in ANTHROPIC_BLOCKS:
                    return True
    return False
