#!/usr/bin/env python3
"""quillmere.count_tokens from Python against tiktoken, in one process.

Prints:
  1. throughput on every file of ../shared/corpus and overall: both counters
     given the same str (best thread CPU time of repeats), with the ratio;
     every count is checked to be equal;
  2. the cost of one call on short strings (ns per call), quillmere against
     tiktoken's len(encode(...)), and count_tokens_batch per text;
  3. the floor of any call from Python: a call of len().

tiktoken runs offline: the rank file shipped in core/data is placed in a
private cache directory under the name tiktoken looks for.

Usage: python3 bench/bench_count_tokens.py [--quick]
"""

from __future__ import annotations

import argparse
import os
import shutil
import tempfile
import time
import timeit
from pathlib import Path

import quillmere

REPO = Path(__file__).resolve().parents[1]
CORPUS = REPO.parent / "shared" / "corpus"
RANK_FILE = REPO / "core" / "data" / "o200k_base.tiktoken"
CACHE_NAME = "fb374d419588a4632f3f557e76b4b70aebbca790"
MB = 1 << 20
SHORT = ["hello world", "ok", "The quick brown fox jumps over the lazy dog.", '{"id": 42}']


def tiktoken_encoding():
    import tiktoken

    with tempfile.TemporaryDirectory() as cache:
        shutil.copyfile(RANK_FILE, Path(cache) / CACHE_NAME)
        os.environ["TIKTOKEN_CACHE_DIR"] = cache
        try:
            return tiktoken.get_encoding("o200k_base")
        finally:
            del os.environ["TIKTOKEN_CACHE_DIR"]


def best_time(fn, min_total: float, min_runs: int = 3) -> float:
    """Best thread CPU time of fn over repeats (the machine may be shared)."""
    best, spent, runs = float("inf"), 0.0, 0
    while runs < min_runs or spent < min_total:
        t0 = time.thread_time()
        fn()
        dt = time.thread_time() - t0
        best, spent, runs = min(best, dt), spent + dt, runs + 1
    return best


def per_call_ns(stmt, names: dict, number: int) -> float:
    """Best of five timeit runs, in nanoseconds per call."""
    return min(timeit.repeat(stmt, globals=names, number=number, repeat=5)) / number * 1e9


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="shorter repeats")
    args = parser.parse_args()
    min_total = 0.05 if args.quick else 0.3
    enc = tiktoken_encoding()

    def tk_count(text: str) -> int:
        return len(enc.encode(text, allowed_special="all"))

    files = sorted(p for p in CORPUS.rglob("*") if p.is_file())
    print("== corpus throughput, one thread, same str to both (best of repeats)")
    print(f"{'file':46} {'KB':>7} {'qm MB/s':>8} {'tk MB/s':>8} {'qm/tk':>6}")
    total_bytes, total_qm, total_tk = 0, 0.0, 0.0
    for path in files:
        data = path.read_bytes()
        text = data.decode("utf-8", errors="replace")
        if quillmere.count_tokens(text) != tk_count(text):
            raise SystemExit(f"counts differ on {path}")
        qm_s = best_time(lambda t=text: quillmere.count_tokens(t), min_total)
        tk_s = best_time(lambda t=text: tk_count(t), min_total)
        n = len(data)
        total_bytes, total_qm, total_tk = total_bytes + n, total_qm + qm_s, total_tk + tk_s
        name = f"{path.parent.name}/{path.name}"[:46]
        rates = f"{n / MB / qm_s:8.1f} {n / MB / tk_s:8.1f} {tk_s / qm_s:6.1f}"
        print(f"{name:46} {n / 1024:7.1f} {rates}")
    print(
        f"{'all files':46} {total_bytes / 1024:7.1f} {total_bytes / MB / total_qm:8.1f} "
        f"{total_bytes / MB / total_tk:8.1f} {total_tk / total_qm:6.1f}"
    )

    print("\n== one call on a short string (ns per call, best of 5 runs)")
    number = 20_000 if args.quick else 200_000
    names = {"qm": quillmere.count_tokens, "tk": tk_count, "len": len}
    print(f"{'text':48} {'qm':>8} {'tiktoken':>9} {'tk/qm':>6}")
    for text in SHORT:
        names["t"] = text
        qm_ns = per_call_ns("qm(t)", names, number)
        tk_ns = per_call_ns("tk(t)", names, number // 10)
        print(f"{text!r:48} {qm_ns:8.0f} {tk_ns:9.0f} {tk_ns / qm_ns:6.1f}")
    names["t"] = SHORT[0]
    names["b"] = SHORT[0].encode()
    print(f"bytes {SHORT[0].encode()!r}: {per_call_ns('qm(b)', names, number):.0f} ns")
    batch = SHORT * 250
    names.update(batch=batch, qmb=quillmere.count_tokens_batch)
    per_text = per_call_ns("qmb(batch)", names, max(1, number // 1000)) / len(batch)
    print(f"count_tokens_batch of {len(batch)} short texts: {per_text:.0f} ns per text")
    print(f"floor: len('hello world') from Python: {per_call_ns('len(t)', names, number):.0f} ns")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
