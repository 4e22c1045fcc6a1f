"""Cross-checks of the core's TOON codec against the reference `toon-format`.

The core codec is driven through the `qm_toon` tool built from bench/
(QM_TOON_TOOL names it; else it is looked for under QM_BUILD_DIR,
build/release and build). Both codecs must
decode each other's output to the original value on every JSON file of the
shared corpus and on generated documents; equality is TOON's (numbers by
value, so 2.0 == 2), which is Python's own `==` on decoded JSON.
"""

from __future__ import annotations

import json
import math
import os
import pathlib
import subprocess

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import corpus

toon_format = pytest.importorskip(
    "toon_format", reason="the reference codec toon-format is not installed"
)

ROOT = pathlib.Path(__file__).resolve().parents[2]


def find_tool() -> pathlib.Path:
    if "QM_TOON_TOOL" in os.environ:
        return pathlib.Path(os.environ["QM_TOON_TOOL"])
    build_dirs = [pathlib.Path(os.environ["QM_BUILD_DIR"])] if "QM_BUILD_DIR" in os.environ else []
    build_dirs += [ROOT / "build" / "release", ROOT / "build"]
    for build in build_dirs:
        if (build / "bench" / "qm_toon").is_file():
            return build / "bench" / "qm_toon"
    return build_dirs[0] / "bench" / "qm_toon"


TOOL = find_tool()

pytestmark = pytest.mark.skipif(
    not TOOL.is_file(),
    reason=f"qm_toon tool not built at {TOOL} (build bench/ or set QM_TOON_TOOL)",
)


def ours_encode(value) -> str:
    done = subprocess.run(
        [str(TOOL), "encode"],
        input=json.dumps(value).encode(),
        capture_output=True,
        check=False,
    )
    assert done.returncode == 0, done.stderr.decode()
    return done.stdout.decode()


def ours_decode(text: str):
    done = subprocess.run(
        [str(TOOL), "decode"], input=text.encode(), capture_output=True, check=False
    )
    assert done.returncode == 0, done.stderr.decode()
    return json.loads(done.stdout)


@pytest.mark.parametrize(
    "path", corpus.params(lambda e: e.kind == "json" and e.suffix == ".json")
)
def test_corpus_files_cross_decode(path):
    doc = json.loads(path.read_bytes())
    ours = ours_encode(doc)
    ref = toon_format.encode(doc)
    assert toon_format.decode(ours) == doc
    assert ours_decode(ref) == doc
    assert ours_decode(ours) == doc


# JSON values as the core reads them: integers within 64 bits, finite
# doubles, strings without lone surrogates.
json_scalars = (
    st.none()
    | st.booleans()
    | st.integers(min_value=-(2**63), max_value=2**64 - 1)
    | st.floats(allow_nan=False, allow_infinity=False)
    | st.sampled_from([2.0, -0.0, 1e5, 1e21, 1e-7, 0.1])
    | st.text(st.characters(blacklist_categories=("Cs",)), max_size=12)
    | st.sampled_from(
        [
            "",
            "-",
            "- x",
            "#",
            "a,b",
            "a|b",
            "a\tb",
            "a:b",
            "true",
            "05",
            "1e5",
            " x ",
            "[1]",
            "{}",
        ]
    )
)
keys = st.text(st.characters(blacklist_categories=("Cs",)), max_size=8) | st.sampled_from(
    ["id", "a.b", "my-key", ""]
)


def uniform_rows(children):
    # Lists of objects sharing one key set, so tables and nested field groups appear.
    return st.lists(keys, min_size=1, max_size=3, unique=True).flatmap(
        lambda ks: st.lists(
            st.fixed_dictionaries({k: json_scalars for k in ks}), min_size=1, max_size=4
        )
    )


json_values = st.recursive(
    json_scalars,
    lambda children: (
        st.lists(children, max_size=4)
        | st.dictionaries(keys, children, max_size=4)
        | uniform_rows(children)
        | st.dictionaries(
            keys,
            uniform_rows(children).map(lambda rows: rows[0]),
            min_size=2,
            max_size=3,
        )
    ),
    max_leaves=20,
)


def same(a, b) -> bool:
    if isinstance(a, float) and math.isnan(a):
        return False
    return a == b


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(json_values)
def test_round_trip_and_cross_decode(value):
    ours = ours_encode(value)
    assert same(ours_decode(ours), value)
    assert same(toon_format.decode(ours), value)
    assert same(ours_decode(toon_format.encode(value)), value)
