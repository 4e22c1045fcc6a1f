"""`quillmere proxy --compaction` end to end: the official openai, anthropic and
google-genai SDKs talk to a proxy process that compacts their requests and answers the model's
retrieval calls itself, against the scripted stand-in model."""

import hashlib
import http.client
import json
import threading
import time
import uuid

import pytest

openai = pytest.importorskip("openai")
anthropic = pytest.importorskip("anthropic")
genai = pytest.importorskip("google.genai")
genai_types = pytest.importorskip("google.genai.types")
pytest.importorskip("aiohttp")

from proxy_support import ProxyProcess  # noqa: E402
from scripted_model import GARBAGE, OUTPUT_TOKENS, TOOL, ScriptedModel  # noqa: E402

from quillmere.retrieval_tool import retrieval_tool  # noqa: E402

OPENAI_KEY = "sk-proj-testkey" + "A1b2C3d4" * 4
ANTHROPIC_KEY = "sk-ant-api03-testkey" + "Z9y8X7w6" * 4
GEMINI_KEY = "AIzaSy" + "GeminiTestKey0123456789abcdefgh"
NAMESPACE = "recall-tests"


@pytest.fixture(scope="module")
def model():
    server = ScriptedModel().start()
    yield server
    server.stop()


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    return tmp_path_factory.mktemp("recall-store")


def start_proxy(model, store, *extra):
    return ProxyProcess(
        "--openai-upstream",
        model.url,
        "--anthropic-upstream",
        model.url,
        "--gemini-upstream",
        model.url,
        "--compaction",
        "--store",
        str(store),
        "--namespace",
        NAMESPACE,
        "--min-result-tokens",
        "40",
        "--keep-recent-turns",
        "1",
        *extra,
    )


@pytest.fixture(scope="module")
def proxy(model, store):
    process = start_proxy(model, store, "--max-recall-rounds", "2")
    yield process
    process.stop()


def handle_of(text):
    return "qm:%015d" % int(hashlib.sha256(text.encode()).hexdigest()[:12], 16)


def outputs(tag, turns=3):
    """Tool results, different per test, that compaction elides (all but the last)."""
    return [
        "\n".join(f"{tag} turn {t} line {i}: reading {i * 7919 % 10007}" for i in range(40))
        for t in range(1, turns + 1)
    ]


def openai_messages(results):
    messages = [{"role": "user", "content": "Fix the build."}]
    for t, text in enumerate(results, start=1):
        messages.append(
            {
                "role": "assistant",
                "content": None,
                "tool_calls": [
                    {
                        "id": f"call_{t}",
                        "type": "function",
                        "function": {"name": "run", "arguments": "{}"},
                    }
                ],
            }
        )
        messages.append({"role": "tool", "tool_call_id": f"call_{t}", "content": text})
    return messages


RUN_OPENAI = {
    "type": "function",
    "function": {"name": "run", "description": "Run.", "parameters": {"type": "object"}},
}
RUN_ANTHROPIC = {"name": "run", "description": "Run.", "input_schema": {"type": "object"}}
RUN_RESPONSES = {
    "type": "function",
    "name": "run",
    "description": "Run.",
    "parameters": {"type": "object"},
}
RUN_GEMINI = {
    "functionDeclarations": [
        {"name": "run", "description": "Run.", "parameters": {"type": "OBJECT"}}
    ]
}


def responses_input(results):
    items = [{"role": "user", "content": "Fix the build."}]
    for t, text in enumerate(results, start=1):
        items.append(
            {"type": "function_call", "call_id": f"call_{t}", "name": "run", "arguments": "{}"}
        )
        items.append({"type": "function_call_output", "call_id": f"call_{t}", "output": text})
    return items


def gemini_contents(results):
    # The REST API's spelling, which the SDK takes as well.
    contents = [{"role": "user", "parts": [{"text": "Fix the build."}]}]
    for text in results:
        contents.append({"role": "model", "parts": [{"functionCall": {"name": "run", "args": {}}}]})
        contents.append(
            {
                "role": "user",
                "parts": [{"functionResponse": {"name": "run", "response": {"output": text}}}],
            }
        )
    return contents


def anthropic_messages(results):
    messages = [{"role": "user", "content": "Fix the build."}]
    for t, text in enumerate(results, start=1):
        messages.append(
            {
                "role": "assistant",
                "content": [{"type": "tool_use", "id": f"toolu_{t}", "name": "run", "input": {}}],
            }
        )
        messages.append(
            {
                "role": "user",
                "content": [{"type": "tool_result", "tool_use_id": f"toolu_{t}", "content": text}],
            }
        )
    return messages


def ask_openai(proxy, results, *, stream, headers):
    client = openai.OpenAI(
        api_key=OPENAI_KEY, base_url=proxy.url + "/v1", max_retries=0, timeout=60
    )
    kwargs = dict(
        model="gpt-4o",
        messages=openai_messages(results),
        tools=[RUN_OPENAI],
        extra_headers=headers,
    )
    if stream:
        with client.chat.completions.stream(
            stream_options={"include_usage": True}, **kwargs
        ) as events:
            for _ in events:
                pass
            answer = events.get_final_completion()
    else:
        answer = client.chat.completions.create(**kwargs)
    message = answer.choices[0].message
    calls = [(c.function.name, json.loads(c.function.arguments)) for c in message.tool_calls or []]
    usage = (answer.usage.prompt_tokens, answer.usage.completion_tokens)
    return message.content, calls, usage, answer.choices[0].finish_reason


def ask_anthropic(proxy, results, *, stream, headers):
    client = anthropic.Anthropic(
        api_key=ANTHROPIC_KEY, base_url=proxy.url, max_retries=0, timeout=60
    )
    kwargs = dict(
        model="claude-test",
        max_tokens=256,
        messages=anthropic_messages(results),
        tools=[RUN_ANTHROPIC],
        extra_headers=headers,
    )
    if stream:
        with client.messages.stream(**kwargs) as events:
            for _ in events:
                pass
            answer = events.get_final_message()
    else:
        answer = client.messages.create(**kwargs)
    text = "".join(b.text for b in answer.content if b.type == "text")
    calls = [(b.name, b.input) for b in answer.content if b.type == "tool_use"]
    return text, calls, (answer.usage.input_tokens, answer.usage.output_tokens), answer.stop_reason


def check_response_events(events):
    """What the openai SDK's stream helper relies on: sequence numbers that count on,
    output items numbered in order, every content event after its item's opening."""
    assert [e.sequence_number for e in events] == list(range(len(events)))
    assert events[0].type == "response.created" and events[-1].type == "response.completed"
    assert sum(e.type == "response.created" for e in events) == 1
    opened = []
    for e in events[1:-1]:
        if e.type == "response.output_item.added":
            assert e.output_index == len(opened)
            opened.append(e.item)
        elif hasattr(e, "output_index"):
            assert e.output_index < len(opened)
    final = events[-1].response
    assert final.id == events[0].response.id
    assert [(i.type, i.id) for i in final.output] == [(i.type, i.id) for i in opened]
    return final


def ask_responses(proxy, results, *, stream, headers):
    client = openai.OpenAI(
        api_key=OPENAI_KEY, base_url=proxy.url + "/v1", max_retries=0, timeout=60
    )
    request = dict(
        model="gpt-4o", input=responses_input(results), tools=[RUN_RESPONSES], extra_headers=headers
    )
    if stream:
        # The SDK's stream helper reads create(stream=True) and checks the events
        # against each other (identities, indexes) as it builds the final response.
        with client.responses.stream(**request) as events:
            seen = list(events)
            answer = events.get_final_response()
        assert check_response_events(seen).id == answer.id
    else:
        answer = client.responses.create(**request)
    calls = [(i.name, json.loads(i.arguments)) for i in answer.output if i.type == "function_call"]
    usage = (answer.usage.input_tokens, answer.usage.output_tokens)
    return answer.output_text, calls, usage, answer.status


def ask_gemini(proxy, results, *, stream, headers):
    client = genai.Client(
        api_key=GEMINI_KEY,
        http_options=genai_types.HttpOptions(base_url=proxy.url, headers=headers, timeout=60000),
    )
    request = dict(
        model="gemini-test",
        contents=gemini_contents(results),
        config={"tools": [RUN_GEMINI], "automatic_function_calling": {"disable": True}},
    )
    try:
        if stream:
            chunks = list(client.models.generate_content_stream(**request))
        else:
            chunks = [client.models.generate_content(**request)]
    finally:
        client.close()
    parts = [p for c in chunks for p in c.candidates[0].content.parts or []]
    text = "".join(p.text or "" for p in parts)
    calls = [(p.function_call.name, dict(p.function_call.args)) for p in parts if p.function_call]
    finishes = [c.candidates[0].finish_reason for c in chunks if c.candidates[0].finish_reason]
    usage = [c.usage_metadata for c in chunks if c.usage_metadata][-1]
    (finish,) = finishes
    usage = (usage.prompt_token_count, usage.candidates_token_count)
    return text, calls, usage, finish.value.lower()


ASK = {
    "openai": ask_openai,
    "anthropic": ask_anthropic,
    "responses": ask_responses,
    "gemini": ask_gemini,
}
# How each API says that an answer ended, and that it ended with the client's calls.
FINISHED = {"openai": "stop", "anthropic": "end_turn", "responses": "completed", "gemini": "stop"}
CALLED = {
    "openai": "tool_calls",
    "anthropic": "tool_use",
    "responses": "completed",
    "gemini": "stop",
}


def ask(api, proxy, results, *, stream, headers):
    """One request through the proxy with an SDK; the answer's text, its tool calls
    (name, arguments), its usage as (input, output) and how it ended."""
    return ASK[api](proxy, results, stream=stream, headers=headers)


def proxy_stats(proxy):
    host, port = proxy.url.removeprefix("http://").split(":")
    connection = http.client.HTTPConnection(host, int(port), timeout=30)
    connection.request("GET", "/quillmere/stats")
    return json.loads(connection.getresponse().read())


def stats(proxy):
    return proxy_stats(proxy)["compaction"]


APIS = [(api, stream) for api in ASK for stream in (False, True)]
IDS = [api + ("-stream" if stream else "") for api, stream in APIS]


@pytest.mark.parametrize("api, stream", APIS, ids=IDS)
def test_the_proxy_answers_the_retrieval_call_with_the_exact_original(model, proxy, api, stream):
    test_id = uuid.uuid4().hex
    results = outputs(test_id)
    handle = handle_of(results[0])
    model.expect(handle, results[0])
    before = stats(proxy)
    text, calls, usage, finish = ask(
        api, proxy, results, stream=stream, headers={"x-test-id": test_id}
    )
    rounds = model.conversation(test_id)
    assert [r.answer for r in rounds] == ["call", "text"]
    assert rounds[1].verdicts == ["exact"]
    # Answers come unencoded, so that the proxy can read them.
    assert all("accept-encoding" not in r.headers for r in rounds)
    # The model saw the stub and the tool; the client sees neither the tool nor the call.
    first = json.dumps(rounds[0].body)
    assert f"quillmere_retrieve handle: {handle}" in first and results[0] not in first
    assert text.endswith("recalled: exact")
    assert calls == []
    assert finish == FINISHED[api]
    assert usage == (sum(r.input_tokens for r in rounds), OUTPUT_TOKENS * len(rounds))
    after = stats(proxy)
    assert after["recall_calls"] - before["recall_calls"] == 1
    assert after["recall_rounds"] - before["recall_rounds"] == 1
    assert after["recall_bytes_served"] - before["recall_bytes_served"] == len(results[0])
    assert after["elided_results"] - before["elided_results"] == 2


@pytest.mark.parametrize("api, stream", APIS, ids=IDS)
def test_a_retrieval_call_mixed_with_the_clients_own_goes_no_further(model, proxy, api, stream):
    test_id = uuid.uuid4().hex
    results = outputs(test_id)
    text, calls, usage, finish = ask(
        api, proxy, results, stream=stream, headers={"x-test-id": test_id, "x-test-mixed": "1"}
    )
    assert calls == [("run", {"n": 1})]
    assert finish == CALLED[api]
    assert [r.answer for r in model.conversation(test_id)] == ["call"]


@pytest.mark.parametrize("api, stream", APIS, ids=IDS)
def test_a_model_that_calls_for_ever_gets_the_configured_rounds(model, proxy, api, stream):
    test_id = uuid.uuid4().hex
    results = outputs(test_id)
    model.expect(handle_of(results[0]), results[0])
    text, calls, usage, finish = ask(
        api, proxy, results, stream=stream, headers={"x-test-id": test_id, "x-test-loop": "1"}
    )
    rounds = model.conversation(test_id)
    # The first answer and two follow-ups (--max-recall-rounds 2), then the call is dropped.
    assert len(rounds) == 3
    assert [r.verdicts for r in rounds] == [[], ["exact"], ["exact"]]
    assert calls == []
    assert finish == FINISHED[api]
    assert usage == (sum(r.input_tokens for r in rounds), OUTPUT_TOKENS * 3)


@pytest.mark.parametrize("api", list(ASK))
def test_a_handle_the_store_cannot_serve_is_an_error_result_for_the_model(model, proxy, api):
    test_id = uuid.uuid4().hex
    results = outputs(test_id)
    # A stub of an original that was never filed: its handle finds nothing.
    results[0] = (
        "line one\n[elided 38 of 40 lines, 900 tokens; quillmere_retrieve handle: "
        "qm:000000000000001]\nline forty"
    )
    text, calls, _, _ = ask(api, proxy, results, stream=False, headers={"x-test-id": test_id})
    rounds = model.conversation(test_id)
    assert rounds[1].verdicts == ["error"]
    assert "no stored original found for handle" in json.dumps(rounds[1].body)
    assert text.endswith("recalled: error") and calls == []


def test_a_client_that_leaves_during_a_recall_round_leaves_the_proxy_serving(model, proxy):
    test_id = uuid.uuid4().hex
    results = outputs(test_id)
    model.expect(handle_of(results[0]), results[0])
    body = json.dumps(
        {
            "model": "gpt-4o",
            "stream": True,
            "messages": openai_messages(results),
            "tools": [RUN_OPENAI],
        }
    )
    host, port = proxy.url.removeprefix("http://").split(":")
    connection = http.client.HTTPConnection(host, int(port), timeout=30)
    connection.request(
        "POST",
        "/v1/chat/completions",
        body=body,
        headers={
            "Content-Type": "application/json",
            "Authorization": f"Bearer {OPENAI_KEY}",
            "x-test-id": test_id,
            "x-test-pause": "0.2",
        },
    )
    response = connection.getresponse()
    assert response.status == 200
    response.read1(64)
    connection.sock.close()  # gone while the model is still answering
    again = uuid.uuid4().hex
    text, _, _, _ = ask(
        "openai", proxy, outputs(again, turns=1), stream=False, headers={"x-test-id": again}
    )
    assert text == "nothing to recall" and proxy.alive()


def test_the_memory_budget_counts_a_body_until_its_recall_is_done(model, proxy):
    # The recall loop keeps the body it sent, to send it again with the
    # results: the proxy's memory budget holds it until the answer is relayed.
    test_id = uuid.uuid4().hex
    results = outputs(test_id)
    model.expect(handle_of(results[0]), results[0])
    answers = []
    asking = threading.Thread(
        target=lambda: answers.append(
            ask(
                "openai",
                proxy,
                results,
                stream=True,
                headers={"x-test-id": test_id, "x-test-pause": "0.3"},
            )
        )
    )
    asking.start()
    held = []
    while asking.is_alive():
        held.append(proxy_stats(proxy)["memory_held_bytes"])
        time.sleep(0.02)
    asking.join()
    assert answers and answers[0][0].endswith("recalled: exact")
    assert [r.answer for r in model.conversation(test_id)] == ["call", "text"]
    assert max(held) > 0
    assert proxy_stats(proxy)["memory_held_bytes"] == 0


def test_a_retrieve_tool_of_the_clients_own_is_left_to_the_client(model, proxy):
    test_id = uuid.uuid4().hex
    results = outputs(test_id)
    own = {
        "type": "function",
        "function": {"name": TOOL, "description": "Mine.", "parameters": {"type": "object"}},
    }
    client = openai.OpenAI(api_key=OPENAI_KEY, base_url=proxy.url + "/v1", max_retries=0)
    answer = client.chat.completions.create(
        model="gpt-4o",
        messages=openai_messages(results),
        tools=[RUN_OPENAI, own],
        extra_headers={"x-test-id": test_id},
    )
    # The model's call reaches the client, whose tool it is; nothing was asked again.
    (call,) = answer.choices[0].message.tool_calls
    assert call.function.name == TOOL
    (only,) = model.conversation(test_id)
    assert [t["function"]["description"] for t in only.body["tools"]] == ["Run.", "Mine."]


def tool_names(tools):
    names = []
    for tool in tools:
        names += [d["name"] for d in tool.get("functionDeclarations") or []]
        if "functionDeclarations" not in tool:
            names.append(tool.get("name") or tool["function"]["name"])
    return names


@pytest.mark.parametrize("api, stream", APIS, ids=IDS)
def test_requests_without_a_stub_pass_through_with_the_tool(model, proxy, api, stream):
    test_id = uuid.uuid4().hex
    text, calls, usage, finish = ask(
        api, proxy, outputs(test_id, turns=1), stream=stream, headers={"x-test-id": test_id}
    )
    (only,) = model.conversation(test_id)
    assert (text, calls, finish) == ("nothing to recall", [], FINISHED[api])
    assert usage == (only.input_tokens, OUTPUT_TOKENS)
    assert tool_names(only.body["tools"]) == ["run", TOOL]


RAW_REQUESTS = {
    "responses": lambda results: (
        "/v1/responses",
        {"model": "gpt-4o", "input": responses_input(results), "tools": [RUN_RESPONSES]},
    ),
    "gemini": lambda results: (
        "/v1beta/models/gemini-test:generateContent",
        {"contents": gemini_contents(results), "tools": [RUN_GEMINI]},
    ),
}


@pytest.mark.parametrize(
    "api, stream",
    [p for p, i in zip(APIS, IDS) if p[0] in RAW_REQUESTS],
    ids=[i for p, i in zip(APIS, IDS) if p[0] in RAW_REQUESTS],
)
def test_an_answer_that_is_no_answer_of_the_api_is_relayed_unchanged(model, proxy, api, stream):
    test_id = uuid.uuid4().hex
    path, body = RAW_REQUESTS[api](outputs(test_id))
    if stream and api == "gemini":
        path = path.replace(":generateContent", ":streamGenerateContent") + "?alt=sse"
    elif stream:
        body["stream"] = True
    host, port = proxy.url.removeprefix("http://").split(":")
    connection = http.client.HTTPConnection(host, int(port), timeout=30)
    connection.request(
        "POST",
        path,
        body=json.dumps(body),
        headers={"Content-Type": "application/json", "x-test-id": test_id, "x-test-garbage": "1"},
    )
    response = connection.getresponse()
    assert response.status == 200
    assert response.read() == (b"data: " + GARBAGE + b"\n\n" if stream else GARBAGE)
    # The request was compacted, so the proxy read the answer for calls.
    (only,) = model.conversation(test_id)
    assert "quillmere_retrieve handle: qm:" in json.dumps(only.body)
    assert proxy.alive()


ODD_ANSWERS = [
    pytest.param("openai_responses_json", {"output": "x"}, id="responses-output-text"),
    pytest.param(
        "openai_responses_json",
        {"output": [1, None, {"type": "function_call"}, {"type": "function_call", "name": 5}]},
        id="responses-odd-items",
    ),
    pytest.param("gemini_json", {"candidates": "x"}, id="gemini-candidates-text"),
    pytest.param("gemini_json", {"candidates": [1]}, id="gemini-candidate-number"),
    pytest.param("gemini_json", {"candidates": [{"content": "x"}]}, id="gemini-content-text"),
    pytest.param(
        "gemini_json",
        {"candidates": [{"content": {"parts": [1, {"functionCall": "x"}, {"text": None}]}}]},
        id="gemini-odd-parts",
    ),
]


@pytest.mark.parametrize("fmt, answer", ODD_ANSWERS)
def test_an_answer_of_an_odd_shape_has_no_retrieval_calls(fmt, answer):
    from quillmere.proxy import recall

    shape = recall._SHAPES[fmt]
    before = json.dumps(answer)
    mine, _ = shape.calls(answer)
    assert mine == []
    shape.strip(answer)
    assert json.dumps(answer) == before


ODD_EVENTS = [
    b"data: not json\n\n",
    b"data: [1, 2]\n\n",
    b": a comment\n\n",
    b"event: response.output_item.added\ndata: null\n\n",
    b'data: {"candidates": 5}\n\n',
    b'data: {"candidates": [{"content": {"parts": "x"}}]}\n\n',
    b'data: {"candidates": [null]}\n\n',
]


@pytest.mark.parametrize("fmt", ["openai_responses_json", "gemini_json"])
def test_events_of_an_odd_shape_are_relayed_unchanged(fmt):
    from quillmere.proxy import recall

    stream = recall._STREAMS[fmt]()
    for event in ODD_EVENTS:
        assert stream.take(event, True) == [event]
    assert stream.retrieval_calls() == [] and stream.client_calls == 0
    # Nothing ended the answer upstream: nothing is made up to end it.
    assert stream.ending(False) == []


def _entry(api, entry):
    """What one message, item or content of a follow-up's added part is, in short."""
    if api == "openai":
        names = [c["function"]["name"] for c in entry.get("tool_calls") or []]
        return entry["role"] + "".join(":" + n for n in names)
    if api == "anthropic":
        return entry["role"] + ":" + ",".join(b["type"] for b in entry["content"])
    if api == "responses":
        return entry.get("type") or entry["role"]
    return entry["role"] + ":" + ",".join(next(iter(p)) for p in entry["parts"])


FOLLOW_UPS = {
    "openai": ("messages", ["assistant:" + TOOL, "tool"]),
    "anthropic": ("messages", ["assistant:text,tool_use", "user:tool_result"]),
    # Every item of the answer goes back, the reasoning too.
    "responses": ("input", ["reasoning", "message", "function_call", "function_call_output"]),
    # Streamed text comes in pieces and goes back as one part.
    "gemini": ("contents", ["model:text,functionCall", "user:functionResponse"]),
}


@pytest.mark.parametrize("api, stream", APIS, ids=IDS)
def test_the_follow_up_adds_the_models_answer_and_the_results(model, proxy, api, stream):
    test_id = uuid.uuid4().hex
    results = outputs(test_id)
    model.expect(handle_of(results[0]), results[0])
    ask(api, proxy, results, stream=stream, headers={"x-test-id": test_id})
    first, second = model.conversation(test_id)
    key, expected = FOLLOW_UPS[api]
    assert second.body[key][: len(first.body[key])] == first.body[key]
    added = second.body[key][len(first.body[key]) :]
    assert [_entry(api, e) for e in added] == expected
    if api in ("anthropic", "gemini"):
        assert "Let me look at that again." in json.dumps(added[0])
    if api == "responses":
        # The items go back as the model gave them, ids and all, and the output
        # answers the call among them.
        assert all(i.get("id") for i in added[:3])
        assert added[2]["call_id"] == added[3]["call_id"]


def test_a_responses_follow_up_of_a_text_input_makes_it_a_message():
    from quillmere.proxy.recall import _ResponsesShape

    call = {"type": "function_call", "call_id": "c1", "name": TOOL, "arguments": "{}"}
    result = {"type": "function_call_output", "call_id": "c1", "output": "x"}
    body = {"model": "m", "input": "Fix the build.", "previous_response_id": "resp_0"}
    out = _ResponsesShape.follow_up(body, [call], [result])
    assert out["input"] == [{"role": "user", "content": "Fix the build."}, call, result]
    assert out["previous_response_id"] == "resp_0" and body["input"] == "Fix the build."


OWN_TOOLS = [
    pytest.param("gemini_json", [retrieval_tool(api="gemini")], False, id="gemini-ours"),
    pytest.param(
        "gemini_json", [{"functionDeclarations": [{"name": TOOL}]}], True, id="gemini-own"
    ),
    pytest.param(
        "gemini_json",
        [{"function_declarations": [{"name": "run"}, {"name": TOOL, "description": "Mine."}]}],
        True,
        id="gemini-own-among-others",
    ),
    pytest.param("gemini_json", ["x", {"functionDeclarations": "x"}], False, id="gemini-odd"),
    pytest.param(
        "openai_responses_json",
        [RUN_RESPONSES, retrieval_tool(api="openai_responses")],
        False,
        id="responses-ours",
    ),
    pytest.param(
        "openai_responses_json",
        [{"type": "function", "name": TOOL, "parameters": {"type": "object"}}],
        True,
        id="responses-own",
    ),
    pytest.param("openai_json", "x", False, id="tools-not-a-list"),
]


@pytest.mark.parametrize("fmt, tools, theirs", OWN_TOOLS)
def test_a_retrieve_tool_is_the_clients_unless_it_is_the_one_compaction_adds(fmt, tools, theirs):
    from quillmere.proxy.recall import _client_offers_the_tool

    assert _client_offers_the_tool({"tools": tools}, fmt) is theirs


RETRIEVAL_PART = {"functionCall": {"name": TOOL, "args": {"handle": "qm:000000000000001"}}}
RETRIEVAL_ITEM = {"type": "function_call", "call_id": "c1", "name": TOOL, "arguments": "{}"}
RUN_ITEM = {"type": "function_call", "call_id": "c2", "name": "run", "arguments": "{}"}
STRIPPED = [
    pytest.param(
        "gemini_json",
        {
            "candidates": [
                {"content": {"role": "model", "parts": [RETRIEVAL_PART]}, "finishReason": "STOP"}
            ]
        },
        {
            "candidates": [
                {"content": {"role": "model", "parts": [{"text": ""}]}, "finishReason": "STOP"}
            ]
        },
        id="gemini-only-the-call",
    ),
    pytest.param(
        "gemini_json",
        {"candidates": [{"content": {"parts": [{"text": "a"}, RETRIEVAL_PART, {"text": "b"}]}}]},
        {"candidates": [{"content": {"parts": [{"text": "a"}, {"text": "b"}]}}]},
        id="gemini-call-among-text",
    ),
    pytest.param(
        "openai_responses_json",
        {"output": [{"type": "reasoning", "id": "rs_1"}, RETRIEVAL_ITEM, RUN_ITEM]},
        {"output": [{"type": "reasoning", "id": "rs_1"}, RUN_ITEM]},
        id="responses-call-among-items",
    ),
]


@pytest.mark.parametrize("fmt, answer, expected", STRIPPED)
def test_stripping_takes_out_the_retrieval_calls_only(fmt, answer, expected):
    from quillmere.proxy.recall import _SHAPES

    stripped = _SHAPES[fmt].strip(answer)
    assert stripped == expected
    if fmt == "gemini_json":
        # The SDK reads what is left.
        parsed = genai_types.GenerateContentResponse.model_validate(stripped)
        assert parsed.candidates[0].content.parts
