"""`quillmere proxy` end to end: the official openai and anthropic SDKs (and a raw
HTTP client where an SDK would hide the bytes) talk to a proxy process, which
talks to a stand-in upstream on another loopback port."""

import asyncio
import gzip
import hashlib
import http.client
import json
import time
import uuid

import pytest

import quillmere

openai = pytest.importorskip("openai")
anthropic = pytest.importorskip("anthropic")
pytest.importorskip("aiohttp")
prometheus_parser = pytest.importorskip("prometheus_client.parser")

from proxy_support import ProxyProcess, dead_port  # noqa: E402
from upstream_server import UpstreamServer  # noqa: E402

OPENAI_KEY = "sk-proj-testkey" + "A1b2C3d4" * 4
ANTHROPIC_KEY = "sk-ant-api03-testkey" + "Z9y8X7w6" * 4
# Text that must reach the upstream and must never reach the proxy's log.
CANARY = "canary-payload-7f3a9c"
# A credential inside a message: compression redacts it before it goes upstream.
SECRET_IN_MESSAGE = "sk-" + "Qw3rTy" * 8


@pytest.fixture(scope="module")
def upstream():
    server = UpstreamServer().start()
    yield server
    server.stop()


@pytest.fixture(scope="module")
def proxy(upstream):
    # The Anthropic upstream comes from the environment, the OpenAI one from a flag.
    process = ProxyProcess(
        "--openai-upstream", upstream.url, env={"QUILLMERE_ANTHROPIC_UPSTREAM": upstream.url}
    )
    yield process
    process.stop()


@pytest.fixture(scope="module")
def tight_proxy(upstream):
    """A proxy with a small body limit and a short read timeout."""
    process = ProxyProcess(
        "--openai-upstream",
        upstream.url,
        "--anthropic-upstream",
        upstream.url,
        "--max-body-mb",
        "1",
        "--read-timeout",
        "1",
    )
    yield process
    process.stop()


def new_id():
    return uuid.uuid4().hex


def openai_client(proxy, **kwargs):
    return openai.OpenAI(api_key=OPENAI_KEY, base_url=proxy.url + "/v1", max_retries=0, **kwargs)


def anthropic_client(proxy, **kwargs):
    return anthropic.Anthropic(api_key=ANTHROPIC_KEY, base_url=proxy.url, max_retries=0, **kwargs)


def chat_request(api):
    """A request with a tool result and an earlier message holding a credential."""
    tool_output = json.dumps(
        {"rows": [{"id": i, "state": "ok", "note": CANARY} for i in range(30)]}, indent=2
    )
    if api == "openai":
        return {
            "model": "gpt-4o",
            "messages": [
                {"role": "system", "content": "You are terse."},
                {"role": "user", "content": f"my key is {SECRET_IN_MESSAGE}, list the rows"},
                {
                    "role": "assistant",
                    "content": None,
                    "tool_calls": [
                        {
                            "id": "call_1",
                            "type": "function",
                            "function": {"name": "list_rows", "arguments": "{}"},
                        }
                    ],
                },
                {"role": "tool", "tool_call_id": "call_1", "content": tool_output},
                {"role": "user", "content": "Summarise them."},
            ],
        }
    return {
        "model": "claude-test",
        "max_tokens": 256,
        "system": "You are terse.",
        "messages": [
            {"role": "user", "content": f"my key is {SECRET_IN_MESSAGE}, list the rows"},
            {
                "role": "assistant",
                "content": [
                    {"type": "tool_use", "id": "toolu_1", "name": "list_rows", "input": {}}
                ],
            },
            {
                "role": "user",
                "content": [
                    {"type": "tool_result", "tool_use_id": "toolu_1", "content": tool_output},
                    {"type": "text", "text": "Summarise them."},
                ],
            },
        ],
    }


def send_with_sdk(proxy, api, test_id, stream=False, **headers):
    """Sends `chat_request(api)` through the SDK; returns (parsed text, raw answer bytes)."""
    request = chat_request(api)
    extra = {"x-test-id": test_id, **headers}
    if api == "openai":
        client = openai_client(proxy)
        endpoint = client.chat.completions
    else:
        client = anthropic_client(proxy)
        endpoint = client.messages
    with endpoint.with_streaming_response.create(
        **request, stream=stream, extra_headers=extra
    ) as response:
        raw = response.read()
        parsed = response.parse()
    if not stream:
        text = parsed.choices[0].message.content if api == "openai" else parsed.content[0].text
    else:
        text = "".join(sse_text(api, raw))
    return text, raw


def sse_text(api, raw):
    for block in raw.decode().split("\n\n"):
        for line in block.splitlines():
            if not line.startswith("data: ") or line == "data: [DONE]":
                continue
            event = json.loads(line[6:])
            if api == "openai":
                if event["choices"] and event["choices"][0]["delta"].get("content"):
                    yield event["choices"][0]["delta"]["content"]
            elif event["type"] == "content_block_delta":
                yield event["delta"]["text"]


def raw_request(proxy, method, path, body=None, headers=None, timeout=30):
    connection = http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=timeout)
    try:
        connection.request(method, path, body=body, headers=headers or {})
        response = connection.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        connection.close()


def stats(proxy):
    status, _, body = raw_request(proxy, "GET", "/quillmere/stats")
    assert status == 200
    return json.loads(body)


@pytest.mark.parametrize("stream", [False, True], ids=["whole", "streamed"])
@pytest.mark.parametrize("api", ["openai", "anthropic"])
def test_upstream_sees_the_compressed_body_and_client_the_upstreams_bytes(
    upstream, proxy, api, stream
):
    before = stats(proxy)
    test_id = new_id()
    text, raw = send_with_sdk(proxy, api, test_id, stream=stream)
    record = upstream.record(test_id)
    assert record.path == ("/v1/chat/completions" if api == "openai" else "/v1/messages")
    # The client got exactly the bytes the upstream sent, and the SDK read them.
    assert record.finished and raw == bytes(record.response)
    assert text == "part0 part1 part2 "
    # The upstream got what compress makes of the request: the credential in
    # the message redacted, the rest of the document as the SDK sent it.
    fmt = "openai_json" if api == "openai" else "anthropic_json"
    sent = {**chat_request(api), "stream": stream}
    expected = quillmere.compress(json.dumps(sent).encode(), format=fmt).payload
    assert json.loads(record.body) == json.loads(expected)
    assert SECRET_IN_MESSAGE not in record.body.decode()
    assert CANARY in record.body.decode()
    assert int(record.headers["content-length"]) == len(record.body)
    after = stats(proxy)
    assert after["compressed_requests"] == before["compressed_requests"] + 1
    assert after["tokens_before"] - before["tokens_before"] > (
        after["tokens_after"] - before["tokens_after"]
    )


@pytest.mark.parametrize("api", ["openai", "anthropic"])
def test_credentials_and_headers_reach_the_upstream_as_they_came(upstream, proxy, api):
    test_id = new_id()
    send_with_sdk(proxy, api, test_id)
    headers = upstream.record(test_id).headers
    key = OPENAI_KEY if api == "openai" else ANTHROPIC_KEY
    # This SDK version sends the key as a bearer token; older ones used x-api-key.
    assert headers.get("authorization") == f"Bearer {key}" or headers.get("x-api-key") == key
    if api == "anthropic":
        assert "anthropic-version" in headers
    assert headers["host"] == f"127.0.0.1:{upstream.port}"


def test_hop_by_hop_headers_are_dropped(upstream, proxy):
    test_id = new_id()
    body = b'{"input": "x"}'
    status, headers, answer = raw_request(
        proxy,
        "POST",
        "/v1/embeddings?x=1",
        body,
        {
            "x-test-id": test_id,
            "Connection": "keep-alive, X-Session-Hop",
            "X-Session-Hop": "hop",
            "Keep-Alive": "timeout=5",
            "TE": "trailers",
            "Proxy-Authorization": "Basic cHJveHk6c2VjcmV0",
            "Upgrade": "h2c",
            "X-Kept": "kept",
            "Content-Type": "application/json",
        },
    )
    assert status == 200
    seen = upstream.record(test_id).headers
    for name in ("x-session-hop", "keep-alive", "te", "proxy-authorization", "upgrade"):
        assert name not in seen, name
    assert seen["x-kept"] == "kept"
    assert json.loads(answer)["query"] == "x=1"
    assert headers["x-upstream"] == "test"


@pytest.mark.parametrize(
    "method, path, body",
    [
        pytest.param("GET", "/v1/models?limit=2&after=m%2F1", None, id="get-models"),
        pytest.param(
            "POST", "/v1/embeddings", b'{\n  "input":  "spaced json"\n}', id="post-other-path"
        ),
        pytest.param(
            "PUT", "/v1/chat/completions", b'{\n  "model":  "x"\n}', id="put-to-chat-path"
        ),
        pytest.param("DELETE", "/v1/files/file-1", None, id="delete"),
    ],
)
def test_other_requests_are_forwarded_unchanged(upstream, proxy, method, path, body):
    test_id = new_id()
    status, _, answer = raw_request(proxy, method, path, body, {"x-test-id": test_id})
    record = upstream.record(test_id)
    assert status == 200
    assert (record.method, record.body) == (method, body or b"")
    assert record.path + ("?" + record.query if record.query else "") == path
    assert answer == bytes(record.response)


NESTED = b"[" * 5000 + b"]" * 5000

FAIL_OPEN = [
    pytest.param(b'{"model": "gpt-4o", "messages": [', {}, "invalid_input", id="malformed-json"),
    pytest.param(NESTED, {}, "invalid_input", id="nested-5000-deep"),
    pytest.param(b"\xff\xfe not utf-8 \x00", {}, "invalid_input", id="binary"),
    pytest.param(
        gzip.compress(b'{"model":"gpt-4o","messages":[]}', mtime=0),
        {"Content-Encoding": "gzip"},
        "content_encoding",
        id="gzip-encoded",
    ),
]


@pytest.mark.parametrize("body, headers, reason", FAIL_OPEN)
def test_bodies_compress_rejects_go_out_unchanged(upstream, proxy, body, headers, reason):
    before = stats(proxy)
    test_id = new_id()
    status, _, answer = raw_request(
        proxy,
        "POST",
        "/v1/chat/completions",
        body,
        {"x-test-id": test_id, "Content-Type": "application/json", **headers},
    )
    record = upstream.record(test_id)
    assert record.body == body
    assert answer == bytes(record.response)
    assert status in (200, 400)
    after = stats(proxy)
    if reason is not None:
        assert after["fail_open_reasons"][reason] == before["fail_open_reasons"][reason] + 1
    assert after["requests"] == before["requests"] + 1


def test_a_body_over_the_limit_streams_through_unchanged(upstream, tight_proxy):
    # 12 MB against a 1 MB limit, sent chunked: the proxy relays it as it comes.
    piece = json.dumps({"role": "user", "content": "y" * 4000}).encode() + b","
    count = 12 * 1024 * 1024 // len(piece)
    digest = hashlib.sha256()

    def body():
        head = b'{"model":"gpt-4o","messages":['
        digest.update(head)
        yield head
        for _ in range(count):
            digest.update(piece)
            yield piece
        digest.update(b"{}]}")
        yield b"{}]}"

    test_id = new_id()
    connection = http.client.HTTPConnection("127.0.0.1", tight_proxy.port, timeout=60)
    connection.request(
        "POST",
        "/v1/chat/completions",
        body=body(),
        headers={"x-test-id": test_id},
        encode_chunked=True,
    )
    response = connection.getresponse()
    response.read()
    connection.close()
    record = upstream.record(test_id)
    assert hashlib.sha256(record.body).hexdigest() == digest.hexdigest()
    assert stats(tight_proxy)["fail_open_reasons"]["too_large"] >= 1


@pytest.mark.parametrize("api", ["openai", "anthropic"])
def test_first_chunk_arrives_while_the_upstream_still_holds_the_rest(upstream, proxy, api):
    test_id = new_id()
    extra = {"x-test-id": test_id, "x-test-hold": "1"}
    try:
        if api == "openai":
            stream = openai_client(proxy).chat.completions.create(
                **chat_request(api), stream=True, extra_headers=extra
            )
        else:
            stream = anthropic_client(proxy).messages.create(
                **chat_request(api), stream=True, extra_headers=extra
            )
        events = iter(stream)
        first = next(events)
        # The upstream has sent one event and is waiting: the client has it already.
        record = upstream.record(test_id)
        assert record.events_sent == 1 and not record.finished
        assert (first.choices[0].delta.role if api == "openai" else first.type) in (
            "assistant",
            "message_start",
        )
    finally:
        upstream.release(test_id)
    rest = list(events)
    assert rest and upstream.record(test_id).finished


def test_200_concurrent_streams_arrive_whole_and_in_order(upstream, proxy):
    chunks = 20

    async def one(client, index):
        stream = await client.chat.completions.create(
            model="gpt-4o",
            messages=[{"role": "user", "content": f"stream {index}"}],
            stream=True,
            extra_headers={
                "x-test-chunks": str(chunks),
                "x-test-pause": "0.005",
                "x-test-id": f"concurrent-{index}-{run}",
            },
        )
        parts = []
        async for event in stream:
            if event.choices and event.choices[0].delta.content:
                parts.append(event.choices[0].delta.content)
        return parts

    async def all_of_them():
        client = openai.AsyncOpenAI(
            api_key=OPENAI_KEY, base_url=proxy.url + "/v1", max_retries=0, timeout=120
        )
        try:
            return await asyncio.gather(
                *(one(client, i) for i in range(200)), return_exceptions=True
            )
        finally:
            await client.close()

    run = new_id()
    results = asyncio.run(all_of_them())
    errors = [r for r in results if isinstance(r, BaseException)]
    assert not errors, repr(errors[:3])
    expected = [f"part{i} " for i in range(chunks)]
    assert all(parts == expected for parts in results)


@pytest.mark.parametrize("status", [400, 401, 429, 500, 529])
def test_upstream_errors_are_relayed_unchanged(upstream, proxy, status):
    test_id = new_id()
    with pytest.raises(openai.APIStatusError) as caught:
        openai_client(proxy).chat.completions.create(
            model="gpt-4o",
            messages=[{"role": "user", "content": "hi"}],
            extra_headers={"x-test-id": test_id, "x-test-status": str(status)},
        )
    assert caught.value.status_code == status
    assert caught.value.response.content == bytes(upstream.record(test_id).response)


def test_an_encoded_answer_is_relayed_without_decoding(upstream, proxy):
    test_id = new_id()
    status, headers, answer = raw_request(
        proxy, "GET", "/gzip", headers={"x-test-id": test_id, "Accept-Encoding": "gzip"}
    )
    assert status == 200 and headers["Content-Encoding"] == "gzip"
    assert answer == bytes(upstream.record(test_id).response)
    assert int(headers["Content-Length"]) == len(answer)


def test_dead_upstream_gets_a_clear_502_and_the_proxy_stays_up():
    port = dead_port()
    process = ProxyProcess(
        "--openai-upstream",
        f"http://127.0.0.1:{port}",
        "--anthropic-upstream",
        f"http://127.0.0.1:{port}",
    )
    try:
        with pytest.raises(openai.APIStatusError) as caught:
            openai_client(process).chat.completions.create(
                model="gpt-4o", messages=[{"role": "user", "content": "hi"}]
            )
        assert caught.value.status_code == 502
        assert "could not be reached" in caught.value.body["message"]
        with pytest.raises(anthropic.APIStatusError) as caught:
            anthropic_client(process).messages.create(
                model="claude-test", max_tokens=5, messages=[{"role": "user", "content": "hi"}]
            )
        assert caught.value.status_code == 502
        assert stats(process)["upstream_errors"]["unreachable"] == 2
        assert process.alive()
    finally:
        process.stop()


def test_slow_upstream_gets_a_clear_504(upstream, tight_proxy):
    with pytest.raises(anthropic.APIStatusError) as caught:
        anthropic_client(tight_proxy).messages.create(
            model="claude-test",
            max_tokens=5,
            messages=[{"role": "user", "content": "hi"}],
            extra_headers={"x-test-delay": "3", "x-test-id": new_id()},
        )
    assert caught.value.status_code == 504
    assert "did not answer in time" in caught.value.message
    assert tight_proxy.alive()


@pytest.mark.parametrize("how", ["upstream-breaks", "upstream-falls-silent"])
def test_a_stream_cut_upstream_is_cut_for_the_client(upstream, tight_proxy, how):
    test_id = new_id()
    extra = {"x-test-id": test_id}
    extra.update(
        {"x-test-break": "midstream"} if how == "upstream-breaks" else {"x-test-hold": "1"}
    )
    try:
        with pytest.raises((openai.APIConnectionError, openai.APIError)):
            stream = openai_client(tight_proxy).chat.completions.create(
                model="gpt-4o",
                messages=[{"role": "user", "content": "hi"}],
                stream=True,
                extra_headers=extra,
            )
            list(stream)
    finally:
        upstream.release(test_id)
    assert tight_proxy.alive()
    assert stats(tight_proxy)["requests"] > 0


def test_a_client_that_leaves_mid_stream_is_counted_and_harms_nothing(upstream, proxy):
    test_id = new_id()
    before = stats(proxy)["client_disconnects"]
    connection = http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=30)
    connection.request(
        "POST",
        "/v1/chat/completions",
        body=json.dumps({"model": "gpt-4o", "stream": True, "messages": []}),
        headers={"x-test-id": test_id, "x-test-hold": "1", "x-test-chunks": "2000"},
    )
    response = connection.getresponse()
    assert response.status == 200
    response.read1(64)
    connection.close()
    upstream.release(test_id)
    # The proxy notices when it writes to the closed connection.
    for _ in range(100):
        if stats(proxy)["client_disconnects"] > before:
            break
        time.sleep(0.05)
    assert stats(proxy)["client_disconnects"] == before + 1
    assert send_with_sdk(proxy, "openai", new_id())[0] == "part0 part1 part2 "


def test_metrics_are_prometheus_text(proxy):
    send_with_sdk(proxy, "openai", new_id())
    status, headers, body = raw_request(proxy, "GET", "/metrics")
    assert status == 200 and headers["Content-Type"].startswith("text/plain")
    families = {f.name: f for f in prometheus_parser.text_string_to_metric_families(body.decode())}
    requests = {
        s.labels["route"]: s.value
        for s in families["quillmere_proxy_requests"].samples
        if s.name.endswith("_total")
    }
    assert requests["compressible"] >= 1
    tokens = {
        s.labels["stage"]: s.value
        for s in families["quillmere_proxy_tokens"].samples
        if s.name.endswith("_total")
    }
    assert tokens["before"] > tokens["after"] > 0
    seconds = families["quillmere_proxy_compression_seconds"]
    count = [s.value for s in seconds.samples if s.name.endswith("_count")]
    assert count and count[0] >= 1
    assert set(json.loads(raw_request(proxy, "GET", "/quillmere/stats")[2])) >= {
        "requests",
        "bytes_before",
        "bytes_after",
        "tokens_before",
        "tokens_after",
        "saved_tokens",
        "savings_pct",
        "fail_open",
        "compression_seconds_total",
    }


def test_nothing_secret_or_from_a_payload_is_logged(proxy, upstream):
    # Runs after the tests above in this module have sent keys and payloads through.
    send_with_sdk(proxy, "anthropic", new_id())
    raw_request(proxy, "GET", f"/v1/models?key={CANARY}")
    log = proxy.output
    assert "POST /v1/chat/completions" in log  # the access log is on
    for secret in (OPENAI_KEY, ANTHROPIC_KEY, SECRET_IN_MESSAGE, CANARY, "testkey"):
        assert secret not in log


@pytest.mark.parametrize(
    "args, message",
    [
        pytest.param(["--openai-upstream", "ftp://example"], "http(s) URL", id="bad-upstream"),
        pytest.param(["--listen", "nohost"], "HOST:PORT", id="bad-listen"),
        pytest.param(["--max-body-mb", "0"], "above zero", id="zero-limit"),
        pytest.param(["--encoding", "bogus"], "quillmere proxy: ", id="unknown-encoding"),
    ],
)
def test_bad_options_are_refused_with_a_message(args, message):
    import subprocess
    import sys

    done = subprocess.run(
        [sys.executable, "-m", "quillmere", "proxy", *args],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 2
    assert message in done.stderr


@pytest.mark.parametrize("api", ["openai", "anthropic"])
def test_results_of_kept_tools_reach_the_upstream_verbatim(upstream, api):
    process = ProxyProcess(
        "--openai-upstream",
        upstream.url,
        "--anthropic-upstream",
        upstream.url,
        "--keep-tools",
        "other_tool,list_rows",
    )
    try:
        test_id = new_id()
        send_with_sdk(process, api, test_id)
    finally:
        process.stop()
    sent = upstream.record(test_id).json()
    original = chat_request(api)
    if api == "openai":
        assert sent["messages"][3] == original["messages"][3]
    else:
        assert sent["messages"][2]["content"][0] == original["messages"][2]["content"][0]
    assert SECRET_IN_MESSAGE not in json.dumps(sent)


@pytest.fixture(scope="module")
def explaining_proxy(upstream):
    process = ProxyProcess(
        "--openai-upstream",
        upstream.url,
        "--anthropic-upstream",
        upstream.url,
        "--explain-frames",
    )
    yield process
    process.stop()


def framed_request(api):
    """chat_request, with a turn after the tool result: in an Anthropic request
    the last user message is protected, and its tool result stays verbatim."""
    request = chat_request(api)
    request["messages"] += [
        {"role": "assistant", "content": "Done."},
        {"role": "user", "content": "Thanks."},
    ]
    return request


@pytest.mark.parametrize("api", ["openai", "anthropic"])
def test_explain_frames_adds_the_guide_once_to_the_system_text(upstream, explaining_proxy, api):
    fmt = "openai_json" if api == "openai" else "anthropic_json"
    path = "/v1/chat/completions" if api == "openai" else "/v1/messages"
    body = json.dumps(framed_request(api)).encode()
    test_id = new_id()
    status, _, _ = raw_request(
        explaining_proxy,
        "POST",
        path,
        body,
        {"x-test-id": test_id, "Content-Type": "application/json"},
    )
    assert status == 200
    sent = upstream.record(test_id).json()
    compressed = quillmere.compress(body, format=fmt).payload
    guide = quillmere.reading_guide(compressed)
    assert guide and guide == quillmere.reading_guide(json.dumps(sent, ensure_ascii=False))
    expected = json.loads(compressed)
    if api == "openai":
        # After the request's own system message.
        assert sent["messages"].pop(1) == {"role": "system", "content": guide}
    else:
        assert sent["system"] == expected["system"] + "\n\n" + guide
        sent["system"] = expected["system"]
    assert sent == expected


def test_explain_frames_leaves_a_request_without_frames_alone(upstream, explaining_proxy):
    body = json.dumps({"model": "m", "messages": [{"role": "user", "content": "hi"}]}).encode()
    test_id = new_id()
    status, _, _ = raw_request(
        explaining_proxy,
        "POST",
        "/v1/chat/completions",
        body,
        {"x-test-id": test_id, "Content-Type": "application/json"},
    )
    assert status == 200
    assert upstream.record(test_id).body == quillmere.compress(body, format="openai_json").payload
