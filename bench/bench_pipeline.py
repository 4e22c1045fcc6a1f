#!/usr/bin/env python3
"""The pipeline's cost in one run, as ratios against the same run's peers.

For JSON and logs of 1, 4 and 16 MB built from ../shared/corpus:
  - compress(..., preset="balanced") time in quillmere token counts of the same
    input (one count = qm_count_tokens on the input, piece cache warm);
  - time per MB, and its growth from 1 MB (16 MB / 1 MB);
  - peak memory above the baseline (a fresh process with the input loaded),
    as a multiple of the input size.
Then, on every corpus JSON file, compress(encoding="toon",
preset="conservative") against the reference TOON encoder's
toon_format.encode(json.loads(...)).

All times are best-of-repeats thread CPU times of the calling thread
(time.thread_time; qm_count_tokens measures its own the same way). The goals
are printed beside the ratios: JSON at most 3 counts, logs at most 2, time per
MB within 1.2x from 1 to 16 MB, peak above baseline at most 4x the input for
JSON and 2x for logs, TOON at least 5x the reference.

Usage: python3 bench/bench_pipeline.py [--bin build/release/bench/qm_count_tokens]
                                        [--sizes 1,4,16] [--repeats 3]
Needs the quillmere module installed in this interpreter, and toon-format.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
CORPUS = REPO.parent / "shared" / "corpus"
MB = 1 << 20

GOALS = {  # kind: (format, counts at most, peak/input at most)
    "json": ("json", 3.0, 4.0),
    "logs": ("plain_text", 2.0, 2.0),
}
FLATNESS_GOAL = 1.2
TOON_GOAL = 5.0


def records() -> list:
    """JSON values of the corpus JSON files: the elements of their arrays (at
    the top, or one level down), else the documents themselves."""
    out = []
    for p in sorted((CORPUS / "json").glob("*.json")):
        doc = json.loads(p.read_text(encoding="utf-8"))
        if isinstance(doc, list):
            out.extend(doc)
            continue
        found = False
        for v in doc.values() if isinstance(doc, dict) else []:
            if isinstance(v, list) and v and all(isinstance(x, dict) for x in v):
                out.extend(v)
                found = True
        if not found:
            out.append(doc)
    return out


def json_input(size: int) -> bytes:
    """A pretty-printed array of corpus records drawn at random until `size` bytes."""
    pool = records()
    rnd = random.Random(size)
    parts, total = [], 2
    while total < size:
        part = json.dumps(rnd.choice(pool), indent=2, ensure_ascii=False)
        parts.append(part)
        total += len(part.encode()) + 2
    return ("[" + ",\n".join(parts) + "]").encode()


def logs_input(size: int) -> bytes:
    """Log lines of the corpus log files, in runs of consecutive lines from a
    random file and place, until `size` bytes."""
    files = [p.read_bytes().splitlines(keepends=True) for p in sorted((CORPUS / "logs").glob("*"))]
    rnd = random.Random(size)
    parts, total = [], 0
    while total < size:
        lines = rnd.choice(files)
        start = rnd.randrange(len(lines))
        run = b"".join(lines[start : start + rnd.randint(20, 200)])
        parts.append(run)
        total += len(run)
    return b"".join(parts)


def best_thread_time(fn, repeats: int) -> float:
    best = float("inf")
    for _ in range(repeats):
        t0 = time.thread_time()
        fn()
        best = min(best, time.thread_time() - t0)
    return best


def count_seconds(binary: str, path: Path) -> tuple[int, float]:
    out = subprocess.run([binary, "--time", str(path)], capture_output=True, check=True, text=True)
    _, tokens, secs = out.stdout.split()
    return int(tokens), float(secs)


PEAK_SCRIPT = """
import sys, quillmere
def status(key):
    for line in open('/proc/self/status'):
        if line.startswith(key):
            return int(line.split()[1]) * 1024
data = open(sys.argv[1], 'rb').read()
quillmere.compress(b'{"a": 1}', format='json', preset='balanced')
base = status('VmRSS:')
with open('/proc/self/clear_refs', 'w') as f:
    f.write('5')  # the peak (VmHWM) starts again from the current size
quillmere.compress(data, format=sys.argv[2], preset='balanced')
print(base, status('VmHWM:'))
"""


def peak_above_baseline(path: Path, fmt: str) -> int:
    out = subprocess.run(
        [sys.executable, "-c", PEAK_SCRIPT, str(path), fmt],
        capture_output=True,
        check=True,
        text=True,
    ).stdout.split()
    return int(out[1]) - int(out[0])


def mark(ok: bool) -> str:
    return "ok" if ok else "MISSED"


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument(
        "--bin",
        default=os.environ.get(
            "QM_COUNT_TOKENS_BIN", str(REPO / "build" / "release" / "bench" / "qm_count_tokens")
        ),
    )
    ap.add_argument("--sizes", default="1,4,16", help="input sizes in MB")
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()
    import quillmere
    import toon_format

    sizes = [int(s) * MB for s in args.sizes.split(",")]
    tmp = Path(tempfile.mkdtemp(prefix="qm_bench_pipeline_"))
    print("== compress under balanced, against one quillmere count of the same input ==")
    print(
        f"{'input':10} {'MB':>6} {'count s':>8} {'compress s':>10} {'counts':>7} {'goal':>6} "
        f"{'ms/MB':>7} {'peak MB':>8} {'peak/in':>7} {'goal':>6}"
    )
    summary = []
    for kind, build in (("json", json_input), ("logs", logs_input)):
        fmt, count_goal, peak_goal = GOALS[kind]
        per_mb = []
        for size in sizes:
            data = build(size)
            path = tmp / f"{kind}_{size // MB}mb"
            path.write_bytes(data)
            tokens, count_s = count_seconds(args.bin, path)
            result = quillmere.compress(data, format=fmt, preset="balanced")
            assert result.report.original_tokens == tokens, (kind, size)
            reps = args.repeats if size < 16 * MB else max(1, args.repeats - 1)
            comp_s = best_thread_time(
                lambda d=data: quillmere.compress(d, format=fmt, preset="balanced"), reps
            )
            peak = peak_above_baseline(path, fmt)
            n = len(data)
            counts = comp_s / count_s
            per_mb.append(comp_s / (n / MB) * 1e3)
            print(
                f"{kind:10} {n / MB:6.2f} {count_s:8.4f} {comp_s:10.4f} {counts:7.2f} "
                f"{mark(counts <= count_goal):>6} {per_mb[-1]:7.1f} {peak / MB:8.1f} "
                f"{peak / n:7.2f} {mark(peak / n <= peak_goal):>6}"
            )
            path.unlink()
        growth = per_mb[-1] / per_mb[0]
        summary.append((kind, growth))
    for kind, growth in summary:
        print(
            f"{kind}: time per MB {args.sizes.split(',')[-1]} MB / {args.sizes.split(',')[0]} MB = "
            f"{growth:.2f} (goal <= {FLATNESS_GOAL}: {mark(growth <= FLATNESS_GOAL)})"
        )

    print("\n== compress(encoding='toon', preset='conservative') against toon_format.encode ==")
    print(f"{'file':44} {'KB':>7} {'qm ms':>8} {'ref ms':>8} {'ref/qm':>7}")
    tot_qm = tot_ref = 0.0
    for p in sorted((CORPUS / "json").glob("*.json")):
        raw = p.read_bytes()
        text = raw.decode("utf-8")
        qm_s = best_thread_time(
            lambda: quillmere.compress(raw, format="json", preset="conservative", encoding="toon"),
            args.repeats + 2,
        )
        ref_s = best_thread_time(lambda: toon_format.encode(json.loads(text)), args.repeats + 2)
        tot_qm += qm_s
        tot_ref += ref_s
        print(f"{p.name[:44]:44} {len(raw) / 1024:7.1f} {qm_s * 1e3:8.2f} {ref_s * 1e3:8.2f} {ref_s / qm_s:7.2f}")
    ratio = tot_ref / tot_qm
    print(f"{'all files':44} {'':7} {tot_qm * 1e3:8.2f} {tot_ref * 1e3:8.2f} {ratio:7.2f}")
    print(f"TOON: reference time / quillmere time = {ratio:.2f} (goal >= {TOON_GOAL}: {mark(ratio >= TOON_GOAL)})")
    os.rmdir(tmp)
    return 0


if __name__ == "__main__":
    sys.exit(main())
