"""Calls from many threads at once: the module lets other threads run during
core work, and every result must be the one a single thread gets."""

import json
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import quillmere as qm
from conftest import corpus_files

THREADS = 8


def payloads():
    """Payloads of every kind, most above the size at which a call lets
    other threads run."""
    records = [
        {"id": i, "name": f"user{i}", "tags": ["a", "b"], "note": "x" * 40} for i in range(400)
    ]
    found = [
        (b"records", json.dumps({"items": records}, indent=2).encode(), "json"),
        (
            b"log",
            b"".join(b"INFO worker %d started job %d\n" % (i % 7, i) for i in range(2000)),
            None,
        ),
        (b"small", b'{"a": 1}', "json"),
    ]
    for path in [p for p in corpus_files() if p.stat().st_size < 200_000][:6]:
        found.append((path.name.encode(), path.read_bytes(), None))
    return found


def outcome(function, *args, **kwargs):
    """The function's result, or its error's text: an error must repeat too."""
    try:
        return function(*args, **kwargs)
    except qm.QuillmereError as error:
        return repr(error)


def workload(store):
    """(name, thunk) pairs covering compress, inspect, decode, retrieve and
    count_tokens; each thunk returns a comparable value."""
    work = []
    for name, data, fmt in payloads():
        work.append((b"count " + name, lambda d=data: qm.count_tokens(d)))
        work.append((b"batch " + name, lambda d=data: qm.count_tokens_batch([d, d[:100]])))
        work.append((b"inspect " + name, lambda d=data, f=fmt: qm.inspect(d, format=f).raw))
        for encoding in ("json", "toon"):

            def compress_and_decode(d=data, f=fmt, e=encoding):
                result = outcome(qm.compress, d, format=f, encoding=e)
                if isinstance(result, str):  # TOON asked for input that is not JSON
                    return result
                return result.payload, result.report.raw, outcome(qm.decode, result.payload)

            work.append((b"compress " + encoding.encode() + b" " + name, compress_and_decode))

    words = ["order", "line", "product", "customer", "shipping", "invoice", "payment"]
    records = {
        "items": [
            {"id": i, "message": f"request {i}: " + " ".join(words[(i * w) % 7] for w in range(60))}
            for i in range(40)
        ]
    }

    def pruned():
        policy = qm.PruningPolicy(retrieval_store=str(store))
        result = qm.compress(
            json.dumps(records).encode(), format="json", target_tokens=200, pruning=policy
        )
        items = json.loads(result.payload)["items"]
        hashes = sorted(item["$qm_ref"]["hash"] for item in items if "$qm_ref" in item)
        return result.payload, [qm.retrieve(h, retrieval_store=str(store)) for h in hashes]

    work.append((b"prune and retrieve", pruned))
    return work


def test_results_from_eight_threads_equal_those_of_one(tmp_path):
    work = workload(tmp_path / "store")
    expected = {name: thunk() for name, thunk in work}
    assert expected[b"prune and retrieve"][1], "pruning moved nothing to the store"

    start = threading.Barrier(THREADS)

    def run(offset):
        start.wait()
        # Each thread walks the work from a different point, so that different
        # calls overlap; two rounds each.
        got = []
        for i in range(2 * len(work)):
            name, thunk = work[(offset * 5 + i) % len(work)]
            got.append((name, thunk()))
        return got

    with ThreadPoolExecutor(THREADS) as pool:
        results = list(pool.map(run, range(THREADS)))
    for got in results:
        for name, value in got:
            assert value == expected[name], name.decode()


def test_another_thread_runs_while_a_call_works():
    # With forced switches between threads turned off, a thread that never
    # blocks keeps the interpreter lock: the watcher can see the worker inside
    # a call only if the call lets go of the lock.
    data = json.dumps([{"k": i, "v": "text " * 20} for i in range(8000)]).encode()
    in_call = False
    seen_in_call = 0
    stop = threading.Event()

    def watcher():
        nonlocal seen_in_call
        while not stop.is_set():
            if in_call:
                seen_in_call += 1
            time.sleep(0)  # lets the worker have the lock back

    def worker():
        nonlocal in_call
        for _ in range(3):
            in_call = True
            qm.compress(data, format="json")
            in_call = False

    interval = sys.getswitchinterval()
    sys.setswitchinterval(30)
    try:
        watching = threading.Thread(target=watcher)
        watching.start()
        working = threading.Thread(target=worker)
        working.start()
        working.join()
        stop.set()
        watching.join()
    finally:
        sys.setswitchinterval(interval)
    assert seen_in_call > 0


@pytest.mark.parametrize("size", [10, 100_000], ids=["below-threshold", "above-threshold"])
def test_errors_from_unlocked_calls_reach_their_thread(size):
    bad = b"{" * 3 + b"x" * size

    def call():
        with pytest.raises(qm.InvalidInputError):
            qm.compress(bad, format="json")
        return True

    with ThreadPoolExecutor(4) as pool:
        assert all(pool.map(lambda _: call(), range(8)))
