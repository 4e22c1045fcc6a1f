"""A tool the model can call to get back what compaction or pruning left out.

Session compaction replaces an old tool result by a stub whose line
`[elided N of M lines, T tokens; quillmere_retrieve handle: qm:...]` names a
short handle; lossy pruning leaves `{"$qm_ref":{"hash":...,"namespace":...}}`
in place of an array item. Either way the original is in the retrieval store.
A request compressed with `compaction=` already offers the tool; any other
agent loop offers `retrieval_tool(api=...)` to the model among its tools.
Either answers the model's calls with `handle_retrieval_call(...)`.

Nothing here raises for a call the model got wrong: a missing or malformed
argument, an unknown, ambiguous or expired handle and a store that cannot be
read all come back as an error result the model can read and act on.
"""

from __future__ import annotations

import json
import os
import re
from typing import Any, Union

__all__ = ["TOOL_NAME", "APIS", "retrieval_tool", "handle_retrieval_call"]

TOOL_NAME = "quillmere_retrieve"

# The same text as the definition the core adds to compacted requests.
_DESCRIPTION = (
    "Fetch the full text of a tool result that was shortened to save tokens: call it with the "
    "handle (qm:...) that the shortened result names, only when you need the lines left out. "
    "The hash of a $qm_ref marker is a handle too."
)
_HANDLE_DESCRIPTION = "qm: and 15 digits, or a $qm_ref hash"
_NAMESPACE_DESCRIPTION = "a $qm_ref marker's namespace, if it has one"

_HANDLE_PATTERN = re.compile(r"qm:[0-9]{15}|[0-9a-f]{64}")
# A marker's namespace names a folder of the store; the store itself checks it,
# this bound only keeps an absurd argument out of the error text.
_MAX_NAMESPACE_LEN = 256

# The API shapes, by the names `api` takes: OpenAI Chat Completions, Anthropic
# Messages, OpenAI Responses, Gemini.
APIS = ("openai", "anthropic", "openai_responses", "gemini")


def _parameters(closed: bool) -> dict[str, Any]:
    schema: dict[str, Any] = {
        "type": "object",
        "properties": {
            "handle": {"type": "string", "description": _HANDLE_DESCRIPTION},
            "namespace": {"type": "string", "description": _NAMESPACE_DESCRIPTION},
        },
        "required": ["handle"],
    }
    if closed:
        schema["additionalProperties"] = False
    return schema


def _check_api(api: object) -> str:
    if not isinstance(api, str) or api.lower() not in APIS:
        raise ValueError(f"api must be one of {', '.join(map(repr, APIS))}, not {api!r}")
    return api.lower()


def retrieval_tool(api: str = "openai") -> dict[str, Any]:
    """Returns the definition of the `quillmere_retrieve` tool in `api`'s shape.

    - `"openai"`: a Chat Completions function tool, `{"type": "function",
      "function": {"name", "description", "parameters"}}`;
    - `"anthropic"`: a Messages API tool, `{"name", "description", "input_schema"}`;
    - `"openai_responses"`: a Responses API function tool, `{"type": "function",
      "name", "description", "parameters", "strict": false}`;
    - `"gemini"`: an element of `tools`, `{"functionDeclarations": [{"name",
      "description", "parameters"}]}` (Gemini's schema has no
      additionalProperties).

    It is the definition that `compress(..., compaction=...)` adds to a request
    of that API. A new dict is returned on every call, so the caller may change it.
    """
    api = _check_api(api)
    if api == "openai":
        return {
            "type": "function",
            "function": {
                "name": TOOL_NAME,
                "description": _DESCRIPTION,
                "parameters": _parameters(True),
            },
        }
    if api == "anthropic":
        return {"name": TOOL_NAME, "description": _DESCRIPTION, "input_schema": _parameters(True)}
    if api == "openai_responses":
        # Strict mode would make the optional namespace required.
        return {
            "type": "function",
            "name": TOOL_NAME,
            "description": _DESCRIPTION,
            "parameters": _parameters(True),
            "strict": False,
        }
    declaration = {"name": TOOL_NAME, "description": _DESCRIPTION, "parameters": _parameters(False)}
    return {"functionDeclarations": [declaration]}


class _BadCall(Exception):
    """A tool call that cannot be answered; its text goes back to the model."""


def _as_mapping(value: object) -> Any:
    """Reads SDK objects (pydantic models) and plain dicts alike."""
    if isinstance(value, dict):
        return value
    dump = getattr(value, "model_dump", None)
    if callable(dump):
        try:
            dumped = dump(exclude_none=True)
        except TypeError:
            dumped = dump()
        except Exception:  # noqa: BLE001 - a broken object is a bad call
            return None
        return dumped if isinstance(dumped, dict) else None
    return None


def _json_arguments(arguments: Any) -> Any:
    if isinstance(arguments, str):
        try:
            return json.loads(arguments)
        except ValueError:
            raise _BadCall("the arguments are not valid JSON") from None
    return arguments


def _check_name(name: Any) -> None:
    if name != TOOL_NAME:
        raise _BadCall(f"this handler answers calls of {TOOL_NAME!r} only")


def _read_openai_call(call: Any) -> tuple[Any, Any]:
    call_id = call.get("id")
    function = call.get("function")
    if not isinstance(function, dict):
        raise _BadCall("the tool call has no 'function' object")
    _check_name(function.get("name"))
    return call_id, _json_arguments(function.get("arguments"))


def _read_anthropic_call(call: Any) -> tuple[Any, Any]:
    call_id = call.get("id")
    if call.get("type", "tool_use") != "tool_use":
        raise _BadCall("the block is not a 'tool_use' block")
    _check_name(call.get("name"))
    return call_id, call.get("input")


def _read_responses_call(call: Any) -> tuple[Any, Any]:
    call_id = call.get("call_id")
    if call.get("type", "function_call") != "function_call":
        raise _BadCall("the item is not a 'function_call' item")
    _check_name(call.get("name"))
    return call_id, _json_arguments(call.get("arguments"))


def _read_gemini_call(call: Any) -> tuple[Any, Any]:
    inner = call.get("functionCall", call.get("function_call", call))
    if not isinstance(inner, dict):
        raise _BadCall("the part has no 'functionCall' object")
    _check_name(inner.get("name"))
    return inner.get("id"), inner.get("args")


_READERS = {
    "openai": _read_openai_call,
    "anthropic": _read_anthropic_call,
    "openai_responses": _read_responses_call,
    "gemini": _read_gemini_call,
}


def _read_arguments(arguments: Any) -> tuple[str, Union[str, None]]:
    if not isinstance(arguments, dict):
        raise _BadCall("the arguments must be an object with 'handle' and, optionally, 'namespace'")
    unknown = sorted(str(key) for key in arguments if key not in ("handle", "hash", "namespace"))
    if unknown:
        raise _BadCall(f"unknown argument(s): {', '.join(unknown)[:200]}")
    # "hash" is what the tool's argument was called before handles existed.
    handle = arguments.get("handle", arguments.get("hash"))
    if not isinstance(handle, str) or not _HANDLE_PATTERN.fullmatch(handle):
        raise _BadCall(
            "'handle' must be the handle a stub names (qm: and 15 digits) or a marker's 'hash' "
            "(64 lowercase hexadecimal digits)"
        )
    namespace = arguments.get("namespace")
    if namespace is not None and (
        not isinstance(namespace, str) or not namespace or len(namespace) > _MAX_NAMESPACE_LEN
    ):
        raise _BadCall("'namespace' must be the marker's namespace, a non-empty string")
    return handle, namespace


def _lookup(
    handle: str, namespace: Union[str, None], retrieval_store: Union[str, os.PathLike, None]
) -> str:
    import quillmere

    try:
        original = quillmere.retrieve(handle, retrieval_store=retrieval_store, namespace=namespace)
    except quillmere.RetrievalError as error:
        if handle.startswith("qm:"):
            # The store's own text says whether the handle is unknown,
            # ambiguous or expired; it names handles and namespaces, never content.
            raise _BadCall(str(error)) from None
        where = f" in namespace {namespace!r}" if namespace is not None else ""
        raise _BadCall(f"no item with hash {handle}{where}: it is unknown or has expired") from None
    except (quillmere.QuillmereError, OSError) as error:
        raise _BadCall(f"the item could not be read: {error}") from None
    return original.decode("utf-8", errors="replace")


def _result(api: str, call_id: Any, text: str, is_error: bool) -> dict[str, Any]:
    call_id = call_id if isinstance(call_id, str) else ""
    if api == "openai":
        return {"role": "tool", "tool_call_id": call_id, "content": text}
    if api == "openai_responses":
        return {"type": "function_call_output", "call_id": call_id, "output": text}
    if api == "gemini":
        response = {"error": text} if is_error else {"content": text}
        answer: dict[str, Any] = {"name": TOOL_NAME, "response": response}
        if call_id:
            answer["id"] = call_id
        return {"functionResponse": answer}
    block: dict[str, Any] = {"type": "tool_result", "tool_use_id": call_id, "content": text}
    if is_error:
        block["is_error"] = True
    return block


def handle_retrieval_call(
    call: Any,
    retrieval_store: Union[str, os.PathLike, None] = None,
    api: str = "openai",
    *,
    namespace: Union[str, None] = None,
) -> dict[str, Any]:
    """Answers one call of the `quillmere_retrieve` tool.

    `call` is the model's tool call in `api`'s shape, as a dict or as the SDK's
    object: for "openai" an entry of `message.tool_calls` (`{"id", "type":
    "function", "function": {"name", "arguments"}}`), for "anthropic" a
    `tool_use` content block (`{"type": "tool_use", "id", "name", "input"}`),
    for "openai_responses" a `function_call` output item (`{"type":
    "function_call", "call_id", "name", "arguments"}`), for "gemini" a part
    with a `functionCall` (`{"functionCall": {"name", "args"}}`, or the
    `functionCall` itself).

    The result is what to send back, holding the original as text: a tool
    message (`{"role": "tool", "tool_call_id", "content"}`), a `tool_result`
    block, a `function_call_output` item, or a part with a `functionResponse`
    (`{"name", "response": {"content"}}`). `namespace` is where compaction
    filed the originals (its policy's `retrieval_namespace`); a marker's own
    namespace, when the model passes it, wins. A call that cannot be answered
    gets a result whose text starts with "error:" (Anthropic: `"is_error":
    true`; Gemini: `response.error`) instead of an exception. Only a wrong
    `api` raises (`ValueError`): that is the caller's mistake, not the model's.
    """
    api = _check_api(api)
    mapping = _as_mapping(call)
    call_id = None
    if isinstance(mapping, dict):
        call_id = mapping.get("call_id" if api == "openai_responses" else "id")
    try:
        if mapping is None:
            raise _BadCall("the tool call is not an object")
        call_id, arguments = _READERS[api](mapping)
        handle, given_namespace = _read_arguments(arguments)
        text = _lookup(handle, given_namespace or namespace, retrieval_store)
    except _BadCall as error:
        return _result(api, call_id, f"error: {error.args[0]}", is_error=True)
    return _result(api, call_id, text, is_error=False)
