#!/usr/bin/env python3
"""Scaling with threads: N threads each compress (or count) the same share of
work at once, against one thread doing one share. With the interpreter lock
released during core work, N threads on N free cores finish N shares in about
the time one thread takes for one.

Prints, for 1..N threads, the wall time, the throughput and the speed-up over
one thread (throughput ratio), and how many cores the threads kept busy
(process CPU time over wall time), for compress on the JSON, log and chat files of
../shared/corpus and for count_tokens on all of it. The best of several
rounds is kept: the machine may be shared.

Usage: python3 bench/bench_threads.py [--threads 2] [--rounds 5]
"""

from __future__ import annotations

import argparse
import threading
import time
from pathlib import Path

import quillmere

CORPUS = Path(__file__).resolve().parents[1].parent / "shared" / "corpus"


def wall_time(threads: int, share) -> tuple[float, float]:
    """Wall and process CPU seconds for `threads` threads to run `share` once
    each, started together."""
    start = threading.Barrier(threads + 1)
    done = []

    def worker():
        start.wait()
        share()
        done.append(time.perf_counter())

    pool = [threading.Thread(target=worker) for _ in range(threads)]
    for t in pool:
        t.start()
    start.wait()
    t0, c0 = time.perf_counter(), time.process_time()
    for t in pool:
        t.join()
    return max(done) - t0, time.process_time() - c0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    files = sorted(p for p in CORPUS.rglob("*") if p.is_file())
    compressible = [
        (p.read_bytes(), "json" if p.parent.name == "json" else None)
        for p in files
        if p.parent.name in ("json", "logs", "chat")
    ]
    texts = [p.read_bytes() for p in files]

    def compress_share():
        for data, fmt in compressible:
            quillmere.compress(data, format=fmt)

    def count_share():
        for _ in range(4):
            for data in texts:
                quillmere.count_tokens(data)

    for name, share, size in (
        ("compress", compress_share, sum(len(d) for d, _ in compressible)),
        ("count_tokens", count_share, 4 * sum(len(t) for t in texts)),
    ):
        share()  # warm: the tokenizer is built, the caches filled
        print(f"== {name}: {size / 1e6:.1f} MB per thread")
        print(f"{'threads':>7} {'wall s':>8} {'MB/s':>8} {'speed-up':>9} {'cores busy':>11}")
        base = None
        for n in range(1, args.threads + 1):
            best, cpu = min(wall_time(n, share) for _ in range(args.rounds))
            rate = n * size / best / 1e6
            base = base or rate
            # CPU time over wall time: how many cores the threads kept busy at
            # once. Below the thread count when other processes hold the cores.
            print(f"{n:7} {best:8.3f} {rate:8.1f} {rate / base:8.2f}x {cpu / best:10.2f}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
