"""What the reading guide costs, in exact o200k_base tokens.

1. The guide for each kind of frame alone (its heading and one sentence), the
   sentence on its own, and the guide for every kind.
2. For every chat request of the corpus (chat/ and sessions/, whichever
   detect reads as an OpenAI or Anthropic request): the kinds of frame its
   compressed form holds, the tokens that add_reading_guide adds to it (the
   guide as it stands in the request, escaped, with its message or block),
   and the tokens compression saved, so that the guide's cost can be read
   against the savings it explains.

    python3 bench/bench_reading_guide.py [--corpus ../shared/corpus]
"""

from __future__ import annotations

import argparse
import pathlib
import statistics

import quillmere
from quillmere.guide import FRAME_KINDS, add_reading_guide

ROOT = pathlib.Path(__file__).resolve().parents[1]


def per_kind() -> None:
    heading = quillmere.count_tokens(quillmere.reading_guide([FRAME_KINDS[0]]).splitlines()[0])
    print(f"heading line alone: {heading} tokens")
    print(f"{'kind':<18} {'guide':>6} {'sentence':>9}")
    for kind in FRAME_KINDS:
        guide = quillmere.reading_guide([kind])
        sentence = guide.splitlines()[1]
        print(
            f"{kind:<18} {quillmere.count_tokens(guide):>6} "
            f"{quillmere.count_tokens(sentence):>9}"
        )
    every = quillmere.count_tokens(quillmere.reading_guide(FRAME_KINDS))
    print(f"{'every kind':<18} {every:>6}")


def requests(corpus: pathlib.Path) -> None:
    rows = []
    for path in sorted(corpus.glob("chat/*.json")) + sorted(corpus.glob("sessions/*/*.json")):
        data = path.read_bytes()
        result = quillmere.compress(data, format="detect")
        fmt = result.report.format
        if fmt not in ("openai_json", "anthropic_json"):
            continue
        guided = add_reading_guide(result.payload, fmt)
        kinds = [k for k in FRAME_KINDS if k.encode() in result.payload]
        cost = quillmere.count_tokens(guided) - result.report.compressed_tokens
        rows.append((path.relative_to(corpus), fmt, kinds, cost, result.report.saved_tokens))
    print(f"\n{'request':<58} {'frames':>6} {'guide':>6} {'saved':>8}")
    for name, _, kinds, cost, saved in rows:
        print(f"{str(name)[:58]:<58} {len(kinds):>6} {cost:>6} {saved:>8}")
    framed = [r for r in rows if r[2]]
    print(f"\n{len(rows)} chat requests, {len(framed)} with frames")
    seen = {k: sum(k in r[2] for r in framed) for k in FRAME_KINDS}
    print("requests holding each kind: " + ", ".join(f"{k} {n}" for k, n in seen.items() if n))
    if framed:
        costs = [r[3] for r in framed]
        saved = [r[4] for r in framed]
        print(
            f"guide added to a request with frames: median {statistics.median(costs):.0f} "
            f"tokens (min {min(costs)}, max {max(costs)})"
        )
        print(
            f"saved by compression in those requests: median {statistics.median(saved):.0f} "
            f"tokens; guide / saved: median "
            f"{statistics.median(c / s for c, s in zip(costs, saved) if s):.3f}"
        )


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--corpus", type=pathlib.Path, default=ROOT.parent / "shared" / "corpus")
    args = parser.parse_args()
    per_kind()
    if args.corpus.is_dir():
        requests(args.corpus)
    else:
        print(f"\nno corpus at {args.corpus}: the requests are left out")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
