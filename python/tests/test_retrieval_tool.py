"""The quillmere_retrieve tool: definitions in every API's shape, and answers to the
model's calls, from the real SDKs' tool-call objects as well as plain dicts, for
pruning markers and for the handles of compaction's stubs."""

import json

import pydantic
import pytest

import quillmere
from quillmere.retrieval_tool import APIS

openai_types = pytest.importorskip("openai.types.chat")
anthropic_types = pytest.importorskip("anthropic.types")

NAMESPACE = "agent-run"


@pytest.fixture(scope="module")
def pruned(tmp_path_factory):
    """A pruned document: its store, the markers left in it and the items they stand for."""
    store = tmp_path_factory.mktemp("store")
    # Numbers that repeat nowhere, so that only pruning can reach the target.
    items = [
        {"id": i, "message": " ".join(str((i * 7919 + w * 104729) % 100003) for w in range(30))}
        for i in range(40)
    ]
    policy = quillmere.PruningPolicy(
        keep_ratio=0.25, retrieval_store=str(store), retrieval_namespace=NAMESPACE
    )
    result = quillmere.compress(
        json.dumps({"logs": items}), format="json", target_tokens=100, pruning=policy
    )
    out = json.loads(quillmere.decode(result.payload))  # frames expanded, markers kept
    markers = [entry["$qm_ref"] for entry in out["logs"] if "$qm_ref" in entry]
    assert markers, "pruning left no marker to retrieve"
    by_hash = {}
    for marker in markers:
        by_hash[marker["hash"]] = json.loads(
            quillmere.retrieve({"$qm_ref": marker}, retrieval_store=str(store))
        )
    return str(store), markers, by_hash


def openai_call(arguments, name="quillmere_retrieve", call_id="call_1"):
    if not isinstance(arguments, str):
        arguments = json.dumps(arguments)
    return {"id": call_id, "type": "function", "function": {"name": name, "arguments": arguments}}


def anthropic_call(arguments, name="quillmere_retrieve", call_id="toolu_1"):
    return {"type": "tool_use", "id": call_id, "name": name, "input": arguments}


def sdk_tool_type(api):
    """The SDK's own type for a tool definition of `api`."""
    if api == "openai":
        return openai_types.ChatCompletionFunctionToolParam
    if api == "anthropic":
        return anthropic_types.ToolParam
    if api == "openai_responses":
        return pytest.importorskip("openai.types.responses").FunctionToolParam
    return None


def tool_parts(api, tool):
    """The name, description and argument schema of a definition in `api`'s shape."""
    if api == "openai":
        return (
            tool["function"]["name"],
            tool["function"]["description"],
            tool["function"]["parameters"],
        )
    if api == "anthropic":
        return tool["name"], tool["description"], tool["input_schema"]
    if api == "openai_responses":
        return tool["name"], tool["description"], tool["parameters"]
    (declaration,) = tool["functionDeclarations"]
    return declaration["name"], declaration["description"], declaration["parameters"]


@pytest.mark.parametrize("api", APIS)
def test_tool_definition_is_accepted_by_the_sdk_types(api):
    tool = quillmere.retrieval_tool(api=api)
    if api == "gemini":
        genai_types = pytest.importorskip("google.genai.types")
        genai_types.Tool.model_validate(tool)
    else:
        # The SDKs' parameter types are TypedDicts: pydantic checks a value against them.
        pydantic.TypeAdapter(sdk_tool_type(api)).validate_python(tool, strict=True)
    name, description, schema = tool_parts(api, tool)
    assert name == "quillmere_retrieve"
    assert "$qm_ref" in description and "handle" in description
    assert schema["required"] == ["handle"]
    assert set(schema["properties"]) == {"handle", "namespace"}
    assert ("additionalProperties" in schema) == (api != "gemini")
    # Every call hands out a fresh copy.
    tool_again = quillmere.retrieval_tool(api=api)
    assert tool_again == tool and tool_again is not tool


def test_unknown_api_is_the_callers_error():
    with pytest.raises(ValueError, match="openai"):
        quillmere.retrieval_tool(api="bedrock")
    with pytest.raises(ValueError):
        quillmere.handle_retrieval_call({}, api=None)


@pytest.mark.parametrize("shape", ["dict", "sdk_object"])
def test_openai_call_gets_the_original_item(pruned, shape):
    store, markers, by_hash = pruned
    marker = markers[-1]
    call = openai_call({"hash": marker["hash"], "namespace": marker["namespace"]})
    if shape == "sdk_object":
        call = openai_types.ChatCompletionMessageFunctionToolCall.model_validate(call)
    message = quillmere.handle_retrieval_call(call, retrieval_store=store, api="openai")
    assert message["role"] == "tool" and message["tool_call_id"] == "call_1"
    assert json.loads(message["content"]) == by_hash[marker["hash"]]


@pytest.mark.parametrize("shape", ["dict", "sdk_object"])
def test_anthropic_call_gets_the_original_item(pruned, shape):
    store, markers, by_hash = pruned
    marker = markers[0]
    call = anthropic_call({"hash": marker["hash"], "namespace": marker["namespace"]})
    if shape == "sdk_object":
        call = anthropic_types.ToolUseBlock.model_validate(call)
    block = quillmere.handle_retrieval_call(call, retrieval_store=store, api="anthropic")
    assert block["type"] == "tool_result" and block["tool_use_id"] == "toolu_1"
    assert "is_error" not in block
    assert json.loads(block["content"]) == by_hash[marker["hash"]]


UNKNOWN = "0" * 64

BAD_CALLS = [
    pytest.param("{not json", "not valid JSON", id="arguments-not-json"),
    pytest.param({}, "'hash'", id="hash-missing"),
    pytest.param({"hash": 42}, "'hash'", id="hash-not-a-string"),
    pytest.param({"hash": "ABC"}, "'hash'", id="hash-not-64-hex"),
    pytest.param({"hash": "../" * 21 + "a"}, "'hash'", id="hash-path-like"),
    pytest.param(
        {"hash": UNKNOWN, "namespace": NAMESPACE}, "unknown or has expired", id="hash-unknown"
    ),
    pytest.param(
        {"hash": "MARKER", "namespace": "elsewhere"}, "unknown or has expired", id="wrong-namespace"
    ),
    pytest.param({"hash": UNKNOWN, "namespace": 7}, "'namespace'", id="namespace-not-a-string"),
    pytest.param({"hash": UNKNOWN, "extra": 1}, "unknown argument", id="extra-argument"),
    pytest.param([UNKNOWN], "must be an object", id="arguments-not-an-object"),
]


@pytest.mark.parametrize("api", ["openai", "anthropic"])
@pytest.mark.parametrize("arguments, reason", BAD_CALLS)
def test_bad_call_gets_an_error_result(pruned, api, arguments, reason):
    store, markers, _ = pruned
    if isinstance(arguments, dict) and arguments.get("hash") == "MARKER":
        arguments = {**arguments, "hash": markers[0]["hash"]}
    if api == "anthropic" and isinstance(arguments, str):
        # Anthropic's `input` is an object, never JSON text: a string is not one.
        reason = "must be an object"
    call = openai_call(arguments) if api == "openai" else anthropic_call(arguments)
    result = quillmere.handle_retrieval_call(call, retrieval_store=store, api=api)
    assert result["content"].startswith("error:")
    assert reason in result["content"]
    if api == "anthropic":
        assert result["is_error"] is True and result["tool_use_id"] == "toolu_1"
    else:
        assert result["tool_call_id"] == "call_1"


@pytest.mark.parametrize("api", ["openai", "anthropic"])
@pytest.mark.parametrize(
    "call",
    [
        pytest.param(None, id="none"),
        pytest.param("quillmere_retrieve", id="a-string"),
        pytest.param({"id": "x"}, id="no-function-or-name"),
        pytest.param(
            {
                "id": "x",
                "type": "function",
                "name": "other_tool",
                "input": {},
                "function": {"name": "other_tool", "arguments": "{}"},
            },
            id="another-tool",
        ),
    ],
)
def test_malformed_call_gets_an_error_result(pruned, api, call):
    result = quillmere.handle_retrieval_call(call, retrieval_store=pruned[0], api=api)
    assert result["content"].startswith("error:")


def test_store_that_cannot_be_read_is_an_error_result(tmp_path):
    missing = tmp_path / "no-such-store"
    call = anthropic_call({"hash": UNKNOWN})
    block = quillmere.handle_retrieval_call(call, retrieval_store=str(missing), api="anthropic")
    assert block["is_error"] is True
    assert block["content"].startswith("error:")
