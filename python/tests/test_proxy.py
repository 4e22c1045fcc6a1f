"""`quillmere proxy` end to end: the official openai and anthropic SDKs (and a raw
HTTP client where an SDK would hide the bytes) talk to a proxy process, which
talks to a stand-in upstream on another loopback port."""

import asyncio
import gzip
import hashlib
import http.client
import json
import re
import socket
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


def wait_for(condition, seconds=30.0):
    """Polls `condition` until it holds or `seconds` pass; returns whether it held."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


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


MEMORY_BUDGET_ENV = "QUILLMERE_PROXY_MEMORY_BUDGET_MB"


@pytest.fixture(scope="module")
def budget_proxy(upstream):
    """A proxy whose requests in flight may hold 2 MB together: a 100 KB body
    (with its compression's working memory) fits, a 200 KB one does not."""
    process = ProxyProcess("--openai-upstream", upstream.url, env={MEMORY_BUDGET_ENV: "2"})
    yield process
    process.stop()


def sized_chat_body(size):
    """An OpenAI chat request of about `size` bytes whose tool result is indented JSON."""
    rows = []
    body = b""
    while len(body) < size:
        rows.extend({"id": len(rows) + i, "state": "ok", "note": "row"} for i in range(50))
        request = chat_request("openai")
        request["messages"][3]["content"] = json.dumps(rows, indent=2)
        body = json.dumps(request).encode()
    return body


def chunked(data, size=64 * 1024):
    for start in range(0, len(data), size):
        yield data[start : start + size]


def post_chat(proxy, body, test_id, chunked_body=False):
    connection = http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=60)
    try:
        connection.request(
            "POST",
            "/v1/chat/completions",
            body=chunked(body) if chunked_body else body,
            headers={"x-test-id": test_id, "Content-Type": "application/json"},
            encode_chunked=chunked_body,
        )
        response = connection.getresponse()
        response.read()
        return response.status
    finally:
        connection.close()


@pytest.mark.parametrize(
    "size, chunked_body, compressed",
    [
        pytest.param(100_000, False, True, id="fits"),
        pytest.param(100_000, True, True, id="fits-chunked"),
        pytest.param(200_000, False, False, id="over-budget"),
        pytest.param(200_000, True, False, id="over-budget-chunked"),
    ],
)
def test_a_body_past_the_memory_budget_goes_out_unchanged(
    upstream, budget_proxy, size, chunked_body, compressed
):
    body = sized_chat_body(size)
    before = stats(budget_proxy)
    test_id = new_id()
    assert post_chat(budget_proxy, body, test_id, chunked_body) == 200
    sent = upstream.record(test_id).body
    after = stats(budget_proxy)
    over = after["fail_open_reasons"]["over_budget"] - before["fail_open_reasons"]["over_budget"]
    if compressed:
        assert len(sent) < len(body) and over == 0
        assert after["compressed_requests"] == before["compressed_requests"] + 1
    else:
        assert sent == body and over == 1
        assert after["compressed_requests"] == before["compressed_requests"]
    assert after["memory_held_bytes"] == 0
    assert 0 < after["memory_held_peak_bytes"] <= after["memory_budget_bytes"] == 2 * 1024 * 1024


@pytest.mark.parametrize("path", ["/v1/chat/completions", "/v1/embeddings"])
def test_a_body_cut_short_is_not_sent_and_holds_nothing(upstream, budget_proxy, path):
    test_id = new_id()
    before = stats(budget_proxy)
    with socket.create_connection(("127.0.0.1", budget_proxy.port), timeout=30) as sock:
        sock.sendall(
            f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nx-test-id: {test_id}\r\n"
            "Content-Length: 100000\r\n\r\n".encode()
            + b'{"model": "gpt-4o", "messages": ['
        )
        sock.shutdown(socket.SHUT_WR)
        sock.recv(65536)
    assert wait_for(
        lambda: stats(budget_proxy)["client_disconnects"] == before["client_disconnects"] + 1
    )
    assert not upstream_has(upstream, test_id)
    assert stats(budget_proxy)["memory_held_bytes"] == 0


def test_requests_in_flight_share_one_memory_budget(upstream, budget_proxy):
    small = sized_chat_body(100_000)
    large = sized_chat_body(1_200_000)
    held_first = 1024 * 1024
    slow_id, small_id, again_id = new_id(), new_id(), new_id()
    before = stats(budget_proxy)
    # A client sends the first megabyte of a large body and pauses: the proxy
    # holds what it has read.
    with socket.create_connection(("127.0.0.1", budget_proxy.port), timeout=60) as slow:
        slow.sendall(
            b"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            + f"x-test-id: {slow_id}\r\nTransfer-Encoding: chunked\r\n\r\n".encode()
            + b"%x\r\n" % held_first
            + large[:held_first]
            + b"\r\n"
        )
        assert wait_for(lambda: stats(budget_proxy)["memory_held_bytes"] >= held_first)
        # The small body alone would be compressed; beside the held megabyte it does not fit.
        assert post_chat(budget_proxy, small, small_id) == 200
        assert upstream.record(small_id).body == small
        rest = large[held_first:]
        slow.sendall(b"%x\r\n" % len(rest) + rest + b"\r\n0\r\n\r\n")
        answer = b""
        while b"\r\n\r\n" not in answer:
            answer += slow.recv(65536)
    assert answer.startswith(b"HTTP/1.1 200")
    assert wait_for(lambda: upstream_has(upstream, slow_id))
    assert upstream.record(slow_id).body == large
    after = stats(budget_proxy)
    assert (
        after["fail_open_reasons"]["over_budget"] == before["fail_open_reasons"]["over_budget"] + 2
    )
    assert after["memory_held_bytes"] == 0
    # The start-up line says which bodies this budget can never compress.
    assert "bodies above 0.2 MB go out unchanged" in budget_proxy.output
    # With the large body gone, the small one fits again.
    assert post_chat(budget_proxy, small, again_id) == 200
    assert len(upstream.record(again_id).body) < len(small)


def upstream_has(upstream, test_id):
    try:
        upstream.record(test_id)
    except LookupError:
        return False
    return True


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
    wait_for(lambda: stats(proxy)["client_disconnects"] > before)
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


# --- every API shape: OpenAI Responses, Gemini, Anthropic's beta and count_tokens routes ---

GEMINI_KEY = "AIzaSy" + "GeminiTestKey0" * 2


def tool_rows():
    return {"rows": [{"id": i, "state": "ok", "note": CANARY} for i in range(30)]}


def api_request(api):
    """A request of each API shape with a tool result and an earlier credential."""
    if api in ("openai", "anthropic"):
        return chat_request(api)
    if api == "responses":
        return {
            "model": "gpt-4o",
            "instructions": "You are terse.",
            "input": [
                {"type": "message", "role": "user", "content": f"my key is {SECRET_IN_MESSAGE}"},
                {"type": "function_call", "call_id": "c1", "name": "list_rows", "arguments": "{}"},
                {
                    "type": "function_call_output",
                    "call_id": "c1",
                    "output": json.dumps(tool_rows(), indent=2),
                },
                {"type": "message", "role": "user", "content": "Summarise them."},
            ],
        }
    return {
        "systemInstruction": {"parts": [{"text": "You are terse."}]},
        "contents": [
            {"role": "user", "parts": [{"text": f"my key is {SECRET_IN_MESSAGE}"}]},
            {"role": "model", "parts": [{"functionCall": {"name": "list_rows", "args": {}}}]},
            {
                "role": "user",
                "parts": [{"functionResponse": {"name": "list_rows", "response": tool_rows()}}],
            },
            {"role": "user", "parts": [{"text": "Summarise them."}]},
        ],
    }


API_FORMATS = {
    "openai": "openai_json",
    "anthropic": "anthropic_json",
    "responses": "openai_responses_json",
    "gemini": "gemini_json",
}


def known_format(fmt):
    return hasattr(quillmere.InputFormat, fmt.upper())


def expected_upstream_body(sent, fmt):
    """What the upstream should receive for `sent`: compressed in `fmt` when
    this quillmere knows the format, else the very bytes."""
    if fmt is None or not known_format(fmt):
        return sent
    return quillmere.compress(sent, format=fmt).payload


@pytest.fixture(scope="module")
def apis():
    """One stand-in upstream per API, so that each record shows where a request went."""
    servers = {name: UpstreamServer().start() for name in ("openai", "anthropic", "gemini")}
    yield servers
    for server in servers.values():
        server.stop()


@pytest.fixture(scope="module")
def routed_proxy(apis):
    process = ProxyProcess(
        "--openai-upstream",
        apis["openai"].url,
        "--anthropic-upstream",
        apis["anthropic"].url,
        env={"QUILLMERE_GEMINI_UPSTREAM": apis["gemini"].url},
    )
    yield process
    process.stop()


def where_it_went(apis, test_id):
    found = {}
    for name, server in apis.items():
        try:
            found[name] = server.record(test_id)
        except LookupError:
            pass
    assert len(found) == 1, sorted(found)
    return found.popitem()


GEMINI_MODEL = "/v1beta/models/gemini-2.0-flash"

ROUTES = [
    # method, path with query, API shape of the body (None: no body), upstream, compressed
    ("POST", "/v1/chat/completions", "openai", "openai", True),
    ("POST", "/v1/responses", "responses", "openai", True),
    ("POST", "/v1/responses/input_tokens", "responses", "openai", False),
    ("POST", "/v1/messages?beta=true", "anthropic", "anthropic", True),
    ("POST", "/v1/messages/count_tokens", "anthropic", "anthropic", False),
    ("POST", "/v1/messages/count_tokens?beta=true", "anthropic", "anthropic", False),
    ("POST", GEMINI_MODEL + ":generateContent?key=" + GEMINI_KEY, "gemini", "gemini", True),
    ("POST", GEMINI_MODEL + ":streamGenerateContent?alt=sse", "gemini", "gemini", True),
    ("POST", "/v1/models/gemini-2.0-flash:generateContent", "gemini", "gemini", True),
    ("POST", GEMINI_MODEL + ":countTokens", "gemini", "gemini", False),
    ("POST", "/v1beta/openai/chat/completions", "openai", "gemini", True),
    ("GET", "/v1beta/models?key=" + GEMINI_KEY, None, "gemini", False),
    ("GET", "/v1/models", None, "openai", False),
]


@pytest.mark.parametrize(
    "method, path, api, destination, compressed",
    ROUTES,
    ids=[f"{r[0]} {r[1].split('?key=')[0]}" for r in ROUTES],
)
def test_each_route_reaches_its_upstream_in_its_format(
    apis, routed_proxy, method, path, api, destination, compressed
):
    test_id = new_id()
    # Indented, so that a body compress touched differs from the one sent.
    body = json.dumps(api_request(api), indent=2).encode() if api else None
    headers = {"x-test-id": test_id, "Content-Type": "application/json"}
    if destination == "gemini":
        headers["x-goog-api-key"] = GEMINI_KEY
    status, _, answer = raw_request(routed_proxy, method, path, body, headers)
    went, record = where_it_went(apis, test_id)
    assert (went, status) == (destination, 200)
    assert record.path + ("?" + record.query if record.query else "") == path
    assert answer == bytes(record.response)
    if body is None:
        assert record.body == b""
    elif compressed:
        assert record.body == expected_upstream_body(body, API_FORMATS[api])
        assert (record.body != body) == known_format(API_FORMATS[api])
    else:
        assert record.body == body
    if destination == "gemini":
        assert record.headers["x-goog-api-key"] == GEMINI_KEY


@pytest.mark.parametrize(
    "known, path, expected",
    [
        pytest.param(True, "/v1/responses", ("openai", "openai_responses_json"), id="known"),
        pytest.param(False, "/v1/responses", ("openai", None), id="unknown-goes-unchanged"),
        pytest.param(
            False, GEMINI_MODEL + ":generateContent", ("gemini", None), id="unknown-gemini"
        ),
    ],
)
def test_a_route_whose_format_compress_lacks_forwards_its_body(known, path, expected):
    from quillmere.proxy.routes import route_of

    formats = {"openai_responses_json", "gemini_json"} if known else set()
    assert tuple(route_of("POST", path, {}, formats)) == expected


def sdk_request(api, base_url, test_id, stream):
    """Sends `api_request(api)` with the API's own SDK to `base_url`; returns the
    text the SDK read."""
    request = api_request(api)
    headers = {"x-test-id": test_id}
    if api == "responses":
        client = openai.OpenAI(api_key=OPENAI_KEY, base_url=base_url + "/v1", max_retries=0)
        with client:
            if not stream:
                return client.responses.create(**request, extra_headers=headers).output_text
            events = client.responses.create(**request, stream=True, extra_headers=headers)
            return "".join(e.delta for e in events if e.type == "response.output_text.delta")
    if api == "anthropic":
        client = anthropic.Anthropic(api_key=ANTHROPIC_KEY, base_url=base_url, max_retries=0)
        with client:
            if not stream:
                message = client.beta.messages.create(**request, extra_headers=headers)
                return message.content[0].text
            with client.beta.messages.stream(**request, extra_headers=headers) as events:
                return "".join(events.text_stream)
    from google.genai import Client, types

    client = Client(
        api_key=GEMINI_KEY,
        http_options=types.HttpOptions(base_url=base_url, headers=headers),
    )
    config = types.GenerateContentConfig(system_instruction="You are terse.")
    try:
        if not stream:
            return client.models.generate_content(
                model="gemini-2.0-flash", contents=request["contents"], config=config
            ).text
        chunks = client.models.generate_content_stream(
            model="gemini-2.0-flash", contents=request["contents"], config=config
        )
        return "".join(chunk.text for chunk in chunks)
    finally:
        client.close()


@pytest.mark.parametrize("stream", [False, True], ids=["whole", "streamed"])
@pytest.mark.parametrize("api", ["responses", "gemini", "anthropic"])
def test_the_sdks_of_every_api_work_through_the_proxy(apis, routed_proxy, api, stream):
    pytest.importorskip("google.genai")
    upstream = apis["openai" if api == "responses" else api]
    direct_id, proxied_id = new_id(), new_id()
    # What the SDK sends, seen straight at the upstream, then through the proxy.
    assert sdk_request(api, upstream.url, direct_id, stream) == "part0 part1 part2 "
    assert sdk_request(api, routed_proxy.url, proxied_id, stream) == "part0 part1 part2 "
    direct, proxied = upstream.record(direct_id), upstream.record(proxied_id)
    assert (proxied.path, proxied.query) == (direct.path, direct.query)
    assert proxied.body == expected_upstream_body(direct.body, API_FORMATS[api])
    # The answer came as events when asked to, and the SDK read every one.
    assert proxied.finished and (proxied.events_sent > 0) == stream
    if known_format(API_FORMATS[api]):
        assert SECRET_IN_MESSAGE not in proxied.body.decode()
        assert len(proxied.body) < len(direct.body)


def test_no_api_key_of_any_api_is_logged(apis, routed_proxy):
    for method, path, api, _, _ in ROUTES:
        body = json.dumps(api_request(api)).encode() if api else None
        raw_request(routed_proxy, method, path, body, {"x-goog-api-key": GEMINI_KEY})
    assert "generateContent" in routed_proxy.output  # the access log is on
    for secret in (GEMINI_KEY, "GeminiTestKey", OPENAI_KEY, ANTHROPIC_KEY, "testkey"):
        assert secret not in routed_proxy.output


def test_nothing_secret_or_from_a_payload_is_logged(proxy, upstream):
    # Runs after the tests above in this module have sent keys and payloads through.
    send_with_sdk(proxy, "anthropic", new_id())
    raw_request(proxy, "GET", f"/v1/models?key={CANARY}")
    log = proxy.output
    assert "POST /v1/chat/completions" in log  # the access log is on
    for secret in (OPENAI_KEY, ANTHROPIC_KEY, SECRET_IN_MESSAGE, CANARY, "testkey"):
        assert secret not in log


@pytest.mark.parametrize(
    "args",
    [
        pytest.param(("Error handling request from %s", "127.0.0.1"), id="with-values"),
        pytest.param(("Unhandled exception",), id="plain"),
        pytest.param(("got 100% of %r",), id="percent-in-text"),
    ],
)
def test_a_handler_failure_is_logged_by_class_and_frames_only(caplog, args):
    import logging
    import types

    from quillmere.proxy.connection import _RequestHandler

    def fails():
        raise ValueError(f"header was Authorization: Bearer {HEADER_SECRET}")

    try:
        fails()
    except ValueError as error:
        caught = error
    handler = types.SimpleNamespace(logger=logging.getLogger("quillmere.test.connection"))
    with caplog.at_level(logging.ERROR, logger="quillmere.test.connection"):
        _RequestHandler.log_exception(handler, *args, exc_info=caught)
    (record,) = caplog.records
    text = caplog.text
    assert "ValueError" in text and "in fails" in text and args[0].split("%")[0] in text
    assert HEADER_SECRET not in text and record.exc_info is None


# Header lines aiohttp refuses to parse, each carrying a credential.
HEADER_SECRET = "sk-proj-" + "S3cr3tV4lue" * 3
MALFORMED_HEADERS = [
    pytest.param(
        b"Authorization: Bearer " + HEADER_SECRET.encode() + b"\x01tail", id="control-char"
    ),
    pytest.param(b"x-api-key: " + HEADER_SECRET.encode() + b"\rtail", id="bare-cr"),
    pytest.param(b"Authorization: Bearer\r\n  " + HEADER_SECRET.encode(), id="obs-fold"),
    pytest.param(b"x-api-key: " + HEADER_SECRET.encode() + b"A" * 70_000, id="over-64k"),
    pytest.param(b"X-Api-Key\x01: " + HEADER_SECRET.encode(), id="control-char-in-name"),
]


@pytest.fixture(scope="module", params=["llhttp", "pure-python"])
def parsing_proxy(request, upstream):
    """A proxy on each of aiohttp's two request parsers, whose messages differ."""
    env = {"AIOHTTP_NO_EXTENSIONS": "1"} if request.param == "pure-python" else {}
    process = ProxyProcess("--openai-upstream", upstream.url, env=env)
    yield process
    process.stop()


def raw_exchange(port, data):
    """Sends `data` on a fresh connection; returns everything read until the proxy closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        sock.sendall(data)
        answer = b""
        while chunk := sock.recv(65536):
            answer += chunk
    return answer


@pytest.mark.parametrize("header", MALFORMED_HEADERS)
def test_a_malformed_header_is_refused_without_repeating_its_value(parsing_proxy, header):
    answers_before = parsing_proxy.output.count("-> 400")
    answer = raw_exchange(
        parsing_proxy.port,
        b"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        + header
        + b"\r\nContent-Length: 2\r\n\r\n{}",
    )
    assert answer.startswith(b"HTTP/1.") and b" 400 " in answer.split(b"\r\n", 1)[0]
    assert HEADER_SECRET.encode() not in answer and b"S3cr3t" not in answer
    # The access line is written after the warning: once it is there, so is the rest.
    assert wait_for(lambda: parsing_proxy.output.count("-> 400") > answers_before)
    assert "unreadable request" in parsing_proxy.output
    assert HEADER_SECRET not in parsing_proxy.output and "S3cr3t" not in parsing_proxy.output
    assert "Traceback" not in parsing_proxy.output
    assert parsing_proxy.alive()


@pytest.mark.parametrize(
    "args, message",
    [
        pytest.param(["--openai-upstream", "ftp://example"], "http(s) URL", id="bad-upstream"),
        pytest.param(["--listen", "nohost"], "HOST:PORT", id="bad-listen"),
        pytest.param(["--max-body-mb", "0"], "above zero", id="zero-limit"),
        pytest.param(["--encoding", "bogus"], "quillmere proxy: ", id="unknown-encoding"),
        pytest.param(["--encoding", "toon"], "invalid choice", id="toon-is-for-generic-json"),
        pytest.param(["--memory-budget-mb", "-1"], "above zero", id="negative-budget"),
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


def test_user_observations_flag_reads_user_messages_as_tool_output(upstream, proxy):
    log = "".join(f"2024-05-01T10:00:{i % 60:02d}Z INFO worker {i % 3} done job {i}\n"
                  for i in range(200))
    body = json.dumps({"model": "m", "messages": [
        {"role": "user", "content": "Run the jobs."},
        {"role": "assistant", "content": "./run.sh"},
        {"role": "user", "content": log},
        {"role": "assistant", "content": "submit"},
        {"role": "user", "content": "ok"}]}).encode()
    reading = ProxyProcess("--openai-upstream", upstream.url, "--user-observations")
    try:
        sent = {}
        for name, process in (("plain", proxy), ("reading", reading)):
            test_id = new_id()
            assert post_chat(process, body, test_id) == 200
            sent[name] = upstream.record(test_id).body
    finally:
        reading.stop()
    assert json.loads(sent["plain"])["messages"][2]["content"] == log
    assert sent["reading"] == quillmere.compress(
        body, format="openai_json", user_observations=True).payload
    assert len(sent["reading"]) < len(sent["plain"])


def test_every_encoding_offered_is_one_compress_takes():
    import argparse

    from quillmere.proxy import ProxyConfig, add_arguments, check_options

    parser = argparse.ArgumentParser()
    add_arguments(parser)
    (encoding,) = [a for a in parser._actions if a.dest == "encoding"]
    assert encoding.choices
    for name in encoding.choices:
        assert check_options(ProxyConfig(encoding=name)) is None, name


# Runs the command line as it would run where the proxy extra is not installed.
WITHOUT_EXTRA = """
import sys
for name in ("aiohttp", "prometheus_client", "yarl", "multidict"):
    sys.modules[name] = None
{call}
"""


@pytest.mark.parametrize(
    "call, code, stream, shown",
    [
        pytest.param(
            "from quillmere.cli import main; sys.exit(main(['proxy', '--help']))",
            0,
            "stdout",
            "--memory-budget-mb",
            id="help",
        ),
        pytest.param(
            "import runpy; sys.argv = ['x', '--help']; "
            "runpy.run_module('quillmere.proxy', run_name='__main__')",
            0,
            "stdout",
            "--listen",
            id="module-help",
        ),
        pytest.param(
            "from quillmere.cli import main; sys.exit(main(['proxy', '--listen', '127.0.0.1:0']))",
            1,
            "stderr",
            "needs the proxy extra",
            id="serve",
        ),
    ],
)
def test_without_the_extra_help_works_and_serving_says_what_to_install(call, code, stream, shown):
    import subprocess
    import sys

    done = subprocess.run(
        [sys.executable, "-c", WITHOUT_EXTRA.format(call=call)],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == code, done.stderr
    assert shown in getattr(done, stream)
    assert "quillmere[proxy]" in getattr(done, stream)
    assert "Traceback" not in done.stderr


ACCESS_LINE = re.compile(
    r"POST /v1/chat/completions -> \d+ \(\d+ bytes, [\d.]+ ms\)(?P<rest>.*)$", re.M
)


def access_line_of(proxy, send):
    """Runs `send()` and returns the tail of the access line it caused."""
    seen = len(ACCESS_LINE.findall(proxy.output))
    send()
    assert wait_for(lambda: len(ACCESS_LINE.findall(proxy.output)) > seen)
    return ACCESS_LINE.findall(proxy.output)[seen]


def test_the_access_line_says_what_compression_saved(proxy):
    before = stats(proxy)
    rest = access_line_of(proxy, lambda: send_with_sdk(proxy, "openai", new_id()))
    after = stats(proxy)
    found = re.fullmatch(
        r", tokens (\d+) -> (\d+) \(([\d.]+)% saved\), compression ([\d.]+) ms", rest
    )
    assert found, rest
    tokens_before, tokens_after = int(found[1]), int(found[2])
    assert tokens_before == after["tokens_before"] - before["tokens_before"]
    assert tokens_after == after["tokens_after"] - before["tokens_after"]
    assert float(found[3]) == pytest.approx(100 * (1 - tokens_after / tokens_before), abs=0.05)
    assert float(found[4]) > 0


def test_the_access_line_says_why_a_body_went_out_unchanged(proxy):
    rest = access_line_of(
        proxy,
        lambda: raw_request(
            proxy, "POST", "/v1/chat/completions", b'{"model": ', {"x-test-id": new_id()}
        ),
    )
    assert re.fullmatch(r", forwarded unchanged \(invalid_input\), compression [\d.]+ ms", rest)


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
