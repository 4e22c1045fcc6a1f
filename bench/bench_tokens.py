#!/usr/bin/env python3
"""Benchmark of the exact o200k_base token counter against tiktoken and quicktok.

Single thread, counting only. Prints tables of ratios:
  1. throughput on every corpus file and overall (quillmere vs tiktoken, vs quicktok),
     with quillmere's per-thread piece cache warm and emptied (every count on a fresh thread);
  1b. the worst cases: 16 MB of one letter, 16 MB of random bytes, CJK text, warm and cold;
  2. time per MB from 64 KB to 16 MB: mixed text (corpus lines at random),
     one single piece of lower-case letters, digit-free base64, one single
     piece of a repeated punctuation mark; flatness = max/min;
  3. cold start in a fresh process (build + count one short text) vs
     tiktoken.get_encoding("o200k_base") + one encode;
  4. resident memory of the built tokenizers.

quillmere is timed inside qm_count_tokens (best thread CPU time of repeated
counts); the peers are timed in this process the same way (time.thread_time). Everything runs offline: tiktoken reads
the rank file shipped in core/data from a private cache directory.

Usage: python3 bench/bench_tokens.py [--bin build/bench/qm_count_tokens] [--quick]
"""

from __future__ import annotations

import argparse
import os
import random
import shutil
import statistics
import string
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
CORPUS = REPO.parent / "shared" / "corpus"
RANK_FILE = REPO / "core" / "data" / "o200k_base.tiktoken"
CACHE_NAME = "fb374d419588a4632f3f557e76b4b70aebbca790"
MB = 1 << 20


def best_time(fn, min_total=0.3, min_runs=3, max_runs=1000):
    """Best thread CPU time of fn over repeats (the machine may be shared)."""
    best, spent, runs = float("inf"), 0.0, 0
    while runs < min_runs or (spent < min_total and runs < max_runs):
        t0 = time.thread_time()
        fn()
        dt = time.thread_time() - t0
        best = min(best, dt)
        spent += dt
        runs += 1
    return best


def qm_time(binary: str, paths: list[Path]) -> list[tuple[int, float]]:
    out = subprocess.run(
        [binary, "--time", *map(str, paths)], capture_output=True, check=True, text=True
    )
    rows = []
    for line in out.stdout.split("\n"):
        if line.strip():
            _, tokens, secs = line.split()
            rows.append((int(tokens), float(secs)))
    return rows


def qm_time_both(binary: str, paths: list[Path]) -> list[tuple[int, float, float]]:
    """Tokens, warm-cache seconds and emptied-cache seconds per file."""
    warm = qm_time(binary, paths)
    out = subprocess.run(
        [binary, "--time-cold", *map(str, paths)], capture_output=True, check=True, text=True
    )
    cold = [float(line.split()[2]) for line in out.stdout.split("\n") if line.strip()]
    return [(t, w, c) for (t, w), c in zip(warm, cold)]


def cjk_text(size: int) -> bytes:
    """Chinese-like text: common CJK ideographs in runs of 2 to 40, separated by
    full-width punctuation, spaces and line breaks."""
    rnd = random.Random(size)
    common = [chr(c) for c in range(0x4E00, 0x4E00 + 3000)]
    parts, total = [], 0
    while total < size:
        run = "".join(rnd.choices(common, k=rnd.randint(2, 40)))
        parts.append(run + rnd.choice(["\uff0c", "\u3002", "\u3001", " ", "\n"]))
        total += len(parts[-1].encode())
    return "".join(parts).encode()[:size].decode("utf-8", "ignore").encode()


def worst_cases(size: int) -> dict[str, bytes]:
    rnd = random.Random(size)
    return {
        "one letter": b"a" * size,
        "random bytes": rnd.randbytes(size),
        "CJK text": cjk_text(size),
    }


def rss_kb() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


_LINES: list[bytes] = []


def mixed_text(size: int) -> bytes:
    """Lines drawn at random from all corpus files until `size` bytes, so that
    inputs of every size have the same make-up."""
    if not _LINES:
        for p in sorted(CORPUS.rglob("*")):
            if p.is_file() and p.suffix != ".md":
                _LINES.extend(p.read_bytes().splitlines(keepends=True))
    rnd = random.Random(size)
    parts, total = [], 0
    while total < size:
        line = rnd.choice(_LINES)
        parts.append(line)
        total += len(line)
    return b"".join(parts)[:size].decode("utf-8", "ignore").encode("utf-8")


def single_piece(kind: str, size: int) -> bytes:
    rnd = random.Random(size)
    if kind == "letters":
        return "".join(rnd.choices(string.ascii_lowercase, k=size)).encode()
    if kind == "base64":  # base64 without digits: pieces split at case changes and "+/"
        return "".join(rnd.choices(string.ascii_letters + "+/", k=size)).encode()
    if kind == "punct":
        return b"=" * size
    raise ValueError(kind)


def cold_start_ms(cmd: list[str], runs: int, env=None) -> float:
    times = []
    for _ in range(runs):
        out = subprocess.run(cmd, capture_output=True, check=True, text=True, env=env)
        times.append(float(out.stdout.split()[-1]))
    return statistics.median(times)


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument(
        "--bin",
        default=os.environ.get(
            "QM_COUNT_TOKENS_BIN", str(REPO / "build" / "bench" / "qm_count_tokens")
        ),
    )
    ap.add_argument("--quick", action="store_true", help="smaller inputs, fewer repeats")
    args = ap.parse_args()

    tmp = Path(tempfile.mkdtemp(prefix="qm_bench_"))
    cache = tmp / "tiktoken_cache"
    cache.mkdir()
    shutil.copyfile(RANK_FILE, cache / CACHE_NAME)
    env = dict(os.environ, TIKTOKEN_CACHE_DIR=str(cache))
    os.environ["TIKTOKEN_CACHE_DIR"] = str(cache)
    import tiktoken

    enc = tiktoken.get_encoding("o200k_base")

    def tk_count(t: str) -> int:
        return len(enc.encode(t, allowed_special="all"))

    try:
        import quicktok

        qt = quicktok.get_encoding("o200k_base")
    except (ImportError, RuntimeError) as e:  # an optional peer
        print(f"quicktok-v1 unavailable: {e}")
        qt = None

    # 1. corpus throughput, warm and emptied piece cache
    files = sorted(p for p in CORPUS.rglob("*") if p.is_file() and p.suffix != ".md")
    qm_rows = qm_time_both(args.bin, files)
    print("== corpus throughput (single thread, best of repeats; C = emptied piece cache) ==")
    print(
        f"{'file':44} {'KB':>7} {'qm MB/s':>8} {'qmC MB/s':>8} {'tk MB/s':>8} {'qt MB/s':>8}"
        f" {'qm/tk':>6} {'qmC/tk':>6} {'qm/qt':>6} {'qmC/qt':>6}"
    )
    totals = [0.0, 0.0, 0.0, 0.0]
    total_bytes = 0
    exact_qt = True

    def row(name, n, qm_s, qmc_s, tk_s, qt_s):
        mb = n / MB
        print(
            f"{name:44} {n / 1024:7.1f} {mb / qm_s:8.1f} {mb / qmc_s:8.1f} {mb / tk_s:8.1f} "
            f"{mb / qt_s:8.1f} {tk_s / qm_s:6.1f} {tk_s / qmc_s:6.1f} {qt_s / qm_s:6.2f} "
            f"{qt_s / qmc_s:6.2f}"
        )

    def peer_times(text: str, ref: int, min_total=0.3):
        nonlocal exact_qt
        tk_s = best_time(lambda: tk_count(text), min_total=min_total)
        qt_s = float("nan")
        if qt is not None:
            if qt.count(text) != ref:
                exact_qt = False
            qt_s = best_time(lambda: qt.count(text), min_total=min_total)
        return tk_s, qt_s

    for p, (qm_tokens, qm_s, qmc_s) in zip(files, qm_rows):
        data = p.read_bytes()
        text = data.decode("utf-8", "replace")
        ref = tk_count(text)
        assert ref == qm_tokens, f"quillmere count differs on {p}: {qm_tokens} vs {ref}"
        tk_s, qt_s = peer_times(text, ref)
        n = len(data)
        total_bytes += n
        for i, v in enumerate((qm_s, qmc_s, tk_s, qt_s)):
            totals[i] += v
        row(p.parent.name + "/" + p.name[:38], n, qm_s, qmc_s, tk_s, qt_s)
    row("OVERALL", total_bytes, *totals)

    # 1b. worst cases
    size = (4 if args.quick else 16) * MB
    print(f"\n== worst cases, {size // MB} MB each ==")
    paths = []
    cases = worst_cases(size)
    for name, data in cases.items():
        path = tmp / name.replace(" ", "_")
        path.write_bytes(data)
        paths.append(path)
    for (name, data), (qm_tokens, qm_s, qmc_s) in zip(cases.items(), qm_time_both(args.bin, paths)):
        text = data.decode("utf-8", "replace")
        ref = tk_count(text)
        assert ref == qm_tokens, f"quillmere count differs on {name}: {qm_tokens} vs {ref}"
        tk_s, qt_s = peer_times(text, ref, min_total=0.0)
        row(name, len(data), qm_s, qmc_s, tk_s, qt_s)
    for p in paths:
        p.unlink()
    if qt is not None:
        print(f"quicktok-v1 exact on the corpus and the worst cases: {exact_qt}")

    # 2. time per MB over call sizes. Mixed text: one 16 MB text of random
    # corpus lines, counted in consecutive calls of each size, so that every
    # size sees the same bytes. Single pieces: one call on a piece of that size.
    sizes = [64 << 10, 256 << 10, 1 << 20, 4 << 20, 16 << 20]
    if args.quick:
        sizes = sizes[:4]
    print("\n== time per MB by call size (quillmere; tiktoken beside it on mixed text) ==")
    print(f"{'kind':8} " + " ".join(f"{s // 1024:>9}K" for s in sizes) + "   max/min")
    mixed = tmp / "mixed"
    mixed.write_bytes(mixed_text(sizes[-1]))
    per_mb = []
    for s in sizes:
        out = subprocess.run(
            [args.bin, "--time-split", str(s), str(mixed)],
            capture_output=True,
            check=True,
            text=True,
        ).stdout.split()
        per_mb.append(float(out[2]) / (int(out[0]) / MB) * 1e3)
    print(
        f"{'mixed':8} "
        + " ".join(f"{v:8.2f}ms" for v in per_mb)
        + f"   {max(per_mb) / min(per_mb):6.2f}"
    )
    text = mixed.read_bytes().decode("utf-8")
    raw = text.encode("utf-8")
    tk = []
    for s in sizes:
        parts, pos = [], 0
        while pos < len(raw):
            end = min(pos + s, len(raw))
            while end < len(raw) and (raw[end] & 0xC0) == 0x80:
                end += 1
            parts.append(raw[pos:end].decode("utf-8"))
            pos = end
        t = best_time(lambda ps=parts: [tk_count(p) for p in ps], min_total=0.0, min_runs=1)
        tk.append(t / (len(raw) / MB) * 1e3)
    print(f"{'(tk)':8} " + " ".join(f"{v:8.2f}ms" for v in tk) + f"   {max(tk) / min(tk):6.2f}")
    for kind in ["letters", "base64", "punct"]:
        paths = []
        for s in sizes:
            path = tmp / f"{kind}_{s}"
            path.write_bytes(single_piece(kind, s))
            paths.append(path)
        rows = qm_time(args.bin, paths)
        per_mb = [secs / (p.stat().st_size / MB) * 1e3 for p, (_, secs) in zip(paths, rows)]
        print(
            f"{kind:8} "
            + " ".join(f"{v:8.2f}ms" for v in per_mb)
            + f"   {max(per_mb) / min(per_mb):6.2f}"
        )
        for p in paths:
            p.unlink()
    print(
        "letters and punct are one piece each; base64 (no digits) splits at case changes and '+/'"
    )

    # 3. cold start
    runs = 5 if args.quick else 11
    probe = "hello world, cold start"
    qm_cmd = [args.bin, "--cold", probe]
    tk_script = (
        "import time, tiktoken\n"
        "t = time.perf_counter()\n"
        "e = tiktoken.get_encoding('o200k_base')\n"
        f"n = len(e.encode({probe!r}, allowed_special='all'))\n"
        "print(n, (time.perf_counter() - t) * 1e3)"
    )
    tk_cmd = [sys.executable, "-c", tk_script]
    qm_in = cold_start_ms(qm_cmd, runs)
    wall = []
    for _ in range(runs):
        t0 = time.perf_counter()
        subprocess.run(qm_cmd, capture_output=True, check=True)
        wall.append((time.perf_counter() - t0) * 1e3)
    qm_wall = statistics.median(wall)
    tk_in = cold_start_ms(tk_cmd, runs, env)
    print("\n== cold start (median of fresh processes) ==")
    print(f"quillmere build + count, in process:     {qm_in:8.2f} ms")
    print(f"quillmere whole process (exec to exit):  {qm_wall:8.2f} ms")
    print(f"tiktoken get_encoding + encode:          {tk_in:8.2f} ms (import excluded)")
    print(
        f"ratio in process qm/tk: {qm_in / tk_in:.3f}   whole qm process / tk: {qm_wall / tk_in:.3f}"
    )

    # 4. memory: after the build and one short count, and after counting the whole corpus
    rss = "def r():\n  return int([l for l in open('/proc/self/status') if l.startswith('VmRSS')][0].split()[1])\n"
    corpus_list = repr([str(p) for p in files])
    mem = subprocess.run(
        [args.bin, "--memory", *map(str, files)],
        capture_output=True,
        check=True,
        text=True,
    ).stdout.split()
    tk_mem = subprocess.run(
        [
            sys.executable,
            "-c",
            "import tiktoken\n"
            + rss
            + "a = r(); e = tiktoken.get_encoding('o200k_base'); e.encode('hello world'); b = r()\n"
            f"for f in {corpus_list}:\n"
            "  e.encode(open(f, 'rb').read().decode('utf-8', 'replace'), allowed_special='all')\n"
            "print(a, b, r())",
        ],
        capture_output=True,
        check=True,
        text=True,
        env=env,
    ).stdout.split()
    rows = [("quillmere", mem), ("tiktoken", tk_mem)]
    if qt is not None:
        qt_mem = subprocess.run(
            [
                sys.executable,
                "-c",
                "import quicktok\n"
                + rss
                + "a = r(); e = quicktok.get_encoding('o200k_base'); e.count('hello world'); b = r()\n"
                f"for f in {corpus_list}:\n"
                "  e.count(open(f, 'rb').read().decode('utf-8', 'replace'))\n"
                "print(a, b, r())",
            ],
            capture_output=True,
            check=True,
            text=True,
        ).stdout.split()
        rows.append(("quicktok", qt_mem))
    print("\n== resident memory (RSS growth over the process before building) ==")
    print(f"{'':10} {'built + 1 count':>16} {'after corpus':>14}")
    for name, (a, b, c) in rows:
        print(f"{name:10} {(int(b) - int(a)) / 1024:13.1f} MB {(int(c) - int(a)) / 1024:11.1f} MB")
    shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
