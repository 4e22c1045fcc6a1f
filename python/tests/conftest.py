import json
import os
import pathlib
import signal

import pytest
from hypothesis import settings
from hypothesis import strategies as st

import corpus
import quillmere

# The test command runs the property tests with a seed fixed per test, so that a
# commit's run always gives the same result; plain pytest explores new examples.
settings.register_profile("fixed", derandomize=True)
settings.load_profile(os.environ.get("QM_HYPOTHESIS_PROFILE", "default"))


@pytest.fixture(scope="session")
def qm():
    return quillmere


# A JSON document with white space to remove, so that json_minify applies.
SPACED_JSON = json.dumps(
    {"items": [{"id": i, "name": f"n{i}"} for i in range(5)]}, indent=2
).encode()


@pytest.fixture
def spaced_json():
    return SPACED_JSON


def estimator_is_exact():
    """Whether this build counts tokens exactly (the o200k_base tokenizer)."""
    return quillmere.inspect(b"x").estimator.is_exact


REPO = pathlib.Path(__file__).resolve().parents[2]


def corpus_files():
    """The real payloads of the shared corpus, sorted; empty when it is absent.
    For one test per file, use corpus.params: it skips them with a reason."""
    return corpus.files()


@pytest.fixture(scope="session")
def tiktoken_count(tmp_path_factory):
    """Token count under tiktoken, offline: the rank file shipped in core/data
    is placed in a private TIKTOKEN_CACHE_DIR under the name tiktoken looks
    for. Bytes are read with invalid UTF-8 replaced; special tokens allowed."""
    import shutil

    tiktoken = pytest.importorskip("tiktoken")
    cache = tmp_path_factory.mktemp("tiktoken_cache")
    # SHA-1 of the URL tiktoken would fetch the table from: its cache file name.
    shutil.copyfile(
        REPO / "core" / "data" / "o200k_base.tiktoken",
        cache / "fb374d419588a4632f3f557e76b4b70aebbca790",
    )
    saved = os.environ.get("TIKTOKEN_CACHE_DIR")
    os.environ["TIKTOKEN_CACHE_DIR"] = str(cache)
    try:
        enc = tiktoken.get_encoding("o200k_base")
    finally:
        if saved is None:
            del os.environ["TIKTOKEN_CACHE_DIR"]
        else:
            os.environ["TIKTOKEN_CACHE_DIR"] = saved

    def count(text) -> int:
        if not isinstance(text, str):
            text = bytes(text).decode("utf-8", errors="replace")
        return len(enc.encode(text, allowed_special="all"))

    return count


@pytest.fixture
def sigint_raises():
    """SIGINT raises KeyboardInterrupt here, and takes its default action in
    child processes, even when the test run inherited it ignored (as every
    job that a non-interactive shell starts in the background does)."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


def members(text):
    """The document as its members and number spellings: objects as sorted lists
    of (key, value) pairs, repeated keys kept; numbers as the text they were
    written with. Member order is left out, since unfolding a table orders every
    row as its first."""
    return json.loads(
        text,
        object_pairs_hook=lambda pairs: ("object", sorted(pairs, key=repr)),
        parse_int=lambda s: ("number", s),
        parse_float=lambda s: ("number", s),
    )


# JSON text with repeated keys (few key names) and every spelling of a number.
NUMBERS = ["0", "-0", "7", "-3", "0.5", "0.0", "-0.0", "1.0", "2.50", "1e+2", "1E-5", "1e300",
           "100000000000000000001", "12.0"]
KEYS = ["id", "a", "b"]
scalars = st.sampled_from(NUMBERS) | st.sampled_from(['"x"', '"a long value that repeats"',
                                                       "true", "null"])


def objects(children):
    return st.lists(st.tuples(st.sampled_from(KEYS), children), min_size=1, max_size=4).map(
        lambda pairs: "{" + ", ".join(f'"{k}": {v}' for k, v in pairs) + "}")


json_texts = st.recursive(
    scalars,
    lambda children: objects(children)
    | st.lists(children, max_size=4).map(lambda items: "[" + ", ".join(items) + "]")
    | st.lists(objects(scalars), min_size=2, max_size=6).map(
        lambda rows: "[" + ", ".join(rows) + "]"),
    max_leaves=24,
).filter(lambda text: text.startswith(("{", "[")))
