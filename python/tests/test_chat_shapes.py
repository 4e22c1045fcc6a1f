"""Requests of every API shape: what each keeps where, and that a compressed
request is still one the API takes (its SDK's own request types read it)."""

import json

import pytest
from google.genai import types as genai_types
from pydantic import TypeAdapter
from test_tool_results import (
    BUILD,
    CI_LOG,
    SHAPES,
    compact,
    entry,
    gemini_chat,
    records,
    rendered,
    results_of,
)

import quillmere as qm

_SDK_TYPES = {}


def sdk_type(fmt):
    """The SDK's request type for a format, built once."""
    if fmt not in _SDK_TYPES:
        if fmt == "openai_json":
            from openai.types.chat import completion_create_params as params

            _SDK_TYPES[fmt] = TypeAdapter(params.CompletionCreateParamsNonStreaming)
        elif fmt == "openai_responses_json":
            from openai.types.responses import response_create_params as params

            _SDK_TYPES[fmt] = TypeAdapter(params.ResponseCreateParamsNonStreaming)
        else:
            from anthropic.types import message_create_params as params

            _SDK_TYPES[fmt] = TypeAdapter(params.MessageCreateParamsNonStreaming)
    return _SDK_TYPES[fmt]


def drain(value):
    """Reads every lazily validated iterable, so that its items are checked."""
    if isinstance(value, dict):
        for v in value.values():
            drain(v)
    elif isinstance(value, (list, tuple)):
        for v in value:
            drain(v)
    elif type(value).__name__ == "ValidatorIterator":
        for v in value:
            drain(v)


def parses_with_the_sdk(fmt, body):
    """Raises when the SDK's own request types refuse `body`."""
    if fmt == "gemini_json":
        for content in body["contents"]:
            genai_types.Content.model_validate(content)
        if "systemInstruction" in body:
            genai_types.Content.model_validate(body["systemInstruction"])
        return
    drain(sdk_type(fmt).validate_python(body))


def protected_values(request, fmt):
    """The values that hold the protected text, each to be found, compact,
    byte for byte in the output."""
    if fmt == "openai_json":
        msgs = request["messages"]
        users = [m for m in msgs if m["role"] == "user"]
        return [m for m in msgs if m["role"] == "system"] + users[-1:]
    if fmt == "anthropic_json":
        own = [m for m in request["messages"] if m["role"] == "user" and (
            isinstance(m["content"], str)
            or any(b.get("type") != "tool_result" for b in m["content"]))]
        blocks = own[-1]["content"] if own else []
        blocks = [blocks] if isinstance(blocks, str) else [
            b for b in blocks if b.get("type") != "tool_result"]
        return [request.get("system")] + blocks
    if fmt == "openai_responses_json":
        users = [i for i in request["input"] if i.get("role") == "user"]
        return [request["instructions"]] + users[-1:]
    own = [c for c in request["contents"] if c.get("role", "user") == "user"
           and any("functionResponse" not in p for p in c["parts"])]
    parts = [p for p in own[-1]["parts"] if "functionResponse" not in p] if own else []
    return [request["systemInstruction"]] + parts


def same_result(original, back):
    if isinstance(original, str) and isinstance(back, str):
        if original.lstrip().startswith(("{", "[")):
            return json.loads(original) == json.loads(back)
        return back in (original, rendered(original))
    return original == back


@pytest.mark.parametrize("preset", ["balanced", "aggressive"])
@pytest.mark.parametrize("fmt, build", SHAPES, ids=[f for f, _ in SHAPES])
def test_compressed_requests_stay_valid_and_decode_back(fmt, build, preset):
    found = {"total": 30, "items": records(30)}
    # Only Gemini takes an object as a result; the others take its text.
    request = build(BUILD + [("search", found if fmt == "gemini_json" else json.dumps(found)),
                             ("search", json.dumps({"items": records(25, 50)}))])
    parses_with_the_sdk(fmt, request)
    body = compact(request)
    result = qm.compress(body, format=fmt, preset=preset)
    row = entry(result.report, "tool_result_compaction")
    assert row["status"] == "applied"
    assert row["details"]["compressed"] == 5
    out = json.loads(result.payload)
    parses_with_the_sdk(fmt, out)
    for value in protected_values(request, fmt):
        assert compact(value).encode() in result.payload
    restored = results_of(json.loads(qm.decode(result.payload, from_format=fmt)), fmt)
    originals = results_of(request, fmt)
    assert len(restored) == len(originals)
    for original, back in zip(originals, restored):
        assert same_result(original, back)


def test_a_gemini_response_stays_an_object_and_decodes_to_itself():
    response = {"total": 40, "items": records(40), "next": None}
    request = gemini_chat([("search", response)])
    result = qm.compress(compact(request), format="gemini_json")
    out = json.loads(result.payload)
    written = out["contents"][2]["parts"][0]["functionResponse"]["response"]
    assert isinstance(written, dict) and written != response
    if "__qm_result1__" in written:
        assert list(written) == ["__qm_result1__"] and isinstance(written["__qm_result1__"], str)
    back = json.loads(qm.decode(result.payload, from_format="gemini_json"))
    assert back["contents"][2]["parts"][0]["functionResponse"]["response"] == response


GEMINI_LOOKALIKES = [
    {"__qm_result1__": json.dumps({"a": 1})},
    {"__qm_result1__": "__qm_toon1__\na: 1"},
    {"__qm_result1__": "plain"},
    {"\\u005f_qm_result1__": "{}"},
    {"__qm_cols__": ["a"], "__qm_rows__": [[1]] * 80},
    {"note": "__qm_toon1__\n" + "y" * 200},
]


@pytest.mark.parametrize("preset", ["conservative", "balanced", "aggressive"])
def test_gemini_responses_that_read_as_ours_decode_back(preset):
    request = gemini_chat([("tool", r) for r in GEMINI_LOOKALIKES] + BUILD)
    result = qm.compress(compact(request), format="gemini_json", preset=preset)
    parses_with_the_sdk("gemini_json", json.loads(result.payload))
    restored = results_of(json.loads(qm.decode(result.payload, from_format="gemini_json")),
                          "gemini_json")
    assert restored[: len(GEMINI_LOOKALIKES)] == GEMINI_LOOKALIKES


def test_gemini_error_responses_stay_verbatim():
    failed = {"error": CI_LOG, "output": ""}
    request = gemini_chat([("build", failed), ("build", CI_LOG)])
    result = qm.compress(compact(request), format="gemini_json")
    details = entry(result.report, "tool_result_compaction")["details"]
    assert details["verbatim_error"] == 1 and details["compressed"] == 1
    assert results_of(json.loads(result.payload), "gemini_json")[0] == failed


def test_responses_tools_are_named_through_call_ids():
    request = {"model": "gpt-4o", "input": [
        {"role": "user", "content": "Go."},
        {"type": "function_call", "call_id": "a", "name": "build", "arguments": "{}"},
        {"type": "custom_tool_call", "call_id": "b", "name": "fetch", "input": "x"},
        {"type": "function_call_output", "call_id": "a", "output": CI_LOG},
        {"type": "custom_tool_call_output", "call_id": "b", "output": [
            {"type": "input_text", "text": json.dumps(records(20), indent=2)}]},
        {"role": "user", "content": [{"type": "input_text", "text": "And?"}]}]}
    result = qm.compress(compact(request), format="openai_responses_json", keep_tools=["build"])
    parses_with_the_sdk("openai_responses_json", json.loads(result.payload))
    out = json.loads(result.payload)["input"]
    assert out[3]["output"] == CI_LOG
    assert out[4]["output"][0]["text"] != request["input"][4]["output"][0]["text"]
    details = entry(result.report, "tool_result_compaction")["details"]
    assert details["verbatim_keep_tools"] == 1 and details["compressed"] == 1


def test_anthropic_last_turn_results_are_compressed_and_what_a_person_wrote_is_kept():
    text = {"type": "text", "text": "Here is the screenshot; what failed?"}
    image = {"type": "image", "source": {"type": "base64", "media_type": "image/png",
                                         "data": "iVBORw0KGgo" * 20}}
    request = {"model": "claude", "max_tokens": 100, "system": "Be terse.", "messages": [
        {"role": "user", "content": "Run the build."},
        {"role": "assistant", "content": [
            {"type": "tool_use", "id": "t1", "name": "build", "input": {}}]},
        {"role": "user", "content": [
            {"type": "tool_result", "tool_use_id": "t1", "content": CI_LOG}, text, image]}]}
    body = compact(request)
    result = qm.compress(body, format="anthropic_json")
    out = json.loads(result.payload)
    parses_with_the_sdk("anthropic_json", out)
    assert out["messages"][2]["content"][0]["content"] != CI_LOG
    for block in (text, image):
        assert compact(block).encode() in result.payload
    assert result.report.raw["budget"]["protected_floor"] > 0
    back = json.loads(qm.decode(result.payload, from_format="anthropic_json"))
    assert back["messages"][2]["content"][0]["content"] == rendered(CI_LOG)


ODD_RESPONSES_ITEMS = [
    {"type": "mystery", "output": "unknown type"},
    {"type": "function_call_output", "call_id": "none", "output": {"an": "object"}},
    {"type": "function_call_output", "call_id": "none", "output": 42},
    {"type": "function_call_output", "call_id": "none", "output": None},
    {"type": "function_call_output", "call_id": "none", "output": [{"type": "input_image"}]},
    {"type": "function_call_output", "call_id": "dup"},
    {"type": "function_call", "call_id": "dup", "name": "a"},
    {"type": "function_call", "call_id": "dup", "name": "b"},
    {"type": "function_call_output", "call_id": "dup", "output": "twice matched"},
    "junk", 3, None, [],
]

ODD_GEMINI_PARTS = [
    {"functionResponse": {"name": "f"}},
    {"functionResponse": {"name": "f", "response": "not an object"}},
    {"functionResponse": {"name": "f", "response": [1, 2]}},
    {"functionResponse": {"name": "f", "response": None}},
    {"functionResponse": "not an object"},
    {"text": "beside", "inlineData": {"mimeType": "text/plain", "data": "eA=="}},
    {"function_response": {"name": "f", "response": {"output": compact(records(30))}}},
    "junk", 7,
]


@pytest.mark.parametrize("fmt, body", [
    ("openai_responses_json", {"input": ODD_RESPONSES_ITEMS + [
        {"type": "function_call_output", "call_id": "x", "output": compact(records(30))}]}),
    ("openai_responses_json", {"input": {"not": "a list"}}),
    ("openai_responses_json", {"instructions": ["odd"], "input": "just text"}),
    ("gemini_json", {"contents": [{"role": "user", "parts": ODD_GEMINI_PARTS}, {"role": "model"},
                                  {"parts": "not a list"}, "junk"]}),
    ("gemini_json", {"contents": {"not": "a list"}, "systemInstruction": 5}),
    ("gemini_json", [1, 2]),
], ids=["responses_items", "responses_input_object", "responses_text",
        "gemini_parts", "gemini_contents_object", "gemini_array"])
def test_odd_requests_compress_and_decode_back(fmt, body):
    # A clear result, whatever the request holds: the one large result is
    # compressed, and decoding gives the request back.
    payload = compact(body)
    for preset in ("balanced", "aggressive"):
        result = qm.compress(payload, format=fmt, preset=preset)
        assert qm.decode(result.payload, from_format=fmt) == payload.encode()


def test_decode_errors_of_the_new_shapes():
    bad_toon = {"__qm_result1__": "__qm_toon1__\n[3]: 1"}
    body = compact(gemini_chat([("f", bad_toon)]))
    with pytest.raises(qm.InvalidInputError, match="invalid TOON tool result"):
        qm.decode(body, from_format="GEMINI_JSON")
    with pytest.raises(qm.InvalidInputError, match="invalid JSON"):
        qm.decode(b"{", from_format="openai_responses_json")
    with pytest.raises(qm.ConfigError, match="unknown decode format"):
        qm.decode(b"{}", from_format="gemini")
