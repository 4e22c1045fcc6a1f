#!/usr/bin/env python3
"""The pipeline's cost in one run, as ratios against the same run's peers.

For JSON and logs of 1, 4 and 16 MB built from ../shared/corpus:
  - compress(..., preset="balanced") time in quillmere token counts of the same
    input (one count = qm_count_tokens on the input, piece cache warm);
  - time per MB, and its growth from 1 MB (16 MB / 1 MB);
  - peak memory above the baseline (a fresh process with the input loaded),
    as a multiple of the input size.
Then peak memory above the baseline of compress (balanced) and of decode of
its output, for each JSON shape (corpus records, numbers, strings, deeply
nested small objects) and logs at 16 and 64 MB; and the log fold's output
tokens as a share of the input's for corpus logs of 8, 10, 16 and 64 MiB.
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
                                        [--memory-sizes 16,64] [--fold-sizes 8,10,16,64]
                                        [--shapes records,numbers,strings,nested,logs]
                                        [--only time,memory,fold,toon]
Needs the quillmere module installed in this interpreter, and toon-format.
QM_CORPUS_DIR names the corpus when it is not at ../shared/corpus.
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
CORPUS = Path(os.environ.get("QM_CORPUS_DIR", REPO.parent / "shared" / "corpus"))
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
    pool = [json.dumps(r, indent=2, ensure_ascii=False) for r in records()]
    return drawn_array(pool, size)


def drawn_array(pool: list[str], size: int) -> bytes:
    """An array of parts drawn at random from `pool` until `size` bytes, one to a line."""
    rnd = random.Random(size)
    parts, total = [], 2
    while total < size:
        part = rnd.choice(pool)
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


def words() -> list[str]:
    """The words of the corpus log files, for string values."""
    out = set()
    for p in sorted((CORPUS / "logs").glob("*")):
        out.update(p.read_text(encoding="utf-8", errors="replace").split())
    return sorted(out)


def restarts_input(size: int) -> bytes:
    """A service's log over restarts: every 1.1 MiB the process starts again
    with a new pid, instance id, host, port and build, which stay on every
    line until the next restart; time and latency vary by line."""
    rnd = random.Random(7)
    out, total, t = [], 0, 1_700_000_000.0
    while total < size:
        pid = rnd.randrange(1000, 99999)
        instance = "-".join(f"{rnd.getrandbits(n * 4):0{n}x}" for n in (8, 4, 4, 4, 12))
        host = f"web-{rnd.randrange(100, 1000)}"
        port = rnd.randrange(1024, 65535)
        build = f"{rnd.randrange(10, 99)}.{rnd.randrange(100, 999)}.{rnd.randrange(100, 999)}"
        run = 0
        while run < MB + MB // 10 and total < size:
            t += rnd.random() * 0.05
            line = (
                f"2024-03-{int(t // 86400) % 28 + 1:02d} {int(t // 3600) % 24:02d}:"
                f"{int(t // 60) % 60:02d}:{int(t) % 60:02d}.{int((t % 1) * 1000):03d} INFO "
                f"instance {instance} host {host} build {build} pid {pid} port {port} "
                f"request took {rnd.randrange(1, 900)} ms\n"
            )
            out.append(line)
            run += len(line)
            total += len(line)
    return "".join(out).encode()


def numbers_input(size: int) -> bytes:
    """One array of numbers, ten to a line: integers of either sign and
    decimals, in lines drawn from a pool of 8192."""
    rnd = random.Random(1)
    pool = []
    for _ in range(8192):
        row = []
        for _ in range(10):
            pick = rnd.random()
            if pick < 0.4:
                row.append(str(rnd.randrange(100000)))
            elif pick < 0.6:
                row.append(str(-rnd.randrange(1, 1000)))
            else:
                row.append(repr(round(rnd.uniform(-1000, 1000), rnd.randint(1, 4))))
        pool.append(", ".join(row))
    return drawn_array(pool, size)


def strings_input(size: int) -> bytes:
    """One array of distinct strings of one to eight corpus words."""
    pool = words()
    rnd = random.Random(size)
    out, total = [], 2
    while total < size:
        text = " ".join(rnd.choices(pool, k=rnd.randint(1, 8)))
        out.append(text)
        total += len(text.encode()) + 4
    return json.dumps(out, ensure_ascii=False).encode()


def nested_input(size: int) -> bytes:
    """An array of deeply nested small objects: chains 20 to 120 levels deep
    of one- to three-member objects, with short keys and small leaves, each
    drawn anew."""
    rnd = random.Random(size)
    keys = ["a", "b", "id", "x", "kind", "next", "v", "ok"]
    parts, total = [], 2
    while total < size:
        node: object = rnd.randrange(1000)
        for _ in range(rnd.randint(20, 120)):
            members = {rnd.choice(keys): rnd.randrange(1000) for _ in range(rnd.randint(0, 2))}
            members["c"] = node
            node = members
        part = json.dumps(node, separators=(",", ":"))
        parts.append(part)
        total += len(part) + 2
    return ("[" + ",\n".join(parts) + "]").encode()


SHAPES = {  # name: (builder, format, peak/input at most)
    "records": (json_input, "json", 4.0),
    "numbers": (numbers_input, "json", 4.0),
    "strings": (strings_input, "json", 4.0),
    "nested": (nested_input, "json", 4.0),
    "logs": (logs_input, "plain_text", 2.0),
}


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
if sys.argv[2] == 'decode':
    call = lambda d: quillmere.decode(d)
    call(b'{"a": 1}')
else:
    call = lambda d: quillmere.compress(d, format=sys.argv[2], preset='balanced')
    call(b'{"a": 1}')
base = status('VmRSS:')
with open('/proc/self/clear_refs', 'w') as f:
    f.write('5')  # the peak (VmHWM) starts again from the current size
call(data)
print(base, status('VmHWM:'))
"""


def peak_above_baseline(path: Path, fmt: str) -> int:
    """Peak resident bytes above the baseline of one call in a fresh process:
    compress in `fmt`, or decode when `fmt` is "decode"."""
    out = subprocess.run(
        [sys.executable, "-c", PEAK_SCRIPT, str(path), fmt],
        capture_output=True,
        check=True,
        text=True,
    ).stdout.split()
    return int(out[1]) - int(out[0])


def mark(ok: bool) -> str:
    return "ok" if ok else "MISSED"


def time_section(args, sizes: list[int], tmp: Path) -> None:
    import quillmere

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
                lambda d=data, f=fmt: quillmere.compress(d, format=f, preset="balanced"), reps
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


def memory_section(sizes: list[int], tmp: Path, shapes: list[str]) -> None:
    """Each call runs in a fresh process, so one large input at a time is held here."""
    import quillmere

    print("\n== peak memory above baseline, as a multiple of the input (balanced) ==")
    print(
        f"{'shape':10} {'MB':>6} {'out/in':>7} {'compress MB':>11} {'x in':>6} {'goal':>6} "
        f"{'decode MB':>10} {'x in':>6} {'goal':>6}"
    )
    for shape in shapes:
        build, fmt, goal = SHAPES[shape]
        for size in sizes:
            data = build(size)
            path = tmp / f"{shape}_{size // MB}mb"
            path.write_bytes(data)
            output = quillmere.compress(data, format=fmt, preset="balanced").payload
            out_path = tmp / f"{shape}_{size // MB}mb.out"
            out_path.write_bytes(output)
            n = len(data)
            del data, output
            comp = peak_above_baseline(path, fmt)
            dec = peak_above_baseline(out_path, "decode")
            print(
                f"{shape:10} {n / MB:6.2f} {out_path.stat().st_size / n:7.3f} {comp / MB:11.1f} "
                f"{comp / n:6.2f} {mark(comp / n <= goal):>6} {dec / MB:10.1f} {dec / n:6.2f} "
                f"{mark(dec / n <= goal):>6}"
            )
            path.unlink()
            out_path.unlink()


def fold_section(sizes: list[int]) -> None:
    """The log fold's saving must not depend on the input's size: its output's
    share of the input's tokens, for the corpus logs and for a log over
    restarts, whole and their last 6 MiB."""
    import quillmere

    print("\n== log_field_fold under balanced: output tokens / input tokens ==")
    print(f"{'log':9} {'MiB':>5} {'whole':>7} {'fold':>8} {'last 6 MiB':>10} {'fold':>8}")
    for name, build in (("corpus", logs_input), ("restarts", restarts_input)):
        for size in sizes:
            data = build(size)
            cut = data.find(b"\n", len(data) - 6 * MB) + 1 if len(data) > 6 * MB else 0
            cells = []
            for part in (data, data[cut:]):
                r = quillmere.compress(part, format="plain_text", preset="balanced").report
                steps = r.raw["transforms"]
                fold = next((t["status"] for t in steps if t["id"] == "log_field_fold"), "-")
                cells.append((r.compressed_tokens / r.original_tokens, fold))
            (whole, whole_fold), (tail, tail_fold) = cells
            print(
                f"{name:9} {size // MB:5} {whole:7.3f} {whole_fold:>8} {tail:10.3f} {tail_fold:>8}"
            )


def toon_section(args) -> None:
    import toon_format

    import quillmere

    print("\n== compress(encoding='toon', preset='conservative') against toon_format.encode ==")
    print(f"{'file':44} {'KB':>7} {'qm ms':>8} {'ref ms':>8} {'ref/qm':>7}")
    tot_qm = tot_ref = 0.0
    for p in sorted((CORPUS / "json").glob("*.json")):
        raw = p.read_bytes()
        text = raw.decode("utf-8")
        qm_s = best_thread_time(
            lambda r=raw: quillmere.compress(
                r, format="json", preset="conservative", encoding="toon"
            ),
            args.repeats + 2,
        )
        ref_s = best_thread_time(lambda t=text: toon_format.encode(json.loads(t)), args.repeats + 2)
        tot_qm += qm_s
        tot_ref += ref_s
        print(
            f"{p.name[:44]:44} {len(raw) / 1024:7.1f} {qm_s * 1e3:8.2f} {ref_s * 1e3:8.2f} "
            f"{ref_s / qm_s:7.2f}"
        )
    ratio = tot_ref / tot_qm
    print(f"{'all files':44} {'':7} {tot_qm * 1e3:8.2f} {tot_ref * 1e3:8.2f} {ratio:7.2f}")
    print(
        f"TOON: reference time / quillmere time = {ratio:.2f} "
        f"(goal >= {TOON_GOAL}: {mark(ratio >= TOON_GOAL)})"
    )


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
    ap.add_argument("--memory-sizes", default="16,64", help="input sizes in MB of the memory table")
    ap.add_argument("--fold-sizes", default="8,10,16,64", help="log sizes in MiB of the fold table")
    ap.add_argument("--shapes", default=",".join(SHAPES), help="shapes of the memory table")
    ap.add_argument("--only", default="time,memory,fold,toon", help="sections to run")
    args = ap.parse_args()
    sections = set(args.only.split(","))

    def mb_list(text: str) -> list[int]:
        return [int(s) * MB for s in text.split(",")]

    tmp = Path(tempfile.mkdtemp(prefix="qm_bench_pipeline_"))
    if "time" in sections:
        time_section(args, mb_list(args.sizes), tmp)
    if "memory" in sections:
        memory_section(mb_list(args.memory_sizes), tmp, args.shapes.split(","))
    if "fold" in sections:
        fold_section(mb_list(args.fold_sizes))
    if "toon" in sections:
        toon_section(args)
    os.rmdir(tmp)
    return 0


if __name__ == "__main__":
    sys.exit(main())
