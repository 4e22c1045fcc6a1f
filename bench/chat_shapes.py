"""The same agent request in every API shape, built from an OpenAI Chat
Completions request: Anthropic Messages, OpenAI Responses and Gemini
generateContent bodies that carry the same system prompt, messages, calls and
tool results, as each SDK would send them. Also what each shape keeps where:
its tool-result texts, in request order.

    from chat_shapes import SHAPES, convert, result_texts
"""

from __future__ import annotations

import json

SHAPES = ("openai_json", "anthropic_json", "openai_responses_json", "gemini_json")


def _text(content) -> str:
    """A message content as plain text (the text parts joined)."""
    if isinstance(content, str):
        return content
    if isinstance(content, list):
        return "\n".join(p.get("text", "") for p in content
                         if isinstance(p, dict) and p.get("type") == "text")
    return ""


def _arguments(call: dict) -> dict:
    try:
        value = json.loads(call.get("function", {}).get("arguments") or "{}")
    except ValueError:
        return {}
    return value if isinstance(value, dict) else {"value": value}


def to_anthropic(request: dict) -> dict:
    system = [_text(m.get("content")) for m in request["messages"] if m.get("role") == "system"]
    messages: list[dict] = []

    def add(role: str, blocks: list[dict]) -> None:
        # Messages alternate: blocks of the same role join the message before.
        if messages and messages[-1]["role"] == role:
            messages[-1]["content"].extend(blocks)
        else:
            messages.append({"role": role, "content": blocks})

    for m in request["messages"]:
        role = m.get("role")
        if role == "user":
            add("user", [{"type": "text", "text": _text(m.get("content"))}])
        elif role == "assistant":
            blocks = [{"type": "text", "text": m["content"]}] if m.get("content") else []
            for call in m.get("tool_calls") or []:
                blocks.append({"type": "tool_use", "id": call["id"],
                               "name": call["function"]["name"], "input": _arguments(call)})
            add("assistant", blocks or [{"type": "text", "text": "."}])
        elif role == "tool":
            add("user", [{"type": "tool_result", "tool_use_id": m.get("tool_call_id", ""),
                          "content": m.get("content")}])
    out = {"model": "claude-sonnet-4-5", "max_tokens": 4096}
    if system:
        out["system"] = "\n\n".join(system)
    out["messages"] = messages
    if request.get("tools"):
        out["tools"] = [{"name": t["function"]["name"],
                         "description": t["function"].get("description", ""),
                         "input_schema": t["function"].get("parameters") or {"type": "object"}}
                        for t in request["tools"] if t.get("type") == "function"]
    return out


def to_responses(request: dict) -> dict:
    system = [_text(m.get("content")) for m in request["messages"] if m.get("role") == "system"]
    items: list[dict] = []
    for m in request["messages"]:
        role = m.get("role")
        if role == "user":
            items.append({"role": "user", "content": _text(m.get("content"))})
        elif role == "assistant":
            if m.get("content"):
                items.append({"type": "message", "role": "assistant", "content": [
                    {"type": "output_text", "text": m["content"], "annotations": []}]})
            for call in m.get("tool_calls") or []:
                items.append({"type": "function_call", "call_id": call["id"],
                              "name": call["function"]["name"],
                              "arguments": call["function"].get("arguments") or "{}"})
        elif role == "tool":
            items.append({"type": "function_call_output", "call_id": m.get("tool_call_id", ""),
                          "output": _text(m.get("content"))})
    out = {"model": request.get("model", "gpt-4o")}
    if system:
        out["instructions"] = "\n\n".join(system)
    out["input"] = items
    if request.get("tools"):
        out["tools"] = [{"type": "function", "name": t["function"]["name"],
                         "description": t["function"].get("description", ""),
                         "parameters": t["function"].get("parameters") or {"type": "object"}}
                        for t in request["tools"] if t.get("type") == "function"]
    return out


def to_gemini(request: dict) -> dict:
    system = [_text(m.get("content")) for m in request["messages"] if m.get("role") == "system"]
    names = {}
    contents: list[dict] = []

    def add(role: str, parts: list[dict]) -> None:
        if contents and contents[-1]["role"] == role:
            contents[-1]["parts"].extend(parts)
        else:
            contents.append({"role": role, "parts": parts})

    for m in request["messages"]:
        role = m.get("role")
        if role == "user":
            add("user", [{"text": _text(m.get("content"))}])
        elif role == "assistant":
            parts = [{"text": m["content"]}] if m.get("content") else []
            for call in m.get("tool_calls") or []:
                names[call["id"]] = call["function"]["name"]
                parts.append({"functionCall": {"name": call["function"]["name"],
                                               "args": _arguments(call)}})
            add("model", parts or [{"text": "."}])
        elif role == "tool":
            name = names.get(m.get("tool_call_id"), m.get("name") or "tool")
            add("user", [{"functionResponse": {
                "name": name, "response": {"output": _text(m.get("content"))}}}])
    out = {"contents": contents}
    if system:
        out["systemInstruction"] = {"parts": [{"text": "\n\n".join(system)}]}
    if request.get("tools"):
        out["tools"] = [{"functionDeclarations": [
            {"name": t["function"]["name"], "description": t["function"].get("description", "")}
            for t in request["tools"] if t.get("type") == "function"]}]
    return out


def convert(request: dict, shape: str) -> dict:
    """The OpenAI Chat Completions `request` in `shape`."""
    if shape == "openai_json":
        return request
    return {"anthropic_json": to_anthropic, "openai_responses_json": to_responses,
            "gemini_json": to_gemini}[shape](request)


def result_texts(request, shape: str) -> list[str]:
    """The text of every tool result of a request of `shape`, in order (text
    parts one by one; a Gemini response as its one string member, else as
    its compact JSON)."""
    out: list[str] = []

    def texts(content, part_type="text"):
        if isinstance(content, str):
            out.append(content)
        elif isinstance(content, list):
            out.extend(p["text"] for p in content if isinstance(p, dict)
                       and p.get("type") == part_type and isinstance(p.get("text"), str))

    if not isinstance(request, dict):
        return out
    if shape == "openai_json":
        for m in request.get("messages") or []:
            if isinstance(m, dict) and m.get("role") in ("tool", "function"):
                texts(m.get("content"))
    elif shape == "anthropic_json":
        for m in request.get("messages") or []:
            if isinstance(m, dict) and m.get("role") == "user" and isinstance(m.get("content"),
                                                                              list):
                for b in m["content"]:
                    if isinstance(b, dict) and b.get("type") == "tool_result":
                        texts(b.get("content"))
    elif shape == "openai_responses_json":
        for item in request.get("input") if isinstance(request.get("input"), list) else []:
            if isinstance(item, dict) and item.get("type") in ("function_call_output",
                                                               "custom_tool_call_output"):
                texts(item.get("output"), "input_text")
    else:
        for c in request.get("contents") or []:
            for p in c.get("parts") or [] if isinstance(c, dict) else []:
                r = p.get("functionResponse", p.get("function_response")) if isinstance(
                    p, dict) else None
                if not isinstance(r, dict) or not isinstance(r.get("response"), dict):
                    continue
                response = r["response"]
                if (len(response) == 1 and isinstance(next(iter(response.values())), str)
                        and "__qm_result1__" not in response):
                    out.append(next(iter(response.values())))
                else:
                    out.append(json.dumps(response, ensure_ascii=False, separators=(",", ":")))
    return out


def observation_texts(request: dict) -> list[str]:
    """The user messages a text-acting agent sends back (every user message
    but the first that directly follows an assistant message), as text."""
    messages = [m for m in request.get("messages") or [] if isinstance(m, dict)]
    first = next((i for i, m in enumerate(messages) if m.get("role") == "user"), None)
    return [_text(m.get("content")) for i, m in enumerate(messages)
            if first is not None and i > first and m.get("role") == "user"
            and messages[i - 1].get("role") == "assistant"]


def protected_values(request, shape: str) -> list:
    """The values that hold a request's protected text (system instructions,
    what a person last wrote), as each format reads them."""
    if not isinstance(request, dict):
        return []
    if shape == "openai_json":
        msgs = [m for m in request.get("messages") or [] if isinstance(m, dict)]
        users = [m.get("content") for m in msgs if m.get("role") == "user"]
        return [m.get("content") for m in msgs if m.get("role") == "system"] + users[-1:]
    if shape == "anthropic_json":
        own = []
        for m in request.get("messages") or []:
            if not isinstance(m, dict) or m.get("role") != "user" or "content" not in m:
                continue
            c = m["content"]
            blocks = c if not isinstance(c, list) else [
                b for b in c if not (isinstance(b, dict) and b.get("type") == "tool_result")]
            if blocks != []:
                own = [blocks]
        return [request.get("system")] + own
    if shape == "openai_responses_json":
        items = request.get("input")
        if not isinstance(items, list):
            return [request.get("instructions"), items]
        messages = [i for i in items
                    if isinstance(i, dict) and i.get("type", "message") == "message"]
        users = [i.get("content") for i in messages if i.get("role") == "user"]
        return [request.get("instructions")] + [
            i.get("content") for i in messages if i.get("role") in ("system", "developer")
        ] + users[-1:]
    own = []
    for c in request.get("contents") or []:
        if not isinstance(c, dict) or c.get("role", "user") != "user":
            continue
        parts = [p for p in c.get("parts") or [] if not (
            isinstance(p, dict) and ("functionResponse" in p or "function_response" in p))]
        if parts:
            own = [parts]
    return [request.get("systemInstruction", request.get("system_instruction"))] + own
