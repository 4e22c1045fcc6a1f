"""Round-trip properties of the three lossless frames over arbitrary input.

The routines run in the native helper ``qm_frames`` (bench/frames_tool.cc),
one process per batch of examples. Its outputs are checked against small,
independent Python decoders written from the frame formats, so that a fault
shared by a fold and its own C++ inverse still shows.
"""

from __future__ import annotations

import json
import os
import re
import subprocess
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

ROOT = Path(__file__).resolve().parents[2]


def _find_tool() -> Path | None:
    candidates = []
    if os.environ.get("QM_FRAMES_BIN"):
        candidates.append(Path(os.environ["QM_FRAMES_BIN"]))
    if os.environ.get("QM_BUILD_DIR"):
        candidates.append(Path(os.environ["QM_BUILD_DIR"]) / "bench" / "qm_frames")
    candidates.append(ROOT / "build" / "bench" / "qm_frames")
    for path in candidates:
        if path.is_file() and os.access(path, os.X_OK):
            return path
    return None


TOOL = _find_tool()
pytestmark = pytest.mark.skipif(
    TOOL is None,
    reason="qm_frames not built (set QM_FRAMES_BIN, or build the bench/ target qm_frames)",
)

FRAME_KEYS = ["__qm_cols__", "__qm_rows__", "__qm_dict__", "__qm_data__", "__qm_ref__"]
SETTINGS = settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])


# --- the native helper ---------------------------------------------------------


def run(mode: str, records: list[bytes]) -> list[tuple[str, bytes]]:
    """Runs one mode over a batch; returns (tag, bytes) per result."""
    payload = b"".join(b"%d\n" % len(r) + r for r in records)
    proc = subprocess.run([str(TOOL), mode], input=payload, capture_output=True, check=True)
    out, pos, results = proc.stdout, 0, []
    while pos < len(out):
        eol = out.index(b"\n", pos)
        tag, length = out[pos:eol].split(b" ")
        start = eol + 1
        results.append((tag.decode(), out[start : start + int(length)]))
        pos = start + int(length)
    return results


def run_ok(mode: str, records: list[bytes]) -> list[bytes]:
    results = run(mode, records)
    assert len(results) == len(records)
    for tag, body in results:
        assert tag == "ok", body
    return [body for _, body in results]


def verify(mode: str, pairs: list[tuple[bytes, bytes]]) -> list[bool]:
    results = run(mode, [x for pair in pairs for x in pair])
    assert len(results) == len(pairs)
    assert all(tag == "ok" and body in (b"true", b"false") for tag, body in results)
    return [body == b"true" for _, body in results]


# --- independent decoders --------------------------------------------------------


def same(a, b) -> bool:
    """Deep equality with the core's rules: numbers only within one kind,
    object member order ignored."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


def py_unfold(v):
    if isinstance(v, list):
        return [py_unfold(x) for x in v]
    if not isinstance(v, dict):
        return v
    cols, rows = v.get("__qm_cols__"), v.get("__qm_rows__")
    if (
        len(v) == 2
        and isinstance(cols, list)
        and all(isinstance(c, str) for c in cols)
        and isinstance(rows, list)
        and all(isinstance(r, list) and len(r) == len(cols) for r in rows)
    ):
        out = []
        for row in rows:
            item = {}
            for c, x in zip(cols, row):
                item[c] = py_unfold(x)
            out.append(item)
        return out
    return {k: py_unfold(x) for k, x in v.items()}


def is_index(x) -> bool:
    return type(x) is int and x >= 0


def py_expand(v):
    if not (
        isinstance(v, dict)
        and len(v) == 2
        and isinstance(v.get("__qm_dict__"), list)
        and "__qm_data__" in v
    ):
        return v
    entries = v["__qm_dict__"]

    def resolve(x):
        if isinstance(x, list):
            return [resolve(e) for e in x]
        if not isinstance(x, dict):
            return x
        if len(x) == 1 and "__qm_ref__" in x and is_index(x["__qm_ref__"]):
            return entries[x["__qm_ref__"]] if x["__qm_ref__"] < len(entries) else x
        return {k: resolve(e) for k, e in x.items()}

    return resolve(v["__qm_data__"])


# A variable: a word of hexadecimal digits holding a decimal digit, with no
# letter or digit on either side; else a hexadecimal literal; else digits.
VAR = re.compile(
    rb"(?<![0-9A-Za-z])[0-9a-fA-F]*[0-9][0-9a-fA-F]*(?![0-9A-Za-z])|0x[0-9a-fA-F]+|[0-9]+"
)
HEADER = b"__qm_logfold1__"
HEADER2 = b"__qm_logfold2__"  # records may also be lines as they stand


def split_lines(text: bytes) -> list[bytes]:
    """Lines that keep their terminators and concatenate back to the text."""
    return re.findall(rb"[^\n]*\n|[^\n]+\Z", text)


def py_split_templates(lines, values, shape_bytes, live, depth, out):
    """The templates of lines of one shape: constants written in, then split
    by the variable of at most 8 values whose records gain most (integer
    token estimates), at most 8 levels deep."""
    constant = [k for k in live if len({values[i][k] for i in lines}) == 1]
    shape_bytes += sum(len(values[lines[0]][k]) for k in constant)
    still = [k for k in live if k not in constant]
    best, best_gain = None, 0
    if depth < 8:
        for k in still:
            counts: dict[bytes, int] = {}
            for i in lines:
                counts[values[i][k]] = counts.get(values[i][k], 0) + 1
            if len(counts) > 8:
                continue
            saved = sum(n * (1 + (len(v) + 2) // 3) for v, n in counts.items())
            gain = saved - (len(counts) - 1) * (shape_bytes // 3 + 5)
            if gain > best_gain:
                best, best_gain = k, gain
    if best is None:
        out.append((lines, still))
        return
    parts: dict[bytes, list[int]] = {}
    for i in lines:
        parts.setdefault(values[i][best], []).append(i)
    for part in parts.values():
        py_split_templates(part, values, shape_bytes, still, depth + 1, out)


def py_fold_log(text: bytes) -> bytes:
    if not text:
        return text
    if b"\0" in text:
        return text
    try:
        text.decode("utf-8")
    except UnicodeDecodeError:
        return text
    lines = split_lines(text)
    if len(lines) < 3:
        return text
    shapes: dict[bytes, list[int]] = {}
    segments, values = [], []
    for i, line in enumerate(lines):
        values.append([m.group() for m in VAR.finditer(line)])
        segments.append(VAR.split(line))
        shapes.setdefault(b"\0".join(segments[-1]), []).append(i)
    templates = []
    for shape, members in shapes.items():
        live = list(range(len(values[members[0]])))
        py_split_templates(members, values, len(shape) - len(live), live, 0, templates)
    if len(templates) == len(lines):
        return text
    templates.sort(key=lambda t: t[0][0])
    table, records = [], [b""] * len(lines)
    header = HEADER
    for members, live in templates:
        first = members[0]
        line = lines[first]
        if len(members) == 1 and line.endswith(b"\n") and not line[:1].isdigit() and not (
            line.startswith(b"+")
        ):
            records[first] = line[:-1]  # a line as it stands
            header = HEADER2
            continue
        body = segments[first][0]
        for k, seg in enumerate(segments[first][1:]):
            body += (b"\0" if k in live else values[first][k]) + seg
        index = len(table)
        table.append(body.decode())
        for i in members:
            records[i] = b" ".join([str(index).encode()] + [values[i][k] for k in live])
    templates_json = json.dumps(table, ensure_ascii=False, separators=(",", ":"))
    return b"\n".join([header, templates_json.encode()] + records)


def py_unfold_log(text: bytes) -> bytes:
    pieces = text.split(b"\n")
    if pieces[0] not in (HEADER, HEADER2) or len(pieces) < 2:
        return text
    literals = pieces[0] == HEADER2
    try:
        table = json.loads(pieces[1].decode())
    except (ValueError, UnicodeDecodeError):
        return text
    if not isinstance(table, list) or not all(isinstance(t, str) for t in table):
        return text
    out = []
    for record in pieces[2:]:
        if literals and not record[:1].isdigit() and not record.startswith(b"+"):
            out += [record, b"\n"]
            continue
        fields = record.split(b" ")
        digits = fields[0][1:] if fields[0].startswith(b"+") else fields[0]
        if not digits or not all(48 <= c <= 57 for c in digits):
            return text
        index = int(digits)
        if index >= 2**64 or index >= len(table):
            return text
        segments = table[index].encode().split(b"\0")
        if len(fields) != len(segments):
            return text
        out.append(segments[0])
        for var, seg in zip(fields[1:], segments[1:]):
            out += [var, seg]
    return b"".join(out)


# --- strategies ------------------------------------------------------------------

LONG = [
    "https://example.com/api/v1/items",
    "a fairly long repeated description",
    "xxxxxxxxxxxxxxxxxxxxxx",
]
keys = st.sampled_from(["id", "name", "tags", "v"] + FRAME_KEYS) | st.text(max_size=4)
scalars = (
    st.none()
    | st.booleans()
    | st.integers(min_value=-(2**63), max_value=2**64 - 1)
    | st.floats(allow_nan=False, allow_infinity=False)
    | st.text(max_size=30)
    | st.sampled_from(LONG)
)


def records_of(children):
    """Lists of objects that share a key set, so that folding applies."""
    return st.lists(
        st.sampled_from(["id", "name", "tags", "__qm_cols__"]), min_size=1, max_size=3, unique=True
    ).flatmap(
        lambda ks: st.lists(
            st.fixed_dictionaries({k: children for k in ks}), min_size=0, max_size=4
        )
    )


json_values = st.recursive(
    scalars,
    lambda children: (
        st.lists(children, max_size=4)
        | st.dictionaries(keys, children, max_size=4)
        | records_of(children)
        | st.builds(
            lambda d: {"__qm_dict__": d[0], "__qm_data__": d[1]},
            st.tuples(st.lists(children, max_size=2), children),
        )
        | st.builds(lambda i: {"__qm_ref__": i}, st.integers(min_value=-1, max_value=3))
    ),
    max_leaves=25,
)


def has_frame_keys(v, names=tuple(FRAME_KEYS)) -> bool:
    if isinstance(v, list):
        return any(has_frame_keys(x, names) for x in v)
    if isinstance(v, dict):
        return any(k in names or has_frame_keys(x, names) for k, x in v.items())
    return False


def has_dict_keys(v) -> bool:
    return has_frame_keys(v, ("__qm_dict__", "__qm_data__", "__qm_ref__"))


def encode(doc, indent) -> bytes:
    return json.dumps(doc, ensure_ascii=False, indent=indent).encode()


documents = st.lists(st.tuples(json_values, st.sampled_from([None, 2])), min_size=1, max_size=12)


def first_references(data) -> list[int]:
    """The distinct reference indexes in document order."""
    seen: list[int] = []

    def walk(x):
        if isinstance(x, list):
            for e in x:
                walk(e)
        elif isinstance(x, dict):
            if list(x) == ["__qm_ref__"]:
                if x["__qm_ref__"] not in seen:
                    seen.append(x["__qm_ref__"])
            else:
                for e in x.values():
                    walk(e)

    walk(data)
    return seen


# --- JSON frames -------------------------------------------------------------------


@SETTINGS
@given(documents)
def test_field_fold_round_trips(batch):
    texts = [encode(doc, indent) for doc, indent in batch]
    folded = run_ok("field_fold", texts)
    checks = verify("verify_field_fold", list(zip(texts, folded)))
    unfolded = run_ok("unfold_fields", folded)
    for (doc, _), out, ok, back in zip(batch, folded, checks, unfolded):
        parsed = json.loads(out)
        decodes = same(py_unfold(parsed), doc)
        # The verification says exactly whether the frame decodes to the input,
        assert ok == decodes
        # which always holds unless the input already uses the frame keys.
        if not has_frame_keys(doc):
            assert ok
        # The C++ inverse agrees with the independent one.
        assert same(json.loads(back), py_unfold(parsed))


@SETTINGS
@given(documents)
def test_value_dict_round_trips(batch):
    texts = [encode(doc, indent) for doc, indent in batch]
    # Run on the documents and on their folded forms, as the pipeline does.
    texts += run_ok("field_fold", texts)
    outs = run_ok("value_dict", texts)
    checks = verify("verify_value_dict", list(zip(texts, outs)))
    expanded = run_ok("expand_value_dict", outs)
    for text, out, ok, back in zip(texts, outs, checks, expanded):
        doc = json.loads(text)
        assert same(json.loads(back), py_expand(json.loads(out)))
        if out == text:  # nothing replaced: the text is its own frame
            assert ok == same(py_expand(doc), doc)
            continue
        frame = json.loads(out)
        assert list(frame) == ["__qm_dict__", "__qm_data__"]
        assert ok == same(py_expand(frame), doc)
        # The tabular frames of a folded text do no harm here.
        if has_dict_keys(doc):
            continue
        assert ok
        # Indexes appear in first-replacement order and every entry is used.
        assert first_references(frame["__qm_data__"]) == list(range(len(frame["__qm_dict__"])))
    # Every entry is a candidate: compact text (the core's own writer) of at
    # least 24 bytes.
    entries = [
        json.dumps(e, ensure_ascii=False).encode()
        for out, text in zip(outs, texts)
        if out != text and not has_dict_keys(json.loads(text))
        for e in json.loads(out)["__qm_dict__"]
    ]
    if entries:
        assert all(len(c) >= 24 for c in run_ok("expand_value_dict", entries))


# --- log frame --------------------------------------------------------------------

words = st.sampled_from(
    ["GET /api", "took", "ms", "id=", "x", "é", "worker", "\t", '"q"', "\\"]
    + ["sha256", "req-", "dead"]
)
numbers = (
    st.integers(min_value=0, max_value=10**6).map(str)
    | st.integers(min_value=0, max_value=2**32).map(lambda n: f"0x{n:x}")
    | st.integers(min_value=0, max_value=2**32).map(lambda n: f"{n:x}")
    | st.integers(min_value=0, max_value=2).map(str)
)
shapes = st.lists(
    st.lists(words | numbers, min_size=0, max_size=5).map(" ".join), min_size=1, max_size=3
)


@st.composite
def log_texts(draw):
    pool = draw(shapes)
    lines = [
        draw(st.sampled_from(pool)) + draw(st.sampled_from(["", " " + draw(numbers)]))
        for _ in range(draw(st.integers(0, 24)))
    ]
    ending = draw(st.sampled_from(["\n", "\r\n"]))
    text = ending.join(lines)
    if draw(st.booleans()):
        text += ending
    if draw(st.integers(0, 9)) == 0:
        text = text[: len(text) // 2] + "\0" + text[len(text) // 2 :]
    return text.encode()


@SETTINGS
@given(st.lists(log_texts() | st.text(max_size=60).map(str.encode), min_size=1, max_size=12))
def test_log_fold_round_trips(texts):
    folded = run_ok("log_fold", texts)
    checks = verify("verify_log_field_fold", list(zip(texts, folded)))
    unfolded = run_ok("log_unfold", folded)
    for text, out, ok, back in zip(texts, folded, checks, unfolded):
        assert out == py_fold_log(text)
        assert py_unfold_log(out) == text or out == text
        if out != text:
            assert ok and back == text
            assert out.count(b"\n") + 1 == len(split_lines(text)) + 2


# Frames damaged at random: the C++ decoder and the independent one agree,
# and whatever they cannot read comes back unchanged.
damaged = st.tuples(
    log_texts(),
    st.integers(0, 400),
    st.sampled_from([b"", b" ", b"\n", b"7", b"+", b"-", b"\0", b"x"]),
)


@SETTINGS
@given(st.lists(damaged, min_size=1, max_size=12))
def test_log_unfold_of_damaged_frames(cases):
    frames = run_ok("log_fold", [text for text, _, _ in cases])
    mutated = []
    for frame, (_, at, insert) in zip(frames, cases):
        at = min(at, len(frame))
        mutated.append(frame[:at] + insert + frame[at:])
    for text, back in zip(mutated, run_ok("log_unfold", mutated)):
        assert back == py_unfold_log(text)


def test_log_fold_leaves_invalid_utf8_alone():
    text = b"a 1\na 2\na \xff 3\n"
    assert run_ok("log_fold", [text]) == [text]
    assert verify("verify_log_field_fold", [(text, text)]) == [False]
