"""The request fields that compress and inspect take beyond the basics:
enable, disable, task_scope, experimental, protect_last_user_message,
raw_capture, keep_tools, and PruningPolicy.retrieval_ttl_seconds."""

import hashlib
import json

import pytest

import quillmere as qm
from conftest import SPACED_JSON

DIFF = "diff --git a/x b/x\n--- a/x\n+++ b/x\n@@ -1,9 +1,9 @@\n" + "".join(
    f" context line {i}\n" for i in range(8)
) + "-old\n+new\n"
REPEATS = "\n".join(["same line here"] * 5 + [f"distinct line {w}" for w in "abcdefghij"]) + "\n"


def ids_by_status(report):
    return {t["id"]: t["status"] for t in report.raw["transforms"]}


DEFAULT_CALLS = [
    pytest.param(SPACED_JSON, "json", id="json"),
    pytest.param(json.dumps({"messages": [{"role": "user", "content": "hi"}]}, indent=2),
                 "openai_json", id="openai"),
    pytest.param(REPEATS, "plain_text", id="text"),
    pytest.param(DIFF, "git_diff", id="diff"),
]


@pytest.mark.parametrize("payload, fmt", DEFAULT_CALLS)
def test_explicit_defaults_give_the_same_bytes(payload, fmt):
    plain = qm.compress(payload, format=fmt)
    explicit = qm.compress(
        payload, format=fmt, enable=[], disable=(), task_scope=qm.TaskScope.ALL,
        experimental=False, protect_last_user_message=True, raw_capture=False, keep_tools=[],
        user_observations=False)
    assert explicit.payload == plain.payload
    assert explicit.report.raw == plain.report.raw


@pytest.mark.parametrize("argument", ["enable", "disable"])
def test_unknown_transform_id_lists_the_valid_ones(argument):
    with pytest.raises(qm.ConfigError) as error:
        qm.compress(b"x", **{argument: ["json_minify", "no_such_row"]})
    message = str(error.value)
    assert "no_such_row" in message
    for row in ("json_minify", "tool_result_compaction", "terminal_render", "diff_compaction"):
        assert row in message


@pytest.mark.parametrize(
    "kwargs, note",
    [
        ({"enable": "json_minify"}, "enable"),
        ({"disable": [1]}, "disable"),
        ({"keep_tools": b"tool"}, "keep_tools"),
        ({"experimental": None}, "experimental"),
        ({"raw_capture": 1}, "raw_capture"),
        ({"protect_last_user_message": "yes"}, "protect_last_user_message"),
        ({"user_observations": 1}, "user_observations"),
        ({"task_scope": 3}, "task_scope"),
    ],
    ids=lambda v: v if isinstance(v, str) else None,
)
def test_bad_argument_types(kwargs, note):
    with pytest.raises(TypeError) as error:
        qm.compress(b"x", **kwargs)
    assert f"while processing '{note}'" in getattr(error.value, "__notes__", [])


def test_enable_and_disable_take_any_iterable():
    report = qm.inspect(REPEATS, format="plain_text", task_scope="general",
                        enable=(x for x in ["log_compaction"]), disable={"log_field_fold"})
    statuses = ids_by_status(report)
    assert statuses["log_compaction"] == "applied"
    assert "log_field_fold" not in statuses


@pytest.mark.parametrize("scope", ["code_review", "CODE_REVIEW", "Code_Review",
                                   qm.TaskScope.CODE_REVIEW])
def test_task_scope_and_experimental_reach_diff_compaction(scope):
    report = qm.inspect(DIFF, format="git_diff", preset="aggressive", task_scope=scope,
                        experimental=True)
    assert report.task_scope == "code_review"
    assert ids_by_status(report)["diff_compaction"] == "applied"
    assert "diff_compaction" not in ids_by_status(
        qm.inspect(DIFF, format="git_diff", preset="aggressive", task_scope=scope))


def test_unknown_task_scope():
    with pytest.raises(qm.ConfigError, match="unknown TaskScope: EVERYTHING"):
        qm.compress(b"x", task_scope="everything")


def test_schema_compaction_by_name():
    chat = json.dumps({
        "messages": [{"role": "user", "content": "q"}],
        "tools": [{"type": "function", "function": {"name": "f", "parameters": {
            "type": "object", "description": "a long description of the tool " * 12,
            "examples": [f"example value {i}" for i in range(4)]}}}],
    })
    report = qm.inspect(chat, format="openai_json", enable=["schema_compaction"])
    assert ids_by_status(report)["schema_compaction"] == "applied"


def test_protect_last_user_message_off_drops_it_from_the_floor():
    chat = json.dumps({"messages": [{"role": "system", "content": "sys"},
                                    {"role": "user", "content": "a long user question " * 5}]})
    on = qm.inspect(chat, format="openai_json", target_tokens=10 ** 6)
    off = qm.inspect(chat, format="openai_json", target_tokens=10 ** 6,
                     protect_last_user_message=False)
    assert off.raw["budget"]["protected_floor"] < on.raw["budget"]["protected_floor"]


def test_raw_capture_files_the_payload(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path))
    result = qm.compress(REPEATS, format="plain_text", raw_capture=True)
    retrieval = result.report.raw["retrieval"]
    assert retrieval["marker_count"] == 0  # no marker in the output stands for it
    assert retrieval["persisted_original_bytes"] == len(REPEATS)
    digest = hashlib.sha256(REPEATS.encode()).hexdigest()
    assert qm.retrieve(digest) == REPEATS.encode()
    assert qm.inspect(REPEATS, format="plain_text", raw_capture=True).raw["retrieval"] is None


def test_pruning_policy_retrieval_ttl_seconds(tmp_path):
    # Items that cost more than their markers: pruning files some of them.
    records = json.dumps(
        {"items": [{"id": i, "v": " ".join(f"word{i}_{k}" for k in range(40))} for i in range(40)]}
    )
    policy = qm.PruningPolicy(keep_ratio=0.5, retrieval_store=tmp_path,
                              retrieval_ttl_seconds=2 * 86400)
    assert policy.retrieval_ttl_seconds == 2 * 86400
    assert qm.PruningPolicy().retrieval_ttl_seconds is None
    result = qm.compress(records, format="json", pruning=policy)
    assert result.report.raw["retrieval"]["ttl_seconds"] == 2 * 86400
    short = qm.PruningPolicy(keep_ratio=0.5, retrieval_store=tmp_path, retrieval_ttl_seconds=60)
    with pytest.raises(qm.ConfigError, match="retrieval_ttl_seconds >= 86400"):
        qm.compress(records, format="json", pruning=short)
