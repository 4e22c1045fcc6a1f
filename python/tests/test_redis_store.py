"""The Redis retrieval store from Python: pruning into a redis:// location and
retrieving from it, across processes, across server restarts, and with
servers that are down, killed mid-batch or not Redis at all."""

import hashlib
import json
import os
import signal
import socket
import subprocess
import sys
import textwrap
import threading

import pytest

import quillmere as qm
from redis_support import RedisServer, closed_port, shared_url, unique_namespace


def is_marker(value):
    return isinstance(value, dict) and "$qm_ref" in value


def compact(value):
    return json.dumps(value, separators=(",", ":"))


def records(n, tag="r", width=60):
    words = ["order", "line", "product", "customer", "shipping", "invoice", "payment", "refund"]
    return {
        "items": [
            {
                "id": i,
                "tag": tag,
                "message": f"request {i}: "
                + " ".join(words[(i * 3 + w * w) % 8] for w in range(width)),
            }
            for i in range(n)
        ]
    }


def prune(doc, store, namespace, target=50):
    policy = qm.PruningPolicy(retrieval_store=store, retrieval_namespace=namespace)
    return qm.compress(
        json.dumps(doc).encode(), format="json", target_tokens=target, pruning=policy
    )


def plain(result):
    """The output with every lossless frame expanded."""
    return json.loads(qm.decode(result.payload))


def dropped(result):
    items = plain(result)["items"]
    return [(i, item) for i, item in enumerate(items) if is_marker(item)]


def test_prune_then_retrieve_through_redis():
    url = shared_url()
    namespace = unique_namespace("py")
    doc = records(40)
    result = prune(doc, url, namespace)
    markers = dropped(result)
    assert markers
    for i, marker in markers:
        assert marker["$qm_ref"]["namespace"] == namespace
        assert qm.retrieve(marker, retrieval_store=url) == compact(doc["items"][i]).encode()
    retrieval = result.report.raw["retrieval"]
    assert retrieval["persisted_original_bytes"] > 0
    assert retrieval["skipped_original_bytes"] == 0
    with pytest.raises(qm.RetrievalError, match="no stored original found"):
        qm.retrieve(markers[0][1], retrieval_store=url, namespace=namespace + "-other")


def plant(url, namespace, digest, data):
    """Files `data` under `digest` as the Redis store lays an entry out."""
    import redis

    client = redis.Redis.from_url(url)
    meta = json.dumps({"stored_at_unix": 1, "ttl_seconds": None, "bytes": len(data)})
    client.hset(f"quillmere:{namespace}:{digest}", mapping={"meta": meta, "data": data})
    client.close()


def test_handles_through_redis():
    url = shared_url()
    namespace = unique_namespace("handles")
    data = b"an original filed in Redis"
    digest = hashlib.sha256(data).hexdigest()
    plant(url, namespace, digest, data)
    handle = "qm:%015d" % int(digest[:12], 16)
    assert qm.retrieve(handle, retrieval_store=url, namespace=namespace) == data
    with pytest.raises(qm.RetrievalError, match="^no stored original found for handle"):
        qm.retrieve(handle, retrieval_store=url, namespace=namespace + "-other")
    first, second = "abcdef012345" + "1" * 52, "abcdef012345" + "2" * 52
    plant(url, namespace, first, b"first")
    plant(url, namespace, second, b"second")
    with pytest.raises(qm.RetrievalError) as info:
        qm.retrieve("qm:%015d" % 0xABCDEF012345, retrieval_store=url, namespace=namespace)
    assert "is ambiguous" in str(info.value)
    assert first in str(info.value) and second in str(info.value)
    with pytest.raises(qm.RetrievalError, match="^malformed handle"):
        qm.retrieve("qm:1", retrieval_store=url, namespace=namespace)


PRUNE_IN_CHILD = textwrap.dedent(
    """
    import json, sys
    import quillmere as qm
    url, namespace, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    out = []
    words = ["order", "line", "product", "customer", "shipping", "invoice", "payment"]
    for k in range(count):
        doc = {"items": [{"id": i, "k": k, "ns": namespace,
                          "text": f"item {i} of {k}: " + " ".join(words[(i * 3 + w * w) % 7]
                                                                 for w in range(60))}
                         for i in range(30)]}
        policy = qm.PruningPolicy(retrieval_store=url, retrieval_namespace=namespace)
        result = qm.compress(json.dumps(doc).encode(), format="json", target_tokens=40,
                             pruning=policy)
        out.append({"doc": doc, "payload": qm.decode(result.payload).decode(),
                    "skipped": result.report.raw["retrieval"]["skipped_original_bytes"]})
    print(json.dumps(out))
    """
)


def test_processes_pruning_at_once_lose_no_acknowledged_item():
    """Eight processes prune into one store at once; this process retrieves
    every item any of them replaced by a marker."""
    url = shared_url()
    base = unique_namespace("proc")
    children = [
        subprocess.Popen(
            [sys.executable, "-c", PRUNE_IN_CHILD, url, f"{base}-{p % 3}", "4"],
            stdout=subprocess.PIPE,
            env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)},
        )
        for p in range(8)
    ]
    checked = 0
    for child in children:
        out, _ = child.communicate(timeout=120)
        assert child.returncode == 0
        for run in json.loads(out):
            assert run["skipped"] == 0
            for i, item in enumerate(json.loads(run["payload"])["items"]):
                if is_marker(item):
                    raw = qm.retrieve(item, retrieval_store=url)
                    assert raw == compact(run["doc"]["items"][i]).encode()
                    checked += 1
    assert checked > 0


def test_unreachable_store_keeps_the_items_and_retrieve_raises():
    port = closed_port()
    url = f"redis://app:hunter2@127.0.0.1:{port}/0"
    doc = records(40)
    result = prune(doc, url, "down")
    assert not dropped(result)
    assert plain(result) == doc
    retrieval = result.report.raw["retrieval"]
    assert retrieval["marker_count"] == 0
    assert retrieval["skipped_original_bytes"] > 0
    # Pruning did not run, and the report says why.
    [warning] = [
        w for w in result.report.raw["warnings"] if w["code"] == "retrieval_store_unavailable"
    ]
    assert warning["severity"] == "warn" and warning["transform"] == "json_prune"
    assert warning["message"].endswith(
        f"cannot reach Redis store at 127.0.0.1:{port}: Connection refused"
    )
    assert "hunter2" not in warning["message"]
    with pytest.raises(OSError) as info:
        qm.retrieve("ab" * 32, retrieval_store=url)
    assert str(info.value) == f"cannot reach Redis store at 127.0.0.1:{port}: Connection refused"
    assert "hunter2" not in str(info.value) and "app" not in str(info.value)


@pytest.mark.parametrize(
    ("location", "message"),
    [
        ("redis://app:hunter2@127.0.0.1:99999/0", 'bad port "99999"'),
        ("redis://app:hunter2@127.0.0.1:6379/zero", 'bad database "zero"'),
        ("redis://hunter2@127.0.0.1:6379/0", "a user needs a password (user:password@)"),
        ("redis://app:hunter2@127.0.0.1:6379/0?tls=1", 'unknown option "tls"'),
    ],
    ids=["port", "database", "user_only", "option"],
)
def test_bad_location_is_a_config_error(location, message):
    with pytest.raises(qm.ConfigError) as info:
        qm.retrieve("ab" * 32, retrieval_store=location)
    assert str(info.value) == "invalid Redis store location: " + message
    assert "hunter2" not in str(info.value)
    # A call that would prune into it refuses it the same way, before it runs.
    policy = qm.PruningPolicy(keep_ratio=0.3, retrieval_store=location)
    for function in (qm.compress, qm.inspect):
        with pytest.raises(qm.ConfigError) as info:
            function(json.dumps(records(20)).encode(), format="json", pruning=policy)
        assert str(info.value) == "invalid Redis store location: " + message


@pytest.mark.parametrize("appendonly", [False, True], ids=["persistence_off", "persistence_on"])
def test_server_restart_between_put_and_get(tmp_path, appendonly):
    server = RedisServer(tmp_path, appendonly=appendonly).start()
    try:
        doc = records(30)
        result = prune(doc, server.url, "restart")
        markers = dropped(result)
        assert markers
        # A hard stop: only what reached the append-only file survives.
        server.stop(kill=True)
        server.start()
        # The pooled connection to the old server is dead; the next exchange
        # replaces it.
        for i, marker in markers:
            if appendonly:
                raw = qm.retrieve(marker, retrieval_store=server.url)
                assert raw == compact(doc["items"][i]).encode()
            else:
                with pytest.raises(qm.RetrievalError, match="no stored original found"):
                    qm.retrieve(marker, retrieval_store=server.url)
    finally:
        server.stop()


class CuttingProxy:
    """Forwards loopback connections to a server; once armed, it kills the
    server after passing on `cut_after` more bytes from the client, so the
    server dies part way through a request."""

    def __init__(self, server, cut_after):
        self.server = server
        self.cut_after = cut_after
        self.armed = False
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    @property
    def url(self):
        return f"redis://default:{self.server.password}@127.0.0.1:{self.port}/0"

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                upstream = socket.create_connection(("127.0.0.1", self.server.port))
            except OSError:
                client.close()
                continue
            threading.Thread(target=self._pipe, args=(upstream, client, False), daemon=True).start()
            threading.Thread(target=self._pipe, args=(client, upstream, True), daemon=True).start()

    def _pipe(self, source, sink, from_client):
        try:
            while chunk := source.recv(65536):
                if from_client and self.armed:
                    if len(chunk) >= self.cut_after:
                        sink.sendall(chunk[: self.cut_after])
                        self.armed = False
                        os.kill(self.server.process.pid, signal.SIGKILL)
                        break
                    self.cut_after -= len(chunk)
                sink.sendall(chunk)
        except OSError:
            pass
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self.listener.close()


def test_server_killed_mid_batch_leaves_nothing_half_visible(tmp_path):
    server = RedisServer(tmp_path, appendonly=True).start()
    proxy = CuttingProxy(server, cut_after=20000)
    try:
        before = records(30, tag="before")
        kept = dropped(prune(before, proxy.url, "killed"))
        assert kept
        # The batch of this run is far longer than what gets through.
        proxy.armed = True
        big = records(200, tag="during", width=120)
        result = prune(big, proxy.url, "killed")
        assert not proxy.armed, "the proxy never cut the batch"
        assert not dropped(result)
        assert plain(result) == big
        assert result.report.raw["retrieval"]["skipped_original_bytes"] > 0

        server.process.wait(timeout=10)
        server.process = None
        server.start()
        # The entries filed before survive; none of the cut batch exists.
        for i, marker in kept:
            raw = qm.retrieve(marker, retrieval_store=server.url)
            assert raw == compact(before["items"][i]).encode()
        # Exactly the entries of the first run are there: its items (pruning
        # files no copy of the payload).
        expected = {m["$qm_ref"]["hash"] for _, m in kept}
        keys = server.client().keys("quillmere:killed:*")
        assert {key.decode().rsplit(":", 1)[1] for key in keys} == expected
        for item in big["items"]:
            with pytest.raises(qm.RetrievalError):
                qm.retrieve(digest(item), retrieval_store=server.url, namespace="killed")
    finally:
        proxy.close()
        server.stop()


def digest_bytes(text):
    return hashlib.sha256(text.encode()).hexdigest()


def digest(item):
    return digest_bytes(compact(item))


class FakeServer:
    """A loopback server that speaks the Redis protocol but answers each
    command with what `answer(name)` returns (None: stays silent)."""

    def __init__(self, answer):
        self.answer = answer
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        buffer = b""
        with conn:
            while True:
                try:
                    chunk = conn.recv(65536)
                except OSError:
                    return
                if not chunk:
                    return
                buffer += chunk
                while (parsed := self._command(buffer)) is not None:
                    name, buffer = parsed
                    reply = self.answer(name)
                    if reply is not None:
                        try:
                            conn.sendall(reply)
                        except OSError:
                            return

    @staticmethod
    def _command(buffer):
        """(command name, rest of the buffer), or None when incomplete."""
        if not buffer.startswith(b"*") or b"\r\n" not in buffer:
            return None
        head, rest = buffer.split(b"\r\n", 1)
        parts = []
        for _ in range(int(head[1:])):
            if b"\r\n" not in rest:
                return None
            size_line, rest = rest.split(b"\r\n", 1)
            size = int(size_line[1:])
            if len(rest) < size + 2:
                return None
            parts.append(rest[:size])
            rest = rest[size + 2 :]
        return parts[0].upper().decode(), rest

    def close(self):
        self.listener.close()


def pong_then(reply):
    return lambda name: b"+PONG\r\n" if name == "PING" else reply


@pytest.mark.parametrize(
    ("answer", "error", "message"),
    [
        (lambda name: b"-ERR nope\r\n", OSError, "did not answer PING as Redis does: ERR nope"),
        (lambda name: b":1\r\n", OSError, "did not answer PING as Redis does: "),
        (pong_then(b"-ERR busy\r\n"), OSError, "refused a lookup: ERR busy"),
        (pong_then(b":7\r\n"), qm.RetrievalError, "no stored original found"),
        (pong_then(b"*2\r\n:1\r\n:2\r\n"), qm.RetrievalError, "no stored original found"),
        (pong_then(b"*2\r\n$2\r\n{}\r\n$1\r\nx\r\n"), qm.RetrievalError, "no stored original"),
        (pong_then(b"hello\r\n"), OSError, "was lost: Protocol error"),
        (pong_then(None), OSError, "no answer within 300 ms"),
    ],
    ids=[
        "error_to_ping",
        "integer_to_ping",
        "error_to_lookup",
        "integer_to_lookup",
        "integers_in_lookup",
        "bad_metadata",
        "not_resp",
        "silent",
    ],
)
def test_server_answering_wrongly(answer, error, message):
    fake = FakeServer(answer)
    try:
        url = f"redis://127.0.0.1:{fake.port}/0?command_timeout_ms=300"
        with pytest.raises(error) as info:
            qm.retrieve("ab" * 32, retrieval_store=url)
        assert message in str(info.value)
        # Pruning into it keeps every item in place.
        doc = records(20)
        result = prune(doc, url, "fake")
        assert plain(result) == doc
    finally:
        fake.close()


def test_batch_refused_by_the_server_keeps_the_items():
    """A server that takes MULTI but does not run the batch."""
    fake = FakeServer(lambda name: b"+PONG\r\n" if name == "PING" else b"+OK\r\n")
    try:
        url = f"redis://127.0.0.1:{fake.port}/0"
        doc = records(20)
        result = prune(doc, url, "fake")
        assert plain(result) == doc
        assert result.report.raw["retrieval"]["skipped_original_bytes"] > 0
    finally:
        fake.close()
