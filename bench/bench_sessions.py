"""Whole agent sessions, replayed turn by turn: tokens, cache cost and recall.

Every session of the sessions corpus (one request body per turn,
`turn_NNN.json`) is replayed in turn order. Each turn's request is computed
from that turn's body alone, as a proxy in front of the agent would see it:

- original: the body as the agent sent it;
- balanced: `compress(body)` with the default preset;
- compaction: `compress(body, compaction=CompactionPolicy(...))`, with the
  policy's defaults unless `--set NAME=VALUE` changes a field; the originals
  of the elided results go to a fresh store per session. Empty when this
  quillmere has no `CompactionPolicy`. A session of an agent that acts in
  plain text (no tool messages) is run as such an agent would be configured:
  `user_observations=True` and `protect_last_user_message=False`, since its
  last user message is the output of its last action (the task, its first
  user message, is never changed); `--protect-last` keeps it protected.

For each column, per session:

- tokens: the exact o200k_base tokens of the request, summed over the turns;
- cost: the same tokens priced as a provider with a prompt cache prices them.
  A request is read as the provider lays it out (the tool list first, then
  the system prompt, then each message), in units: the tools, the top-level
  system prompt, then one unit per message. The units a turn shares with the
  previous turn's request, from the start, are read from the cache at 0.1;
  what it adds beyond that and the next turn reuses is written to the cache
  at 1.25; the rest (what the next turn no longer sends as it was) at 1.0.
  The first turn writes its whole reused prefix, the last turn all of it;
- breaks: the turns whose request does not start with every unit of the
  previous turn's request (the cached prefix was broken);
- hidden: for every turn but the last, the agent's recorded next action (the
  first assistant message the following turn adds). Of the identifiers it
  uses that the original request showed, the share that the column's request
  no longer shows. An identifier is a run of letters, digits and `_./:-` of
  at least 4 characters (trimmed of `.:/-` at both ends) that is a path
  (holds `/`), a name (holds `_`, `.`, a digit or a capital after its first
  letter) or a number; plain words are left out. "Shows" means: appears in
  the text of some string of the request, as the model reads it.

Then the medians over the sessions and the goals: compaction saves at least
45 % of the summed tokens (median), at least 35 % of the cost (median), never
costs more than balanced on any session, and hides at most 2 % of the
identifiers (over all sessions).

    python3 bench/bench_sessions.py [--sessions DIR] [--set keep_recent_turns=2] [--json]
"""

from __future__ import annotations

import argparse
import json
import pathlib
import re
import statistics
import sys
import tempfile
from typing import Any, Optional

import quillmere

ROOT = pathlib.Path(__file__).resolve().parents[1]
DEFAULT_SESSIONS = ROOT.parent / "shared" / "corpus" / "sessions"

READ_PRICE = 0.1
WRITE_PRICE = 1.25
PLAIN_PRICE = 1.0

GOAL_TOKENS_SAVED = 0.45
GOAL_COST_SAVED = 0.35
GOAL_HIDDEN = 0.02

_IDENTIFIER = re.compile(r"[A-Za-z0-9_./:-]+")
_TURN_FILE = re.compile(r"turn_(\d+)\.json$")


def count(text: str) -> int:
    return quillmere.count_tokens(text)


def compact(value: Any) -> str:
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def chat_format(body: dict) -> str:
    """The chat format quillmere detects in the body (the report names it)."""
    return quillmere.inspect(compact(body), format="detect").raw["format"]


# --- sessions -----------------------------------------------------------------


def load_sessions(root: pathlib.Path) -> list[tuple[str, list[bytes]]]:
    """Every session folder under `root` with its turn bodies in turn order."""
    sessions = []
    for folder in sorted(p for p in root.iterdir() if p.is_dir()):
        turns = []
        for path in folder.iterdir():
            found = _TURN_FILE.search(path.name)
            if found:
                turns.append((int(found.group(1)), path.read_bytes()))
        if turns:
            sessions.append((folder.name, [body for _, body in sorted(turns)]))
    return sessions


def observations_as_user_messages(body: dict) -> bool:
    """Text-action agents (no tool messages at all) send observations as user messages."""
    for message in body.get("messages", []):
        if not isinstance(message, dict):
            continue
        if message.get("role") == "tool":
            return False
        content = message.get("content")
        if isinstance(content, list) and any(
            isinstance(b, dict) and b.get("type") in ("tool_result", "function_call_output")
            for b in content
        ):
            return False
    return True


# --- the columns ----------------------------------------------------------------


class Compactor:
    """compress() with a CompactionPolicy, or nothing when the module has none."""

    def __init__(self, overrides: dict[str, Any], store: str, protect_last: bool = False):
        self.protect_last = protect_last
        self.available = hasattr(quillmere, "CompactionPolicy")
        self.policy = None
        if self.available:
            self.policy = quillmere.CompactionPolicy(retrieval_store=store, **overrides)

    def __call__(self, body: bytes, fmt: str, user_observations: bool) -> Optional[bytes]:
        if not self.available:
            return None
        options: dict[str, Any] = {"format": fmt, "compaction": self.policy}
        if user_observations:
            options["user_observations"] = True
            # Protected, the newest observation would be sent in full on its
            # turn and compressed on the next: the cached prefix would break there.
            options["protect_last_user_message"] = self.protect_last
        try:
            return quillmere.compress(body, **options).payload
        except TypeError:
            # A module without the user_observations option elides tool results only.
            options.pop("user_observations", None)
            return quillmere.compress(body, **options).payload


# --- measures -----------------------------------------------------------------


def units(request: dict) -> list[str]:
    """The request as the provider lays it out: tools, system prompt, messages."""
    out = [compact(request.get("tools", [])), compact(request.get("system", ""))]
    out.extend(compact(m) for m in request.get("messages", []))
    return out


def common_units(a: list[str], b: list[str]) -> int:
    n = 0
    while n < len(a) and n < len(b) and a[n] == b[n]:
        n += 1
    return n


def cache_cost(requests: list[list[str]]) -> tuple[float, int]:
    """The cost of a session's requests under the prompt-cache price model, and its breaks."""
    cost = 0.0
    breaks = 0
    counted = [[count(u) for u in r] for r in requests]
    for i, request in enumerate(requests):
        read = common_units(requests[i - 1], request) if i > 0 else 0
        if i > 0 and read < len(requests[i - 1]):
            breaks += 1
        reused = common_units(request, requests[i + 1]) if i + 1 < len(requests) else len(request)
        written_end = max(read, reused)
        tokens = counted[i]
        cost += READ_PRICE * sum(tokens[:read])
        cost += WRITE_PRICE * sum(tokens[read:written_end])
        cost += PLAIN_PRICE * sum(tokens[written_end:])
    return cost, breaks


def strings(value: Any, out: list[str]) -> list[str]:
    if isinstance(value, str):
        out.append(value)
    elif isinstance(value, list):
        for item in value:
            strings(item, out)
    elif isinstance(value, dict):
        for item in value.values():
            strings(item, out)
    return out


def shown_text(request: dict) -> str:
    return "\n".join(strings(request, []))


def identifiers(text: str) -> set[str]:
    found = set()
    for run in _IDENTIFIER.findall(text):
        word = run.strip(".:/-")
        if len(word) < 4:
            continue
        is_number = word.isdigit()
        is_path = "/" in word
        is_name = (
            "_" in word
            or "." in word
            or any(c.isdigit() for c in word)
            or any(c.isupper() for c in word[1:])
        )
        if is_number or is_path or is_name:
            found.add(word)
    return found


def next_action(before: dict, after: dict) -> Optional[dict]:
    """The first assistant message `after` adds to `before`'s messages."""
    old = before.get("messages", [])
    for message in after.get("messages", [])[len(old) :]:
        if isinstance(message, dict) and message.get("role") == "assistant":
            return message
    return None


# --- one session ------------------------------------------------------------------


COLUMNS = ("original", "balanced", "compaction")


def replay(
    name: str, bodies: list[bytes], overrides: dict[str, Any], protect_last: bool = False
) -> dict[str, Any]:
    first = json.loads(bodies[0])
    fmt = chat_format(first)
    user_observations = observations_as_user_messages(json.loads(bodies[-1]))
    with tempfile.TemporaryDirectory(prefix="qm-sessions-") as store:
        compactor = Compactor(overrides, store, protect_last)
        sent: dict[str, list[dict]] = {c: [] for c in COLUMNS}
        tokens = {c: 0 for c in COLUMNS}
        for body in bodies:
            outputs = {
                "original": body,
                "balanced": quillmere.compress(body, format=fmt).payload,
                "compaction": compactor(body, fmt, user_observations),
            }
            for column, output in outputs.items():
                if output is None:
                    continue
                tokens[column] += count(output.decode("utf-8", errors="replace"))
                sent[column].append(json.loads(output))
    row: dict[str, Any] = {
        "session": name,
        "format": fmt,
        "user_observations": user_observations,
        "turns": len(bodies),
    }
    originals = sent["original"]
    for column in COLUMNS:
        requests = sent[column]
        if not requests:
            row[column] = None
            continue
        cost, breaks = cache_cost([units(r) for r in requests])
        hidden = used = 0
        for i in range(len(requests) - 1):
            action = next_action(originals[i], originals[i + 1])
            if action is None:
                continue
            original_text = shown_text(originals[i])
            column_text = shown_text(requests[i])
            for word in identifiers(shown_text(action)):
                if word in original_text:
                    used += 1
                    hidden += word not in column_text
        row[column] = {
            "tokens": tokens[column],
            "cost": round(cost, 1),
            "breaks": breaks,
            "identifiers_used": used,
            "identifiers_hidden": hidden,
        }
    return row


# --- report -----------------------------------------------------------------------


def saved(row: dict, column: str, field: str) -> Optional[float]:
    if row[column] is None:
        return None
    return 1.0 - row[column][field] / row["original"][field]


def pct(value: Optional[float]) -> str:
    return f"{'—':>6s}" if value is None else f"{100 * value:5.1f}%"


def summary(rows: list[dict]) -> dict[str, Any]:
    out: dict[str, Any] = {}
    for column in ("balanced", "compaction"):
        present = [r for r in rows if r[column] is not None]
        if not present:
            out[column] = None
            continue
        used = sum(r[column]["identifiers_used"] for r in present)
        hidden = sum(r[column]["identifiers_hidden"] for r in present)
        out[column] = {
            "median_tokens_saved": statistics.median(saved(r, column, "tokens") for r in present),
            "median_cost_saved": statistics.median(saved(r, column, "cost") for r in present),
            "breaks": sum(r[column]["breaks"] for r in present),
            "hidden_share": hidden / used if used else 0.0,
        }
    compaction = out.get("compaction")
    if compaction is not None:
        worst = max(r["compaction"]["cost"] / r["balanced"]["cost"] - 1.0 for r in rows)
        compaction["worst_cost_against_balanced"] = worst
        compaction["goals"] = {
            "tokens_saved_at_least_45pct": compaction["median_tokens_saved"] >= GOAL_TOKENS_SAVED,
            "cost_saved_at_least_35pct": compaction["median_cost_saved"] >= GOAL_COST_SAVED,
            "never_costs_more_than_balanced": worst <= 0.0,
            "hides_at_most_2pct": compaction["hidden_share"] <= GOAL_HIDDEN,
        }
    return out


def print_table(rows: list[dict], totals: dict[str, Any]) -> None:
    head = (
        f"{'session':28s} {'turns':>5s} {'tokens':>9s} {'bal':>6s} {'comp':>6s} | "
        f"{'cost':>9s} {'bal':>6s} {'comp':>6s} | {'breaks b/c':>10s} | {'hidden b/c':>13s}"
    )
    print(head)
    print("-" * len(head))
    for r in rows:
        c = r["compaction"]
        breaks = f"{r['balanced']['breaks']}/{c['breaks'] if c else '—'}"
        used = r["original"]["identifiers_used"]
        hidden = f"{r['balanced']['identifiers_hidden']}/{c['identifiers_hidden'] if c else '—'}"
        print(
            f"{r['session']:28s} {r['turns']:5d} {r['original']['tokens']:9d} "
            f"{pct(saved(r, 'balanced', 'tokens'))} {pct(saved(r, 'compaction', 'tokens'))} | "
            f"{r['original']['cost']:9.0f} {pct(saved(r, 'balanced', 'cost'))} "
            f"{pct(saved(r, 'compaction', 'cost'))} | {breaks:>10s} | {hidden:>9s} of {used}"
        )
    print()
    for column in ("balanced", "compaction"):
        t = totals[column]
        if t is None:
            print(f"{column}: not available in this quillmere")
            continue
        line = (
            f"{column}: median tokens saved {pct(t['median_tokens_saved'])}, median cost saved "
            f"{pct(t['median_cost_saved'])}, cache breaks {t['breaks']}, identifiers hidden "
            f"{100 * t['hidden_share']:.2f}%"
        )
        if "worst_cost_against_balanced" in t:
            line += f", worst cost against balanced {100 * t['worst_cost_against_balanced']:+.1f}%"
        print(line)
    goals = (totals.get("compaction") or {}).get("goals")
    if goals:
        for name, met in goals.items():
            print(f"  goal {name}: {'met' if met else 'MISSED'}")


def parse_override(text: str) -> tuple[str, Any]:
    name, sep, value = text.partition("=")
    if not sep:
        raise argparse.ArgumentTypeError(f"expected NAME=VALUE, got {text!r}")
    try:
        return name, json.loads(value)
    except ValueError:
        return name, value


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--sessions", type=pathlib.Path, default=DEFAULT_SESSIONS)
    ap.add_argument(
        "--set",
        dest="overrides",
        type=parse_override,
        action="append",
        default=[],
        metavar="NAME=VALUE",
        help="a CompactionPolicy field other than its default (repeatable)",
    )
    ap.add_argument(
        "--protect-last",
        action="store_true",
        help="keep the last user message of a text-acting agent's session protected",
    )
    ap.add_argument("--json", action="store_true", help="print the rows and totals as JSON")
    args = ap.parse_args()
    if not args.sessions.is_dir():
        print(f"no sessions folder at {args.sessions}", file=sys.stderr)
        return 1
    overrides = dict(args.overrides)
    rows = [
        replay(name, bodies, overrides, args.protect_last)
        for name, bodies in load_sessions(args.sessions)
    ]
    if not rows:
        print(f"no sessions under {args.sessions}", file=sys.stderr)
        return 1
    totals = summary(rows)
    if args.json:
        print(json.dumps({"sessions": rows, "totals": totals}, indent=2))
    else:
        print_table(rows, totals)
    return 0


if __name__ == "__main__":
    sys.exit(main())
