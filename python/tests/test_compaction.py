"""Session compaction from Python: which results become stubs, what a stub shows,
that every elided original comes back exactly (filesystem and Redis stores),
that the tool list and the older turns stay byte-stable from turn to turn, and
that a store that cannot be written elides nothing and says why."""

import hashlib
import json
import re

import pytest

import quillmere as qm
from redis_support import closed_port, shared_url, unique_namespace

HANDLE = re.compile(r"quillmere_retrieve handle: (qm:[0-9]{15})\]")


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def output(turn, lines=40, error_at=20):
    """A tool result of `lines` lines that differs per turn, with one error line."""
    rows = [f"turn {turn} row {i}: value {i * 7919 % 10007} ok" for i in range(lines)]
    if error_at is not None:
        rows[error_at] = f"src/module_{turn}.c:{100 + turn}: error: expected ';' before '}}'"
    return "\n".join(rows) + "\n"


def openai_session(turns, results=None):
    """An OpenAI chat request: the task, then `turns` rounds of a tool call and its result."""
    messages = [
        {"role": "system", "content": "You are a coding agent."},
        {"role": "user", "content": "Fix the build."},
    ]
    for t in range(1, turns + 1):
        messages.append(
            {
                "role": "assistant",
                "content": f"step {t}",
                "tool_calls": [
                    {
                        "id": f"call_{t}",
                        "type": "function",
                        "function": {"name": "run", "arguments": json.dumps({"n": t})},
                    }
                ],
            }
        )
        text = results[t - 1] if results else output(t)
        messages.append({"role": "tool", "tool_call_id": f"call_{t}", "content": text})
    return {"model": "gpt-4o", "messages": messages, "tools": [RUN_TOOL]}


def anthropic_session(turns, results=None, errors=()):
    messages = [{"role": "user", "content": "Fix the build."}]
    for t in range(1, turns + 1):
        messages.append(
            {
                "role": "assistant",
                "content": [
                    {"type": "text", "text": f"step {t}"},
                    {"type": "tool_use", "id": f"toolu_{t}", "name": "run", "input": {"n": t}},
                ],
            }
        )
        block = {
            "type": "tool_result",
            "tool_use_id": f"toolu_{t}",
            "content": results[t - 1] if results else output(t),
        }
        if t in errors:
            block["is_error"] = True
        messages.append({"role": "user", "content": [block]})
    return {
        "model": "claude-test",
        "max_tokens": 100,
        "system": "You are a coding agent.",
        "messages": messages,
    }


def responses_session(turns, results=None):
    items = [{"role": "user", "content": "Fix the build."}]
    for t in range(1, turns + 1):
        items.append(
            {"type": "function_call", "call_id": f"call_{t}", "name": "run", "arguments": "{}"}
        )
        text = results[t - 1] if results else output(t)
        items.append({"type": "function_call_output", "call_id": f"call_{t}", "output": text})
    return {"model": "gpt-4o", "instructions": "You are a coding agent.", "input": items}


def gemini_session(turns, results=None):
    contents = [{"role": "user", "parts": [{"text": "Fix the build."}]}]
    for t in range(1, turns + 1):
        contents.append(
            {"role": "model", "parts": [{"functionCall": {"name": "run", "args": {"n": t}}}]}
        )
        text = results[t - 1] if results else output(t)
        # An object of two members stays an object: its slot is the whole response.
        response = {"stdout": text, "exit_code": 0}
        contents.append(
            {"role": "user", "parts": [{"functionResponse": {"name": "run", "response": response}}]}
        )
    return {
        "systemInstruction": {"parts": [{"text": "You are a coding agent."}]},
        "contents": contents,
    }


RUN_TOOL = {
    "type": "function",
    "function": {
        "name": "run",
        "description": "Run a step.",
        "parameters": {"type": "object", "properties": {"n": {"type": "integer"}}},
    },
}


def policy(store, **kwargs):
    kwargs.setdefault("min_result_tokens", 50)
    return qm.CompactionPolicy(retrieval_store=str(store), **kwargs)


def run(body, fmt, compaction, **kwargs):
    """The compacted request, with the lossless forms of the tool-result row decoded
    (stubs are no such form), and the report's session_compaction entry."""
    result = qm.compress(compact(body), format=fmt, compaction=compaction, **kwargs)
    return json.loads(qm.decode(result.payload, from_format=fmt)), entry(result.report)


def entry(report):
    (found,) = [t for t in report.raw["transforms"] if t["id"] == "session_compaction"]
    return found


def result_texts(request, fmt):
    """Every tool result text in message order (Gemini: each response object)."""
    out = []
    if fmt == "openai_responses_json":
        return [i["output"] for i in request["input"] if i.get("type") == "function_call_output"]
    if fmt == "gemini_json":
        return [
            p["functionResponse"]["response"]
            for c in request["contents"]
            for p in c["parts"]
            if "functionResponse" in p
        ]
    for message in request["messages"]:
        if fmt == "openai_json" and message["role"] == "tool":
            out.append(message["content"])
        if fmt == "anthropic_json" and isinstance(message["content"], list):
            out += [b["content"] for b in message["content"] if b["type"] == "tool_result"]
    return out


SESSIONS = {"openai_json": openai_session, "anthropic_json": anthropic_session}


@pytest.mark.parametrize("fmt", list(SESSIONS))
def test_old_results_become_stubs_that_retrieve_gives_back_exactly(tmp_path, fmt):
    body = SESSIONS[fmt](6)
    out, details = run(body, fmt, policy(tmp_path / "store", keep_recent_turns=2))
    texts = result_texts(out, fmt)
    originals = result_texts(body, fmt)
    # Turns 1..4 are before the boundary; 5 and 6 are the last two turns.
    assert texts[4:] == originals[4:]
    for turn, (stub, original) in enumerate(zip(texts[:4], originals[:4]), start=1):
        lines = stub.split("\n")
        assert lines[:3] == original.split("\n")[:3]
        assert lines[3] == (
            f"[elided 33 of 40 lines, {qm.count_tokens(original)} tokens; "
            f"quillmere_retrieve handle: {HANDLE.search(stub).group(1)}]"
        )
        # The error line is kept, in place of nothing else, before the last lines.
        assert lines[4] == f"src/module_{turn}.c:{100 + turn}: error: expected ';' before '}}'"
        assert lines[5:] == original.rstrip("\n").split("\n")[-3:]
        handle = HANDLE.search(stub).group(1)
        assert handle == "qm:%015d" % int(hashlib.sha256(original.encode()).hexdigest()[:12], 16)
        assert qm.retrieve(handle, retrieval_store=tmp_path / "store") == original.encode()
    # Every other message is as it was.
    assert [m for m in out["messages"] if m.get("role") != "tool" and m["role"] != "user"] == [
        m for m in body["messages"] if m.get("role") != "tool" and m["role"] != "user"
    ]
    assert details["status"] == "applied"
    counts = details["details"]
    # Anthropic's last user message, which holds the last result, is protected.
    assert counts["results"] == 6 and counts["elided"] == 4
    assert counts["verbatim_recent"] + counts["verbatim_protected"] == 2
    assert (counts["turns"], counts["boundary_turn"], counts["boundary_moved"]) == (6, 4, 1)
    assert counts["store_failed"] == 0
    assert counts["stored_bytes"] == sum(len(t.encode()) for t in originals[:4])
    assert [e["handle"] for e in counts["elided_results"]] == [
        HANDLE.search(t).group(1) for t in texts[:4]
    ]
    assert all(e["tool"] == "run" and not e["duplicate"] for e in counts["elided_results"])
    assert counts["tokens_saved"] == sum(
        e["tokens_before"] - e["tokens_after"] for e in counts["elided_results"]
    )


ALL_SESSIONS = {
    **SESSIONS,
    "openai_responses_json": responses_session,
    "gemini_json": gemini_session,
}
APIS = {
    "openai_json": "openai",
    "anthropic_json": "anthropic",
    "openai_responses_json": "openai_responses",
    "gemini_json": "gemini",
}


@pytest.mark.parametrize("fmt", list(APIS))
def test_the_retrieval_tool_is_added_once_in_the_apis_shape(tmp_path, fmt):
    api = APIS[fmt]
    body = ALL_SESSIONS[fmt](1)
    out, details = run(body, fmt, policy(tmp_path))
    assert details["details"]["elided_results"] == []
    assert out["tools"][-1] == qm.retrieval_tool(api=api)
    assert out["tools"][:-1] == body.get("tools", [])
    # A request that offers the tool already keeps its own.
    again, _ = run(out, fmt, policy(tmp_path))
    assert again["tools"] == out["tools"]


@pytest.mark.parametrize("fmt", ["openai_responses_json", "gemini_json"])
def test_the_newer_apis_elide_too(tmp_path, fmt):
    store = tmp_path / "store"
    body = ALL_SESSIONS[fmt](4)
    result = qm.compress(compact(body), format=fmt, compaction=policy(store))
    out = json.loads(result.payload)
    stubs = result_texts(out, fmt)[:3]
    originals = result_texts(body, fmt)
    for stub, original in zip(stubs, originals):
        if fmt == "gemini_json":
            # The response stays an object: the stub is its one member.
            assert list(stub) == ["output"]
            stub, original = stub["output"], compact(original)
        handle = HANDLE.search(stub).group(1)
        assert qm.retrieve(handle, retrieval_store=store) == original.encode()
    assert entry(result.report)["details"]["elided"] == 3


def test_what_is_never_elided(tmp_path):
    results = [output(t) for t in range(1, 8)]
    results[3] = results[1]  # turn 4 repeats turn 2 byte for byte
    results[4] = "short output\n"
    body = anthropic_session(7, results, errors={3})
    body["messages"][0]["content"] = [{"type": "text", "text": output(0)}]
    store = tmp_path / "store"
    out, details = run(
        body, "anthropic_json", policy(store, keep_recent_turns=1), keep_tools=["never"]
    )
    texts = result_texts(out, "anthropic_json")
    assert texts[2] == results[2], "an is_error result stays"
    assert texts[4] == results[4], "a small result stays"
    assert texts[6] == results[6], "the last turn stays"
    assert texts[3] == (
        "[same output as an earlier tool result; quillmere_retrieve handle: "
        + HANDLE.search(texts[1]).group(1)
        + "]"
    )
    assert out["messages"][0] == body["messages"][0], "turn 0 (the task) stays"
    counts = details["details"]
    assert (
        counts["elided"],
        counts["deduplicated"],
        counts["verbatim_error"],
        counts["verbatim_small"],
        counts["verbatim_recent"],
    ) == (3, 1, 1, 1, 1)
    assert [e["duplicate"] for e in counts["elided_results"]] == [False, False, True, False]
    assert (
        qm.retrieve(HANDLE.search(texts[3]).group(1), retrieval_store=store) == results[1].encode()
    )
    # keep_tools names the tool whose results stay.
    kept, details = run(body, "anthropic_json", policy(store), keep_tools=["run"])
    assert result_texts(kept, "anthropic_json") == results
    assert details["details"]["verbatim_keep_tools"] == 6


def test_without_dedupe_a_repeat_is_a_stub(tmp_path):
    results = [output(1), output(1), output(3)]
    out, details = run(openai_session(3, results), "openai_json", policy(tmp_path, dedupe=False))
    texts = result_texts(out, "openai_json")
    assert texts[0] == texts[1] and texts[0].startswith("turn 1 row 0")
    assert details["details"]["deduplicated"] == 0


def test_results_of_any_json_type_are_left_alone(tmp_path):
    body = openai_session(4)
    body["messages"][3]["content"] = 42
    body["messages"][5]["content"] = [{"type": "image_url", "image_url": {"url": "x"}}]
    body["messages"][7]["content"] = None
    out, details = run(body, "openai_json", policy(tmp_path))
    assert out["messages"][:9] == body["messages"][:9]
    assert details["details"]["verbatim_not_text"] >= 2


def unit_prefix(before, after):
    """How many leading messages two requests share byte for byte."""
    n = 0
    for a, b in zip(before["messages"], after["messages"]):
        if compact(a) != compact(b):
            break
        n += 1
    return n


@pytest.mark.parametrize("step", [1, 3])
@pytest.mark.parametrize("fmt", list(SESSIONS))
def test_each_turn_starts_with_the_last_unless_the_boundary_moved(tmp_path, fmt, step):
    sent = []
    for turns in range(1, 12):
        out, details = run(
            SESSIONS[fmt](turns), fmt, policy(tmp_path, keep_recent_turns=2, step=step)
        )
        counts = details["details"]
        assert counts["boundary_turn"] == max(0, (turns - 2) // step * step)
        if sent:
            previous = sent[-1]
            assert (
                out["tools" if fmt == "openai_json" else "model"]
                == previous["tools" if fmt == "openai_json" else "model"]
            )
            # An Anthropic request's last user message is protected on its own turn
            # and not on the next one, so the tool-result row may change it then.
            settled = len(previous["messages"]) - (fmt == "anthropic_json")
            kept_all = unit_prefix(previous, out) >= settled
            assert kept_all != bool(counts["boundary_moved"]), turns
        sent.append(out)


def test_inspect_files_nothing(tmp_path):
    store = tmp_path / "store"
    report = qm.inspect(compact(openai_session(5)), format="openai_json", compaction=policy(store))
    assert entry(report)["details"]["elided_results"]
    assert not store.exists()


def test_a_store_that_cannot_be_written_elides_nothing_and_says_why(tmp_path):
    body = openai_session(5)
    location = f"redis://127.0.0.1:{closed_port()}/0?connect_timeout_ms=200"
    out, details = run(body, "openai_json", qm.CompactionPolicy(retrieval_store=location))
    assert result_texts(out, "openai_json") == result_texts(body, "openai_json")
    assert out["tools"][-1] == qm.retrieval_tool(api="openai")
    counts = details["details"]
    assert (counts["store_failed"], counts["elided"], counts["tokens_saved"]) == (1, 0, 0)
    warnings = qm.compress(
        compact(body),
        format="openai_json",
        compaction=qm.CompactionPolicy(retrieval_store=location),
    ).report.warnings
    assert any(
        m.startswith("session_compaction elided nothing: the originals could not be filed")
        and "127.0.0.1" in m
        for m in warnings
    )


def test_through_redis(tmp_path):
    url = shared_url()
    namespace = unique_namespace("compaction")
    body = anthropic_session(5)
    out, details = run(
        body,
        "anthropic_json",
        qm.CompactionPolicy(
            retrieval_store=url, retrieval_namespace=namespace, min_result_tokens=50
        ),
    )
    stubs = result_texts(out, "anthropic_json")[:4]
    for stub, original in zip(stubs, result_texts(body, "anthropic_json")):
        handle = HANDLE.search(stub).group(1)
        assert qm.retrieve(handle, retrieval_store=url, namespace=namespace) == original.encode()
    assert details["details"]["elided_results"]


def test_other_formats_skip_it(tmp_path):
    report = qm.compress(b'{"a": [1, 2, 3]}', format="json", compaction=policy(tmp_path)).report
    assert entry(report)["status"] == "skipped"
    assert entry(report)["skipped_reason"] == "not_applicable_to_format"


def test_without_a_policy_nothing_changes(tmp_path):
    body = compact(openai_session(6))
    plain = qm.compress(body, format="openai_json")
    explicit = qm.compress(body, format="openai_json", compaction=None)
    assert plain.payload == explicit.payload
    assert plain.report.raw == explicit.report.raw
    assert "session_compaction" not in [t["id"] for t in plain.report.raw["transforms"]]
    assert "quillmere_retrieve" not in plain.text


def test_the_tool_result_row_leaves_stubs_alone(tmp_path):
    # Numbered lines would be rewritten by tool_result_compaction, stubs of them are not.
    numbered = [
        "\n".join(f"{i:6d}\tcode line {i} of turn {t}" for i in range(1, 60)) for t in range(1, 5)
    ]
    out, details = run(openai_session(4, numbered), "openai_json", policy(tmp_path))
    stubs = result_texts(out, "openai_json")[:3]
    assert all(s.startswith("     1\tcode line 1") for s in stubs)
    result = qm.compress(
        compact(openai_session(4, numbered)), format="openai_json", compaction=policy(tmp_path)
    )
    raw = result_texts(json.loads(result.payload), "openai_json")
    assert raw[:3] == stubs, "the stubs reach the model as they are"
    (row,) = [t for t in result.report.raw["transforms"] if t["id"] == "tool_result_compaction"]
    assert row["details"]["verbatim_compacted"] == 3


hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

LINE = st.text(
    alphabet=st.characters(blacklist_categories=("Cs",), blacklist_characters="\n"), max_size=300
)


@settings(
    max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture]
)
@given(lines=st.lists(LINE, min_size=0, max_size=60), final_newline=st.booleans())
def test_every_elided_result_comes_back_exactly(tmp_path, lines, final_newline):
    text = "\n".join(lines) + ("\n" if final_newline else "")
    results = [text, output(2), output(3)]
    store = tmp_path / "store"
    body = openai_session(3, results)
    out = json.loads(
        qm.compress(
            compact(body), format="openai_json", compaction=policy(store, min_result_tokens=0)
        ).payload
    )
    first = result_texts(out, "openai_json")[0]
    found = HANDLE.search(first)
    if found is None:
        # Not elided (the stub would not have been shorter): the result is what
        # the tool-result row makes of it without compaction.
        plain = json.loads(qm.compress(compact(body), format="openai_json").payload)
        assert first == result_texts(plain, "openai_json")[0]
        return
    assert qm.retrieve(found.group(1), retrieval_store=store) == text.encode()


def test_a_result_before_any_answer_of_the_model_stays(tmp_path):
    body = openai_session(3)
    stray = {"role": "tool", "tool_call_id": "call_0", "content": output(0)}
    body["messages"].insert(1, stray)
    out, details = run(body, "openai_json", policy(tmp_path))
    assert out["messages"][1] == stray
    assert details["details"]["elided"] == 2


@pytest.mark.parametrize("fmt", ["openai_json", "anthropic_json"])
def test_observations_sent_as_user_messages_are_elided_when_read_as_results(tmp_path, fmt):
    # An agent that acts in plain text: each action's output is the next user message.
    messages = [{"role": "user", "content": "Fix the build."}]
    for turn in range(1, 4):
        messages += [{"role": "assistant", "content": f"make step{turn}"},
                     {"role": "user", "content": output(turn)}]
    messages += [{"role": "assistant", "content": "submit"}, {"role": "user", "content": "ok"}]
    body = {"model": "m", "max_tokens": 10, "messages": messages}
    plain, details = run(body, fmt, policy(tmp_path))
    assert plain["messages"][: len(messages)] == messages
    assert details["details"]["results"] == 0
    out, details = run(body, fmt, policy(tmp_path), user_observations=True)
    assert details["details"]["elided"] == 3
    assert out["messages"][0] == messages[0] and out["messages"][-1] == messages[-1]
    for turn, index in zip(range(1, 4), (2, 4, 6)):
        stub = out["messages"][index]["content"]
        handle = re.search(r"handle: (qm:\d+)", stub).group(1)
        assert qm.retrieve(handle, retrieval_store=str(tmp_path)) == output(turn).encode()
