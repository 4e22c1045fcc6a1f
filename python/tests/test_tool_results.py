"""Tool results inside chat requests, terminal rendering of command output,
and the output encodings that pick the cheaper TOON or JSON."""

import json

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import quillmere as qm
from conftest import corpus_files


def records(n, offset=0):
    return [{"id": offset + i, "login": f"user{offset + i}", "site_admin": False,
             "url": f"https://api.example.com/users/{offset + i}"} for i in range(n)]


CI_LOG = "".join(
    f"\r\x1b[32mDownloading\x1b[0m {i}/30 [{'=' * (i // 3)}>]" for i in range(31)
) + "\n\x1b[1;31merror\x1b[0m: build failed\n" + "".join(
    f"   Compiling dep{i} v0.1.{i}\n" for i in range(15))


def rendered(text):
    """What a terminal shows: command output with only rendering enabled."""
    return qm.compress(text, format="command_output", disable=["log_field_fold"]).text


def openai_chat(results, final="What now?"):
    messages = [{"role": "system", "content": "Be terse."},
                {"role": "user", "content": "Go."}]
    for i, (tool, content) in enumerate(results):
        call = f"call_{i}"
        messages.append({"role": "assistant", "content": None, "tool_calls": [
            {"id": call, "type": "function", "function": {"name": tool, "arguments": "{}"}}]})
        messages.append({"role": "tool", "tool_call_id": call, "content": content})
    messages.append({"role": "user", "content": final})
    return {"model": "gpt-4o", "messages": messages}


def anthropic_chat(results, final="What now?"):
    messages = [{"role": "user", "content": "Go."}]
    for i, (tool, content) in enumerate(results):
        call = f"toolu_{i}"
        messages.append({"role": "assistant", "content": [
            {"type": "tool_use", "id": call, "name": tool, "input": {}}]})
        messages.append({"role": "user", "content": [
            {"type": "tool_result", "tool_use_id": call, "content": content}]})
    messages.append({"role": "user", "content": final})
    return {"model": "claude", "max_tokens": 100, "system": "Be terse.", "messages": messages}


def responses_chat(results, final="What now?"):
    items = [{"role": "user", "content": "Go."}]
    for i, (tool, content) in enumerate(results):
        call = f"call_{i}"
        items.append({"type": "function_call", "call_id": call, "name": tool, "arguments": "{}"})
        items.append({"type": "function_call_output", "call_id": call, "output": content})
    items.append({"role": "user", "content": final})
    return {"model": "gpt-4o", "instructions": "Be terse.", "input": items}


def gemini_chat(results, final="What now?"):
    """A result that is an object is the response itself; any other is its
    "output" member, as agents usually send text."""
    contents = [{"role": "user", "parts": [{"text": "Go."}]}]
    for tool, content in results:
        response = content if isinstance(content, dict) else {"output": content}
        contents.append({"role": "model", "parts": [{"functionCall": {"name": tool, "args": {}}}]})
        contents.append({"role": "user", "parts": [
            {"functionResponse": {"name": tool, "response": response}}]})
    contents.append({"role": "user", "parts": [{"text": final}]})
    return {"systemInstruction": {"parts": [{"text": "Be terse."}]}, "contents": contents}


# Every API shape, with the builder of its requests.
SHAPES = [("openai_json", openai_chat), ("anthropic_json", anthropic_chat),
          ("openai_responses_json", responses_chat), ("gemini_json", gemini_chat)]


def results_of(request, fmt):
    if fmt == "openai_json":
        return [m["content"] for m in request["messages"] if m["role"] == "tool"]
    if fmt == "openai_responses_json":
        return [i["output"] for i in request["input"]
                if isinstance(i, dict) and i.get("type") == "function_call_output"]
    if fmt == "gemini_json":
        responses = [p["functionResponse"]["response"] for c in request["contents"]
                     for p in c["parts"] if "functionResponse" in p]
        return [r["output"] if isinstance(r, dict) and list(r) == ["output"] else r
                for r in responses]
    return [b["content"] for m in request["messages"] if isinstance(m["content"], list)
            for b in m["content"] if b.get("type") == "tool_result"]


def last_message(request, fmt):
    key = {"openai_responses_json": "input", "gemini_json": "contents"}.get(fmt, "messages")
    return request[key][-1]


def instructions(request, fmt):
    key = {"openai_responses_json": "instructions", "gemini_json": "systemInstruction"}
    return request.get(key.get(fmt, "system")), request.get("messages", [{}])[0]


def compact(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False)


def entry(report, transform_id):
    return next(t for t in report.raw["transforms"] if t["id"] == transform_id)


BUILD = [("fetch_users", json.dumps(records(20), indent=2)), ("build", CI_LOG),
         ("fetch_users", json.dumps({"total": 12, "items": records(12, 100)}, indent=2))]


@pytest.mark.parametrize("fmt, build", SHAPES)
def test_results_shrink_and_decode_back(fmt, build):
    request = build(BUILD)
    body = compact(request)
    result = qm.compress(body, format=fmt)
    details = entry(result.report, "tool_result_compaction")
    assert details["status"] == "applied"
    assert details["details"]["compressed"] == 3
    assert details["details"]["reversible"] is False  # the build log was rendered
    assert result.report.compressed_tokens < 0.7 * result.report.original_tokens
    out = json.loads(result.payload)
    assert last_message(out, fmt) == last_message(request, fmt)
    assert instructions(out, fmt) == instructions(request, fmt)
    restored = results_of(json.loads(qm.decode(result.payload, from_format=fmt)), fmt)
    originals = results_of(request, fmt)
    assert json.loads(restored[0]) == json.loads(originals[0])
    assert restored[1] == rendered(CI_LOG)
    assert json.loads(restored[2]) == json.loads(originals[2])


def test_keep_tools_and_small_results_stay_verbatim():
    request = openai_chat(BUILD + [("ping", "pong")])
    result = qm.compress(compact(request), format="openai_json", keep_tools=["build"])
    out = results_of(json.loads(result.payload), "openai_json")
    assert out[1] == CI_LOG
    assert out[3] == "pong"
    details = entry(result.report, "tool_result_compaction")["details"]
    assert details["verbatim_keep_tools"] == 1
    assert details["verbatim_small"] == 1
    assert details["compressed"] == 2


def test_anthropic_error_results_stay_verbatim():
    request = anthropic_chat(BUILD)
    request["messages"][2]["content"][0]["is_error"] = True
    result = qm.compress(compact(request), format="anthropic_json")
    assert results_of(json.loads(result.payload), "anthropic_json")[0] == BUILD[0][1]
    assert entry(result.report, "tool_result_compaction")["details"]["verbatim_error"] == 1


def test_disabled_or_conservative_leaves_results_alone():
    body = compact(openai_chat(BUILD))
    for kwargs in ({"disable": ["tool_result_compaction"]}, {"preset": "conservative"}):
        assert qm.compress(body, format="openai_json", **kwargs).payload == body.encode()


@pytest.mark.parametrize("fmt, build", SHAPES)
def test_history_is_byte_stable_turn_after_turn(fmt, build):
    results, previous = [], None
    for turn in range(6):
        content = CI_LOG if turn % 2 else json.dumps(records(8 + turn, 10 * turn), indent=2)
        results.append(("tool", content))
        request = build(results, final=f"question {turn}")
        out = qm.compress(json.dumps(request, indent=2), format=fmt).payload
        if previous is not None:
            cut = previous.rfind(b'{"role":"user"')
            assert out[:cut] == previous[:cut], turn
        previous = out


@settings(max_examples=40, deadline=None)
@given(st.lists(st.fixed_dictionaries({
    "id": st.integers(-10 ** 6, 10 ** 6),
    "name": st.text(max_size=12),
    "score": st.floats(allow_nan=False, allow_infinity=False),
    "tags": st.lists(st.sampled_from(["a", "b", "c,d", "- e", ""]), max_size=3),
}), min_size=2, max_size=25))
def test_json_results_round_trip(rows):
    text = json.dumps(rows, indent=2, ensure_ascii=False)
    request = openai_chat([("tool", text)])
    payload = qm.compress(compact(request), format="openai_json").payload
    restored = results_of(json.loads(qm.decode(payload, from_format="openai_json")), "openai_json")
    assert json.loads(restored[0]) == rows


@pytest.mark.parametrize("content", [
    pytest.param(12, id="number"),
    pytest.param(None, id="null"),
    pytest.param([[1, 2], [3]], id="nested_arrays"),
    pytest.param([{"type": "image", "source": {"type": "base64", "data": "AAAA"}}], id="image"),
    pytest.param("x" * 300 + "\x1b[", id="escape_cut_short"),
    pytest.param(json.dumps(openai_chat(BUILD)), id="a_chat_request"),
    pytest.param("\r" * 1000 + "end", id="carriage_returns"),
])
@pytest.mark.parametrize("fmt, build", SHAPES)
def test_odd_results_are_handled(fmt, build, content):
    body = compact(build([("tool", content)]))
    result = qm.compress(body, format=fmt)
    restored = json.loads(qm.decode(result.payload, from_format=fmt))
    back = results_of(restored, fmt)[0]
    if isinstance(content, str) and content.startswith("{"):
        assert json.loads(back) == json.loads(content)
    elif isinstance(content, str):
        assert back in (content, rendered(content))
    else:
        assert back == content


@pytest.mark.parametrize("fmt, build", SHAPES)
def test_results_that_read_as_ours_are_never_compressed(fmt, build):
    texts = ["__qm_toon1__\n" + "y" * 300,
             json.dumps({"__qm_cols__": ["a"], "__qm_rows__": [[1]] * 80})]
    result = qm.compress(compact(build([("tool", t) for t in texts])), format=fmt)
    restored = json.loads(qm.decode(result.payload, from_format=fmt))
    assert results_of(restored, fmt) == texts
    assert entry(result.report, "tool_result_compaction")["details"]["verbatim_marked"] == 2


LOOKALIKES = [
    "__qm_toon1__\n" + "y" * 300,
    "__qm_text1__\nshort",
    "__qm_logfold1__\n[\"x \\u0000\\n\"]\n0 1\n0 2",
    "__qm_lines1__\n1",
    "__qm_refs1__\n[\"abc\"]\n§a",
    json.dumps({"__qm_cols__": ["a"], "__qm_rows__": [[1]] * 80}),
    json.dumps([{"__qm_dict__": ["x"]}, 1]),
]


def protected_last(request):
    # The tool results answer the last user message, which is protected.
    request["messages"].pop()
    return request


def error_results(request):
    for m in request["messages"]:
        for b in m["content"] if isinstance(m["content"], list) else []:
            if b.get("type") == "tool_result":
                b["is_error"] = True
    return request


@pytest.mark.parametrize("preset", ["conservative", "balanced", "aggressive"])
@pytest.mark.parametrize("fmt, build, shape", [
    ("openai_json", openai_chat, None),
    ("anthropic_json", anthropic_chat, None),
    ("anthropic_json", anthropic_chat, protected_last),
    ("anthropic_json", anthropic_chat, error_results),
    ("openai_responses_json", responses_chat, None),
    ("gemini_json", gemini_chat, None),
], ids=["openai", "anthropic", "anthropic_protected", "anthropic_errors", "responses", "gemini"])
def test_results_that_read_as_ours_decode_back_in_every_preset(fmt, build, shape, preset):
    # Whether or not the row runs or applies, and whatever keeps a result
    # verbatim (small, protected, an error), decoding gives back every result.
    request = build([("tool", t) for t in LOOKALIKES] + BUILD)
    if shape:
        request = shape(request)
    result = qm.compress(compact(request), format=fmt, preset=preset)
    restored = json.loads(qm.decode(result.payload, from_format=fmt))
    assert results_of(restored, fmt)[: len(LOOKALIKES)] == LOOKALIKES


URL_WORDS = ["https://api.example.com/repos/acme/widgets/", "/home/runner/work/project/src/",
             "9f86d081884c7d659a2feaa0c55ad015", "§", "§§a", "__qm_refs1__", "pulls", "x"]
url_texts = st.lists(
    st.lists(st.sampled_from(URL_WORDS) | st.text(max_size=6), min_size=1, max_size=8).map(
        "".join),
    min_size=1, max_size=40,
).map(lambda words: " ".join(words) + "\n")


@settings(max_examples=60, deadline=None)
@given(st.lists(url_texts, min_size=1, max_size=3), st.booleans())
def test_results_with_repeated_words_round_trip(texts, as_json):
    # Repeated URLs, paths and ids, section signs and header look-alikes:
    # whatever form a result takes, decode gives it back.
    contents = [json.dumps({"lines": t.split("\n"), "pad": "p" * 130}) if as_json else t
                for t in texts]
    for fmt, build in SHAPES:
        payload = qm.compress(compact(build([("tool", c) for c in contents])), format=fmt).payload
        restored = results_of(json.loads(qm.decode(payload, from_format=fmt)), fmt)
        for content, back in zip(contents, restored):
            if as_json:
                assert json.loads(back) == json.loads(content)
            else:
                assert back in (content, rendered(content))


def test_repeated_urls_take_the_reference_form():
    repos = [{"name": f"widget-{i}",
              **{f"{k}_url": f"https://api.example.com/repos/acme-corporation/widget-{i}/{k}"
                 for k in ("pulls", "issues", "tags", "hooks", "forks")}} for i in range(8)]
    text = json.dumps(repos, indent=2)
    result = qm.compress(compact(openai_chat([("repos", text)])), format="openai_json")
    out = results_of(json.loads(result.payload), "openai_json")[0]
    assert out.startswith("__qm_refs1__\n")
    back = results_of(json.loads(qm.decode(result.payload, from_format="openai_json")),
                      "openai_json")[0]
    assert json.loads(back) == repos


@pytest.mark.parametrize("text", [
    pytest.param("__qm_toon1__\na: 1\nb: " + "y" * 300, id="toon"),
    pytest.param(json.dumps([{"__qm_cols__": ["a"], "__qm_rows__": [[1]] * 80}]), id="frame"),
    pytest.param("__qm_refs1__\n[\"abc\"]\n§a " + "y" * 300, id="refs"),
    pytest.param("__qm_text1__\n" + "z" * 300, id="escape_line"),
    pytest.param("__qm_lines1__\n[[0,1,1,0,\":\"]]\n" + "w" * 300, id="lines"),
])
@pytest.mark.parametrize("fmt, build", SHAPES)
def test_results_that_read_as_ours_decode_unchanged(fmt, build, text):
    # Beside a result that is compressed, so that the row applies.
    body = compact(build([("tool", text), BUILD[0]]))
    result = qm.compress(body, format=fmt)
    assert entry(result.report, "tool_result_compaction")["status"] == "applied"
    restored = results_of(json.loads(qm.decode(result.payload, from_format=fmt)), fmt)
    assert restored[0] == text


@st.composite
def file_views(draw):
    start = draw(st.integers(0, 10 ** 6))
    width = draw(st.sampled_from([0, 3, 6]))
    sep = draw(st.sampled_from([":", "\t", "→", " | ", "|", " "]))
    lines = []
    number = start
    for _ in range(draw(st.integers(0, 30))):
        number += draw(st.sampled_from([1, 1, 1, 2, 0]))
        code = draw(st.sampled_from(["    x = 1", "", "def f():", "\treturn \"§\"", "  # é"]))
        lines.append(f"{number:>{width}}{sep}{code}")
    ending = draw(st.sampled_from(["\n", "\r\n"]))
    header = draw(st.sampled_from(["", "[File: src/app.py (2000 lines total)]" + ending]))
    return header + ending.join(lines) + draw(st.sampled_from(["", ending]))


@settings(max_examples=80, deadline=None)
@given(file_views())
def test_file_views_round_trip(text):
    for fmt, build in SHAPES:
        payload = qm.compress(compact(build([("open", text)])), format=fmt).payload
        back = results_of(json.loads(qm.decode(payload, from_format=fmt)), fmt)[0]
        assert back in (text, rendered(text))


def test_file_view_takes_the_numbered_lines_form():
    words = ["alpha", "beta", "gamma", "delta", "omega", "sigma", "kappa", "theta"]
    body = "".join(f"{1457 + i}:        self.{words[i % 8]}_{words[i // 8]} = "
                   f"compute(self.{words[(i * 3) % 8]})\r\n" for i in range(40))
    text = "[File: src/fields.py (1997 lines total)]\r\n" + body
    result = qm.compress(compact(openai_chat([("open", text)])), format="openai_json")
    out = results_of(json.loads(result.payload), "openai_json")[0]
    assert out.startswith(("__qm_lines1__\n", "__qm_refs1__\n"))
    assert "1457:" not in out and "1480:" not in out
    back = results_of(json.loads(qm.decode(result.payload, from_format="openai_json")),
                      "openai_json")[0]
    assert back == text


def test_result_that_only_mentions_a_frame_key_decodes_unchanged():
    # Package metadata quoting this library's README, say: indented JSON with
    # a frame key inside a string. Whether or not the row runs, decode gives
    # the result back as it was written.
    text = json.dumps({"description": 'use {"__qm_cols__": [...]}', "n": 1}, indent=2)
    for preset in ("conservative", "balanced"):
        payload = qm.compress(compact(openai_chat([("meta", text)])), format="openai_json",
                              preset=preset).payload
        back = results_of(json.loads(qm.decode(payload, from_format="openai_json")),
                          "openai_json")[0]
        assert back == text, preset


def test_decode_chat_errors():
    with pytest.raises(qm.InvalidInputError):
        qm.decode(b"{", from_format="openai_json")
    bad = compact({"messages": [{"role": "tool", "content": "__qm_toon1__\n[3]: 1"}]})
    with pytest.raises(qm.InvalidInputError, match="invalid TOON tool result"):
        qm.decode(bad, from_format="OPENAI_JSON")


def test_command_output_is_rendered_and_says_so():
    result = qm.compress(CI_LOG, format="command_output")
    render = entry(result.report, "terminal_render")
    assert render["status"] == "applied"
    assert render["details"] == {"reversible": False}
    assert "\x1b" not in result.text and "\r" not in result.text
    assert qm.decode(result.payload, from_format="text").decode() == rendered(CI_LOG)
    assert result.report.savings_pct >= 20


def test_huge_progress_bar():
    bar = "".join(f"\r{i}/200000" for i in range(200000)) + "\n"
    assert qm.compress(bar, format="command_output").text == "199999/200000\n"


# --- output encodings ----------------------------------------------------------

TABLE = json.dumps({"users": records(30)}, indent=2)


def tokens(data):
    return qm.inspect(data).original_tokens


def test_toon_is_at_most_the_reference_encoder():
    toon_format = pytest.importorskip("toon_format")
    ours = qm.compress(TABLE, format="json", encoding="toon")
    assert ours.report.compressed_tokens <= tokens(toon_format.encode(json.loads(TABLE)))
    assert json.loads(qm.decode(ours.payload, from_format="toon")) == json.loads(TABLE)


@pytest.mark.parametrize("payload", [
    pytest.param(TABLE, id="table"),
    pytest.param(json.dumps({"a": [1, 2, {"b": None}], "c": "text"}), id="small"),
])
def test_auto_keeps_the_cheaper_encoding(payload):
    as_json = qm.compress(payload, format="json")
    as_toon = qm.compress(payload, format="json", encoding=qm.Encoding.TOON)
    auto = qm.compress(payload, format="json", encoding="AUTO")
    best = min(as_json.report.compressed_tokens, as_toon.report.compressed_tokens)
    assert auto.report.compressed_tokens == best
    expected = "toon" if as_toon.report.compressed_tokens < as_json.report.compressed_tokens \
        else "json"
    assert auto.report.raw["output_encoding"] == expected
    assert json.loads(qm.decode(auto.payload)) == json.loads(payload)


def test_auto_leaves_other_formats_native():
    result = qm.compress(CI_LOG, format="command_output", encoding="auto")
    assert result.report.raw["output_encoding"] == "native"
    assert result.payload == qm.compress(CI_LOG, format="command_output").payload


# Text that meets the tokenizer's seams: runs of spaces and line breaks, words
# with contractions, digits, CJK, emoji and JSON punctuation.
_SEAM_TEXT = st.lists(
    st.sampled_from([" ", "  ", "\n", "\t", "a", "Z", "word", "WORD", "'s", "'ll", "7", "123",
                     "\u4e2d\u6587", "\u00e9", "\U0001f600", "{", '"', "\\", ":", ",", "-", "/",
                     "<|", "|>"]),
    max_size=40).map("".join)


@settings(max_examples=40, deadline=None)
@given(
    rows=st.lists(st.fixed_dictionaries({"id": st.integers(0, 999), "text": _SEAM_TEXT}),
                  min_size=3, max_size=12),
    lines=st.lists(_SEAM_TEXT, min_size=4, max_size=20),
    fmt=st.sampled_from(["openai_json", "anthropic_json"]),
)
def test_counts_after_compacting_tool_results_match_tiktoken(tiktoken_count, rows, lines, fmt):
    """The row counts the new request by what it changed; that count is the
    request's exact count."""
    log = "".join(f"2024-01-01 INFO worker={i % 3} {line}\n" for i, line in enumerate(lines))
    build = openai_chat if fmt == "openai_json" else anthropic_chat
    request = build([("fetch", json.dumps(rows, indent=2, ensure_ascii=False)), ("run", log)])
    result = qm.compress(compact(request), format=fmt)
    assert result.report.compressed_tokens == tiktoken_count(result.payload)
    applied = [t for t in result.report.raw["transforms"] if t["status"] == "applied"]
    if applied and applied[-1]["id"] == "tool_result_compaction":
        assert applied[-1]["tokens_after"] == tiktoken_count(result.payload)


# Long strings of that text: a JSON result made of them keeps most of its
# bytes in every form (minified, framed, with references), which the row
# counts by what the forms share with the result. The strings are spun out
# of a few drawn fragments by a seeded generator, so that they are long,
# never one repeated pattern, and cheap for hypothesis to draw.
_SEAM_PIECES = [" ", "  ", "\n", "\t", "a", "Z", "word", "WORD", "'s", "'ll", "7", "123",
                "\u4e2d\u6587", "\u00e9", "\U0001f600", "{", '"', "\\", ":", ",", "-", "/"]


@settings(max_examples=15, deadline=None)
@given(
    seed=st.integers(0, 2**32 - 1),
    drawn=st.lists(_SEAM_TEXT, min_size=3, max_size=8),
    fmt=st.sampled_from(["openai_json", "anthropic_json"]),
)
def test_counts_of_large_results_of_long_strings_match_tiktoken(tiktoken_count, seed, drawn, fmt):
    """Forms of a large result that copy most of it are counted around what
    they copy; the count is still the request's exact count."""
    import random

    rnd = random.Random(seed)
    pieces = _SEAM_PIECES + drawn
    rows = [{"id": i, "path": f"src/module_{i % 3}/file.py",
             "body": "".join(rnd.choice(pieces) for _ in range(rnd.randint(300, 900))),
             "tags": ["a", "b"]} for i in range(8)]
    build = openai_chat if fmt == "openai_json" else anthropic_chat
    request = build([("read", json.dumps(rows, indent=2, ensure_ascii=False)),
                     ("read", json.dumps(rows[::-1], indent=1))])
    body = compact(request)
    result = qm.compress(body, format=fmt, preset="aggressive")
    assert result.report.original_tokens == tiktoken_count(body)
    assert result.report.compressed_tokens == tiktoken_count(result.payload)


def _corpus_results():
    return [p for p in corpus_files()
            if p.parent.name in ("json", "logs", "cmd", "diff") and p.stat().st_size < 300_000]


@pytest.mark.skipif(not _corpus_results(), reason="../shared/corpus is absent")
@pytest.mark.parametrize("path", _corpus_results(), ids=lambda p: f"{p.parent.name}/{p.name}")
def test_counts_of_corpus_results_match_tiktoken(tiktoken_count, path):
    """Real payloads as tool results, in both chat formats and the presets
    that compress them: every count the report gives is the exact count."""
    text = path.read_bytes().decode("utf-8", errors="replace")
    for fmt, build in SHAPES:
        body = compact(build([("read", text)]))
        for preset in ("balanced", "aggressive"):
            result = qm.compress(body, format=fmt, preset=preset)
            assert result.report.original_tokens == tiktoken_count(body)
            assert result.report.compressed_tokens == tiktoken_count(result.payload), (fmt, preset)
