#!/usr/bin/env python3
"""SHA-256 of what compress makes of every JSON and chat payload of a corpus.

One line per (payload, format, preset, encoding, protect_last_user_message):
the digest of the output bytes and of the report (its raw dictionary written
with sorted keys, timings left out), or of the error when the call fails.
Two builds that give the same listing compress those payloads identically:
run it before and after a change that must not alter any output, and diff.

    PYTHONPATH=python python3 tools/output_digests.py [--corpus DIR] > digests.txt
"""

from __future__ import annotations

import argparse
import hashlib
import json
import pathlib
import sys

import quillmere

ROOT = pathlib.Path(__file__).resolve().parents[1]
FORMATS = ("openai_json", "anthropic_json", "json")
PRESETS = ("balanced", "aggressive")
ENCODINGS = ("json", "toon")


def payloads(corpus: pathlib.Path):
    for folder in ("chat", "json"):
        yield from sorted((corpus / folder).glob("*.json"))
    yield from sorted((corpus / "sessions").glob("*/turn_*.json"))


def without_timings(value):
    if isinstance(value, dict):
        return {k: without_timings(v) for k, v in value.items() if not k.startswith("elapsed")}
    if isinstance(value, list):
        return [without_timings(v) for v in value]
    return value


def digest(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--corpus", default=str(ROOT.parent / "shared" / "corpus"))
    args = ap.parse_args()
    corpus = pathlib.Path(args.corpus)
    for path in payloads(corpus):
        data = path.read_bytes()
        name = path.relative_to(corpus)
        for fmt in FORMATS:
            for preset in PRESETS:
                for encoding in ENCODINGS:
                    for protect in (True, False):
                        if fmt == "json" and not protect:
                            continue
                        try:
                            result = quillmere.compress(
                                data, format=fmt, preset=preset, encoding=encoding,
                                protect_last_user_message=protect)
                        except quillmere.QuillmereError as e:
                            line = f"error {digest(f'{type(e).__name__}: {e}'.encode())}"
                        else:
                            report = json.dumps(without_timings(result.report.raw),
                                                sort_keys=True).encode()
                            line = f"{digest(result.payload)} {digest(report)}"
                        print(f"{name} {fmt} {preset} {encoding} {int(protect)} {line}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
