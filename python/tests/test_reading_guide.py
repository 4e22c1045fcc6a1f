"""reading_guide: one sentence for each kind of frame the core emits, found in
a payload or named; the same text for the same kinds; and add_reading_guide,
which puts it into a chat request's system text and changes nothing else."""

import json
import re
from pathlib import Path

import pytest

import quillmere as qm
from quillmere.guide import FRAME_KINDS, add_reading_guide

REPO = Path(__file__).resolve().parents[2]
WORDS = ["alpha", "beta", "gamma", "delta", "omega", "sigma", "kappa", "theta"]
LOG = "".join(f"12:00:{i:02d} worker {i % 3} started job {100 + i}\n" for i in range(30))


def chat(result):
    """An OpenAI request with one tool result."""
    call = {"id": "c1", "type": "function", "function": {"name": "tool", "arguments": "{}"}}
    return json.dumps(
        {
            "model": "gpt-4o",
            "messages": [
                {"role": "user", "content": "go"},
                {"role": "assistant", "content": None, "tool_calls": [call]},
                {"role": "tool", "tool_call_id": "c1", "content": result},
                {"role": "user", "content": "thanks"},
            ],
        }
    )


def compressed_chat(result):
    return qm.compress(chat(result), format="openai_json").payload


def pruned(tmp_path):
    items = [
        {"id": i, "text": " ".join(str((i * 7919 + w * 104729) % 100003) for w in range(30))}
        for i in range(40)
    ]
    policy = qm.PruningPolicy(retrieval_store=str(tmp_path))
    return qm.compress(
        json.dumps({"items": items}), format="json", target_tokens=100, pruning=policy
    ).payload


URL = "https://api.example.com/repos/acme-corporation/widget-{}/{}"
# What the core makes, for each kind: the payload is its real output.
EMITTED = {
    "__qm_cols__": lambda tmp: qm.compress(
        json.dumps([{"id": i, "name": f"n{i}"} for i in range(20)]), format="json"
    ).payload,
    "__qm_dict__": lambda tmp: qm.compress(
        json.dumps({f"k{i}": {"url": URL.format(i % 3, "issues"), f"o{i}": i} for i in range(40)}),
        format="json",
    ).payload,
    "__qm_esc__": lambda tmp: qm.compress(json.dumps([{"__qm_ref__": 1}]), format="json").payload,
    "__qm_logfold1__": lambda tmp: qm.compress(LOG, format="command_output").payload,
    "__qm_logfold2__": lambda tmp: qm.compress(
        LOG + "something else entirely\n", format="command_output"
    ).payload,
    "__qm_lines1__": lambda tmp: compressed_chat(
        "".join(
            f"{1457 + i}:        self.{WORDS[i % 8]}_{WORDS[i // 8]} = "
            f"compute(self.{WORDS[(i * 3) % 8]})\n"
            for i in range(40)
        )
    ),
    "__qm_refs1__": lambda tmp: compressed_chat(
        json.dumps(
            [
                {f"{k}_url": URL.format(i, k) for k in ("pulls", "issues", "tags", "hooks")}
                for i in range(8)
            ],
            indent=2,
        )
    ),
    "__qm_toon1__": lambda tmp: compressed_chat(
        json.dumps([{"id": i, "name": f"user{i}", "active": True} for i in range(40)])
    ),
    "__qm_text1__": lambda tmp: compressed_chat("__qm_toon1__\na: 1\nb: " + "y" * 300),
    "$qm_ref": pruned,
}


def sentence(kind):
    return qm.reading_guide([kind]).splitlines()[1]


@pytest.mark.parametrize("kind", FRAME_KINDS)
def test_every_kind_the_core_emits_is_found_and_explained(tmp_path, kind):
    payload = EMITTED[kind](tmp_path)
    assert kind.encode() in payload, payload[:200]
    guide = qm.reading_guide(payload)
    assert sentence(kind) in guide.splitlines()
    assert qm.reading_guide(payload.decode()) == guide


def test_every_frame_name_of_the_core_has_a_kind():
    names = set()
    for header in (REPO / "core" / "include" / "quillmere").glob("*.h"):
        names |= set(re.findall(r'"(__qm_[a-z0-9_]+)"', header.read_text()))
    assert len(names) >= 10
    known = set(FRAME_KINDS) | {"__qm_rows__", "__qm_data__", "__qm_ref__"}
    assert names - known == set()
    assert qm.reading_guide(sorted(names)) == qm.reading_guide(FRAME_KINDS[:-1])
    assert FRAME_KINDS[-1] == "$qm_ref"


@pytest.mark.parametrize(
    "kinds, same_as",
    [
        (["$qm_ref", "__qm_cols__"], ["__qm_cols__", "$qm_ref", "__qm_cols__"]),
        (("__qm_rows__",), {"__qm_cols__"}),
        (iter(["__qm_ref__", "__qm_data__"]), ["__qm_dict__"]),
    ],
    ids=["order-and-repeats", "rows-key", "dictionary-keys"],
)
def test_the_text_depends_only_on_the_set_of_kinds(kinds, same_as):
    assert qm.reading_guide(kinds) == qm.reading_guide(same_as)


def test_the_guide_lists_kinds_in_a_fixed_order():
    guide = qm.reading_guide(reversed(FRAME_KINDS))
    lines = guide.splitlines()
    assert len(lines) == 1 + len(FRAME_KINDS)
    assert lines[1:] == [sentence(kind) for kind in FRAME_KINDS]


@pytest.mark.parametrize(
    "payload",
    [b"", "plain text", b'{"a": 1}', [], bytearray(b"[1, 2]")],
    ids=["empty-bytes", "text", "json", "no-kinds", "bytearray"],
)
def test_nothing_to_explain_is_the_empty_text(payload):
    assert qm.reading_guide(payload) == ""


@pytest.mark.parametrize(
    "kinds, error",
    [(["__qm_cols__", "__qm_nope__"], ValueError), ([b"__qm_cols__"], TypeError)],
    ids=["unknown", "not-a-str"],
)
def test_unknown_kinds_are_refused(kinds, error):
    with pytest.raises(error):
        qm.reading_guide(kinds)


# --- add_reading_guide --------------------------------------------------------

# A compressed result, as it stands inside a JSON string.
REFS = r"__qm_refs1__\n[\"x\"]\n§a"
GUIDE = qm.reading_guide(["__qm_refs1__"])
LITERAL = json.dumps(GUIDE, ensure_ascii=False)
TOOL = '{"role":"tool","tool_call_id":"c","content":"' + REFS + '"}'


@pytest.mark.parametrize(
    "fmt, request_text, expected",
    [
        (
            "openai_json",
            '{"model":"m","messages":[{"role":"system","content":"Be brief."},' + TOOL + "]}",
            '{"model":"m","messages":[{"role":"system","content":"Be brief."},'
            '{"role":"system","content":' + LITERAL + "}," + TOOL + "]}",
        ),
        (
            "openai_json",
            '{"messages":[{"role":"developer","content":"d"},{"role":"system","content":"s"},'
            + TOOL
            + '],"temperature":0.50}',
            '{"messages":[{"role":"developer","content":"d"},{"role":"system","content":"s"},'
            '{"role":"system","content":' + LITERAL + "}," + TOOL + '],"temperature":0.50}',
        ),
        (
            "openai_json",
            '{"model":"m", "messages": [ ' + TOOL + " ]}",
            '{"model":"m", "messages": [{"role":"system","content":'
            + LITERAL
            + "}, "
            + TOOL
            + " ]}",
        ),
        (
            "anthropic_json",
            '{"system":"Be brief.","messages":[' + TOOL + "]}",
            '{"system":"Be brief.\\n\\n' + LITERAL[1:] + ',"messages":[' + TOOL + "]}",
        ),
        (
            "anthropic_json",
            '{"system":[{"type":"text","text":"s","cache_control":{"type":"ephemeral"}}],'
            '"messages":[' + TOOL + "]}",
            '{"system":[{"type":"text","text":"s","cache_control":{"type":"ephemeral"}},'
            '{"type":"text","text":' + LITERAL + '}],"messages":[' + TOOL + "]}",
        ),
        (
            "anthropic_json",
            ' \n{"max_tokens":1e3,"messages":[' + TOOL + "]}",
            ' \n{"system":' + LITERAL + ',"max_tokens":1e3,"messages":[' + TOOL + "]}",
        ),
        (
            "openai_json",
            '{"messages":[{"role":"system","content":"s","n":' + "9" * 5000 + "}," + TOOL + "]}",
            '{"messages":[{"role":"system","content":"s","n":'
            + "9" * 5000
            + '},{"role":"system","content":'
            + LITERAL
            + "},"
            + TOOL
            + "]}",
        ),
    ],
    ids=[
        "openai-after-system",
        "openai-after-developer-and-system",
        "openai-no-system",
        "anthropic-system-text",
        "anthropic-system-blocks",
        "anthropic-no-system-after-white-space",
        "openai-a-number-python-would-not-read",
    ],
)
def test_the_guide_goes_into_the_system_text_and_nothing_else_changes(
    fmt, request_text, expected
):
    out = add_reading_guide(request_text.encode(), fmt)
    assert out.decode() == expected
    json.loads(out, parse_int=str)  # still JSON
    # Once: a request that holds its guide is left as it is.
    assert add_reading_guide(out, fmt) == out


@pytest.mark.parametrize(
    "fmt, request_text",
    [
        ("openai_json", '{"model":"m","messages":[{"role":"user","content":"hi"}]}'),
        ("anthropic_json", '{"system":"s","messages":[{"role":"user","content":"hi"}]}'),
        ("openai_json", '{"model":"m","input":"' + REFS + '"}'),
        ("openai_json", '["' + REFS + '"]'),
        ("anthropic_json", '{"system":5,"messages":["' + REFS + '"]}'),
    ],
    ids=["no-frames", "no-frames-anthropic", "no-messages", "not-an-object", "odd-system"],
)
def test_requests_without_frames_or_a_place_for_the_guide_stay_as_they_are(fmt, request_text):
    assert add_reading_guide(request_text.encode(), fmt) == request_text.encode()


def test_a_real_compressed_request_keeps_every_byte_but_the_guide():
    body = compressed_chat(
        json.dumps(
            [
                {f"{k}_url": URL.format(i, k) for k in ("pulls", "issues", "tags", "hooks")}
                for i in range(8)
            ],
            indent=2,
        )
    )
    guide = qm.reading_guide(body)
    assert sentence("__qm_refs1__") in guide
    out = add_reading_guide(body, "openai_json")
    literal = json.dumps(guide, ensure_ascii=False).encode()
    inserted = b'{"role":"system","content":' + literal + b"},"
    assert out != body and out.replace(inserted, b"", 1) == body
    assert json.loads(out)["messages"][0] == {"role": "system", "content": guide}
