"""Retrieval through the Redis store against the filesystem store, in the same
run, and the round trips a pruning run's batch of puts takes.

    python bench/bench_redis_store.py [--items 200] [--rounds 20]

Uses the server in QM_TEST_REDIS_URL when set, else starts a redis-server of
its own on a free loopback port. Prints the time per retrieved item of each
store and their ratio (Redis / filesystem), then, for batches of several
sizes, how many round trips one pruning run took: the time it loses behind a
loopback proxy that adds 50 ms of round-trip latency, in units of 50 ms.
"""

import argparse
import json
import os
import queue
import shutil
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "python", "tests"))

import redis  # noqa: E402

import quillmere as qm  # noqa: E402
from redis_support import RedisServer  # noqa: E402


def records(n):
    words = ["order", "line", "product", "customer", "shipping", "invoice", "payment", "refund"]
    return {
        "items": [
            {
                "id": i,
                "message": f"request {i}: "
                + " ".join(words[(i * 3 + w * w) % 8] for w in range(60)),
            }
            for i in range(n)
        ]
    }


def prune(doc, store, namespace):
    policy = qm.PruningPolicy(retrieval_store=store, retrieval_namespace=namespace)
    result = qm.compress(json.dumps(doc).encode(), format="json", target_tokens=50, pruning=policy)
    items = json.loads(result.payload)["items"]
    return [item for item in items if isinstance(item, dict) and "$qm_ref" in item]


def per_item_seconds(markers_by_store, rounds):
    """Best time per item of each store; the stores take turns round by
    round, so load from elsewhere on the machine falls on both alike."""
    best = {store: float("inf") for store in markers_by_store}
    for _ in range(rounds):
        for store, markers in markers_by_store.items():
            start = time.perf_counter()
            for marker in markers:
                qm.retrieve(marker, retrieval_store=store)
            best[store] = min(best[store], (time.perf_counter() - start) / len(markers))
    return best


class LatencyProxy:
    """Forwards loopback connections to the server, each chunk in either
    direction `delay` seconds after it arrived, as a network with that
    one-way latency would; chunks overtake no sleep of another."""

    def __init__(self, port, delay):
        self.port = port
        self.delay = delay
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listen_port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            upstream = socket.create_connection(("127.0.0.1", self.port))
            for source, sink in ((client, upstream), (upstream, client)):
                chunks = queue.Queue()
                threading.Thread(target=self._read, args=(source, chunks), daemon=True).start()
                threading.Thread(target=self._write, args=(sink, chunks), daemon=True).start()

    def _read(self, source, chunks):
        try:
            while chunk := source.recv(65536):
                chunks.put((time.monotonic() + self.delay, chunk))
        except OSError:
            pass
        chunks.put((0.0, b""))

    def _write(self, sink, chunks):
        while True:
            due, chunk = chunks.get()
            if not chunk:
                sink.close()
                return
            time.sleep(max(0.0, due - time.monotonic()))
            try:
                sink.sendall(chunk)
            except OSError:
                return


def prune_seconds(n, store, namespace, repeats=5):
    """Dropped items and the best time of a pruning run of `n` records."""
    best = float("inf")
    for r in range(repeats):
        start = time.perf_counter()
        stored = len(prune(records(n), store, f"{namespace}-{r}"))
        best = min(best, time.perf_counter() - start)
    return stored, best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--items", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=20)
    args = parser.parse_args()

    server = None
    url = os.environ.get("QM_TEST_REDIS_URL")
    with tempfile.TemporaryDirectory() as tmp:
        if not url:
            binary = shutil.which("redis-server")
            if binary is None:
                sys.exit("no QM_TEST_REDIS_URL and no redis-server on PATH")
            server = RedisServer(tmp, appendonly=False, binary=binary).start()
            url = server.url
        try:
            namespace = f"bench-{os.getpid()}"
            doc = records(args.items)
            fs_store = os.path.join(tmp, "store")
            fs_markers = prune(doc, fs_store, namespace)
            redis_markers = prune(doc, url, namespace)
            assert len(fs_markers) == len(redis_markers) > 0
            best = per_item_seconds({fs_store: fs_markers, url: redis_markers}, args.rounds)
            fs_time, redis_time = best[fs_store], best[url]
            print(f"retrieve, {len(fs_markers)} items, best of {args.rounds} rounds")
            print(f"  filesystem  {fs_time * 1e6:8.1f} us/item")
            print(f"  redis       {redis_time * 1e6:8.1f} us/item")
            print(f"  ratio redis/filesystem: {redis_time / fs_time:.2f}")

            host_port = url.rsplit("@", 1)[-1].split("/", 1)[0]
            one_way = 0.025
            proxy = LatencyProxy(int(host_port.rsplit(":", 1)[1]), one_way)
            slow = url.replace(host_port, f"127.0.0.1:{proxy.listen_port}")
            prune(records(5), slow, namespace + "-warm")  # opens the pooled connection
            # A pruning run files twice: the raw payload, then the batch of
            # every dropped item. Round trips are the time a run loses to a
            # 50 ms round-trip latency, in units of 50 ms; the transactions
            # are counted by the server (exact when nothing else uses it).
            print(f"round trips per pruning run, from {one_way * 2000:.0f} ms of added RTT")
            stats = redis.Redis.from_url(url)
            for n in (10, 100, 1000):
                stored, direct = prune_seconds(n, url, f"{namespace}-{n}")
                execs = stats.info("commandstats").get("cmdstat_exec", {}).get("calls", 0)
                _, delayed = prune_seconds(n, slow, f"{namespace}-{n}-slow", repeats=1)
                execs = stats.info("commandstats")["cmdstat_exec"]["calls"] - execs
                trips = (delayed - direct) / (2 * one_way)
                print(
                    f"  {stored:5d} dropped items: {trips:4.1f} round trips, "
                    f"{execs} MULTI/EXEC transaction(s) on the server"
                )
        finally:
            if server is not None:
                server.stop()


if __name__ == "__main__":
    main()
