"""`quillmere mcp` over stdio, driven by the MCP SDK's own client."""

import asyncio
import json
import os
import sys

import pytest

import quillmere
from quillmere._version import __version__

mcp = pytest.importorskip("mcp")

from mcp import ClientSession, StdioServerParameters, stdio_client  # noqa: E402

UNKNOWN = "0" * 64
NAMESPACE = "mcp-run"
LOG = "\n".join(f"2026-01-01T00:00:{i:02d} GET /api/items/{i} 200 {i * 3}ms" for i in range(40))


@pytest.fixture(scope="module")
def store_and_marker(tmp_path_factory):
    """A store holding pruned items, one marker into it and the item it stands for."""
    store = tmp_path_factory.mktemp("mcp-store")
    items = [
        {"id": i, "message": " ".join(str((i * 7919 + w * 104729) % 100003) for w in range(30))}
        for i in range(40)
    ]
    policy = quillmere.PruningPolicy(retrieval_store=str(store), retrieval_namespace=NAMESPACE)
    result = quillmere.compress(
        json.dumps({"items": items}), format="json", target_tokens=100, pruning=policy
    )
    out = json.loads(quillmere.decode(result.payload))
    index, marker = next((i, m) for i, m in enumerate(out["items"]) if "$qm_ref" in m)
    return str(store), marker, items[index]


CALLS = {
    "retrieve-by-marker": ("retrieve", lambda m: {"marker": json.dumps(m)}),
    "retrieve-by-hash": (
        "retrieve",
        lambda m: {"hash": m["$qm_ref"]["hash"], "namespace": m["$qm_ref"]["namespace"]},
    ),
    "retrieve-unknown": ("retrieve", lambda m: {"hash": UNKNOWN, "namespace": NAMESPACE}),
    "retrieve-nothing": ("retrieve", lambda m: {}),
    "retrieve-both": ("retrieve", lambda m: {"marker": json.dumps(m), "hash": UNKNOWN}),
    "retrieve-bad-marker": ("retrieve", lambda m: {"marker": '{"$qm_ref": 5}'}),
    "retrieve-path-namespace": ("retrieve", lambda m: {"hash": UNKNOWN, "namespace": "../x"}),
    "compress-log": ("compress", lambda m: {"text": LOG, "format": "command_output"}),
    "compress-json": ("compress", lambda m: {"text": '{"a":  [1,  2]}', "format": "JSON"}),
    "compress-detected-log": ("compress", lambda m: {"text": LOG}),
    "compress-detected-json": ("compress", lambda m: {"text": '{"a":  [1,  2]}'}),
    "compress-invalid-json": ("compress", lambda m: {"text": '{"a": [', "format": "json"}),
    "compress-unknown-format": ("compress", lambda m: {"text": "x", "format": "yaml"}),
    "compress-unknown-preset": ("compress", lambda m: {"text": "x", "preset": "extreme"}),
    "compress-missing-text": ("compress", lambda m: {"format": "json"}),
    "compress-text-not-a-string": ("compress", lambda m: {"text": 42}),
    "count-tokens": ("count_tokens", lambda m: {"text": LOG}),
    "count-tokens-missing-text": ("count_tokens", lambda m: {}),
    "no-such-tool": ("delete_everything", lambda m: {}),
}


@pytest.fixture(scope="module")
def session_results(store_and_marker):
    """Runs every call of CALLS in one session with a server process."""
    store, marker, _ = store_and_marker
    params = StdioServerParameters(
        command=sys.executable,
        args=["-m", "quillmere", "mcp", "--retrieval-store", store],
        # The client passes on only a few variables; the server must import
        # the same quillmere as this process.
        env={"PYTHONPATH": os.environ["PYTHONPATH"]} if "PYTHONPATH" in os.environ else None,
    )

    async def run():
        async with stdio_client(params) as (read, write):
            async with ClientSession(read, write) as session:
                initialized = await session.initialize()
                tools = await session.list_tools()
                results = {}
                for case, (tool, arguments) in CALLS.items():
                    results[case] = await session.call_tool(tool, arguments(marker))
                return tools, results, initialized.server_info

    return asyncio.run(asyncio.wait_for(run(), 120))


def text_of(result):
    assert len(result.content) >= 1 and result.content[0].type == "text"
    return result.content[0].text


def test_the_server_reports_its_name_and_version(session_results):
    info = session_results[2]
    assert (info.name, info.version) == ("quillmere", __version__)


def test_the_three_tools_are_listed_with_schemas(session_results):
    tools = {tool.name: tool for tool in session_results[0].tools}
    assert set(tools) == {"retrieve", "compress", "count_tokens"}
    assert tools["compress"].input_schema["required"] == ["text"]
    assert set(tools["retrieve"].input_schema["properties"]) == {"marker", "hash", "namespace"}
    assert "$qm_ref" in tools["retrieve"].description


@pytest.mark.parametrize("case", ["retrieve-by-marker", "retrieve-by-hash"])
def test_retrieve_gives_back_the_original(session_results, store_and_marker, case):
    result = session_results[1][case]
    assert not result.is_error
    assert json.loads(text_of(result)) == store_and_marker[2]


def test_compress_returns_the_text_and_the_counts(session_results):
    result = session_results[1]["compress-log"]
    assert not result.is_error
    data = result.structured_content
    expected = quillmere.compress(LOG, format="command_output")
    assert data["text"] == expected.text
    assert data["original_tokens"] == expected.report.original_tokens
    assert data["compressed_tokens"] == expected.report.compressed_tokens
    assert data["saved_tokens"] == data["original_tokens"] - data["compressed_tokens"] > 0
    assert data["status"] == "compressed"
    minified = session_results[1]["compress-json"].structured_content
    assert minified["text"] == '{"a":[1,2]}'


def test_compress_detects_the_format_by_default(session_results):
    log = session_results[1]["compress-detected-log"].structured_content
    assert log["text"] == quillmere.compress(LOG, format="command_output").text
    assert log["status"] == "compressed"
    assert session_results[1]["compress-detected-json"].structured_content["text"] == (
        '{"a":[1,2]}'
    )


def test_count_tokens_counts_o200k_base(session_results):
    data = session_results[1]["count-tokens"].structured_content
    assert data == {"tokens": quillmere.count_tokens(LOG)}
    assert data["tokens"] > 0


@pytest.mark.parametrize(
    "case, message",
    [
        ("retrieve-unknown", "unknown or the item has expired"),
        ("retrieve-nothing", "pass the marker"),
        ("retrieve-both", "not both"),
        ("retrieve-bad-marker", "cannot retrieve"),
        ("retrieve-path-namespace", "no such item"),
        ("compress-invalid-json", "cannot be read as json"),
        ("compress-unknown-format", "unknown format"),
        ("compress-unknown-preset", "unknown preset"),
        ("compress-missing-text", "text"),
        ("compress-text-not-a-string", "text"),
        ("count-tokens-missing-text", "text"),
        ("no-such-tool", "delete_everything"),
    ],
)
def test_bad_calls_get_error_results(session_results, case, message):
    result = session_results[1][case]
    assert result.is_error
    assert message in text_of(result)
