#!/usr/bin/env python3
"""Fingerprints of what compress and decode give on a fixed set of inputs, to
show that a change to how the pipeline works leaves its results alone.

Inputs: every JSON, chat, log, command-output and diff file of the corpus,
and the generated shapes of bench_pipeline.py (records, numbers, strings,
nested, logs) at --size MB. Each runs under the presets balanced and
aggressive, with encodings json and toon (toon where the format takes it),
and JSON corpus files once more on the lossy path (keep_ratio 0.5, preview
store). One line per case: the case, the SHA-256 of the output, the token
counts, the SHA-256 of the report (raw, keys sorted) and of decode(output)
(or of the error's class and message).

    python bench/output_hashes.py [--size 16] [--shapes records,nested] [--skip-corpus] > before.txt
    ... change the code, rebuild ...
    python bench/output_hashes.py [--size 16] > after.txt && diff before.txt after.txt

Needs the quillmere module in this interpreter; QM_CORPUS_DIR names the
corpus when it is not at ../shared/corpus.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import sys
import tempfile
from pathlib import Path

import bench_pipeline

import quillmere

MB = 1 << 20
PRESETS = ("balanced", "aggressive")


def digest(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()[:24]


def outcome(call) -> tuple[object, str]:
    try:
        return call(), ""
    except Exception as error:  # noqa: BLE001 (the error itself is the fingerprint)
        return None, f"{type(error).__name__}: {error}"


def line(name: str, payload: bytes, fmt: str, preset: str, encoding: str, **extra) -> str:
    result, error = outcome(
        lambda: quillmere.compress(payload, format=fmt, preset=preset, encoding=encoding, **extra)
    )
    case = f"{name} {fmt} {preset} {encoding}{' lossy' if extra else ''}"
    if result is None:
        return f"{case} error {digest(error.encode())}"
    report = result.report
    raw = json.dumps(report.raw, sort_keys=True).encode()
    decoded, decode_error = outcome(lambda: quillmere.decode(result.payload))
    decoded_hash = digest(decode_error.encode() if decoded is None else decoded)
    return (
        f"{case} out {digest(result.payload)} {report.original_tokens} {report.compressed_tokens} "
        f"report {digest(raw)} decode {decoded_hash}"
    )


def corpus_inputs(corpus: Path) -> list[tuple[str, bytes, list[str]]]:
    out = []
    for p in sorted((corpus / "json").glob("*.json")):
        out.append((f"json/{p.name}", p.read_bytes(), ["json"]))
    for p in sorted((corpus / "chat").glob("*.json")):
        formats = ["auto", "json"]
        if p.name.startswith("anthropic_"):
            formats.append("anthropic_json")
        elif p.name.startswith("openai_chat"):
            formats.append("openai_json")
        out.append((f"chat/{p.name}", p.read_bytes(), formats))
    for kind, fmt in (("logs", "plain_text"), ("cmd", "command_output"), ("diff", "git_diff")):
        for p in sorted((corpus / kind).glob("*")):
            out.append((f"{kind}/{p.name}", p.read_bytes(), [fmt]))
    return out


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=int, default=16, help="size in MB of the generated shapes")
    ap.add_argument(
        "--shapes", default=",".join(bench_pipeline.SHAPES), help="generated shapes, or none"
    )
    ap.add_argument("--skip-corpus", action="store_true")
    args = ap.parse_args()
    inputs = [] if args.skip_corpus else corpus_inputs(bench_pipeline.CORPUS)
    for shape in filter(None, args.shapes.split(",")):
        build, fmt, _ = bench_pipeline.SHAPES[shape]
        inputs.append((f"{shape}_{args.size}mb", build(args.size * MB), [fmt]))
    store = tempfile.mkdtemp(prefix="qm_output_hashes_")
    for name, payload, formats in inputs:
        for fmt in formats:
            for preset in PRESETS:
                for encoding in ("json", "toon") if fmt == "json" else ("json",):
                    print(line(name, payload, fmt, preset, encoding), flush=True)
            if fmt == "json" and name.startswith("json/"):
                policy = quillmere.PruningPolicy(keep_ratio=0.5, retrieval_store=store)
                print(line(name, payload, fmt, "balanced", "json", pruning=policy), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
