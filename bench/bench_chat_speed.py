#!/usr/bin/env python3
"""compress time of agent chat requests, against an older quillmere build.

The requests are the ones bench_savings.py builds (the corpus chats, and
requests whose tool result is each corpus JSON, log and CI file) and the last
turn of each recorded session, in the formats given by --formats. Each is
timed under balanced in this interpreter's quillmere and in the baseline
interpreter's, in alternating rounds on the same machine; the best time of
each side is kept. The ratio this / baseline is the figure to keep at most 2x
(bench_savings.py prints the other view: the same build with and without
tool_result_compaction).

Usage: python3 bench/bench_chat_speed.py --baseline-python /path/to/python
                                         [--rounds 3] [--corpus DIR]
The baseline interpreter must have an older quillmere installed, e.g. built
from an earlier commit: `python3 -m venv /tmp/base && /tmp/base/bin/pip
install scikit-build-core cmake ninja && /tmp/base/bin/pip install
--no-build-isolation <checkout of that commit>`.
"""

from __future__ import annotations

import argparse
import json
import pathlib
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import bench_savings  # noqa: E402

TIMER = r"""
import json, sys, time
import quillmere
def best(fn, min_total=0.3):
    times = []
    while len(times) < 5 or sum(times) < min_total:
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)
out = []
for line in open(sys.argv[1]):
    path, fmt = json.loads(line)
    body = open(path, 'rb').read()
    out.append(best(lambda: quillmere.compress(body, format=fmt, preset='balanced')))
print(json.dumps(out))
"""


def time_all(python: str, listing: pathlib.Path) -> list[float]:
    out = subprocess.run([python, "-c", TIMER, str(listing)], capture_output=True, text=True,
                         check=True)
    return json.loads(out.stdout)


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--baseline-python", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--corpus", default=str(bench_savings.ROOT.parent / "shared" / "corpus"))
    ap.add_argument("--formats", default=",".join(bench_savings.chat_shapes.SHAPES),
                    help="comma-separated chat formats to time (those the baseline knows)")
    args = ap.parse_args()
    corpus = pathlib.Path(args.corpus)
    requests = list(bench_savings.agent_requests(corpus))
    # The last turn of each recorded session holds its whole history.
    for session in sorted((corpus / "sessions").glob("*/")):
        turns = sorted(session.glob("turn_*.json"))
        if turns:
            requests.append((f"{session.name}/{turns[-1].name}", "openai_json",
                             json.loads(turns[-1].read_text())))
    formats = set(args.formats.split(","))
    requests = [r for r in requests if r[1] in formats]
    with tempfile.TemporaryDirectory() as tmp:
        listing = pathlib.Path(tmp) / "requests.jsonl"
        with listing.open("w") as f:
            for i, (_, fmt, request) in enumerate(requests):
                path = pathlib.Path(tmp) / f"{i}.json"
                path.write_text(bench_savings.compact(request), encoding="utf-8")
                f.write(json.dumps([str(path), fmt]) + "\n")
        ours = [float("inf")] * len(requests)
        base = [float("inf")] * len(requests)
        for _ in range(args.rounds):
            ours = [min(a, b) for a, b in zip(ours, time_all(sys.executable, listing))]
            base = [min(a, b) for a, b in zip(base, time_all(args.baseline_python, listing))]
    print(f"{'agent request':<52} {'ms':>8} {'base ms':>8} {'ratio':>6}")
    ratios = []
    for (name, _, _), t, b in zip(requests, ours, base):
        ratios.append(t / b)
        print(f"{name[:52]:<52} {t * 1e3:>8.2f} {b * 1e3:>8.2f} {t / b:>6.2f}")
    print(f"compress time / baseline's: median {statistics.median(ratios):.2f}x, "
          f"max {max(ratios):.2f}x (goal <= 2x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
