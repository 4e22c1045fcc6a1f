"""A tool the model can call to get back items that pruning replaced by markers.

Lossy pruning files every dropped array item in the retrieval store and leaves
`{"$qm_ref":{"hash":...,"alg":"sha256","namespace":...}}` in its place. An agent
loop offers `retrieval_tool(api=...)` to the model among its tools and answers
the model's calls of it with `handle_retrieval_call(...)`.

Nothing here raises for a call the model got wrong: a missing or malformed
argument, an unknown or expired hash and a store that cannot be read all come
back as an error result the model can read and act on.
"""

from __future__ import annotations

import json
import os
import re
from typing import Any, Union

__all__ = ["TOOL_NAME", "retrieval_tool", "handle_retrieval_call"]

TOOL_NAME = "quillmere_retrieve"

_DESCRIPTION = (
    "Fetch an item that was left out of this conversation to save tokens. Where an item was "
    'dropped, the data holds a marker such as {"$qm_ref":{"hash":"<64 hex digits>",'
    '"alg":"sha256","namespace":"<name>"}} in its place. Call this tool with that hash '
    "(and the marker's namespace, if it has one) only when you need the dropped item's "
    "content to answer; the result is the original item, exactly as it was."
)

_HASH_PATTERN = re.compile(r"[0-9a-f]{64}")
# A marker's namespace names a folder of the store; the store itself checks it,
# this bound only keeps an absurd argument out of the error text.
_MAX_NAMESPACE_LEN = 256

_PARAMETERS: dict[str, Any] = {
    "type": "object",
    "properties": {
        "hash": {
            "type": "string",
            "description": "The marker's hash: 64 lowercase hexadecimal digits (SHA-256).",
            "pattern": "^[0-9a-f]{64}$",
        },
        "namespace": {
            "type": "string",
            "description": "The marker's namespace; leave it out when the marker has none.",
        },
    },
    "required": ["hash"],
    "additionalProperties": False,
}

_APIS = ("openai", "anthropic")


def _check_api(api: object) -> str:
    if not isinstance(api, str) or api.lower() not in _APIS:
        raise ValueError(f"api must be 'openai' or 'anthropic', not {api!r}")
    return api.lower()


def retrieval_tool(api: str = "openai") -> dict[str, Any]:
    """Returns the definition of the `quillmere_retrieve` tool in `api`'s shape.

    `api="openai"` gives a Chat Completions function tool
    (`{"type": "function", "function": {...}}`); `api="anthropic"` gives a
    Messages API tool (`{"name", "description", "input_schema"}`). A new dict
    is returned on every call, so the caller may change it.
    """
    api = _check_api(api)
    parameters = json.loads(json.dumps(_PARAMETERS))
    if api == "openai":
        return {
            "type": "function",
            "function": {
                "name": TOOL_NAME,
                "description": _DESCRIPTION,
                "parameters": parameters,
            },
        }
    return {"name": TOOL_NAME, "description": _DESCRIPTION, "input_schema": parameters}


class _BadCall(Exception):
    """A tool call that cannot be answered; its text goes back to the model."""


def _as_mapping(value: object) -> Any:
    """Reads SDK objects (pydantic models) and plain dicts alike."""
    if isinstance(value, dict):
        return value
    dump = getattr(value, "model_dump", None)
    if callable(dump):
        try:
            dumped = dump()
        except Exception:  # noqa: BLE001 - a broken object is a bad call
            return None
        return dumped if isinstance(dumped, dict) else None
    return None


def _read_openai_call(call: Any) -> tuple[str, Any]:
    call_id = call.get("id")
    function = call.get("function")
    if not isinstance(function, dict):
        raise _BadCall("the tool call has no 'function' object", call_id)
    if function.get("name") != TOOL_NAME:
        raise _BadCall(f"this handler answers calls of {TOOL_NAME!r} only", call_id)
    arguments = function.get("arguments")
    if isinstance(arguments, str):
        try:
            arguments = json.loads(arguments)
        except ValueError:
            raise _BadCall("the arguments are not valid JSON", call_id) from None
    return call_id, arguments


def _read_anthropic_call(call: Any) -> tuple[str, Any]:
    call_id = call.get("id")
    if call.get("type", "tool_use") != "tool_use":
        raise _BadCall("the block is not a 'tool_use' block", call_id)
    if call.get("name") != TOOL_NAME:
        raise _BadCall(f"this handler answers calls of {TOOL_NAME!r} only", call_id)
    return call_id, call.get("input")


def _read_arguments(arguments: Any) -> tuple[str, Union[str, None]]:
    if not isinstance(arguments, dict):
        raise _BadCall("the arguments must be an object with 'hash' and, optionally, 'namespace'")
    unknown = sorted(str(key) for key in arguments if key not in ("hash", "namespace"))
    if unknown:
        raise _BadCall(f"unknown argument(s): {', '.join(unknown)[:200]}")
    digest = arguments.get("hash")
    if not isinstance(digest, str) or not _HASH_PATTERN.fullmatch(digest):
        raise _BadCall("'hash' must be the marker's 64 lowercase hexadecimal digits")
    namespace = arguments.get("namespace")
    if namespace is not None and (
        not isinstance(namespace, str) or not namespace or len(namespace) > _MAX_NAMESPACE_LEN
    ):
        raise _BadCall("'namespace' must be the marker's namespace, a non-empty string")
    return digest, namespace


def _lookup(
    digest: str, namespace: Union[str, None], retrieval_store: Union[str, os.PathLike, None]
) -> str:
    import quillmere

    try:
        original = quillmere.retrieve(digest, retrieval_store=retrieval_store, namespace=namespace)
    except quillmere.RetrievalError:
        where = f" in namespace {namespace!r}" if namespace is not None else ""
        raise _BadCall(f"no item with hash {digest}{where}: it is unknown or has expired") from None
    except (quillmere.QuillmereError, OSError) as error:
        # The store's own texts name the hash and the namespace, never content.
        raise _BadCall(f"the item could not be read: {error}") from None
    return original.decode("utf-8", errors="replace")


def _result(api: str, call_id: Any, text: str, is_error: bool) -> dict[str, Any]:
    call_id = call_id if isinstance(call_id, str) else ""
    if api == "openai":
        return {"role": "tool", "tool_call_id": call_id, "content": text}
    block: dict[str, Any] = {"type": "tool_result", "tool_use_id": call_id, "content": text}
    if is_error:
        block["is_error"] = True
    return block


def handle_retrieval_call(
    call: Any,
    retrieval_store: Union[str, os.PathLike, None] = None,
    api: str = "openai",
) -> dict[str, Any]:
    """Answers one call of the `quillmere_retrieve` tool.

    `call` is the model's tool call in `api`'s shape, as a dict or as the SDK's
    object: for OpenAI an entry of `message.tool_calls`
    (`{"id", "type": "function", "function": {"name", "arguments"}}`), for
    Anthropic a `tool_use` content block (`{"type": "tool_use", "id", "name",
    "input"}`). The result is the message (OpenAI: `{"role": "tool",
    "tool_call_id", "content"}`) or block (Anthropic: `{"type": "tool_result",
    "tool_use_id", "content"}`) to send back, holding the original item as text.
    A call that cannot be answered gets a result whose content starts with
    "error:" (and, for Anthropic, `"is_error": true`) instead of an exception.
    Only a wrong `api` raises (`ValueError`): that is the caller's mistake,
    not the model's.
    """
    api = _check_api(api)
    mapping = _as_mapping(call)
    call_id = mapping.get("id") if isinstance(mapping, dict) else None
    try:
        if mapping is None:
            raise _BadCall("the tool call is not an object")
        reader = _read_openai_call if api == "openai" else _read_anthropic_call
        call_id, arguments = reader(mapping)
        digest, namespace = _read_arguments(arguments)
        text = _lookup(digest, namespace, retrieval_store)
    except _BadCall as error:
        return _result(api, call_id, f"error: {error.args[0]}", is_error=True)
    return _result(api, call_id, text, is_error=False)
