"""Token savings on the shared corpus against the peers, in one run.

For every file of ../shared/corpus: the tokens of the original, of minified
JSON and of the reference TOON encoder (`toon-format`; JSON kinds only), and
of quillmere under each preset and encoding, with the best peer per file.
Then the goals:

- JSON: quillmere's best encoding at or below the best peer, and
  encoding="toon" at or below the reference TOON, on every file;
- chat requests: the tool results of agent requests (the corpus requests, and
  requests built around the corpus's JSON, log and CI files as tool results)
  shrink by at least 40 % of their own tokens (median), counted against each
  request in compact form; protected segments intact; decode restores every
  tool result; compress time against the same call without
  tool_result_compaction;
- command output: at least 20 % saved under balanced, the rendered text
  unchanged.

Every count is quillmere's exact o200k_base count.

    python3 bench/bench_savings.py [--corpus ../shared/corpus]
"""

from __future__ import annotations

import argparse
import json
import pathlib
import statistics
import sys
import time

import quillmere

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import chat_shapes  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[1]
PRESETS = ("conservative", "balanced", "aggressive")
FORMATS = {
    "json": "json",
    "chat": None,  # by file name
    "logs": "plain_text",
    "cmd": "command_output",
    "diff": "git_diff",
}


def tokens(data: bytes | str) -> int:
    return quillmere.inspect(data, format="auto").original_tokens


def compact(obj) -> str:
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":"))


def chat_format(name: str) -> str:
    for prefix, fmt in (("anthropic", "anthropic_json"), ("gemini", "gemini_json"),
                        ("openai_responses", "openai_responses_json")):
        if name.startswith(prefix):
            return fmt
    return "openai_json"


def best_time(fn, min_total=0.3):
    times = []
    while len(times) < 3 or sum(times) < min_total:
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


# --- tool results ------------------------------------------------------------


def tool_result_texts(request: dict, fmt: str) -> list[str]:
    """The text of every tool result, in order (text parts one by one)."""
    return chat_shapes.result_texts(request, fmt)


def literal_tokens(texts: list[str]) -> int:
    return sum(tokens(json.dumps(t, ensure_ascii=False)) for t in texts)


def same_result(original: str, restored: str) -> bool:
    if original == restored:
        return True
    try:
        return json.loads(original) == json.loads(restored)
    except ValueError:
        return False


def agent_requests(corpus: pathlib.Path):
    """(name, format, request) for the corpus requests and for requests built
    around the corpus's JSON, log and CI files as tool results."""
    for path in sorted((corpus / "chat").glob("*.json")):
        yield path.name, chat_format(path.name), json.loads(path.read_text())
    for kind in ("json", "logs", "cmd"):
        for path in sorted((corpus / kind).iterdir()):
            if path.name == "SOURCES.md":
                continue
            text = path.read_bytes().decode("utf-8", "replace")
            if kind == "json":
                yield f"openai+{path.name}", "openai_json", openai_agent(text)
            else:
                yield f"anthropic+{path.name}", "anthropic_json", anthropic_agent(text)


def openai_agent(result: str) -> dict:
    return {
        "model": "gpt-4o",
        "messages": [
            {"role": "system", "content": "You are a careful agent."},
            {"role": "user", "content": "Fetch the data and summarise it."},
            {
                "role": "assistant",
                "content": None,
                "tool_calls": [
                    {"id": "call_1", "type": "function",
                     "function": {"name": "fetch", "arguments": "{}"}}
                ],
            },
            {"role": "tool", "tool_call_id": "call_1", "content": result},
            {"role": "assistant", "content": "Fetched."},
            {"role": "user", "content": "Now summarise it."},
        ],
    }


def anthropic_agent(result: str) -> dict:
    return {
        "model": "claude-sonnet-4-5",
        "max_tokens": 1024,
        "system": "You are a careful agent.",
        "messages": [
            {"role": "user", "content": "Run the job and tell me what failed."},
            {"role": "assistant", "content": [
                {"type": "tool_use", "id": "toolu_1", "name": "run", "input": {}}]},
            {"role": "user", "content": [
                {"type": "tool_result", "tool_use_id": "toolu_1", "content": result}]},
            {"role": "assistant", "content": [{"type": "text", "text": "It ran."}]},
            {"role": "user", "content": "What failed?"},
        ],
    }


# --- sections ------------------------------------------------------------------


def per_file(corpus: pathlib.Path, toon_format) -> list[dict]:
    rows = []
    print(f"{'file':<52} {'orig':>8} {'min':>8} {'refTOON':>8} {'peer':>8} "
          f"{'cons':>8} {'bal':>8} {'aggr':>8} {'toon':>8} {'auto':>8} {'best':>8}")
    for kind, fmt in FORMATS.items():
        folder = corpus / kind
        if not folder.is_dir():
            continue
        for path in sorted(folder.iterdir()):
            if path.name == "SOURCES.md":
                continue
            data = path.read_bytes()
            f = fmt or chat_format(path.name)
            row = {"file": f"{kind}/{path.name}", "kind": kind, "orig": tokens(data)}
            if kind in ("json", "chat"):
                doc = json.loads(data)
                row["min"] = tokens(compact(doc))
                row["ref_toon"] = tokens(toon_format.encode(doc)) if kind == "json" else None
            for preset in PRESETS:
                report = quillmere.compress(data, format=f, preset=preset).report
                row[preset] = report.compressed_tokens
            if kind == "json":
                for enc in ("toon", "auto"):
                    r = quillmere.compress(data, format=f, encoding=enc)
                    assert same_result(json.dumps(json.loads(quillmere.decode(r.payload))),
                                       json.dumps(doc)), path.name
                    row[enc] = r.report.compressed_tokens
            ours = [row[k] for k in (*PRESETS, "toon", "auto") if row.get(k) is not None]
            peers = [row[k] for k in ("min", "ref_toon") if row.get(k) is not None]
            row["best"] = min(ours)
            row["peer"] = min(peers) if peers else None

            def cell(key, row=row):
                v = row.get(key)
                return f"{v:>8}" if v is not None else f"{'-':>8}"

            print(f"{row['file']:<52} {cell('orig')} {cell('min')} {cell('ref_toon')} "
                  f"{cell('peer')} {cell('conservative')} {cell('balanced')} "
                  f"{cell('aggressive')} {cell('toon')} {cell('auto')} {cell('best')}")
            rows.append(row)
    return rows


def chat_goal(corpus: pathlib.Path) -> tuple[float, list[float]]:
    print()
    print(f"{'agent request':<52} {'fmt':<10} {'req':>8} {'req->':>8} {'req %':>6} "
          f"{'tool':>8} {'tool->':>8} {'tool %':>6} {'ms':>7} {'x base':>6}")
    tool_savings, ratios = [], []
    kinds = {"as_json": 0, "as_toon": 0, "as_text": 0}
    forms: dict[str, int] = {}
    for name, fmt, request in agent_requests(corpus):
        body = compact(request)
        result = quillmere.compress(body, format=fmt)
        row = next(t for t in result.report.raw["transforms"]
                   if t["id"] == "tool_result_compaction")
        for kind in kinds:
            kinds[kind] += row["details"][kind] if row["status"] == "applied" else 0
        out = json.loads(result.payload)
        before_texts = tool_result_texts(request, fmt)
        after_texts = tool_result_texts(out, fmt)
        for original, text in zip(before_texts, after_texts):
            if text != original:
                form = form_of(text)
                forms[form] = forms.get(form, 0) + 1
        before = literal_tokens(before_texts)
        after = literal_tokens(after_texts)
        restored = json.loads(quillmere.decode(result.payload, from_format=fmt))
        restored_texts = tool_result_texts(restored, fmt)
        assert len(restored_texts) == len(before_texts), name
        for original, back in zip(before_texts, restored_texts):
            assert same_result(original, back) or rendered(original) == back.encode(), name
        segments_ok = protected(request, fmt) == protected(out, fmt)
        assert segments_ok, name
        req_before = tokens(body)
        req_after = result.report.compressed_tokens
        t_new = best_time(lambda body=body, fmt=fmt: quillmere.compress(body, format=fmt))
        t_base = best_time(lambda body=body, fmt=fmt: quillmere.compress(
            body, format=fmt, disable=["tool_result_compaction"]))
        saving = 100.0 * (1 - after / before) if before else 0.0
        tool_savings.append(saving)
        ratios.append(t_new / t_base)
        print(f"{name[:52]:<52} {fmt[:10]:<10} {req_before:>8} {req_after:>8} "
              f"{100.0 * (1 - req_after / req_before):>6.1f} {before:>8} {after:>8} "
              f"{saving:>6.1f} {t_new * 1e3:>7.2f} {t_new / t_base:>6.2f}")
    print("results kept as: " + ", ".join(f"{k[3:]} {v}" for k, v in kinds.items()))
    print("forms of the changed results: " +
          ", ".join(f"{k} {v}" for k, v in sorted(forms.items())))
    return statistics.median(tool_savings), ratios


def form_of(text: str) -> str:
    """The outer form of a compressed result: its header line, else what it is."""
    first = text.split("\n", 1)[0]
    if first.startswith("__qm_") and first.endswith("__"):
        inner = text.split("\n", 3)[2] if first == "__qm_refs1__" and text.count("\n") >= 2 else ""
        inner_form = form_of(inner) if inner.startswith("__qm_") else ""
        return first.strip("_") + (f"+{inner_form}" if inner_form else "")
    return "json" if text.lstrip().startswith(("{", "[")) else "text"


def rendered(text: str | bytes) -> bytes:
    """The text as a terminal shows it: command output with only rendering on."""
    return quillmere.compress(text, format="command_output", disable=["log_field_fold"]).payload


def protected(request: dict, fmt: str) -> list:
    return chat_shapes.protected_values(request, fmt)


def openai_requests(corpus: pathlib.Path):
    """(name, request) for every OpenAI-shaped agent request with tool results:
    the corpus chats, the requests built around the corpus files, and the
    last turn of each recorded session that calls tools natively (it holds
    every result of the session)."""
    for name, fmt, request in agent_requests(corpus):
        if fmt == "openai_json":
            yield name, request
    for session in sorted((corpus / "sessions").iterdir()):
        turns = sorted(session.glob("turn_*.json"))
        if turns:
            request = json.loads(turns[-1].read_text())
            if request.get("tools"):
                yield f"{session.name}/{turns[-1].name}", request


def row_of(report) -> dict:
    row = next(t for t in report.raw["transforms"] if t["id"] == "tool_result_compaction")
    return row.get("details") or {}


def shapes_goal(corpus: pathlib.Path) -> tuple[int, int, list[float]]:
    """Each OpenAI-shaped request in every shape: results of 128 bytes or
    more that the row takes up, and the tokens each shape saves."""
    print()
    labels = {"openai_json": "openai", "anthropic_json": "anthropic",
              "openai_responses_json": "responses", "gemini_json": "gemini"}
    print(f"{'request in every API shape':<44} "
          + " ".join(f"{labels[s]:>14}" for s in chat_shapes.SHAPES) + f" {'anth/oai':>8}")
    print(f"{'':<44} " + " ".join(f"{'cand/>=128 sav':>14}" for _ in chat_shapes.SHAPES))
    missed = found = 0
    gaps = []
    saved_total = dict.fromkeys(chat_shapes.SHAPES, 0)
    for name, request in openai_requests(corpus):
        cells = []
        saved = {}
        for shape in chat_shapes.SHAPES:
            body = compact(chat_shapes.convert(request, shape))
            result = quillmere.compress(body, format=shape)
            details = row_of(result.report)
            candidates = (details.get("results", 0) - details.get("verbatim_small", 0)
                          - details.get("verbatim_not_text", 0))
            large = sum(len(t.encode()) >= 128
                        for t in tool_result_texts(json.loads(body), shape))
            found += min(candidates, large)
            missed += max(0, large - candidates)
            saved[shape] = result.report.original_tokens - result.report.compressed_tokens
            saved_total[shape] += saved[shape]
            cells.append(f"{candidates:>4}/{large:<4}{saved[shape]:>6}")
        ratio = saved["anthropic_json"] / saved["openai_json"] if saved["openai_json"] else 1.0
        gaps.append(abs(ratio - 1.0))
        print(f"{name[:44]:<44} " + " ".join(f"{c:>14}" for c in cells) + f" {ratio:>8.3f}")
    print("tokens saved in all: " + ", ".join(f"{k} {v}" for k, v in saved_total.items()))
    return found, missed, gaps


def as_native(request: dict) -> dict:
    """A text-action request with each observation turned into the result of
    a native call of the action before it: the same outputs, as an agent that
    calls tools natively would send them."""
    messages = [dict(m) for m in request["messages"]]
    first = next((i for i, m in enumerate(messages) if m.get("role") == "user"), None)
    for i, m in enumerate(messages):
        if first is None or i <= first or m.get("role") != "user":
            continue
        if messages[i - 1].get("role") != "assistant":
            continue
        call = f"call_{i}"
        messages[i - 1]["tool_calls"] = [{"id": call, "type": "function",
                                          "function": {"name": "bash", "arguments": "{}"}}]
        messages[i] = {"role": "tool", "tool_call_id": call, "content": m.get("content")}
    return {**request, "messages": messages}


def session_turns(session: pathlib.Path):
    for turn in sorted(session.glob("turn_*.json")):
        yield json.loads(turn.read_text())


def sessions_goal(corpus: pathlib.Path) -> dict[str, float]:
    """Tool-result tokens that each recorded session saves over all its turns
    (every turn is a request that pays for the whole history): native
    tool-call sessions as they are, text-action sessions without and with
    user_observations. And what reading user messages as observations would
    do to the sessions where a person (or a simulated one) writes them."""
    print()
    print(f"{'session (all turns, balanced)':<28} {'kind':<7} {'tools':>5} {'results':>8} "
          f"{'tok':>8} {'saved %':>8} {'obs':>5} {'obs tok':>8} {'off %':>6} {'on %':>6} "
          f"{'on,all %':>8} {'native %':>8} {'obs changed':>11}")
    savings = {}
    for session in sorted((corpus / "sessions").iterdir()):
        if not session.is_dir():
            continue
        native_before = native_after = 0
        obs_before = {False: 0, True: 0, "all": 0, "native": 0}
        obs_after = {False: 0, True: 0, "all": 0, "native": 0}
        has_tools = False
        results = observations = changed = 0
        for request in session_turns(session):
            has_tools = has_tools or bool(request.get("tools"))
            body = compact(request)
            texts = tool_result_texts(request, "openai_json")
            obs = chat_shapes.observation_texts(request)
            results = len(texts)
            observations = len(obs)
            for on in (False, True):
                out = json.loads(quillmere.compress(body, format="openai_json",
                                                    user_observations=on).payload)
                if not on:
                    native_before += literal_tokens(texts)
                    native_after += literal_tokens(tool_result_texts(out, "openai_json"))
                new_obs = chat_shapes.observation_texts(out)
                obs_before[on] += literal_tokens(obs)
                obs_after[on] += literal_tokens(new_obs)
                if on:
                    changed = sum(a != b for a, b in zip(obs, new_obs))
            if obs and not texts:
                # The same outputs with the last one unprotected, and sent as
                # native tool results.
                out = json.loads(quillmere.compress(body, format="openai_json",
                                                    user_observations=True,
                                                    protect_last_user_message=False).payload)
                obs_before["all"] += literal_tokens(obs)
                obs_after["all"] += literal_tokens(chat_shapes.observation_texts(out))
                native = as_native(request)
                native_texts = tool_result_texts(native, "openai_json")
                out = json.loads(quillmere.compress(compact(native), format="openai_json").payload)
                obs_before["native"] += literal_tokens(native_texts)
                obs_after["native"] += literal_tokens(tool_result_texts(out, "openai_json"))
        kind = "native" if results else "text"
        pct = 100.0 * (1 - native_after / native_before) if native_before else 0.0
        def share(key, before=obs_before, after=obs_after):
            return 100.0 * (1 - after[key] / before[key]) if before[key] else 0.0

        on_pct = share(True)
        savings[session.name] = pct if results else on_pct
        savings[session.name + " as native"] = share("native")
        print(f"{session.name[:28]:<28} {kind:<7} {str(has_tools):>5} {results:>8} "
              f"{native_before:>8} {pct:>8.1f} {observations:>5} {obs_before[False]:>8} "
              f"{share(False):>6.1f} {on_pct:>6.1f} {share('all'):>8.1f} {share('native'):>8.1f} "
              f"{changed:>5}/{observations:<5}")
    return savings


def command_goal(corpus: pathlib.Path) -> list[float]:
    print()
    print(f"{'command output (balanced)':<52} {'orig':>8} {'bal':>8} {'saved %':>8} "
          f"{'rendered same':>14}")
    savings = []
    for path in sorted((corpus / "cmd").iterdir()):
        data = path.read_bytes()
        result = quillmere.compress(data, format="command_output")
        same = quillmere.decode(result.payload, from_format="text") == rendered(data)
        pct = result.report.savings_pct
        savings.append(pct)
        print(f"{path.name[:52]:<52} {result.report.original_tokens:>8} "
              f"{result.report.compressed_tokens:>8} {pct:>8.1f} {str(same):>14}")
        assert same, path.name
    return savings


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--corpus", default=str(ROOT.parent / "shared" / "corpus"))
    ap.add_argument("--only", choices=("shapes", "sessions"),
                    help="print only the API-shape or the session figures")
    args = ap.parse_args()
    try:
        import toon_format
    except ImportError:
        print("toon-format is not installed (pip install toon-format)", file=sys.stderr)
        return 1
    corpus = pathlib.Path(args.corpus)
    if not quillmere.inspect(b"x").estimator.is_exact:
        print("this build has no exact token counter", file=sys.stderr)
        return 1
    print(f"toon-format {toon_format.__version__}; counts: exact o200k_base")
    if args.only:
        shape_figures(corpus) if args.only == "shapes" else session_figures(corpus)
        return 0
    rows = per_file(corpus, toon_format)
    json_rows = [r for r in rows if r["kind"] == "json"]
    best_ok = sum(r["best"] <= r["peer"] for r in json_rows)
    toon_ok = sum(r["toon"] <= r["ref_toon"] for r in json_rows)
    median_tool, ratios = chat_goal(corpus)
    cmd = command_goal(corpus)
    print()
    print("goals")
    print(f"  JSON best encoding <= best peer:     {best_ok}/{len(json_rows)} files")
    print(f"  JSON encoding=toon <= reference TOON: {toon_ok}/{len(json_rows)} files")
    print(f"  tool-result savings, median:          {median_tool:.1f} % (goal 40 %)")
    print(f"  compress time vs without the row:     median {statistics.median(ratios):.2f}x, "
          f"max {max(ratios):.2f}x (goal <= 2x)")
    print(f"  command output under balanced:        min {min(cmd):.1f} %, "
          f"median {statistics.median(cmd):.1f} % (goal 20 %)")
    shape_figures(corpus)
    session_figures(corpus)
    return 0


def shape_figures(corpus: pathlib.Path) -> None:
    found, missed, gaps = shapes_goal(corpus)
    print(f"  results >= 128 bytes taken up, every shape: {found}/{found + missed} (goal all)")
    print(f"  Anthropic saved / OpenAI saved, |1 - ratio|: median {statistics.median(gaps):.4f}, "
          f"max {max(gaps):.4f} (goal <= 0.02)")


def session_figures(corpus: pathlib.Path) -> None:
    savings = sessions_goal(corpus)
    text = [v for k, v in savings.items() if k.startswith("sweagent") and "native" not in k]
    same = [v for k, v in savings.items() if k.startswith("sweagent") and "native" in k]
    native = [v for k, v in savings.items() if not k.startswith("sweagent") and "native" not in k]
    print(f"  text-action sessions with user_observations: "
          f"{', '.join(f'{v:.1f}' for v in text)} % of their observation tokens; the same "
          f"outputs as native results: {', '.join(f'{v:.1f}' for v in same)} %; native "
          f"sessions: {', '.join(f'{v:.1f}' for v in native)} % of their result tokens")


if __name__ == "__main__":
    sys.exit(main())
