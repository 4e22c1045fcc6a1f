"""Reference counts of everything a call touches stay where they were, on the
success paths and on every error path: a reference leaked per call is a
memory leak in a long-running process."""

import sys

import pytest

import quillmere as qm

PAYLOAD = b'{"a": [1, 2, 3],  "b": {"c": "d"}}'
ROUNDS = 200


class BadIndex:
    def __index__(self):
        raise ValueError("no index")


def call_quietly(call):
    try:
        call()
    except (TypeError, ValueError, OverflowError, qm.QuillmereError):
        pass


@pytest.mark.parametrize(
    "make_call",
    [
        lambda a: qm.compress(a["payload"], format=a["member"]).report.raw,
        lambda a: (
            qm.inspect(
                a["payload"], preset=a["name"], pruning=a["policy"], target_tokens=a["big"]
            ).warnings
        ),
        lambda a: qm.inspect(
            a["payload"], format="json", target_tokens=a["one"], require_target=True
        ),
        lambda a: qm.compress(a["tuple"]),
        lambda a: qm.compress(a["payload"], target_tokens=a["bad_index"]),
        lambda a: qm.compress(a["payload"], format=a["payload"]),
        lambda a: qm.compress(a["payload"], a["member"]),
        lambda a: qm.PruningPolicy(a["one"], a["tuple"]),
        lambda a: qm.PruningPolicy(preserve_paths=a["paths"], retrieval_namespace=a["name"]),
        lambda a: qm.decode(a["payload"], from_format=a["name"]),
        lambda a: qm.decode(a["payload"]),
        lambda a: qm.retrieve(
            a["marker"], retrieval_store="/nonexistent-quillmere-root", namespace=a["name"]
        ),
        lambda a: qm.retrieve({"hash": a["tuple"], "paths": a["paths"]}),
    ],
)
def test_arguments_and_cached_objects_keep_their_counts(make_call):
    args = {
        "payload": bytes(PAYLOAD),
        "member": qm.InputFormat.JSON,
        # Built at run time: an interned literal is also held by the
        # interpreter's attribute caches, whose counts move on their own.
        "name": "".join(["BAL", "ANCED"]),
        "policy": qm.PruningPolicy(keep_ratio=0.5),
        "big": 2**64 - 1,
        "one": 1,
        "tuple": ("".join(["x", "1"]), "".join(["y", "2"])),
        "bad_index": BadIndex(),
        "paths": ["".join(["a", ".b"]), "".join(["c", "d"])],
        "marker": {"".join(["ha", "sh"]): "".join(["ab"] * 32)},
    }
    watched = list(args.values()) + [
        qm.Status.COMPRESSED,
        qm.Status.PASSTHROUGH,
        qm.InputFormat.JSON,
        qm.Preset.BALANCED,
    ]
    call_quietly(lambda: make_call(args))  # first-use caches
    before = [sys.getrefcount(o) for o in watched]
    for _ in range(ROUNDS):
        call_quietly(lambda: make_call(args))
    after = [sys.getrefcount(o) for o in watched]
    assert after == before


def test_reading_properties_does_not_leak():
    result = qm.compress(PAYLOAD, format="json")
    report = result.report
    watched = [result.payload, report, report.raw, report.estimator, qm.Status.COMPRESSED]
    before = [sys.getrefcount(o) for o in watched]
    for _ in range(ROUNDS):
        (
            result.payload,
            result.report,
            result.text,
            result.saved_pct(),
            report.raw,
            report.status,
            report.estimator,
            report.warnings,
            report.estimator.model,
            report.estimator.backend,
            report.preset,
        )
    assert [sys.getrefcount(o) for o in watched] == before
