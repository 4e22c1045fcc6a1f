"""TOON codec throughput against the reference `toon-format`, in one run.

Runs quillmere_bench_toon (the core codec, in process) and times
toon_format.encode / toon_format.decode on the same corpus files with the
same inputs: encoding starts from JSON text (parse included on both sides),
decoding from the TOON text. Prints MB/s and our speed as a multiple of the
reference's.

    python3 bench/bench_toon.py [--bin build/bench/quillmere_bench_toon] [--corpus ../shared/corpus/json]
"""

from __future__ import annotations

import argparse
import json
import pathlib
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]


def best(fn, min_total=0.5):
    times = []
    while len(times) < 3 or sum(times) < min_total:
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=str(ROOT / "build" / "bench" / "quillmere_bench_toon"))
    ap.add_argument("--corpus", default=str(ROOT.parent / "shared" / "corpus" / "json"))
    args = ap.parse_args()
    try:
        import toon_format
    except ImportError:
        print("toon-format is not installed (pip install toon-format)", file=sys.stderr)
        return 1
    ours = json.loads(
        subprocess.run([args.bin, args.corpus, "--json"], check=True, capture_output=True).stdout
    )
    corpus = pathlib.Path(args.corpus)
    print(f"toon-format {toon_format.__version__} (spec {toon_format.__toon_spec__})")
    header = f"{'file':<44} {'encode MB/s':>12} {'ref':>8} {'ratio':>7} {'decode MB/s':>12} {'ref':>8} {'ratio':>7}"
    print(header)
    total = {"json": 0, "toon": 0, "enc": 0.0, "dec": 0.0, "renc": 0.0, "rdec": 0.0}
    for row in ours:
        raw = (corpus / row["file"]).read_text(encoding="utf-8")
        text = toon_format.encode(json.loads(raw))
        ref_enc = best(lambda raw=raw: toon_format.encode(json.loads(raw)))
        ref_dec = best(lambda text=text: toon_format.decode(text))
        jb, tb = row["json_bytes"], row["toon_bytes"]
        enc, dec = jb / row["encode_s"] / 1e6, tb / row["decode_s"] / 1e6
        renc, rdec = jb / ref_enc / 1e6, len(text.encode()) / ref_dec / 1e6
        print(
            f"{row['file']:<44} {enc:12.1f} {renc:8.2f} {enc / renc:6.0f}x {dec:12.1f} {rdec:8.2f} {dec / rdec:6.0f}x"
        )
        total["json"] += jb
        total["toon"] += tb
        total["enc"] += row["encode_s"]
        total["dec"] += row["decode_s"]
        total["renc"] += ref_enc
        total["rdec"] += ref_dec
    enc = total["json"] / total["enc"] / 1e6
    dec = total["toon"] / total["dec"] / 1e6
    renc = total["json"] / total["renc"] / 1e6
    rdec = total["toon"] / total["rdec"] / 1e6
    print(
        f"{'all files':<44} {enc:12.1f} {renc:8.2f} {enc / renc:6.0f}x {dec:12.1f} {rdec:8.2f} {dec / rdec:6.0f}x"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
