"""Exact o200k_base counts of the core, held against tiktoken.

The core's counts come from the qm_count_tokens program (built from bench/),
located by QM_COUNT_TOKENS_BIN, else in $QM_BUILD_DIR/bench, else at
build/bench/qm_count_tokens. tiktoken
runs offline: the rank file shipped in core/data is placed in a private
TIKTOKEN_CACHE_DIR under the name tiktoken looks for.
"""

from __future__ import annotations

import os
import random
import shutil
import subprocess
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import corpus

tiktoken = pytest.importorskip(
    "tiktoken", reason="tiktoken (the reference tokenizer) is not installed"
)

REPO = Path(__file__).resolve().parents[2]
RANK_FILE = REPO / "core" / "data" / "o200k_base.tiktoken"
# SHA-1 of the URL tiktoken would fetch the table from: its cache file name.
CACHE_NAME = "fb374d419588a4632f3f557e76b4b70aebbca790"


def _count_bin() -> Path:
    if "QM_COUNT_TOKENS_BIN" in os.environ:
        return Path(os.environ["QM_COUNT_TOKENS_BIN"])
    if "QM_BUILD_DIR" in os.environ:
        return Path(os.environ["QM_BUILD_DIR"]) / "bench" / "qm_count_tokens"
    return REPO / "build" / "bench" / "qm_count_tokens"


COUNT_BIN = _count_bin()

pytestmark = pytest.mark.skipif(
    not COUNT_BIN.is_file(),
    reason=f"qm_count_tokens not built at {COUNT_BIN} (build the bench targets, or set QM_COUNT_TOKENS_BIN)",
)


@pytest.fixture(scope="module")
def reference(tmp_path_factory):
    """Token count of bytes under tiktoken: invalid UTF-8 replaced, specials allowed."""
    cache = tmp_path_factory.mktemp("tiktoken_cache")
    shutil.copyfile(RANK_FILE, cache / CACHE_NAME)
    saved = os.environ.get("TIKTOKEN_CACHE_DIR")
    os.environ["TIKTOKEN_CACHE_DIR"] = str(cache)
    try:
        enc = tiktoken.get_encoding("o200k_base")
    finally:
        if saved is None:
            del os.environ["TIKTOKEN_CACHE_DIR"]
        else:
            os.environ["TIKTOKEN_CACHE_DIR"] = saved

    def count(data: bytes) -> int:
        return len(enc.encode(data.decode("utf-8", errors="replace"), allowed_special="all"))

    return count


def core_counts(texts: list[bytes]) -> list[int]:
    """Counts of the core for many texts, in one run of qm_count_tokens."""
    payload = b"".join(b"%d\n%s" % (len(t), t) for t in texts)
    done = subprocess.run(
        [str(COUNT_BIN), "--records"],
        input=payload,
        capture_output=True,
        check=True,
        timeout=600,
    )
    counts = [int(x) for x in done.stdout.split()]
    assert len(counts) == len(texts)
    return counts


def assert_exact(reference, texts: list[bytes]) -> None:
    got = core_counts(texts)
    wrong = [(t, g, reference(t)) for t, g in zip(texts, got) if g != reference(t)]
    assert not wrong, f"counts differ from tiktoken (text, core, tiktoken): {wrong[:5]!r}"


@pytest.mark.skipif(not corpus.present(), reason=corpus.ABSENT)
def test_every_corpus_file_counts_like_tiktoken(reference):
    files = corpus.files()
    assert_exact(reference, [f.read_bytes() for f in files])


def test_every_code_point_in_context_counts_like_tiktoken(reference):
    # Each code point next to letters of both cases, digits, white space,
    # punctuation and an apostrophe, so that any misclassified category
    # changes where pieces split. One text per 128 code points.
    texts = []
    for block in range(0, 0x110000, 128):
        parts = []
        for cp in range(block, block + 128):
            if 0xD800 <= cp <= 0xDFFF:
                continue
            c = chr(cp)
            parts.append(f"a{c}'s A{c}b 1{c}2 {c}  {c}\n!{c}x{c}{c}{c}'LL ")
        if parts:
            texts.append("".join(parts).encode("utf-8", "surrogatepass"))
    assert_exact(reference, texts)


LETTERS = (
    "aZ\u01c5\u01c4\u01c6\u00df\u0130\u0131\u017f\u212a"  # Latin incl. titlecase, long s, Kelvin
    "\u03a3\u03c3\u03c2\u0416\u0436"  # Greek, Cyrillic
    "\u05d0\u05e9\u0627\u0644\u0639\u0631\u0628"  # Hebrew, Arabic
    "\u0915\u093f\u094d\u0937\u0e01\u0e34\u0e33"  # Devanagari, Thai (with their marks)
    "\u4e00\u6587\u3042\u30a2\u30fc\uac00\u1100\u1161"  # Han, kana, prolonged sound mark, Hangul
    "\u02b0\u02c6\u3005\u1d2c"  # modifier letters
    "\U00010400\U00010428\U0001e900\U0001e922\U00016d43\U0002ebf0"  # Deseret, Adlam, newer scripts
)
MARKS = "\u0300\u0301\u0308\u0327\u20d0\u20e3\u0903\u093e\u0488\ufe0f\ufe0e\U000e0100"
DIGITS = (
    "0123456789\u0660\u0669\u06f5\u0966\u096f\u0e51\uff10\uff19"  # Nd of several scripts
    "\u00b2\u00b9\u00bd\u2155\u2460\u2474\u3007\u2160\u216b\U0001d7ce\U00010107"  # No, Nl
)
SPACES = (
    "\t\n\x0b\x0c\r \x85\xa0\u1680\u2000\u2001\u2007\u200a\u2028\u2029\u202f\u205f\u3000"
    "\x1c\x1d\x1e\x1f\u180e\u200b\u2060\ufeff"  # look like spaces but are not White_Space
)
PUNCT = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~\u00a1\u00bf\u2019\u201c\u2014\u2026\u00a9\ufffd\x00\x7f"
EMOJI = [
    "\U0001f600",
    "\U0001f44d\U0001f3fd",
    "\U0001f468\u200d\U0001f469\u200d\U0001f467\u200d\U0001f466",
    "\U0001f3f3\ufe0f\u200d\U0001f308",
    "\U0001f1fa\U0001f1f8",
    "1\ufe0f\u20e3",
    "\u2764\ufe0f",
    "\U0001f9d1\U0001f3fb\u200d\U0001f4bb",
]
CONTRACTIONS = [
    a + b
    for a in ("'", "\u2019")
    for b in (
        "s",
        "S",
        "\u017f",
        "t",
        "T",
        "re",
        "RE",
        "rE",
        "Re",
        "ve",
        "VE",
        "vE",
        "m",
        "M",
        "ll",
        "LL",
        "lL",
        "Ll",
        "d",
        "D",
        "x",
        "",
    )
]
SPECIALS = [
    "<|endoftext|>",
    "<|endofprompt|>",
    "<|endof",
    "<|",
    "|>",
    "<|endoftext|",
    "<<|endoftext|>>",
]
LINE_BREAKS = ["\r\n", "\n", "\r", "\n\n", "\r\r\n", " \n", "\t\r\n ", "\n  \n"]

atoms = st.one_of(
    st.sampled_from(LETTERS),
    st.sampled_from(MARKS),
    st.sampled_from(DIGITS),
    st.sampled_from(SPACES),
    st.sampled_from(PUNCT),
    st.sampled_from(EMOJI),
    st.sampled_from(CONTRACTIONS),
    st.sampled_from(SPECIALS),
    st.sampled_from(LINE_BREAKS),
    st.text(alphabet=st.characters(codec="utf-8"), min_size=1, max_size=4),
    st.text(alphabet=st.sampled_from("abcXYZ019 "), min_size=1, max_size=12),
)
texts = st.lists(atoms, max_size=40).map("".join)
# Bytes that are not UTF-8 (stray continuation bytes, truncated sequences,
# overlong forms, surrogates, code points beyond U+10FFFF) mixed into text.
bad_bytes = st.sampled_from(
    [
        b"\xff",
        b"\xfe",
        b"\x80",
        b"\xbf",
        b"\xc3",
        b"\xe2\x82",
        b"\xf0\x9f\x98",
        b"\xc0\xaf",
        b"\xe0\x80\xaf",
        b"\xed\xa0\x80",
        b"\xf4\x90\x80\x80",
        b"\xf8\x88\x80\x80\x80",
    ]
)
byte_texts = st.lists(
    st.one_of(texts.map(lambda t: t.encode("utf-8")), bad_bytes, st.binary(max_size=6)),
    max_size=12,
).map(b"".join)

BATCH = st.lists(texts, min_size=1, max_size=40)
PROPERTY = settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])


@PROPERTY
@given(BATCH)
def test_generated_text_counts_like_tiktoken(reference, batch):
    assert_exact(reference, [t.encode("utf-8") for t in batch])


@PROPERTY
@given(st.lists(byte_texts, min_size=1, max_size=40))
def test_invalid_utf8_counts_like_tiktoken_after_replacement(reference, batch):
    assert_exact(reference, batch)


@pytest.mark.parametrize(
    "unit",
    [
        "a",
        "Z",
        "\u4e00",
        "0",
        "!",
        " ",
        "\n",
        "\u0301",
        "ab1+/",
        "=",
        "\U0001f600",
        "\xa0 ",
    ],
)
def test_long_runs_count_like_tiktoken(reference, unit):
    # Long pieces take the heap-based merge loop and the backtracking encoder.
    assert_exact(
        reference,
        [(unit * n).encode("utf-8") for n in (127, 128, 129, 300, 5000, 9000)],
    )


@settings(max_examples=30, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    st.lists(
        st.tuples(
            st.sampled_from(
                ["abcdefghijklmnopqrstuvwxyz", "ab", "aab", "=-", "xyz", "\u4e00\u6587", "\ufffd!#"]
            ),
            st.integers(min_value=4100, max_value=9000),
            st.integers(min_value=0, max_value=2**32),
        ),
        min_size=1,
        max_size=3,
    )
)
def test_random_long_pieces_count_like_tiktoken(reference, specs):
    # Random single pieces long enough for the backtracking encoder.
    texts = ["".join(random.Random(seed).choices(alphabet, k=n)) for alphabet, n, seed in specs]
    assert_exact(reference, [t.encode("utf-8") for t in texts])
