"""Leak check for the quillmere module: runs every kind of call many times
(results, reports, each argument error, union errors with their notes, the
required-budget error with its receipt, policies) and reports the process's
resident memory after a warm-up and at the end. Memory that keeps growing
with the number of calls is a leak of references or of C++ allocations.

    python bench/leak_check.py [--calls 100000] [--max-growth-kib 2048]

Exits with status 1 when the growth after the warm-up exceeds the limit.
"""

import argparse
import gc
import json
import os
import sys

import quillmere as qm

PAYLOAD = json.dumps(
    {"rows": [{"id": i, "name": f"n{i}", "ok": True} for i in range(20)]}, indent=2
).encode()


class BadIndex:
    def __index__(self):
        raise ValueError("no index")


class ShrinkingList(list):
    def __iter__(self):
        yield 1
        self.clear()
        raise RuntimeError("changed")


def expect(error, call):
    try:
        call()
    except error:
        return
    raise AssertionError(f"{error.__name__} not raised")


TOON = qm.compress(PAYLOAD, format="json", encoding="toon").payload
MARKER = {"$qm_ref": {"hash": "ab" * 32, "alg": "sha256", "namespace": "ns", "x": [1.5, None]}}


CASES = [
    lambda: qm.decode(TOON),
    lambda: expect(qm.ConfigError, lambda: qm.decode(TOON, from_format="yaml")),
    lambda: expect(
        qm.RetrievalError,
        lambda: qm.retrieve(MARKER, retrieval_store="/nonexistent-quillmere-root"),
    ),
    lambda: expect(qm.InvalidInputError, lambda: qm.retrieve({"hash": (1, 2)})),
    lambda: qm.compress(PAYLOAD, format="json").text,
    lambda: qm.compress(PAYLOAD.decode(), format=qm.InputFormat.JSON).report.raw,
    lambda: qm.inspect(list(PAYLOAD[:64]), preset="aggressive").warnings,
    lambda: qm.inspect(PAYLOAD, format="json", target_tokens=2**64 - 1).estimator.backend,
    lambda: expect(
        qm.BudgetUnmetError,
        lambda: qm.inspect(PAYLOAD, format="json", target_tokens=1, require_target=True),
    ),
    lambda: expect(TypeError, lambda: qm.compress(("a", "b"))),
    lambda: expect(TypeError, lambda: qm.compress(ShrinkingList([1, 2]))),
    lambda: expect(TypeError, lambda: qm.compress(PAYLOAD, format=3)),
    lambda: expect(OverflowError, lambda: qm.compress(PAYLOAD, target_tokens=-(2**80))),
    lambda: expect(ValueError, lambda: qm.compress(PAYLOAD, target_tokens=BadIndex())),
    lambda: expect(TypeError, lambda: qm.compress(PAYLOAD, "json")),
    lambda: expect(TypeError, lambda: qm.compress(PAYLOAD, bogus=1)),
    lambda: expect(qm.ConfigError, lambda: qm.compress(PAYLOAD, format="nope")),
    lambda: expect(qm.InvalidInputError, lambda: qm.compress(b"{", format="json")),
    lambda: qm.PruningPolicy(0.5, ("a", "b"), "/tmp", "ns").preserve_paths,
    lambda: expect(qm.ConfigError, lambda: qm.PruningPolicy(keep_ratio=2)),
    lambda: expect(TypeError, lambda: qm.InputFormat()),
    lambda: qm.Preset.BALANCED == qm.Preset.AGGRESSIVE,
]


def rss_kib():
    with open("/proc/self/statm") as f:
        pages = int(f.read().split()[1])
    return pages * os.sysconf("SC_PAGE_SIZE") // 1024


def run(calls):
    for i in range(calls):
        CASES[i % len(CASES)]()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=100_000)
    parser.add_argument("--max-growth-kib", type=int, default=2048)
    args = parser.parse_args()

    run(args.calls // 10)  # warm-up: caches, arenas, the tokenizer
    gc.collect()
    start = rss_kib()
    run(args.calls)
    gc.collect()
    end = rss_kib()
    growth = end - start
    print(
        f"calls={args.calls} cases={len(CASES)} rss_after_warmup_kib={start} "
        f"rss_end_kib={end} growth_kib={growth} "
        f"growth_bytes_per_call={growth * 1024 / args.calls:.3f}"
    )
    return 0 if growth <= args.max_growth_kib else 1


if __name__ == "__main__":
    sys.exit(main())
