"""Inputs that once broke the module's promises: decode bombs, numbers that
one double stands for, repeated keys, and signals while reading arguments or
running a call."""

import collections.abc
import contextlib
import fcntl
import hashlib
import json
import os
import signal
import subprocess
import threading
import time

import pytest

import quillmere as qm


def dictionary_bomb(rows=800, name_size=3000, refs=600):
    """16 KB: a dictionary entry holding a folded table of `rows` rows whose
    one column name is `name_size` bytes, referenced `refs` times (1.44 GB)."""
    table = {"__qm_cols__": ["k" * name_size], "__qm_rows__": [[1]] * rows}
    frame = {"__qm_dict__": [table], "__qm_data__": [{"__qm_ref__": 0}] * refs}
    return json.dumps(frame, separators=(",", ":")).encode()


def log_fold_bomb(line_size=10000, records=80000):
    return b"__qm_logfold1__\n" + json.dumps(["x" * line_size + "\n"]).encode() + b"\n0" * records


@pytest.mark.parametrize(
    "payload, from_format",
    [
        (dictionary_bomb(), "auto"),
        (dictionary_bomb(), "json"),
        (log_fold_bomb(), "text"),
        (b"[40000]{" + b"k" * 3000 + b"}:" + b"\n  1" * 40000, "toon"),
    ],
    ids=["dictionary_auto", "dictionary_json", "log_fold", "toon_table"],
)
def test_decode_bomb_is_refused_by_the_default_limit(payload, from_format):
    with pytest.raises(
        qm.InvalidInputError, match=r"decoded output would exceed the limit of \d+ bytes"
    ):
        qm.decode(payload, from_format=from_format)


def test_decode_limit_is_a_keyword_and_exact():
    frame = dictionary_bomb(rows=3, name_size=30, refs=2)
    full = qm.decode(frame)
    assert qm.decode(frame, max_output=len(full)) == full
    with pytest.raises(qm.InvalidInputError, match=f"limit of {len(full) - 1} bytes"):
        qm.decode(frame, max_output=len(full) - 1)
    assert qm.decode(frame, max_output=None) == full
    with pytest.raises(OverflowError) as info:
        qm.decode(frame, max_output=-1)
    assert info.value.__notes__ == ["while processing 'max_output'"]


BIG = [100000000000000000001, 100000000000000000002, 100000000000000000003]


@pytest.mark.parametrize("preset", ["conservative", "balanced", "aggressive"])
def test_numbers_that_share_a_double_survive_every_lossless_preset(preset):
    payload = json.dumps([{"account_balance_in_cents": n} for n in BIG]).encode()
    out = qm.compress(payload, format="json", preset=preset)
    assert json.loads(qm.decode(out.payload)) == json.loads(payload)
    for n in BIG:
        assert str(n).encode() in out.payload


@pytest.mark.parametrize(
    "number", [b"-9223372036854775809", b"1e-400", b"1e400", b"1.50", b"-0", b"9" * 400]
)
def test_number_spelling_is_kept_through_compress_and_decode(number):
    item = b'{"n":' + number + b',"s":"a long value that repeats itself"}'
    payload = b"[" + item + b"," + item + b"]"
    out = qm.compress(payload, format="json")
    assert number in out.payload
    assert qm.decode(out.payload) == payload
    assert qm.decode(number) == number


def test_toon_writes_every_integer_exactly():
    out = qm.compress(
        b'{"a":-9223372036854775809,"b":100000000000000000001}', encoding="toon", format="json"
    )
    assert out.payload == b"a: -9223372036854775809\nb: 100000000000000000001"
    assert json.loads(qm.decode(out.payload)) == {
        "a": -9223372036854775809,
        "b": 100000000000000000001,
    }


def test_duplicate_keys_skip_lossless_rewrites_and_minify_keeps_them():
    out = qm.compress(b'{"a":1, "a":2, "b":3}', format="json", preset="balanced")
    assert out.payload == b'{"a":1,"a":2,"b":3}'
    by_id = {t["id"]: t for t in out.report.raw["transforms"]}
    for transform in ("json_field_fold", "json_value_dict"):
        assert by_id[transform]["status"] == "skipped"
        assert by_id[transform]["skipped_reason"] == "duplicate_keys"
    assert by_id["json_minify"]["status"] == "applied"


class Interrupted(collections.abc.Sequence):
    """A byte sequence whose item `n` raises `exception` when read: what Ctrl-C
    does while a long payload is being converted."""

    def __init__(self, n, exception):
        self.n, self.exception = n, exception

    def __len__(self):
        return self.n + 5

    def __getitem__(self, i):
        if i == self.n:
            raise self.exception
        if i >= len(self):
            raise IndexError(i)
        return 65


def test_sigint_while_reading_a_long_payload_is_keyboard_interrupt(sigint_raises):
    class SignalsOnce(Interrupted):
        def __getitem__(self, i):
            if i == self.n:
                signal.raise_signal(signal.SIGINT)
            return super().__getitem__(i) if i != self.n else 66

    with pytest.raises(KeyboardInterrupt):
        qm.compress(SignalsOnce(5000, None))


@pytest.mark.parametrize(
    "call",
    [
        lambda payload: qm.compress(payload),
        lambda payload: qm.inspect(payload),
        lambda payload: qm.decode(payload),
    ],
    ids=["compress", "inspect", "decode"],
)
@pytest.mark.parametrize("exception", [KeyboardInterrupt, SystemExit(3)], ids=repr)
def test_exception_while_reading_an_iterable_propagates_as_itself(call, exception):
    expected = exception if isinstance(exception, type) else type(exception)
    with pytest.raises(expected):
        call(Interrupted(3, exception))


def test_sigint_during_a_long_call_raises_keyboard_interrupt(sigint_raises):
    # Another process sends the signal, so nothing here needs the
    # interpreter lock while the call runs.
    payload = json.dumps([{"id": i, "text": "word " * 50} for i in range(40000)]).encode()
    killer = subprocess.Popen(["sh", "-c", f"sleep 0.3; kill -INT {os.getpid()}"])
    try:
        with pytest.raises(KeyboardInterrupt):
            for _ in range(50):
                qm.compress(payload, format="json")
    finally:
        killer.wait()


RECORDS = [
    {"id": i, "body": f"record {i} " + "lorem ipsum dolor sit amet " * 20} for i in range(10)
]


class Stop(Exception):
    pass


def wait_for_a_lock_waiter(path, deadline=60.0):
    """True once some process waits for a flock on `path` (Linux)."""
    inode = f":{os.stat(path).st_ino} "
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        with open("/proc/locks") as locks:
            if any(" -> " in line and inode in line for line in locks):
                return True
        time.sleep(0.005)
    return False


@pytest.mark.skipif(not os.path.exists("/proc/locks"), reason="needs /proc/locks")
@pytest.mark.parametrize(
    "signum",
    [signal.SIGINT, signal.SIGTERM, signal.SIGALRM, signal.SIGUSR1],
    ids=lambda s: signal.Signals(s).name,
)
@pytest.mark.parametrize("raises", [True, False], ids=["handler-raises", "handler-returns"])
def test_a_python_signal_handler_runs_at_the_calls_next_stage(tmp_path, signum, raises):
    # The call waits for the store's lock, held here, when the signal comes.
    # Once the lock is free it files the raw payload and reaches its next
    # stage, where the handler runs: before the pruned items are filed. A
    # handler that raises stops the call; one that returns lets it finish.
    payload = json.dumps(RECORDS).encode()
    store = tmp_path / "store"
    store.mkdir()
    lock_path = store / ".quillmere.lock"
    filed = store / "sig"
    raw_entry = hashlib.sha256(payload).hexdigest() + ".bin"
    seen = []

    def handler(number, frame):
        seen.append(sorted(p.name for p in filed.glob("*.bin")))
        if raises:
            raise Stop

    waited = []
    with open(lock_path, "a+b") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)

        def signal_while_waiting():
            try:
                waited.append(wait_for_a_lock_waiter(lock_path))
                os.kill(os.getpid(), signum)
            finally:
                fcntl.flock(lock, fcntl.LOCK_UN)

        previous = signal.signal(signum, handler)
        helper = threading.Thread(target=signal_while_waiting)
        try:
            helper.start()
            policy = qm.PruningPolicy(
                keep_ratio=0.3, retrieval_store=str(store), retrieval_namespace="sig"
            )
            with pytest.raises(Stop) if raises else contextlib.nullcontext():
                result = qm.compress(payload, format="json", pruning=policy, raw_capture=True)
        finally:
            helper.join()
            signal.signal(signum, previous)
    assert waited == [True]
    assert seen == [[raw_entry]]
    entries = sorted(p.name for p in filed.glob("*.bin"))
    if raises:
        assert entries == [raw_entry]
    else:
        pruned = result.report.raw["pruning"]["pruned_items"]
        assert pruned > 0 and len(entries) == 1 + pruned
